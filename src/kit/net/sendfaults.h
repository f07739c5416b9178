#pragma once

#include <QString>

#include <optional>

namespace kestrel {

// Turns a socket's refused sends into a bounded number of log lines: a refusal is logged
// the first time, then once every hundred repeats, and at once when the errno or the
// destination changes. One per punching socket, touched only from its sends.
class SendFaults {
public:
    static constexpr int logEvery = 100;

    // An errno and the destination as host:port.
    void note(int code, const QString &destination);

private:
    struct Fault {
        int code;
        QString destination;
    };
    std::optional<Fault> m_last;
    int m_repeats = 0;
};

} // namespace kestrel
