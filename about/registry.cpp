/*
 * Reads registry values through the abstract Registry interface and supplies a Registry for this
 * machine that answers a single key. GetKeyValue opens the key, queries the value into a fixed
 * 1024-byte buffer, turns the bytes into text by type and closes the key again. SystemRegistry
 * hands out handles from a counter and keeps the open ones in a map. It answers only the value
 * PATH of the MSINFO key, with the first system information program it finds.
 */
#include "registry.h"

#include <QStandardPaths>

#include <map>

namespace about {

bool GetKeyValue(Registry &registry, std::uint32_t keyRoot, const QString &keyName, const QString &subKeyRef,
                 QString &keyVal)
{
    const auto key = registry.openKey(keyRoot, keyName, KEY_ALL_CLASSIC);
    if (!key) {
        keyVal.clear();
        return false;
    }
    QByteArray buffer(1024, '\0');
    std::uint32_t type = 0;
    // The size goes in as the room in the buffer and comes back as the length written.
    std::uint32_t size = 1024;
    if (!registry.queryValue(*key, subKeyRef, buffer, type, size)) {
        registry.closeKey(*key);
        keyVal.clear();
        return false;
    }
    // The clamp keeps a size reported larger than the buffer from reading past its end.
    size = std::min<std::uint32_t>(size, std::uint32_t(buffer.size()));
    // A value stored with its closing NUL comes back without it.
    const QByteArray data = (size > 0 && buffer.at(int(size) - 1) == '\0') ? buffer.left(int(size) - 1) : buffer.left(int(size));
    // For example, "/usr/bin/hardinfo" written with its NUL has size 18 and yields the
    // 17-character text.
    if (type == REG_SZ) {
        keyVal = QString::fromLatin1(data);
    } else if (type == REG_DWORD) {
        QString hex;
        for (int i = data.size() - 1; i >= 0; --i)
            hex += QString::number(uchar(data.at(i)), 16);
        keyVal = QStringLiteral("&h") + hex;
    }
    registry.closeKey(*key);
    return true;
}

namespace {

class SystemRegistry : public Registry {
public:
    std::optional<std::uint32_t> openKey(std::uint32_t root, const QString &keyName, std::uint32_t) override
    {
        // Any other root or key fails, so the about box's second lookup ("Shared Tools Location")
        // never succeeds on this registry.
        if (root != HKEY_LOCAL_MACHINE || keyName != QLatin1String("SOFTWARE\\Microsoft\\Shared Tools\\MSINFO"))
            return std::nullopt;
        // Handles start at 1 and only count upward; a closed handle is not handed out again.
        const std::uint32_t handle = next_++;
        open_[handle] = keyName;
        return handle;
    }

    bool queryValue(std::uint32_t key, const QString &valueName, QByteArray &buffer, std::uint32_t &type,
                    std::uint32_t &size) override
    {
        if (!open_.count(key) || valueName != QLatin1String("PATH"))
            return false;
        // The order is the preference: the first of these programs found on the PATH wins.
        for (const char *program : {"hardinfo2", "hardinfo", "kinfocenter", "lshw-gtk", "gnome-system-monitor"}) {
            const QString path = QStandardPaths::findExecutable(QLatin1String(program));
            if (path.isEmpty())
                continue;
            const QByteArray text = path.toLocal8Bit() + '\0';
            // A path that does not fit in the buffer with its NUL makes the query fail rather than
            // being cut short.
            if (text.size() > buffer.size())
                return false;
            buffer.replace(0, text.size(), text);
            type = REG_SZ;
            size = std::uint32_t(text.size());
            return true;
        }
        return false;
    }

    void closeKey(std::uint32_t key) override { open_.erase(key); }

private:
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, QString> open_;
};

}  // namespace

std::unique_ptr<Registry> systemRegistry()
{
    return std::make_unique<SystemRegistry>();
}

}  // namespace about
