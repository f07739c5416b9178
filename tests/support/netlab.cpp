/*
 * Builds a five-node test internet out of network namespaces and carries the packets of its two
 * public links in user space. The constructor sweeps up after dead processes once, then runs the
 * build steps in order: namespaces, TUN links, home networks, forwarding, NAT rules. The first
 * step that fails returns its error text, and everything made so far is taken down again. From
 * then on an emulator thread reads each TUN end, decides each packet's fate and writes it to the
 * other end when it is due. Callers reach that thread through atomics and a wake pipe, and the
 * remaining state is its own. A marker file records each namespace's inode, so a later process can
 * tell which leftovers belong to a dead lab.
 */
#include "support/netlab.h"

#include "kit/core/procfs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <queue>
#include <random>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kestrel::test {

namespace {

using Clock = std::chrono::steady_clock;
// Where `ip netns add` puts a file for each named namespace; stat gives its identity and setns
// enters it.
constexpr const char *netnsFolder = "/run/netns";

// What every namespace name begins with, before the process id.
QString prefixStem()
{
    // An empty variable counts as unset, so names never begin with the bare process id.
    const QString chosen = qEnvironmentVariable("KESTREL_NETNS_PREFIX");
    return chosen.isEmpty() ? QStringLiteral("kst") : chosen;
}

QString nodeName(NetLab::Node node)
{
    switch (node) {
    case NetLab::Node::hostA: return QStringLiteral("hostA");
    case NetLab::Node::natA: return QStringLiteral("natA");
    case NetLab::Node::pub: return QStringLiteral("pub");
    case NetLab::Node::natB: return QStringLiteral("natB");
    case NetLab::Node::hostB: return QStringLiteral("hostB");
    }
    return {};
}

// A TUN device named `name` in the calling thread's namespace; -1 on failure.
int openTun(const char *name)
{
    // Non-blocking, because the emulator reads each device until nothing is left and would
    // otherwise hang on the first idle one.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    // Without IFF_NO_PI each read would begin with a four-byte header instead of the IP packet
    // itself.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The request is zeroed and one byte is left over, so a name cut short still ends in a null.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    // The device is not made persistent, so it lasts just as long as this descriptor stays open.
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// When a process began, in clock ticks since boot; nothing when it is gone. With the pid it
// names one process, even once the pid is taken again.
std::optional<qint64> processStart(qint64 pid)
{
    const auto stat = ProcFs().stat(pid);
    return stat ? std::optional<qint64>(qint64(stat->started)) : std::nullopt;
}

// The namespace file's inode: the namespace itself, whoever named it.
std::optional<quint64> namespaceInode(const QString &name)
{
    struct stat info{};
    if (::stat((QString::fromLatin1(netnsFolder) + u'/' + name).toLocal8Bit().constData(), &info) != 0)
        return std::nullopt;
    return quint64(info.st_ino);
}

} // namespace

// Moves IP packets between the two ends of each public link, impaired on the way.
struct NetLab::Emulator {
    // One way across a link. Two of these make a link, with separate random sequences and
    // bottlenecks, so traffic one way does not delay the other.
    struct Direction {
        int from = -1;
        int to = -1;
        LinkImpairment impairment;
        std::mt19937 random;
        Clock::time_point lastDue{}; // of the latest packet delayed
        Clock::time_point busyUntil{}; // when the bottleneck has passed what waits for it
    };
    // A packet waiting for its time. It holds its own copy of the bytes, since the read buffer is
    // used again for the next packet.
    struct Pending {
        Clock::time_point due;
        quint64 order;
        int to;
        std::vector<char> packet;
        // With std::greater this puts the earliest packet on top of the queue. Equal times fall
        // back to the order of arrival, which keeps packets raised to the same due time in
        // sequence.
        bool operator>(const Pending &other) const
        {
            return due != other.due ? due > other.due : order > other.order;
        }
    };

    // The TUN descriptors this object owns and closes; the directions merely refer to them by
    // number.
    std::vector<int> fds;
    std::vector<Direction> directions;
    // A pipe whose read end sits in the poll list: a byte written to the other end interrupts a
    // wait that may have no timeout.
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<quint64> forwarded{0}, dropped{0}, duplicated{0}, queueDrops{0};
    std::atomic<bool> out{false};
    // Towards host A (the second direction): arrivals, the longest spell between two, and a
    // request to start counting again.
    std::atomic<quint64> towardsA{0};
    std::atomic<qint64> longestQuietNanos{0};
    std::atomic<bool> rewatch{false};
    // Not atomic: the loop thread alone touches it, which is why a new watch is asked for through
    // the flag above instead of reset by the caller.
    std::optional<Clock::time_point> lastTowardsA;
    std::atomic<qint64> cpuNanos{0}, userNanos{0};

