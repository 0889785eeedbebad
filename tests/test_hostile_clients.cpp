// Hostile clients against a server process (tests/hostile/hostile_server.cpp)
// started with small limits and timeouts: slow and idle connections,
// connections past the limit, pipelines to a servant that never returns,
// half-sent large messages, pipelines while the POA manager holds, a server
// out of descriptors, and a client whose server has stopped. Each case
// checks that a legitimate client is still served within 50 ms and that the
// server's threads and memory stay within bounds, as /proc shows them; a
// watch kills the server should they grow past what this machine can take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "hostile_support.h"
#include "proc_figures.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Set when this program itself is built with the sanitizer. It adds a quarantine option to the
// server's settings and widens the memory allowance of the half-sent message test.
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

constexpr int kPool = 4;              // ORB_THREADS of every server here
constexpr long kThreadSlack = 8;      // the engine's own threads, the program's two
constexpr double kServedMs = 50;      // a legitimate client's bound
constexpr int kAnsweredMs = 3000;     // ... while requests hang: answered at all
// Requests of one connection that run at once: ORB_MAX_RUNNING_PER_CONNECTION
// (default 8) within ORB_THREADS - 1.
constexpr int kShare = kPool - 1;
// Far above the 12 threads that expect_bounded allows, so a moderate overrun fails as an
// expectation that prints its figures, and the kill is left for runaway growth.
constexpr long kThreadCap = 300;      // the watch kills the server beyond these
// 1536 * 1024 KiB is 1.5 GiB.
constexpr long kRssCapKib = 1536L * 1024;
constexpr long kMiB = 1024;           // in KiB

long ms_since(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A GIOP 1.2 CancelRequest.
Bytes cancel_message(uint32_t request_id)
{
    Bytes m = {'G', 'I', 'O', 'P', 1, 2, 1, 2, 4, 0, 0, 0};
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(request_id >> (8 * i)));
    return m;
}

