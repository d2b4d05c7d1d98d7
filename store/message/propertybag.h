// The properties of one object of a message (the message, a recipient, an
// attachment): MAPI tags and their values, as every container of a message
// (a message file, a personal folder file) takes them.
#pragma once

#include "store/message/mapitags.h"

#include "store/mime/mimesource.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>

namespace store::msg {

/// A named property (MS-OXPROPS): a property set, by GUID (16 bytes as
/// stored: Data1 to Data3 little-endian), and a number or, when `name` is not
/// empty, a name.
struct PropertyName {
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t number = 0;
    QString name;
    bool operator==(const PropertyName &) const = default;
};

class PropertyBag {
public:
    /// A string property; an empty string is left out, as readers refuse
    /// empty string streams. NULs are dropped (they would end the value).
    void setString(std::uint32_t tag, const QString &value);
    /// A binary property; empty values are kept (an empty attachment).
    void setBinary(std::uint32_t tag, const QByteArray &value);
    /// Writes a value piece by piece into the sink it is given.
    using ValueWriter = mime::Writer;
    /// A binary property whose value `writer` writes when the bag is written,
    /// straight into its stream: a value of any size is never held whole.
    /// `sizeTag`, when not 0, is a long property that then takes the value's
    /// size (0 until then).
    void setBinaryFrom(std::uint32_t tag, ValueWriter writer, std::uint32_t sizeTag = 0);
    void setLong(std::uint32_t tag, std::int32_t value);
    void setBool(std::uint32_t tag, bool value);
    /// A time property; an invalid time is left out.
    void setTime(std::uint32_t tag, const QDateTime &value);
    /// A time given as FILETIME (100 ns units since 1601-01-01 UTC).
    void setFileTime(std::uint32_t tag, std::uint64_t fileTime);
    /// A sub-object (an embedded message): its entry only; the storage that
    /// holds it is written by the caller.
    void setObject(std::uint32_t tag);
    /// A value of a single-valued fixed-size type (fixedSize() not 0) as
    /// its little-endian bits: a short in the low 16, a boolean 0 or 1.
    void setFixedBits(std::uint32_t tag, std::uint64_t bits);
    /// A value of any other type but an object, as its bytes: strings as
    /// UTF-16LE or 8-bit text without a terminating NUL (an empty one is
    /// left out, as readers refuse empty string streams), a GUID's 16 bytes,
    /// the values of a multi-valued fixed-size type one after another.
    /// Multi-valued strings and binaries take setMultiple().
    void setBytes(std::uint32_t tag, const QByteArray &value);
    /// The values of a multi-valued string or binary property, each as
    /// setBytes() takes a string or a binary.
    void setMultiple(std::uint32_t tag, std::vector<QByteArray> values);

    bool has(std::uint32_t tag) const { return find(tag) != nullptr; }
    /// The string value of a tag, empty when not set.
    QString string(std::uint32_t tag) const;
    std::int32_t longValue(std::uint32_t tag, std::int32_t fallback = 0) const;
    void remove(std::uint32_t tag);

    /// FILETIME of a QDateTime.
    static std::uint64_t fileTime(const QDateTime &time);

    /// A value written piece by piece when its container is written.
    struct Streamed {
        ValueWriter writer;
        /// A long property that takes the value's size once written, or 0.
        std::uint32_t sizeTag;
    };
    /// One property: fixed values hold their 64 bits; variable values their
    /// bytes (strings as UTF-16LE without a terminating NUL), or the writer
    /// of a value written later.
    struct Value {
        std::uint32_t tag;
        std::uint64_t fixed = 0;
        QByteArray bytes;
        std::shared_ptr<const Streamed> streamed;
        /// The values of a multi-valued string or binary property.
        std::vector<QByteArray> multiple;
    };
    /// Every property, in the order of their tags.
    const std::vector<Value> &values() const { return values_; }

private:
    // Kept in the order of their tags in one flat vector: an object has a
    // few dozen properties.
    const Value *find(std::uint32_t tag) const;
    /// The value of `tag`, made (empty) when absent.
    Value &slot(std::uint32_t tag);
    void setFixed(std::uint32_t tag, std::uint64_t value);

    std::vector<Value> values_;
};

}  // namespace store::msg