    ~Emulator()
    {
        // The flag is set before the byte is written, so the woken loop sees it and ends.
        stopping = true;
        if (wake[1] >= 0)
            (void)::write(wake[1], "x", 1);
        // Joined before any descriptor is closed; otherwise the loop could go on reading a number
        // that is closed or already reused.
        if (thread.joinable())
            thread.join();
        for (int fd : fds)
            ::close(fd);
        for (int fd : wake)
            if (fd >= 0)
                ::close(fd);
    }

    // Call once all directions are in place: the loop builds its poll list from them a single time
    // and uses them without a lock.
    void start()
    {
        // Non-blocking at both ends: draining stops at an empty pipe, and a caller is never held
        // up by a full one.
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        thread = std::thread([this] { loop(); });
    }

    void loop()
    {
        std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue;
        quint64 order = 0;
        // Draws from 0 up to but not including 1, so a share of 0 never happens and a share of 1
        // always does.
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        std::vector<pollfd> polled;
        for (const Direction &direction : directions)
            polled.push_back({direction.from, POLLIN, 0});
        polled.push_back({wake[0], POLLIN, 0});
        std::array<char, 65536> buffer{};
        while (!stopping) {
            // With nothing queued, the wait lasts until a packet or a wake byte arrives.
            int timeout = -1;
            if (!queue.empty()) {
                // Rounded up, as poll counts whole milliseconds: 0.3 ms left becomes 1, where
                // rounding down to 0 would spin until the packet was due.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue.top().due - Clock::now());
                // A packet already overdue gives a negative wait, which poll would take as no
                // timeout at all.
                timeout = int(std::max<qint64>(0, wait.count()));
            }
            (void)::poll(polled.data(), nfds_t(polled.size()), timeout);
            // Empties the pipe, since a byte left in it would make every later poll return at
            // once.
            for (char drained[16]; ::read(wake[0], drained, sizeof drained) > 0;) {
            }
            // One arrival time serves every packet read in this pass.
            const auto now = Clock::now();
            if (rewatch.exchange(false)) {
                towardsA = 0;
                longestQuietNanos = 0;
                lastTowardsA.reset();
            }
            // Every direction is read, whatever poll reported; an idle one just fails its first
            // read and costs little.
            for (size_t i = 0; i < directions.size(); ++i) {
                Direction &direction = directions[i];
                for (;;) {
                    const ssize_t got = ::read(direction.from, buffer.data(), buffer.size());
                    if (got <= 0)
                        break;
                    // Index 1 is the pub to natA direction, by the order in which build() adds
                    // them. Counting comes before the drops below, so lost packets are included.
                    if (i == 1) {
                        ++towardsA;
                        if (lastTowardsA)
                            longestQuietNanos = std::max<qint64>(
                                longestQuietNanos,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now - *lastTowardsA).count());
                        lastTowardsA = now;
                    }
                    const LinkImpairment &impairment = direction.impairment;
                    // During an outage no random number is drawn here, so the direction's sequence
                    // does not advance.
                    if (out || chance(direction.random) < impairment.loss) {
                        ++dropped;
                        continue;
                    }
                    Clock::time_point passed = now;
                    if (impairment.rate > 0) {
                        // Packets leave the bottleneck one after another; its queue holds so many
                        // of the largest size, whatever the size of this one.
                        constexpr qint64 largest = 1500;
                        // The time the bottleneck needs for so many bytes: at 1,000,000 bytes per
                        // second, 1500 bytes take 1.5 ms.
                        const auto perByte = [&](qint64 bytes) {
                            return std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(double(bytes) / double(impairment.rate)));
                        };
                        // An idle bottleneck starts from now; unused time in the past is not saved
                        // up for a later burst.
                        direction.busyUntil = std::max(direction.busyUntil, now);
                        // The backlog is measured as time. At 1,000,000 bytes per second with a
                        // queue of 10, the limit is 15 ms: a packet that finds 15 ms waiting still
                        // gets in, one that finds 16 ms is dropped. A queue of 0 admits a packet
                        // only when nothing is waiting.
                        if (direction.busyUntil - now > perByte(largest * impairment.queue)) {
                            ++queueDrops;
                            continue;
                        }
                        // The packet leaves once its own bytes have passed too, and its delay
                        // starts from that moment.
                        direction.busyUntil += perByte(got);
                        passed = direction.busyUntil;
                    }
                    // An early packet skips delay and jitter but not the bottleneck, so it
                    // overtakes packets still in their delay.
                    const bool early = chance(direction.random) < impairment.reorder;
                    const int copies = chance(direction.random) < impairment.duplicate ? 2 : 1;
                    if (copies == 2)
                        ++duplicated;
                    Clock::time_point due = passed;
                    if (!early) {
                        const auto swing = std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double, std::milli>(impairment.jitter.count() * chance(direction.random)));
                        due = passed + impairment.delay + swing;
                        // Keeps the order under jitter. With a 20 ms delay, a packet read at 0
                        // with 8 ms of swing is due at 28; one read at 2 with 1 ms would be due at
                        // 23, so it is raised to 28 and follows by its order number.
                        if (!impairment.jitterReorders)
                            due = std::max(due, direction.lastDue);
                        direction.lastDue = std::max(due, direction.lastDue);
                    }
                    // Both copies share one due time and take consecutive order numbers, so the
                    // second follows right behind the first.
                    for (int copy = 0; copy < copies; ++copy)
                        queue.push(Pending{due, order++, direction.to,
                                           std::vector<char>(buffer.data(), buffer.data() + got)});
                }
            }
            // The clock is read afresh, so a packet without any delay goes out in the same pass
            // that read it.
            while (!queue.empty() && queue.top().due <= Clock::now()) {
                const Pending &next = queue.top();
                // A packet whose write fails is discarded without being counted as forwarded. Each
                // copy of a duplicate counts separately.
                if (::write(next.to, next.packet.data(), next.packet.size()) > 0)
                    ++forwarded;
                // Popped last, because `next` refers to the entry inside the queue.
                queue.pop();
            }
            rusage used{};
            ::getrusage(RUSAGE_THREAD, &used);
            const auto nanos = [](const timeval &t) { return qint64(t.tv_sec) * 1000000000 + qint64(t.tv_usec) * 1000; };
            // Published once per pass, so a reader sees the usage as of the latest time the loop
            // was awake.
            userNanos = nanos(used.ru_utime);
            cpuNanos = nanos(used.ru_utime) + nanos(used.ru_stime);
        }
    }
};

