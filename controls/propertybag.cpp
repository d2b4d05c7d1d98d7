/*
 * Compares stored values and keeps an in-memory description as an ordered list of key/value pairs
 * that is searched linearly. write drops a key whose value equals its default under
 * sameStoredValue, while set stores anything. read and value differ only in what an absent key
 * gives.
 */
#include "controls/propertybag.h"

namespace controls {

namespace {

bool isInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Char: case QMetaType::SChar: case QMetaType::UChar:
    case QMetaType::Short: case QMetaType::UShort:
    case QMetaType::Int: case QMetaType::UInt:
    case QMetaType::Long: case QMetaType::ULong:
    case QMetaType::LongLong: case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant &v)
{
    return v.typeId() == QMetaType::Float || v.typeId() == QMetaType::Double;
}

}  // namespace

bool sameStoredValue(const QVariant &a, const QVariant &b)
{
    // Booleans are kept apart from numbers: False and 0 are different settings.
    if (a.typeId() == QMetaType::Bool || b.typeId() == QMetaType::Bool)
        return a.typeId() == b.typeId() && a.toBool() == b.toBool();
    // Integers compare as 64-bit values, so qint16(1) equals qint32(1) and a stored 16-bit default
    // matches an int.
    if (isInteger(a) && isInteger(b))
        return a.toLongLong() == b.toLongLong();
    // Mixed integer and floating values compare as doubles, so float 3.0 equals int 3.
    if ((isInteger(a) || isFloating(a)) && (isInteger(b) || isFloating(b)))
        return a.toDouble() == b.toDouble();
    // Fonts, strings and other types fall back to QVariant equality.
    return a == b;
}

qsizetype MemoryPropertyBag::indexOf(const QString &key) const
{
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].first == key)
            return i;
    return -1;
}

QVariant MemoryPropertyBag::read(const QString &key, const QVariant &defaultValue) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? defaultValue : m_entries[i].second;
}

void MemoryPropertyBag::write(const QString &key, const QVariant &value, const QVariant &defaultValue)
{
    const qsizetype i = indexOf(key);
    // Removing the entry stops an earlier non-default value from staying in the description; an
    // overwritten key keeps its position in the list.
    if (sameStoredValue(value, defaultValue)) {
        if (i >= 0)
            m_entries.removeAt(i);
        return;
    }
    if (i >= 0)
        m_entries[i].second = value;
    else
        m_entries.append({key, value});
}

QStringList MemoryPropertyBag::keys() const
{
    QStringList result;
    result.reserve(m_entries.size());
    for (const auto &entry : m_entries)
        result.append(entry.first);
    return result;
}

bool MemoryPropertyBag::contains(const QString &key) const
{
    return indexOf(key) >= 0;
}

QVariant MemoryPropertyBag::value(const QString &key) const
{
    const qsizetype i = indexOf(key);
    return i < 0 ? QVariant() : m_entries[i].second;
}

void MemoryPropertyBag::set(const QString &key, const QVariant &value)
{
    const qsizetype i = indexOf(key);
    if (i >= 0)
        m_entries[i].second = value;
    else
        m_entries.append({key, value});
}

}  // namespace controls