// A GIOP 1.2 LocateRequest for an object key.
Bytes locate_message(uint32_t request_id, const Bytes& key)
{
    Bytes m = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 0, 0, 0, 0};
    auto ulong = [&m](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            m.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    ulong(request_id);
    m.insert(m.end(), {0, 0, 0, 0});   // KeyAddr, then padding
    ulong(static_cast<uint32_t>(key.size()));
    m.insert(m.end(), key.begin(), key.end());
    const uint32_t size = static_cast<uint32_t>(m.size() - 12);
    for (int i = 0; i < 4; ++i)
        m[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    return m;
}

// The request id of a GIOP 1.2 reply in little-endian order.
uint32_t request_id_of(const Bytes& reply)
{
    return uint32_t(reply[12]) | uint32_t(reply[13]) << 8 | uint32_t(reply[14]) << 16 |
           uint32_t(reply[15]) << 24;
}

// Nothing to read and no hang-up: the server has not closed it.
bool still_open(int fd)
{
    // A zero timeout only samples the state. Unread data makes poll return 1 just as a hang-up
    // does, so a caller must have read earlier replies before asking.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// A client process's answer line: "ok <ms>" or
// "exception <id> <minor> <completion> <ms>".
struct CallAnswer {
    std::string line, word, id;
    unsigned long minor = 0, completion = 9;
    long ms = -1;
    static CallAnswer of(const std::string& line)
    {
        CallAnswer a;
        a.line = line;
        std::istringstream in(line);
        in >> a.word >> a.id >> a.minor >> a.completion >> a.ms;
        return a;
    }
    // It came when the timeout ran out, not much before or after.
    void expect_after(int timeout_ms) const
    {
        EXPECT_GE(ms, timeout_ms - 50) << "answer: '" << line << "'";
        EXPECT_LE(ms, timeout_ms + 2000) << "answer: '" << line << "'";
    }
};

// Owns the descriptors put into it and closes them when a test leaves its scope, also when an
// ASSERT returns early. Negative entries from failed connects are skipped. Pass it by reference: a
// copy would close the same numbers again.
struct Fds {
    std::vector<int> fds;
    ~Fds() { close_all(); }
    void close_all()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        // Emptying the list lets a test call close_all itself: the destructor runs it again later,
        // when the old numbers may already belong to other descriptors.
        fds.clear();
    }
};

class Hostile : public ::testing::Test {
protected:
    // Writing to a connection the server has closed would otherwise raise SIGPIPE and end the test
    // program. The setting holds for the whole process.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void TearDown() override { stop(); }

    void stop()
    {
        // The watch goes first because it works on the server's pid, which must not outlive the
        // process it stands for.
        watch.reset();
        server.reset();
    }

    // A fresh server with `settings` (and ORB_THREADS=kPool), served once,
    // its figures taken, watched.
    void start(Settings settings, long max_files = 0)
    {
        // A test may start more than once, as the half-sent message test does per case, so the
        // earlier pair is taken down before the new one is made.
        stop();
        settings.push_back({"ORB_THREADS", std::to_string(kPool)});
        if (kAsan) {
            // Freed memory waits in the sanitizer's quarantine (256 MiB by
            // default) and would count as the server's: keep it small.
            const char* given = std::getenv("ASAN_OPTIONS");
            // Options already in the environment are kept and this one is appended:
            // "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=4". Coming last, it wins
            // over an earlier quarantine size.
            settings.push_back({"ASAN_OPTIONS", std::string(given ? given : "") + ":quarantine_size_mb=4"});
        }
        server.reset(new ServerProcess(HOSTILE_SERVER, settings, max_files));
        // A failed ASSERT returns from start alone, leaving watch empty. Callers therefore wrap
        // start in ASSERT_NO_FATAL_FAILURE, which ends the test too.
        ASSERT_TRUE(server->ready()) << "the server did not start";
        // Served before the figures are taken, so that memory and threads the server sets up for
        // its first request belong to the baseline and do not count as growth.
        ASSERT_GE(served_ms(server->port, server->echo_key, 1, 10000), 0) << "first request";
        base = figures_of(server->pid);
        watch.reset(new Watch(server->pid, kThreadCap, kRssCapKib));
    }

    // A new client is served within the bound.
    void expect_served(const char* when)
    {
        // A negative result means the client was not served. It would pass the upper bound (-1 is
        // below 50), hence the two separate checks.
        const double ms = served_ms(server->port, server->echo_key);
        EXPECT_GE(ms, 0) << when << ": a legitimate client was not served";
        EXPECT_LE(ms, kServedMs) << when << ": a legitimate client waited " << ms << " ms";
    }

    // The server lives, its threads stayed within the pool and a few, its
    // memory within `allowance_kib` of what it had at the start.
    void expect_bounded(long allowance_kib)
    {
        ASSERT_TRUE(watch);
        EXPECT_LE(watch->max_threads(), kPool + kThreadSlack)
            << "threads at the start: " << base.threads;
        expect_bounded_memory(allowance_kib);
    }

    // A new client is answered at all while others attack: within a
    // ceiling far above the usual few milliseconds (a sanitizer build on a
    // loaded machine), far below the attack's length.
    void expect_answered(const char* when)
    {
        const double ms = served_ms(server->port, server->echo_key, 1, kAnsweredMs);
        std::printf("%s: a new client answered after %.1f ms\n", when, ms);
        EXPECT_GE(ms, 0) << when << ": a new client was not answered within " << kAnsweredMs << " ms";
    }

    // The test server's count of hang requests begun and of requests
    // waiting for a request thread ({-1, -1} when it does not answer).
    std::pair<long, long> hangs()
    {
        std::istringstream in(server->ask("count"));
        std::pair<long, long> n{-1, -1};
        in >> n.first >> n.second;
        return n;
    }
    bool hangs_reach(long begun) { return counts_reach([&] { return hangs().first >= begun; }); }
    bool waiting_reach(long waiting) { return counts_reach([&] { return hangs().second == waiting; }); }
    template <typename F>
    bool counts_reach(F reached)
    {
        const auto begin = Clock::now();
        while (!reached()) {
            if (ms_since(begin) > 5000)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The server lives and its memory stayed within `allowance_kib` of
    // what it had at the start.
    void expect_bounded_memory(long allowance_kib)
    {
        EXPECT_EQ(watch->killed(), "");
        EXPECT_TRUE(server->alive()) << "the server ended: " << server->why();
        EXPECT_LE(watch->max_rss_kib() - base.rss_kib, allowance_kib)
            << "resident at the start: " << base.rss_kib << " KiB, highest "
            << watch->max_rss_kib() << " KiB";
    }

    // Opens `connections` connections and sends on each, in one piece,
    // `per_connection` requests numbered from 1 (pings unless said
    // otherwise); a reader for each.
    void send_pipelines(int connections, int per_connection, Fds& owned,
                        std::vector<std::unique_ptr<MessageReader>>& readers)
    {
        send_pipelines(connections, per_connection, owned, readers, server->echo_key, "ping");
    }
    void send_pipelines(int connections, int per_connection, Fds& owned,
                        std::vector<std::unique_ptr<MessageReader>>& readers, const Bytes& key,
                        const char* operation)
    {
        for (int i = 0; i < connections; ++i) {
            const int fd = connect_to(server->port);
            ASSERT_GE(fd, 0);
            owned.fds.push_back(fd);
            readers.emplace_back(new MessageReader(fd));
            Bytes all;
            for (int r = 1; r <= per_connection; ++r) {
                const Bytes m = hardtest::request_message(static_cast<uint32_t>(r), key, operation);
                all.insert(all.end(), m.begin(), m.end());
            }
            ASSERT_EQ(send_within(fd, all.data(), all.size(), 2000), all.size());
        }
    }

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Watch> watch;
    Figures base;
};

TEST_F(Hostile, SlowAndIdleConnectionsAreClosedAfterTheirTimeouts)
{
    const int timeout_ms = 400;
    // Both timeouts are equal, so one deadline fits the dribbling and the idle connections alike.
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MESSAGE_TIMEOUT_MS", std::to_string(timeout_ms)},
                                   {"ORB_IDLE_TIMEOUT_MS", std::to_string(timeout_ms)}}));
    struct Kind {
        const char* what;
        int count;
        bool dribbles;       // sends a request one byte at a time
        bool served_first;   // had a request served before it went idle
        bool close_message;  // gets a CloseConnection before the close
    } kinds[] = {{"slowloris", 40, true, false, false},
                 {"idle, never sent a byte", 40, false, false, true},
                 {"idle after a served request", 10, false, true, true}};
    // Points into kinds, which outlives conns. The descriptor is only borrowed here; owned closes
    // it.
    struct Conn {
        const Kind* kind;
        int fd;
    };
    std::vector<Conn> conns;
    Fds owned;
    for (const Kind& k : kinds)
        for (int i = 0; i < k.count; ++i) {
            const int fd = connect_to(server->port);
            ASSERT_GE(fd, 0);
            owned.fds.push_back(fd);
            if (k.served_first) {
                // The reply is read completely before the connection goes idle; left unread, it
                // would make still_open report the connection as closed.
                const Bytes ping = hardtest::request_message(1, server->echo_key, "ping");
                ASSERT_EQ(send_within(fd, ping.data(), ping.size(), 2000), ping.size());
                ASSERT_EQ(reply_outcome(read_message(fd, 2000)), "NORMAL") << k.what;
            }
            conns.push_back({&k, fd});
        }
    // Taken once the last connection is open, so the earlier ones are slightly older than the
    // times measured from here.
    const auto opened = Clock::now();
    std::atomic<bool> done{false};
    std::thread dribbler([&] {
        const Bytes ping = hardtest::request_message(1, server->echo_key, "ping");
        // Stops before the last byte, so the request stays incomplete however long the loop runs.
        // At one byte per 50 ms, about eight bytes are out when the 400 ms timeout is due.
        for (size_t at = 0; at + 1 < ping.size() && !done.load(); ++at) {
            // The result of the send is ignored, since sends begin to fail once the server closes
            // the connection, which is what the test waits for.
            for (const Conn& c : conns)
                if (c.kind->dribbles)
                    send_within(c.fd, &ping[at], 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // 400 / 2 - 50 gives 150 ms, well before the timeout. From here to the join only EXPECT checks
    // are used: returning while the dribbler is still joinable would end the program.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms / 2 - 50));
    for (const Conn& c : conns)
        EXPECT_TRUE(still_open(c.fd)) << c.kind->what << ": closed before its time";
    expect_served("while slow and idle connections are open");
    for (const Conn& c : conns) {
        // The connections share one deadline, 2400 ms after opened. If 160 ms have passed, 2240
        // remain for this one; when the time is used up, the floor of 1 ms still lets the state be
        // looked at.
        const long left = timeout_ms + 2000 - ms_since(opened);
        const Ending end = wait_for_close(c.fd, static_cast<int>(std::max(left, 1L)));
        EXPECT_TRUE(end.closed) << c.kind->what << ": still open " << ms_since(opened) << " ms after "
                                << "it was opened";
        // In GIOP, type 1 is Reply and type 5 is CloseConnection. The served connections had their
        // reply read earlier, so a Reply seen here is wrong for them as well.
        for (uint8_t type : end.types)
            EXPECT_NE(type, 1) << c.kind->what << ": a dribbled request was answered";
        if (c.kind->close_message && end.closed) {
            // Compares the whole list: exactly one message, with nothing before or after it.
            EXPECT_EQ(end.types, std::vector<uint8_t>{5}) << c.kind->what << ": CloseConnection first";
        }
    }
    // Ends the dribbler at its next pass instead of after the remaining bytes. It must be joined
    // before conns and owned, which it uses, go out of scope.
    done = true;
    dribbler.join();
    expect_served("after the timeouts");
    expect_bounded(32 * kMiB);
}

TEST_F(Hostile, ConnectionsPastTheLimitAreRefusedAndOthersGetInLater)
{
    const int limit = 16;
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_CONNECTIONS", std::to_string(limit)}}));
    const Bytes ping = hardtest::request_message(1, server->echo_key, "ping");
    Fds admitted, refused;
    for (int i = 0; i < limit; ++i) {
        const int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        admitted.fds.push_back(fd);
        ASSERT_EQ(send_within(fd, ping.data(), ping.size(), 2000), ping.size());
        // A reply proves that the server has accepted the connection, not just the kernel, so
        // after 16 of them the limit is really reached.
        ASSERT_EQ(reply_outcome(read_message(fd, 2000)), "NORMAL") << "connection " << i;
    }
    for (int i = 0; i < 8; ++i) {
        // The connect can succeed even past the limit, because the kernel completes the handshake
        // by itself. A refusal shows as a close afterwards.
        const int fd = connect_to(server->port);
        ASSERT_GE(fd, 0);
        refused.fds.push_back(fd);
        // How much was sent does not matter: the server may close the connection before the
        // request is out.
        send_within(fd, ping.data(), ping.size(), 200);
        const Ending end = wait_for_close(fd, 1000);
        EXPECT_TRUE(end.closed) << "connection " << limit + i << " past the limit stays open";
        for (uint8_t type : end.types)
            EXPECT_NE(type, 1) << "connection " << limit + i << " past the limit was served";
    }
    // Some leave: a newcomer gets in and is served.
    for (int i = 0; i < 4; ++i) {
        ::close(admitted.fds.back());
        // Removed from the list because it was closed by hand just above; Fds would close it a
        // second time. Twelve of the 16 remain.
        admitted.fds.pop_back();
    }
    // The server may need a moment to notice the four closes, so a newcomer first gets up to 3000
    // ms; only then does the 50 ms bound apply.
    EXPECT_TRUE(served_before(server->port, server->echo_key, 3000)) << "no newcomer got in";
    expect_served("after some connections left");
    // Those that stayed are still served.
    for (int fd : admitted.fds) {
        ASSERT_EQ(send_within(fd, ping.data(), ping.size(), 2000), ping.size());
        EXPECT_EQ(reply_outcome(read_message(fd, 2000)), "NORMAL");
    }
    expect_bounded(16 * kMiB);
}

// Requests that never return, pipelined on one connection or on ten, take
// no more than their connection's share of the request threads; the pool
// grows for the other clients up to ORB_MAX_THREADS, so that a new client is
// answered while the attack lasts and after the attackers have gone, and the
// threads it grew by leave once the servant returns and they idle.
TEST_F(Hostile, HungServantPipelinesLeaveThreadsForOthers)
{
    const int max_threads = 48;
    struct Case {
        const char* what;
        int connections, per_connection;
    } cases[] = {{"ORB_THREADS requests on one connection", 1, kPool},
                 {"500 requests on one connection", 1, 500},
                 {"500 requests on each of ten connections", 10, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_THREADS", std::to_string(max_threads)},
                                       {"ORB_THREAD_IDLE_MS", "300"}}));
        Fds owned;
        std::vector<std::unique_ptr<MessageReader>> readers;
        ASSERT_NO_FATAL_FAILURE(
            send_pipelines(c.connections, c.per_connection, owned, readers, server->hang_key, "hang"));
        const long running = c.connections * std::min(c.per_connection, kShare);
        EXPECT_TRUE(hangs_reach(running)) << "hung requests begun: " << hangs().first;
        expect_answered("during the attack");
        EXPECT_EQ(hangs().first, running) << "more than each connection's share runs";
        owned.close_all();
        expect_answered("after the attackers left");
        std::printf("%s: threads %ld at the start, highest %ld\n", c.what, base.threads,
                    watch->max_threads());
        EXPECT_LE(watch->max_threads(), max_threads + kThreadSlack);
        ASSERT_TRUE(server->command("release")) << watch->killed();
        const auto released = Clock::now();
        while (figures_of(server->pid).threads > base.threads && ms_since(released) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LE(figures_of(server->pid).threads, base.threads) << "the extra threads stayed";
        expect_served("after the hung servant returned");
        expect_bounded_memory(64 * kMiB);
    }
}

// ORB::destroy joins the extra threads the pool grew by as well as the
// engine's own: a server whose pool grew under hung requests, and whose
// extra threads idle (and would stay for ORB_THREAD_IDLE_MS), has no thread
// of the ORB's left once destroy has returned.
TEST_F(Hostile, DestroyJoinsTheThreadsThePoolGrewBy)
{
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_THREADS", "24"}, {"ORB_THREAD_IDLE_MS", "600000"}}));
    Fds owned;
    std::vector<std::unique_ptr<MessageReader>> readers;
    ASSERT_NO_FATAL_FAILURE(send_pipelines(6, kShare, owned, readers, server->hang_key, "hang"));
    EXPECT_TRUE(hangs_reach(6 * kShare)) << "hung requests begun: " << hangs().first;
    EXPECT_GT(figures_of(server->pid).threads, base.threads) << "the pool grew";
    ASSERT_TRUE(server->command("release")) << watch->killed();
    for (auto& in : readers)
        for (int r = 0; r < kShare; ++r)
            EXPECT_FALSE(in->next(5000).empty()) << "a released request is answered";
    std::istringstream answer(server->ask("destroy", 15000));
    int at_start = -1, left = -1;
    ASSERT_TRUE(answer >> at_start >> left) << "no answer to destroy: " << watch->killed();
    EXPECT_EQ(left, at_start) << "threads the ORB started are left after destroy";
}

// At ORB_MAX_THREADS nothing more is started: hung requests beyond it wait
// within ORB_MAX_HELD_REQUESTS, past it they are answered TRANSIENT at once,
// and once the servant returns every one is answered.
TEST_F(Hostile, AtTheThreadBoundRequestsWaitWithinTheHeldBound)
{
    const int max_threads = kPool + 2, held_bound = 100, connections = 10, per_connection = 50;
    const int total = connections * per_connection;
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_THREADS", std::to_string(max_threads)},
                                   {"ORB_MAX_HELD_REQUESTS", std::to_string(held_bound)}}));
    Fds owned;
    std::vector<std::unique_ptr<MessageReader>> readers;
    ASSERT_NO_FATAL_FAILURE(
        send_pipelines(connections, per_connection, owned, readers, server->hang_key, "hang"));
    std::map<std::string, int> answers;
    int answered = 0;
    auto collect = [&](int want) {
        const auto begin = Clock::now();
        while (answered < want && ms_since(begin) < 5000)
            for (auto& r : readers) {
                const Bytes m = r->next(1);
                if (!m.empty()) {
                    ++answers[reply_outcome(m)];
                    ++answered;
                }
            }
    };
    collect(total - max_threads - held_bound);
    EXPECT_TRUE(hangs_reach(max_threads));
    EXPECT_EQ(answers["NORMAL"], 0) << "answered while the servant hangs";
    EXPECT_GE(answers["TRANSIENT"], total - max_threads - held_bound);
    EXPECT_EQ(hangs().first, max_threads) << "hung requests running: one a thread";
    EXPECT_LE(watch->max_threads(), max_threads + kThreadSlack);
    ASSERT_TRUE(server->command("release")) << watch->killed();
    collect(total);
    EXPECT_EQ(answered, total) << "every request answered once the servant returns";
    EXPECT_EQ(answers["NORMAL"] + answers["TRANSIENT"], answered);
    expect_served("after the hung servant returned");
    expect_bounded_memory(32 * kMiB);
}