QString NetLab::defaultRunFolder() { return QStringLiteral("/run/kestrel-netlab"); }

// A marker holds "pid START" on its first line, then one "NAME INODE" line per namespace made.
void NetLab::removeStale(const QString &runFolder)
{
    const QDir folder(runFolder);
    // A folder that does not exist yields an empty list, so the first run on a machine has nothing
    // to do.
    for (const QString &entry : folder.entryList({QStringLiteral("*.made")}, QDir::Files)) {
        QFile marker(folder.filePath(entry));
        if (!marker.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = marker.readAll().split('\n');
        marker.close();
        // value() gives an empty default past the end, so an empty or cut-off marker fails the
        // number checks below instead of reading out of range.
        const QList<QByteArray> owner = lines.value(0).split(' ');
        bool pidOk = false, startOk = false;
        const qint64 pid = owner.value(0).toLongLong(&pidOk);
        const qint64 start = owner.value(1).toLongLong(&startOk);
        if (!pidOk || !startOk)
            continue; // not a marker a lab wrote: nothing in it is proved
        // Both pid and start must match. If the marker says "4242 9000" and pid 4242 now belongs
        // to a process started at 12000, the lab is gone; a pid with no process compares unequal
        // as well.
        if (processStart(pid) == start)
            continue; // its lab still runs
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> made = lines[i].split(' ');
            bool inodeOk = false;
            // The empty piece after the file's last newline fails this conversion and is skipped.
            const quint64 inode = made.value(1).toULongLong(&inodeOk);
            const QString name = QString::fromUtf8(made.value(0));
            // Only the namespace it made: one of that name made since by someone else stays.
            if (!inodeOk || name.isEmpty() || name.contains(u'/') || namespaceInode(name) != inode)
                continue;
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
        }
        QFile::remove(marker.fileName());
    }
}

