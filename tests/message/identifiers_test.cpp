// The identifiers of a message's people: one-off entry identifiers and search
// keys, byte for byte.
#include "store/message/identifiers.h"

#include <QString>

#include <gtest/gtest.h>

TEST(Identifiers, SearchKeysAreTheAddressInUpperCase)
{
    // ASCII takes a short way; anything else QString's own upper case.
    const std::pair<QString, QByteArray> cases[] = {
        {u"anna.rossi+x@Example.org"_qs, QByteArray("SMTP:ANNA.ROSSI+X@EXAMPLE.ORG\0", 30)},
        {u""_qs, QByteArray("SMTP:\0", 6)},
        {u"caff\u00e8@example.org"_qs, QByteArray("SMTP:CAFF\xc3\x88@EXAMPLE.ORG\0", 24)},
        {QString::fromUtf8("a\0b", 3), QByteArray("SMTP:A\0B\0", 9)},
    };
    for (const auto &[address, key] : cases)
        EXPECT_EQ(store::msg::searchKey(address).toHex(), key.toHex()) << address.toStdString();
}

TEST(Identifiers, OneOffEntryIdsHoldNameTypeAndAddressInUtf16)
{
    const QByteArray expected = QByteArray::fromHex("00000000"
                                                    "812b1fa4bea310199d6e00dd010f5402"
                                                    "0000" "0180"
                                                    "4100e80000" "00"      // "Aè", NUL dropped
                                                    "53004d00540050000000"  // "SMTP"
                                                    "6200400063000000");  // "b@c"
    EXPECT_EQ(store::msg::oneOffEntryId(QString::fromUtf8("A\0\xc3\xa8", 4), u"b@c"_qs).toHex(), expected.toHex());
}