// Requests queued behind a connection's share that have not begun: closing
// the connection drops every one of them, and a CancelRequest drops its
// own; neither runs once the servant returns.
TEST_F(Hostile, QueuedRequestsOfAClosedConnectionOrCancelledNeverRun)
{
    SCOPED_TRACE("a connection closed with 1,000 queued requests");
    ASSERT_NO_FATAL_FAILURE(start({}));
    {
        Fds owned;
        std::vector<std::unique_ptr<MessageReader>> readers;
        ASSERT_NO_FATAL_FAILURE(send_pipelines(1, kShare + 1000, owned, readers, server->hang_key, "hang"));
        ASSERT_TRUE(hangs_reach(kShare));
        owned.close_all();
        EXPECT_TRUE(waiting_reach(0)) << "requests still wait: " << hangs().second;
        ASSERT_TRUE(server->command("release"));
        EXPECT_TRUE(served_before(server->port, server->echo_key, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(hangs().first, kShare) << "queued requests of the closed connection ran";
    }
    SCOPED_TRACE("a CancelRequest for a queued request");
    ASSERT_NO_FATAL_FAILURE(start({}));
    Fds owned;
    std::vector<std::unique_ptr<MessageReader>> readers;
    // Ids 1 to kShare run, kShare + 1 and kShare + 2 wait; the first of
    // them is cancelled.
    ASSERT_NO_FATAL_FAILURE(send_pipelines(1, kShare + 2, owned, readers, server->hang_key, "hang"));
    ASSERT_TRUE(hangs_reach(kShare));
    ASSERT_TRUE(waiting_reach(2));
    const uint32_t cancelled = kShare + 1;
    const Bytes cancel = cancel_message(cancelled);
    ASSERT_EQ(send_within(owned.fds[0], cancel.data(), cancel.size(), 2000), cancel.size());
    EXPECT_TRUE(waiting_reach(1));
    // A request and its cancel in one piece: dropped whether they are read
    // together or not (the connection's share is taken). The answer to a
    // LocateRequest behind them tells that the server has read both.
    const uint32_t late = 100;
    Bytes both = hardtest::request_message(late, server->hang_key, "hang");
    for (const Bytes& m : {cancel_message(late), locate_message(late + 1, server->echo_key)})
        both.insert(both.end(), m.begin(), m.end());
    ASSERT_EQ(send_within(owned.fds[0], both.data(), both.size(), 2000), both.size());
    const Bytes located = readers[0]->next(5000);
    ASSERT_TRUE(located.size() >= 8 && located[7] == 4) << "no LocateReply";
    EXPECT_EQ(hangs().second, 1) << "requests waiting";
    ASSERT_TRUE(server->command("release"));
    std::vector<uint32_t> replied;
    const auto begin = Clock::now();
    while (replied.size() < kShare + 1 && ms_since(begin) < 5000) {
        const Bytes m = readers[0]->next(20);
        if (m.size() >= 16)
            replied.push_back(request_id_of(m));
    }
    std::sort(replied.begin(), replied.end());
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= kShare + 2; ++id)
        if (id != cancelled)
            expected.push_back(id);
    EXPECT_EQ(replied, expected);
    EXPECT_EQ(hangs().first, kShare + 1) << "the cancelled request ran";
    EXPECT_TRUE(readers[0]->next(200).empty()) << "the cancelled request was answered";
}

// Three rounds of connections that each send 15 MiB of a 16 MiB request and
// stop: the byte ceiling refuses most, the resident memory stays within
// twice the ceiling above idle, and once the attackers leave it comes back
// to near where it was before each round.
TEST_F(Hostile, HalfSentLargeMessagesGiveTheirMemoryBack)
{
    const long ceiling_kib = 128 * kMiB;
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_PARTIAL_BYTES", std::to_string(ceiling_kib * 1024)},
                                   {"ORB_MESSAGE_TIMEOUT_MS", "60000"},
                                   {"ORB_IDLE_TIMEOUT_MS", "60000"}}));
    Bytes bytes = large_request(1, server->echo_key, "ping", (16u << 20) - 1024);
    bytes.resize(15u << 20);
    const int connections = 100;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Fds owned;
        std::vector<std::thread> senders;
        for (int i = 0; i < connections; ++i) {
            const int fd = connect_to(server->port);
            ASSERT_GE(fd, 0);
            owned.fds.push_back(fd);
        }
        for (int fd : owned.fds)
            senders.emplace_back([&, fd] { send_within(fd, bytes.data(), bytes.size(), 3000); });
        for (std::thread& t : senders)
            t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        expect_served("while the parts are held");
        const long peak = watch->max_rss_kib();
        owned.close_all();
        const auto left = Clock::now();
        long now = figures_of(server->pid).rss_kib;
        while (now - base.rss_kib > 64 * kMiB && ms_since(left) < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = figures_of(server->pid).rss_kib;
        }
        std::printf("round %d: resident %ld KiB idle, highest %ld, after the round %ld\n", round,
                    base.rss_kib, peak, now);
        EXPECT_LE(peak - base.rss_kib, 2 * ceiling_kib) << "highest " << peak << " KiB";
        EXPECT_LE(now - base.rss_kib, 64 * kMiB) << "after the attackers left: " << now << " KiB";
    }
    EXPECT_TRUE(server->alive()) << server->why();
    EXPECT_EQ(watch->killed(), "");
}