// Checks what can be known without changing anything; building can still fail later, which error()
// then reports.
std::optional<QString> NetLab::unavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("network namespaces need root, and this test runs as uid ") + QString::number(::geteuid());
    for (const char *tool : {"ip", "nft"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("`%1` is not installed (scripts/install-deps.sh installs it)").arg(QLatin1StringView(tool));
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return QStringLiteral("/dev/net/tun is not available for the emulated links");
    return std::nullopt;
}

NetLab::NetLab(LinkImpairment linkA, LinkImpairment linkB)
    : m_prefix(QStringLiteral("%1%2-").arg(prefixStem()).arg(::getpid())),
      m_marker(QStringLiteral("%1/%2%3.made").arg(defaultRunFolder(), prefixStem()).arg(::getpid()))
{
    // One sweep per process, before its first lab builds. For pid 1234 and the default stem, a
    // namespace is "kst1234-hostA" and the marker "kst1234.made"; these repeat for every lab of
    // the process, so one must be gone before the next is built.
    static std::once_flag swept;
    std::call_once(swept, [] { removeStale(); });
    m_error = build(linkA, linkB);
    if (m_error)
        removeAll();
}

NetLab::~NetLab() { removeAll(); }

QString NetLab::name(Node node) const { return m_prefix + nodeName(node); }

// Arguments for `ip`, which the caller starts itself: for example "netns exec kst1234-natA nft -f
// -".
QStringList NetLab::inside(Node node, const QString &program, const QStringList &arguments) const
{
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), name(node), program} + arguments;
}

// The counters are read one after another while the thread runs, so they need not belong to the
// same instant. Without an emulator, as after a failed build, all are zero.
LinkCounts NetLab::counts() const
{
    if (!m_emulator)
        return {};
    return {m_emulator->forwarded, m_emulator->dropped, m_emulator->duplicated, m_emulator->queueDrops};
}

// Affects packets read from now on; those already waiting in the queue are still delivered.
void NetLab::setOutage(bool out)
{
    if (m_emulator)
        m_emulator->out = out;
}

void NetLab::watchTowardsA()
{
    if (!m_emulator)
        return;
    // Set before the wake byte, so the pass it triggers finds the request. The reset happens in
    // that thread, and sentTowardsA() may show the old figures until then.
    m_emulator->rewatch = true;
    if (m_emulator->wake[1] >= 0)
        (void)::write(m_emulator->wake[1], "x", 1);
}

NetLab::Sent NetLab::sentTowardsA() const
{
    if (!m_emulator)
        return {};
    // Cut to whole milliseconds. The spell is measured when a packet ends it, so silence since the
    // latest packet is not in it.
    return {m_emulator->towardsA,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(m_emulator->longestQuietNanos))};
}

std::chrono::nanoseconds NetLab::emulatorCpu() const
{
    return std::chrono::nanoseconds(m_emulator ? m_emulator->cpuNanos.load() : 0);
}

std::chrono::nanoseconds NetLab::emulatorUserCpu() const
{
    return std::chrono::nanoseconds(m_emulator ? m_emulator->userNanos.load() : 0);
}

// Runs a command to its end and returns nothing on success or a text telling what failed, as the
// other build helpers do. The command must hold at least the program.
std::optional<QString> NetLab::run(const QStringList &command, const QByteArray &input)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(command.first(), command.mid(1));
    if (!process.waitForStarted(10000))
        return command.join(u' ') + QStringLiteral(": could not start");
    if (!input.isEmpty())
        process.write(input);
    // Ends the input, without which a program that reads it to the end, such as `nft -f -`, would
    // wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        // Waits for the killed process to end before the QProcess is destroyed.
        process.waitForFinished(5000);
        return command.join(u' ') + QStringLiteral(": did not finish");
    }
    // The output holds stderr too, as the channels are merged, so the tool's own message reaches
    // the caller.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return command.join(u' ') + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()).trimmed();
    return std::nullopt;
}

// Splits at spaces, so no single argument may contain one.
std::optional<QString> NetLab::ip(Node node, const QString &arguments)
{
    return run(QStringList{QStringLiteral("ip"), QStringLiteral("-n"), name(node)} +
               arguments.split(u' ', Qt::SkipEmptyParts));
}

