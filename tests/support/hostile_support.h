// Helpers of the hostile-clients tests: the test server process
// (tests/hostile/hostile_server.cpp) started with its own settings, its
// figures read from /proc, a watch that samples them while a case runs and
// stops the server before it can harm the machine, raw sockets for clients
// that misbehave, and GIOP bytes of large, fragmented and partial messages.
// Nothing here takes a lock of the ORB; the watch has its own lock.
#ifndef ORBPOA_TESTS_HOSTILE_SUPPORT_H
#define ORBPOA_TESTS_HOSTILE_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hostile {

using Bytes = std::vector<uint8_t>;
using Settings = std::vector<std::pair<std::string, std::string>>;

// Threads and resident memory of a process (/proc/<pid>/status); -1 when
// it cannot be read.
struct Figures {
    long threads = -1;
    long rss_kib = -1;
};
Figures figures_of(pid_t pid);
// Stops a process (SIGSTOP) and waits until every thread of it has
// stopped: kill returns before they have. False when that takes longer
// than timeout_ms.
bool stop_process(pid_t pid, int timeout_ms);

// The test server, started with `settings` added to this process's
// environment and, when `max_files` is not 0, that limit on its open files.
class ServerProcess {
public:
    ServerProcess(const std::string& program, const Settings& settings, long max_files = 0);
    ~ServerProcess();  // ends it (continuing it first when stopped)
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ready() const { return port > 0; }
    // Sends a command line and waits for its "ok" answer.
    bool command(const std::string& line, int timeout_ms = 5000);
    // Sends a command line and gives the words of its answer after
    // "ok <line> "; "" when no such answer came.
    std::string ask(const std::string& line, int timeout_ms = 5000);
    // False once the process has ended; why() then says how.
    bool alive();
    std::string why() const { return ended_; }

    pid_t pid = -1;
    int port = 0;
    int tls_port = 0;   // its TLS listener's (ORB_TLS_LISTEN), 0: none
    Bytes echo_key, hang_key;
    std::string ior;

private:
    bool read_line(std::string* line, int timeout_ms);
    int to_ = -1, from_ = -1;
    std::string pending_, ended_;
};

// A client process of the server (hostile_server --call IOR options...),
// with `settings` added to its environment.
class ClientProcess {
public:
    ClientProcess(const std::string& program, const std::string& ior, const Settings& settings,
                  const std::vector<std::string>& options);
    ~ClientProcess();
    // Makes one request; the answer line, or "" when none came in time.
    std::string call(int timeout_ms);

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

// Samples a process's figures every few milliseconds while it lives, keeps
// the highest, and kills the process when its threads or memory pass the
// caps (so that a server that has lost its bounds cannot take the machine
// with it).
class Watch {
public:
    Watch(pid_t pid, long thread_cap, long rss_cap_kib);
    ~Watch();
    long max_threads() const { return max_threads_.load(); }
    long max_rss_kib() const { return max_rss_.load(); }
    // Why the watch killed the process, "" when it did not.
    std::string killed() const;

private:
    void run();
    pid_t pid_;
    long thread_cap_, rss_cap_;
    std::atomic<bool> stop_{false};
    std::atomic<long> max_threads_{0}, max_rss_{0};
    mutable std::mutex mutex_;
    std::string killed_;
    std::thread thread_;
};

// A TCP connection to 127.0.0.1:port, -1 when it fails. Non-blocking ones
// return at once (the connection may still be in progress).
int connect_to(int port, bool nonblocking = false);
// Writes as much of [p, p + n) as the peer takes within timeout_ms (the
// socket may be blocking or not); returns the number of bytes written.
size_t send_within(int fd, const uint8_t* p, size_t n, int timeout_ms);
// Reads the GIOP messages of one connection; what arrived of a message
// that is not whole yet stays for the next call.
class MessageReader {
public:
    explicit MessageReader(int fd) : fd_(fd) {}
    // The next whole message within timeout_ms; empty when the peer closed
    // (then closed() is true), the time ran out or the bytes are no GIOP.
    Bytes next(int timeout_ms);
    bool closed() const { return closed_; }

private:
    int fd_;
    Bytes buf_;
    bool closed_ = false;
};
// One whole message from a fresh reader.
Bytes read_message(int fd, int timeout_ms);
// How a connection ended: the GIOP message types read before the peer
// closed it, or closed = false when it is still open after timeout_ms.
struct Ending {
    bool closed = false;
    std::vector<uint8_t> types;
};
Ending wait_for_close(int fd, int timeout_ms);

// Milliseconds a new client needs to connect and have "ping" answered
// normally on `key`; the best of `attempts` tries (the machine is shared
// with other work); -1 when no try was answered normally within timeout_ms.
double served_ms(int port, const Bytes& key, int attempts = 3, int timeout_ms = 2000);
// Tries served_ms until a try is answered normally or timeout_ms is over
// (a server that refuses for a while); true when one was.
bool served_before(int port, const Bytes& key, int timeout_ms);

// GIOP 1.2 messages in little-endian order.
// A request of `operation` whose body is padded with zero argument bytes
// to `body_size` (at least the request header's size).
Bytes large_request(uint32_t request_id, const Bytes& key, const char* operation,
                    uint32_t body_size);
// The first part of a fragmented request (more fragments follow), its body
// a multiple of 8 bytes, and a fragment of `payload` zero bytes.
Bytes first_fragment(uint32_t request_id, const Bytes& key, const char* operation);
Bytes fragment(uint32_t request_id, uint32_t payload, bool more);
// The reply status of a Reply message and, for a system exception, the
// exception's name ("TRANSIENT"); "" for anything else.
std::string reply_outcome(const Bytes& message);

}  // namespace hostile

#endif
