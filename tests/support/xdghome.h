#pragma once

#include <QTemporaryDir>

namespace kestrel::test {

// Points HOME and the XDG folders into a fresh temporary folder for as long as it lives,
// and restores them afterwards. Its settings name no STUN server.
class XdgHome {
public:
    XdgHome();
    ~XdgHome();
    XdgHome(const XdgHome &) = delete;
    XdgHome &operator=(const XdgHome &) = delete;

    QString root() const { return m_dir.path(); }
    QString configHome() const { return root() + QStringLiteral("/config"); }
    QString dataHome() const { return root() + QStringLiteral("/data"); }
    QString cacheHome() const { return root() + QStringLiteral("/cache"); }
    QString home() const { return root() + QStringLiteral("/home"); }

private:
    QTemporaryDir m_dir;
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};

} // namespace kestrel::test