std::optional<QString> NetLab::build(LinkImpairment linkA, LinkImpairment linkB)
{
    const QString ipTool = QStringLiteral("ip");
    for (Node node : {Node::hostA, Node::natA, Node::pub, Node::natB, Node::hostB}) {
        if (auto failed = addNamespace(name(node)))
            return failed;
        // A new namespace starts with its loopback down; in pub it later carries the public
        // address.
        if (auto failed = ip(node, QStringLiteral("link set lo up")))
            return failed;
    }

    // The public links: one TUN device at each end, the emulator between them.
    m_emulator = std::make_unique<Emulator>();
    struct Public {
        Node nat;
        const char *natAddress;
        const char *pubEnd;
        LinkImpairment impairment;
    };
    // Fixed seeds, 1 and 2 for link A and 3 and 4 for link B, give each direction the same
    // sequence of draws in every run.
    quint32 seed = 1;
    for (const Public &link : {Public{Node::natA, natAAddress, "pa", linkA}, Public{Node::natB, natBAddress, "pb", linkB}}) {
        int natEnd = -1, pubEnd = -1;
        {
            // The inner block ends the stay in this namespace before the next one is entered; the
            // device stays where it was made.
            Entered in(*this, link.nat);
            if (in.ok())
                natEnd = openTun("wan");
        }
        {
            Entered in(*this, Node::pub);
            if (in.ok())
                pubEnd = openTun(link.pubEnd);
        }
        // Handed over before the check below, so if just one end was made, the emulator still
        // closes it.
        for (int fd : {natEnd, pubEnd})
            if (fd >= 0)
                m_emulator->fds.push_back(fd);
        if (natEnd < 0 || pubEnd < 0)
            return QStringLiteral("could not make the TUN devices of a public link: ") + QString::fromLocal8Bit(std::strerror(errno));
        // This order matters: the first link's second entry, pub to natA, is the one the loop
        // counts as traffic towards host A.
        m_emulator->directions.push_back({natEnd, pubEnd, link.impairment, std::mt19937(seed++)});
        m_emulator->directions.push_back({pubEnd, natEnd, link.impairment, std::mt19937(seed++)});
        const QString address = QString::fromLatin1(link.natAddress);
        // The address stands alone as a /32, and the default route names the device without a
        // gateway, since a TUN device has no neighbours to resolve.
        for (const QString &step : {QStringLiteral("addr add %1/32 dev wan").arg(address), QStringLiteral("link set wan up"),
                                    QStringLiteral("route add default dev wan")}) {
            if (auto failed = ip(link.nat, step))
                return failed;
        }
        const QString pubEndName = QString::fromLatin1(link.pubEnd);
        // The way back: pub learns which of its two devices leads to this NAT's address.
        for (const QString &step :
             {QStringLiteral("link set %1 up").arg(pubEndName), QStringLiteral("route add %1/32 dev %2").arg(address, pubEndName)}) {
            if (auto failed = ip(Node::pub, step))
                return failed;
        }
    }
    // Both links are complete here, and the loop relies on their directions no longer changing.
    m_emulator->start();
    // Placed on the loopback rather than on "pa" or "pb", so one address is reached over both
    // links.
    if (auto failed = ip(Node::pub, QStringLiteral("addr add %1/32 dev lo").arg(QLatin1StringView(publicAddress))))
        return failed;

    // The home networks behind each NAT.
    struct Home {
        Node host;
        Node nat;
        const char *subnet;
    };
    for (const Home &home : {Home{Node::hostA, Node::natA, "10.1.0"}, Home{Node::hostB, Node::natB, "10.2.0"}}) {
        const QString subnet = QString::fromLatin1(home.subnet);
        // Each end is created directly inside its namespace, so the machine's own namespace never
        // holds an interface called "lan" or "eth0".
        if (auto failed = run({ipTool, QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("lan"),
                               QStringLiteral("netns"), name(home.nat), QStringLiteral("type"), QStringLiteral("veth"),
                               QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("eth0"),
                               QStringLiteral("netns"), name(home.host)}))
            return failed;
        for (const QString &step : {QStringLiteral("addr add %1.1/24 dev lan").arg(subnet), QStringLiteral("link set lan up")}) {
            if (auto failed = ip(home.nat, step))
                return failed;
        }
        for (const QString &step : {QStringLiteral("addr add %1.2/24 dev eth0").arg(subnet), QStringLiteral("link set eth0 up"),
                                    QStringLiteral("route add default via %1.1").arg(subnet)}) {
            if (auto failed = ip(home.host, step))
                return failed;
        }
    }

    // Forwarding in the routers; masquerade and the home router's inbound rule in each NAT.
    const QByteArray natRules = "table ip nat {\n"
                                " chain post {\n"
                                "  type nat hook postrouting priority 100; policy accept;\n"
                                "  oifname \"wan\" masquerade\n"
                                " }\n"
                                "}\n"
                                "table ip filter {\n"
                                " chain inbound {\n"
                                "  type filter hook input priority 0; policy accept;\n"
                                "  iifname \"wan\" ct state established,related accept\n"
                                "  iifname \"wan\" drop\n"
                                " }\n"
                                " chain through {\n"
                                "  type filter hook forward priority 0; policy accept;\n"
                                "  iifname \"wan\" ct state established,related accept\n"
                                "  iifname \"wan\" drop\n"
                                " }\n"
                                "}\n";
    // pub forwards as well, since packets between the two NATs cross it from one link to the
    // other.
    for (Node router : {Node::natA, Node::pub, Node::natB}) {
        // The namespace's own settings are the ones this thread sees while inside it.
        Entered in(*this, router);
        // Declared after `in`, so it is closed, and its buffer written out, while the thread is
        // still inside the router's namespace.
        QFile forwarding(QStringLiteral("/proc/sys/net/ipv4/ip_forward"));
        if (!in.ok() || !forwarding.open(QIODevice::WriteOnly) || forwarding.write("1\n") != 2)
            return QStringLiteral("could not turn on forwarding in ") + name(router);
    }
    for (Node nat : {Node::natA, Node::natB}) {
        // The rules go in through standard input, which is what the "-" stands for, so no file is
        // needed.
        if (auto failed = run(QStringList{QStringLiteral("ip")} + inside(nat, QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}), natRules))
            return failed;
    }
    return std::nullopt;
}

