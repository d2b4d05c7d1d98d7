// A small registry layer: keys below roots, holding typed values, reached as
// the system information lookup of the about box reaches them. The Linux
// registry answers from the system information programs on this machine.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace about {

/// Registry roots and value types, by their usual numbers.
inline constexpr std::uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_DWORD = 4;
/// The access rights that the about box asks for when it opens a key.
inline constexpr std::uint32_t KEY_ALL_CLASSIC = 0x2003F;

class Registry {
public:
    virtual ~Registry() = default;
    /// Opens `keyName` below `root` with `access`; a handle, or nothing.
    virtual std::optional<std::uint32_t> openKey(std::uint32_t root, const QString &keyName, std::uint32_t access) = 0;
    /// Reads value `valueName` into `buffer` (whose size is the room there
    /// is); gives the type and the size of the data written, or false.
    virtual bool queryValue(std::uint32_t key, const QString &valueName, QByteArray &buffer, std::uint32_t &type,
                            std::uint32_t &size) = 0;
    virtual void closeKey(std::uint32_t key) = 0;
};

/// Reads a value as text: a text value as it stands (without a closing
/// NUL), a 32-bit value as "&h" and hexadecimal digits; any other type
/// leaves `keyVal` as it was. False, with `keyVal` empty, when the key or
/// the value cannot be read. The key is closed on every way out.
bool GetKeyValue(Registry &registry, std::uint32_t keyRoot, const QString &keyName, const QString &subKeyRef,
                 QString &keyVal);

/// The registry of this machine: the system information tool's path is
/// that of the first system information program found on the PATH
/// (hardinfo2, hardinfo, kinfocenter, lshw-gtk, gnome-system-monitor).
std::unique_ptr<Registry> systemRegistry();

}  // namespace about