TEST_F(Hostile, HalfSentLargeMessagesStayWithinTheByteCeiling)
{
    const long ceiling_kib = 8 * kMiB;
    // 8 + 24 = 32 MiB in a plain build and 2 * 8 + 64 = 80 MiB with the sanitizer. The clients
    // offer 48 * 2 = 96 MiB together, so a server that kept everything would exceed either figure.
    const long allowance_kib = kAsan ? 2 * ceiling_kib + 64 * kMiB : ceiling_kib + 24 * kMiB;
    const int connections = 48;
    // In bytes: 4 MiB announced, 2 MiB sent.
    const uint32_t announced = 4u << 20, sent = 2u << 20;
    struct Case {
        const char* what;
        bool fragments;
    } cases[] = {{"half-sent request body", false}, {"fragments without the last one", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ceiling becomes 8192 * 1024 = 8388608 bytes. The fragment limit and both timeouts
        // are set high so that the byte ceiling is what acts here, not one of them.
        ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_PARTIAL_BYTES", std::to_string(ceiling_kib * 1024)},
               {"ORB_MAX_FRAGMENTS", "100000"},
               {"ORB_MESSAGE_TIMEOUT_MS", "60000"},
               {"ORB_IDLE_TIMEOUT_MS", "60000"}}));
        Bytes bytes;
        if (c.fragments) {
            bytes = first_fragment(1, server->echo_key, "ping");
            // Runs until at least 2 MiB are collected, so the total may pass that by part of a
            // fragment.
            while (bytes.size() < sent) {
                const Bytes f = fragment(1, 64 * 1024, true);
                bytes.insert(bytes.end(), f.begin(), f.end());
            }
        } else {
            bytes = large_request(1, server->echo_key, "ping", announced);
            // Cuts the message to 2 MiB while its header goes on announcing 4 MiB, so the server
            // waits for the rest.
            bytes.resize(sent);
        }
        Fds owned;
        std::vector<std::thread> senders;
        std::atomic<long> taken{0};
        for (int i = 0; i < connections; ++i) {
            const int fd = connect_to(server->port);
            ASSERT_GE(fd, 0);
            owned.fds.push_back(fd);
            // One thread per connection, so that the clients press on the ceiling at the same
            // time. A send may end short after 3000 ms; the amount taken is only printed, not
            // checked.
            senders.emplace_back([&, fd] {
                taken += static_cast<long>(send_within(fd, bytes.data(), bytes.size(), 3000));
            });
        }
        for (std::thread& t : senders)
            t.join();
        // The connections stay open through this wait and both checks, since owned lives to the
        // end of the pass; closing them earlier would let the server drop the parts being
        // measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("%s: %ld KiB of %ld KiB taken, resident %ld -> highest %ld KiB\n", c.what,
                    taken.load() / 1024, static_cast<long>(bytes.size()) * connections / 1024,
                    base.rss_kib, watch->max_rss_kib());
        expect_served("while the parts are held");
        expect_bounded(allowance_kib);
    }
}

