#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace kestrel::test {

// What one direction of an emulated link does to the packets that cross it.
struct LinkImpairment {
    std::chrono::milliseconds delay{0};
    double loss = 0;      // the share of packets dropped
    double reorder = 0;   // the share sent at once, ahead of the delayed ones
    double duplicate = 0; // the share sent twice
    // Extra delay drawn per packet, up to this; a packet never passes one sent before it, as
    // on a path whose delay swings with the queues along it, unless `jitterReorders`: then each
    // is drawn alone, and a packet passes those sent up to that much before it, as across
    // links of their own.
    std::chrono::milliseconds jitter{0};
    bool jitterReorders = false;
    // A bottleneck before the delay, as a home uplink has: bytes per second it passes (0: none),
    // and the packets of the largest size its drop-tail queue holds before more are dropped.
    qint64 rate = 0;
    int queue = 0;
};

// Traffic counts of an emulated link, both directions together.
struct LinkCounts {
    quint64 forwarded = 0;
    quint64 dropped = 0; // lost at random, or during an outage
    quint64 duplicated = 0;
    quint64 queueDrops = 0; // turned away by a full bottleneck queue
};

// A small internet in network namespaces, for as long as the object lives:
//
//   hostA 10.1.0.2 ─ natA (masquerade, 198.51.100.1) ═╗
//                                                     pub 198.51.100.254
//   hostB 10.2.0.2 ─ natB (masquerade, 198.51.100.2) ═╝
//
// Each NAT drops what comes in from the public side unless it answers what went out, as a
// home router does. The two public links (═) are TUN pairs joined by an emulator thread of
// this process that delays, drops, reorders and duplicates packets, because the kernel's
// own emulation qdisc is not built into every kernel. Nothing has a route off the machine.
// Needs root. Names are unique per process (KESTREL_NETNS_PREFIX, when set, begins them instead
// of "kst"). Each lab writes what it made into a marker of its own in its run folder, so the
// namespaces a lab of a dead process left can be removed, and no other namespace ever is.
class NetLab {
public:
    enum class Node { hostA, natA, pub, natB, hostB };

    static constexpr const char *publicAddress = "198.51.100.254";
    static constexpr const char *natAAddress = "198.51.100.1";
    static constexpr const char *natBAddress = "198.51.100.2";
    static constexpr const char *hostAAddress = "10.1.0.2";
    static constexpr const char *hostBAddress = "10.2.0.2";

    // Why namespaces cannot be built on this machine; nothing when they can be tried.
    static std::optional<QString> unavailable();

    // Where labs keep their markers.
    static QString defaultRunFolder();
    // Removes the namespaces that the markers in `runFolder` show a lab made whose process has
    // gone, each only while it is still the very namespace that lab made, and those markers.
    // A namespace no marker names stays, whatever its name.
    static void removeStale(const QString &runFolder = defaultRunFolder());

    // Builds everything; error() tells what failed (the namespaces made so far are removed).
    NetLab(LinkImpairment linkA, LinkImpairment linkB = {});
    ~NetLab();
    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;

    const std::optional<QString> &error() const { return m_error; }
    QString name(Node node) const;
    // The program and arguments that run `program` inside a node: for QProcess.
    QStringList inside(Node node, const QString &program, const QStringList &arguments = {}) const;
    LinkCounts counts() const;
    // While out, the public links drop every packet, both ways, as a path that went away does.
    void setOutage(bool out);
    // What the public segment sent towards host A since the latest watchTowardsA(): packets that
    // reached its link (a full queue or an outage dropped some of them), and the longest spell
    // between two of them.
    struct Sent {
        quint64 packets = 0;
        std::chrono::milliseconds longestQuiet{0};
    };
    void watchTowardsA();
    Sent sentTowardsA() const;
    // CPU time the emulator thread has used. The kernel delivers each packet it writes in that
    // thread, so this includes the receiving network stack's work (for TCP: the receiver's acks
    // and the sends they release at the other end), not just the emulation.
    std::chrono::nanoseconds emulatorCpu() const;
    // The emulator thread's user time: the emulation alone, none of the network stack's work.
    std::chrono::nanoseconds emulatorUserCpu() const;

    // This thread's network namespace is a node's while it lives, so the sockets it makes
    // belong there; they stay there after it ends.
    class Entered {
    public:
        Entered(const NetLab &lab, Node node);
        ~Entered();
        Entered(const Entered &) = delete;
        Entered &operator=(const Entered &) = delete;
        bool ok() const { return m_ok; }

    private:
        int m_home = -1;
        bool m_ok = false;
    };

private:
    struct Emulator;
    std::optional<QString> build(LinkImpairment linkA, LinkImpairment linkB);
    std::optional<QString> run(const QStringList &command, const QByteArray &input = {});
    std::optional<QString> ip(Node node, const QString &arguments);
    // Adds a namespace and notes it in the marker.
    std::optional<QString> addNamespace(const QString &name);
    void removeAll();

    QString m_prefix;
    QString m_marker;
    QStringList m_made;
    std::unique_ptr<Emulator> m_emulator;
    std::optional<QString> m_error;
};

} // namespace kestrel::test
