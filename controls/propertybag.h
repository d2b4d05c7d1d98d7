// The keyed description that a reusable control stores its settings in.
//
// A host window keeps one description per control and hands it to the control
// when the control is brought up (the control reads its keys) and when the
// host saves its description (the control writes its keys). Every read and
// write names the key's default: an absent key reads as its default, and a
// value equal to its default is not stored.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace controls {

class PropertyBag {
public:
    virtual ~PropertyBag() = default;

    /// The stored value of `key`, or `defaultValue` when the key is absent.
    virtual QVariant read(const QString &key, const QVariant &defaultValue) const = 0;
    /// Stores `value` under `key`, unless it equals `defaultValue`: then the
    /// key is left out of the description (and dropped if it was there).
    virtual void write(const QString &key, const QVariant &value, const QVariant &defaultValue) = 0;
};

/// A description held in memory, keys in the order of their first write.
class MemoryPropertyBag final : public PropertyBag {
public:
    QVariant read(const QString &key, const QVariant &defaultValue) const override;
    void write(const QString &key, const QVariant &value, const QVariant &defaultValue) override;

    /// The stored keys, in the order in which they were first written.
    QStringList keys() const;
    bool contains(const QString &key) const;
    /// The stored value of `key`, or an invalid QVariant when it is absent.
    QVariant value(const QString &key) const;
    /// Stores `value` under `key` whatever it is, as a hand-made description
    /// would hold it.
    void set(const QString &key, const QVariant &value);
    void clear() { m_entries.clear(); }
    bool isEmpty() const { return m_entries.isEmpty(); }

private:
    qsizetype indexOf(const QString &key) const;

    QList<QPair<QString, QVariant>> m_entries;
};

/// Whether two stored values are the same: numbers compare by value whatever
/// their width, everything else as QVariant does.
bool sameStoredValue(const QVariant &a, const QVariant &b);

}  // namespace controls
