// The MIME layer under every item: broken messages, attachment names and
// attachments added to messages of every shape.
#include "store/mime.h"
#include "support/testsupport.h"

#include <gtest/gtest.h>

using store::MimeMessage;

TEST(Mime, BrokenInputStillGivesAMessage)
{
    for (const QByteArray &bytes : {QByteArray(), QByteArray("\x00\xff\xfe garbage", 12), QByteArray("Subject: solo\r\n"),
                                    QByteArray("Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n--x\r\n--x--")}) {
        MimeMessage m(bytes);
        EXPECT_GE(m.attachmentCount(), 0);
        EXPECT_EQ(m.bytes(), bytes);  // unchanged messages keep their bytes
    }
}

TEST(Mime, AttachmentsOfASinglePartMessageAreAddedInAMixedPart)
{
    MimeMessage m(testsupport::makeMessage(QStringLiteral("ciao"), QDateTime::currentDateTime()));
    EXPECT_EQ(m.attachmentCount(), 0);
    m.addAttachment(QStringLiteral("relazione è.zip"), QByteArray("PK\x03\x04", 4));
    m.addAttachment(QStringLiteral("b.txt"), "bee");
    ASSERT_EQ(m.attachmentCount(), 2);
    EXPECT_EQ(m.attachmentFileName(0), QStringLiteral("relazione è.zip"));
    EXPECT_EQ(m.attachmentContent(1), QByteArray("bee"));
    MimeMessage reread(m.bytes());
    EXPECT_EQ(reread.subject(), QStringLiteral("ciao"));
    ASSERT_EQ(reread.attachmentCount(), 2);
    EXPECT_EQ(reread.attachmentFileName(0), QStringLiteral("relazione è.zip"));
    EXPECT_EQ(reread.attachmentContent(0), QByteArray("PK\x03\x04", 4));
    reread.removeAttachment(0);
    reread.removeAttachment(0);
    EXPECT_EQ(reread.attachmentCount(), 0);
    EXPECT_THROW(reread.removeAttachment(0), store::Error);
}

TEST(Mime, NamesAreReducedToTheirLastComponent)
{
    MimeMessage m(testsupport::makeMessage(QStringLiteral("n"), QDateTime::currentDateTime(),
                                           {{QStringLiteral("C:\\\\Users\\\\doc.txt"), "1"}, {QStringLiteral(".."), "2"}}));
    ASSERT_EQ(m.attachmentCount(), 2);
    EXPECT_EQ(m.attachmentFileName(0), QStringLiteral("doc.txt"));
    EXPECT_EQ(m.attachmentFileName(1), QStringLiteral("ATT00002.dat"));
}
