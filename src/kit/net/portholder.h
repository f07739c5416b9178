#pragma once

#include <QString>

#include <optional>

namespace kestrel {

// Which process listens on a TCP port of this machine, as far as this user may see: the
// kernel's socket tables name the socket, and only the owner's (or root's) processes show
// which of their descriptors is it.
struct PortHolder {
    qint64 pid = 0;
    QString name; // the program's name as the kernel keeps it

    // "kestrel-headless (process 1234)".
    QString describe() const;

    // Nothing when no process of this user holds a listening socket on the port. `proc` is
    // the proc file system's root, for tests.
    static std::optional<PortHolder> find(quint16 port, const QString &proc = QStringLiteral("/proc"));
};

} // namespace kestrel