std::optional<QString> NetLab::addNamespace(const QString &name)
{
    QFile marker(m_marker);
    // True for the lab's first namespace only: the marker is started afresh then, and later calls
    // add lines to it.
    if (m_made.isEmpty()) {
        // The marker names its owner first, so a sweep can tell whether the owner still runs.
        const auto start = processStart(::getpid());
        if (!QDir().mkpath(defaultRunFolder()) || !start || !marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("could not write the lab's marker ") + m_marker;
        marker.write(QByteArray::number(::getpid()) + ' ' + QByteArray::number(*start) + '\n');
        marker.close();
    }
    if (auto failed = run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), name}))
        return failed;
    // Noted in memory before the marker is touched, so removeAll() deletes this namespace even if
    // the steps below fail.
    m_made.append(name);
    const auto inode = namespaceInode(name);
    if (!inode || !marker.open(QIODevice::Append))
        return QStringLiteral("could not note %1 in the lab's marker").arg(name);
    // The inode pins the line to this very namespace: after a deletion, another of the same name
    // would not match it.
    marker.write(name.toUtf8() + ' ' + QByteArray::number(*inode) + '\n');
    return std::nullopt;
}

void NetLab::removeAll()
{
    // The emulator goes first: its thread ends and its TUN descriptors close before the namespaces
    // holding those devices are deleted.
    m_emulator.reset();
    for (const QString &made : std::as_const(m_made))
        QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), made});
    if (!m_made.isEmpty())
        QFile::remove(m_marker);
    // Makes a second call harmless, as happens when a failed constructor has cleaned up and the
    // destructor runs later.
    m_made.clear();
}

NetLab::Entered::Entered(const NetLab &lab, Node node)
{
    // Taken from thread-self because each thread has its own network namespace. It records
    // whatever was current, so a nested stay returns to the outer one.
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = (QString::fromLatin1(netnsFolder) + u'/' + lab.name(node)).toLocal8Bit();
    const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // Without a way back the thread does not leave at all, since setns is tried only when both
    // descriptors opened.
    m_ok = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // The descriptor was needed just for the switch; the thread itself now keeps the namespace in
    // use.
    if (target >= 0)
        ::close(target);
}

// Must run on the thread that constructed the object, because setns moves the calling thread
// alone.
NetLab::Entered::~Entered()
{
    if (m_home < 0)
        return;
    (void)::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
}

} // namespace kestrel::test