TEST_F(Hostile, HoldingAnswersTransientBeyondTheHeldBound)
{
    const int held_bound = 100, connections = 10, per_connection = 100;
    const int total = connections * per_connection;
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_HELD_REQUESTS", std::to_string(held_bound)},
           {"ORB_MAX_QUEUED_PER_CONNECTION", "10000"}}));
    ASSERT_TRUE(server->command("hold"));
    Fds owned;
    std::vector<std::unique_ptr<MessageReader>> readers;
    ASSERT_NO_FATAL_FAILURE(send_pipelines(connections, per_connection, owned, readers));
    std::map<std::string, int> answers;
    int answered = 0;
    auto collect = [&](int want, int within_ms) {
        const auto begin = Clock::now();
        while (answered < want && ms_since(begin) < within_ms)
            for (auto& r : readers) {
                const Bytes m = r->next(1);
                if (!m.empty()) {
                    ++answers[reply_outcome(m)];
                    ++answered;
                }
            }
    };
    collect(total - held_bound, 3000);
    EXPECT_EQ(answers["NORMAL"], 0) << "served while holding";
    EXPECT_GE(answers["TRANSIENT"], total - held_bound) << "TRANSIENT beyond the bound while holding";
    ASSERT_TRUE(server->command("activate"));
    collect(total, 3000);
    EXPECT_EQ(answered, total) << "every request answered once the manager is active";
    EXPECT_EQ(answers["NORMAL"] + answers["TRANSIENT"], answered);
    EXPECT_LE(answers["NORMAL"], held_bound);
    expect_served("after the manager became active");
    expect_bounded(32 * kMiB);
}

