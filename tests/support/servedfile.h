// A Mac on the public segment of a NetLab, serving one file of a project folder on disk by its
// running remote server: the TCP listener and the punch listener both on the public address, a
// phone paired with it. Readers behind host A's NAT ask for the file with a `file` request the
// way a device does (the challenge, the auth line, the sealed request) over this side's own
// punched client, over a phone that keeps to the stream's description, or over TCP. Needs root.
#pragma once

#include "support/netlab.h"
#include "support/punchreadings.h"

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>

namespace kestrel::test {

class ServedFile {
public:
    ServedFile(NetLab &lab, QByteArray content);
    ~ServedFile();
    ServedFile(const ServedFile &) = delete;
    ServedFile &operator=(const ServedFile &) = delete;

    // Why the Mac could not be set up; nothing once it serves.
    const std::optional<QString> &error() const { return m_error; }
    const QByteArray &content() const { return m_content; }

    struct Parts;

private:
    friend Reading readFileWithOwnClient(NetLab &, ServedFile &, std::chrono::seconds);
    friend Reading readFileWithPhone(NetLab &, ServedFile &, std::chrono::seconds);
    friend Reading readFileOverTcp(NetLab &, ServedFile &, std::chrono::seconds);

    QByteArray m_content;
    std::unique_ptr<Parts> m_parts;
    std::optional<QString> m_error;
};

// Each reads the file once through the server, from behind host A's NAT: the reading's seconds
// run from the request's sending (once "ready" came) to the answer's last byte, and it is
// complete when the answer holds the file's bytes. `streamBytes` is what the link carried from
// the Mac, the sealed lines whole.
Reading readFileWithOwnClient(NetLab &lab, ServedFile &mac, std::chrono::seconds limit);
Reading readFileWithPhone(NetLab &lab, ServedFile &mac, std::chrono::seconds limit);
Reading readFileOverTcp(NetLab &lab, ServedFile &mac, std::chrono::seconds limit);

} // namespace kestrel::test