// A connection that stops being read at its bound of queued requests keeps
// the rest (in its socket or read already) and is read again as answers go
// out: every request of a long pipeline is answered.
TEST_F(Hostile, PipelinesPastTheQueueBoundAreReadInTurnsAndAllAnswered)
{
    const int connections = 4, per_connection = 300;
    ASSERT_NO_FATAL_FAILURE(start({{"ORB_MAX_QUEUED_PER_CONNECTION", "2"}}));
    Fds owned;
    std::vector<std::unique_ptr<MessageReader>> readers;
    ASSERT_NO_FATAL_FAILURE(send_pipelines(connections, per_connection, owned, readers));
    std::map<std::string, int> answers;
    int answered = 0;
    const auto begin = Clock::now();
    while (answered < connections * per_connection && ms_since(begin) < 10000)
        for (auto& r : readers) {
            const Bytes m = r->next(1);
            if (!m.empty()) {
                ++answers[reply_outcome(m)];
                ++answered;
            }
        }
    EXPECT_EQ(answered, connections * per_connection);
    EXPECT_EQ(answers["NORMAL"], answered);
    expect_served("after the pipelines");
}

TEST_F(Hostile, DescriptorExhaustionDoesNotSpin)
{
    ASSERT_NO_FATAL_FAILURE(start({}, 64));
    Fds owned;
    for (int i = 0; i < 150; ++i) {
        const int fd = connect_to(server->port, true);
        if (fd >= 0)
            owned.fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long cpu_before = procinfo::cpu_ms(server->pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long cpu_used = procinfo::cpu_ms(server->pid) - cpu_before;
    EXPECT_LE(cpu_used, 200) << "CPU milliseconds in one second out of descriptors";
    owned.close_all();
    EXPECT_TRUE(served_before(server->port, server->echo_key, 3000)) << "not served once they left";
    expect_served("after the connections left");
    expect_bounded(16 * kMiB);
}

TEST_F(Hostile, ClientReplyTimeoutAgainstAStoppedServer)
{
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_GT(server->pid, 0);
    const int timeout_ms = 300;
    struct Case {
        const char* what;
        Settings settings;
        std::vector<std::string> options;
    } cases[] = {{"ORB_REQUEST_TIMEOUT_MS", {{"ORB_REQUEST_TIMEOUT_MS", std::to_string(timeout_ms)}}, {}},
                 {"-ORBRequestTimeout", {}, {"-ORBRequestTimeout", std::to_string(timeout_ms)}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientProcess client(HOSTILE_SERVER, server->ior, c.settings, c.options);
        ASSERT_EQ(client.call(20000).substr(0, 3), "ok ") << "the first call";
        ASSERT_TRUE(stop_process(server->pid, 2000));
        const CallAnswer stopped = CallAnswer::of(client.call(5000));
        ::kill(server->pid, SIGCONT);
        EXPECT_EQ(stopped.id, "IDL:CORBA/StExcep/TIMEOUT:1.0") << "answer: '" << stopped.line << "'";
        EXPECT_EQ(stopped.completion, 2u) << "completion MAYBE";
        stopped.expect_after(timeout_ms);
        const std::string again = client.call(5000);
        EXPECT_EQ(again.substr(0, 3), "ok ") << "after the server went on: '" << again << "'";
    }
    expect_served("after the stop");
    expect_bounded(16 * kMiB);
}

TEST(HostileClient, ConnectTimeoutAgainstAFullBacklog)
{
    // A listener nobody accepts on, its backlog filled: the system drops
    // further connection attempts, so that a connect waits for ever.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    Fds fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        const int fd = connect_to(port, true);
        ASSERT_GE(fd, 0);
        fillers.fds.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        full = ::poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(full) << "the backlog did not fill";
    const int timeout_ms = 300;
    ClientProcess client(HOSTILE_SERVER, "corbaloc:iiop:1.2@127.0.0.1:" + std::to_string(port) + "/k",
                         {{"ORB_CONNECT_TIMEOUT_MS", std::to_string(timeout_ms)}}, {});
    const CallAnswer answer = CallAnswer::of(client.call(8000));
    EXPECT_EQ(answer.word, "exception") << "answer: '" << answer.line << "'";
    EXPECT_EQ(answer.completion, 1u) << "completion NO: nothing was sent";
    answer.expect_after(timeout_ms);
    ::close(listener);
}

}  // namespace
