#include "hostile_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hardening_support.h"
#include "proc_figures.h"

// POSIX leaves this declaration to the program; spawn copies the child's environment from it.
extern char** environ;

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so deadlines built on this hold.
long ms_since(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Starts `argv` with `settings` added to the environment, its standard
// input and output on pipes (*to, *from); -1 when it cannot.
pid_t spawn(const std::vector<std::string>& args, const Settings& settings, long max_files, int* to,
            int* from)
{
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children. A copy of the write end held by one of
    // them would hide the end of input from this child. dup2 clears the flag on descriptors 0 and
    // 1.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The '=' is part of the comparison: a setting "A" replaces "A=0" but leaves "AB=0" alone.
        for (const auto& s : settings)
            replaced = replaced || std::strncmp(*e, (s.first + "=").c_str(), s.first.size() + 1) == 0;
        if (!replaced)
            env_text.push_back(*e);
    }
    for (const auto& s : settings)
        env_text.push_back(s.first + "=" + s.second);
    // All strings and pointer arrays are made before fork, since the child of a threaded process
    // should not allocate memory before exec. The pointers lead into env_text and arg_copy, which
    // must not change from here on.
    std::vector<char*> envp, argv;
    for (std::string& s : env_text)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> arg_copy = args;
    for (std::string& s : arg_copy)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Set in the child so that the test keeps its own limit; 0 leaves the inherited one.
        if (max_files > 0) {
            rlimit r{static_cast<rlim_t>(max_files), static_cast<rlim_t>(max_files)};
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _Exit skips the exit handlers and stream buffers copied
        // from the parent. The caller still gets a pid and sees the failure as end of file on
        // *from.
        std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    *to = in[1];
    *from = out[0];
    // The parent has closed its copies of the child's ends, so reading *from meets end of file
    // once the child is gone.
    return pid;
}

// One line from fd within timeout_ms, keeping what follows it in *pending.
bool line_from(int fd, std::string* pending, std::string* line, int timeout_ms)
{
    const auto start = Clock::now();
    for (;;) {
        // Looked for before reading: two lines that arrived in one read serve two calls, the
        // second without touching fd.
        const size_t nl = pending->find('\n');
        if (nl != std::string::npos) {
            *line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            return true;
        }
        const long left = timeout_ms - ms_since(start);
        pollfd p{fd, POLLIN, 0};
        // poll ignores a negative descriptor and would sit out the whole timeout, so fd is tested
        // first.
        if (fd < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[4096];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            return false;
        pending->append(buf, static_cast<size_t>(r));
    }
}

// Ends a child: closes its input, continues it, waits a moment, then kills it.
void end_child(pid_t pid, int* to, int* from)
{
    if (*to >= 0)
        ::close(*to);
    *to = -1;
    // A pid of -1 must not reach kill, where it means every process that may be signalled. SIGCONT
    // comes first because a child halted by stop_process could not notice that its input has
    // closed.
    if (pid > 0) {
        ::kill(pid, SIGCONT);
        int status = 0;
        bool gone = false;
        // Up to 300 rounds of 10 ms, about 3 seconds. A successful waitpid also reaps the child,
        // so no zombie stays behind.
        for (int i = 0; i < 300 && !gone; ++i) {
            gone = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!gone)
                ::usleep(10 * 1000);
        }
        if (!gone) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    if (*from >= 0)
        ::close(*from);
    *from = -1;
}

// "0aff" gives the bytes 10 and 255. An odd last digit is dropped, and a pair without a hex digit
// makes std::stoi throw.
Bytes unhex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Pads relative to the start of m, so the 12-byte header must already be in place.
void put_ulong(Bytes& m, uint32_t v)
{
    while (m.size() % 4)
        m.push_back(0);
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Has to follow the last change of length; m must hold at least the header.
void set_size(Bytes& m)
{
    const uint32_t size = static_cast<uint32_t>(m.size() - 12);
    std::memcpy(&m[8], &size, 4);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The body size a GIOP header announces, in its byte order.
uint32_t body_size_of(const uint8_t* h)
{
    // Bit 0 of the flags chooses the byte order. With it clear, the size bytes 00 00 00 10 mean
    // 16.
    if (h[6] & 1)
        return le32(h + 8);
    return uint32_t(h[11]) | uint32_t(h[10]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[8]) << 24;
}

}  // namespace

Figures figures_of(pid_t pid)
{
    return {procinfo::status_field(pid, "Threads"), procinfo::status_field(pid, "VmRSS")};
}

bool stop_process(pid_t pid, int timeout_ms)
{
    // kill with 0 or a negative pid addresses whole groups, the test's own among them. It also
    // returns before the threads have halted, so the loop below looks at the state of each.
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto start = Clock::now();
    while (ms_since(start) < timeout_ms) {
        bool all = true;
        if (DIR* d = ::opendir(tasks.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                char text[512] = {};
                FILE* f = std::fopen((tasks + "/" + e->d_name + "/stat").c_str(), "r");
                if (f) {
                    (void)!std::fread(text, 1, sizeof text - 1, f);
                    std::fclose(f);
                }
                const char* p = std::strrchr(text, ')');
                // A thread that ended after readdir leaves text empty and p null. The round then
                // counts as not stopped, and the next one lists the threads afresh.
                all = all && p && (p[2] == 'T' || p[2] == 't');
            }
            ::closedir(d);
        }
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

ServerProcess::ServerProcess(const std::string& program, const Settings& settings, long max_files)
{
    pid = spawn({program}, settings, max_files, &to_, &from_);
    std::string line;
    // A sanitizer build starts slowly.
    if (pid < 0 || !read_line(&line, 30000))
        return;
    std::istringstream in(line);
    std::string word, echo, hang;
    int p = 0;
    if (in >> word >> p >> echo >> hang >> ior && word == "ready") {
        echo_key = unhex(echo);
        hang_key = unhex(hang);
        port = p;
        in >> tls_port;
    }
}

ServerProcess::~ServerProcess() { end_child(pid, &to_, &from_); }

bool ServerProcess::read_line(std::string* line, int timeout_ms)
{
    return line_from(from_, &pending_, line, timeout_ms);
}

// The child answers with "ok " and the same line. Answers are taken in order, so one that arrives
// after its time limit is what the next command reads.
bool ServerProcess::command(const std::string& line, int timeout_ms)
{
    const std::string text = line + "\n";
    if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return false;
    std::string answer;
    return read_line(&answer, timeout_ms) && answer == "ok " + line;
}

std::string ServerProcess::ask(const std::string& line, int timeout_ms)
{
    const std::string text = line + "\n", head = "ok " + line + " ";
    if (to_ < 0 || ::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "";
    std::string answer;
    if (!read_line(&answer, timeout_ms) || answer.compare(0, head.size(), head) != 0)
        return "";
    return answer.substr(head.size());
}

bool ServerProcess::alive()
{
    if (!ended_.empty())
        return false;
    int status = 0;
    // waitpid gives 0 while the child runs. It reports an end just once, so the text is kept in
    // ended_, and later calls return early on it.
    if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid)
        return pid > 0;
    char text[64];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    ended_ = text;
    // The child is reaped and its number may go to another process; -1 keeps end_child from
    // signalling that one.
    pid = -1;
    return false;
}

ClientProcess::ClientProcess(const std::string& program, const std::string& ior,
                             const Settings& settings, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {program, "--call", ior};
    args.insert(args.end(), options.begin(), options.end());
    // Returns without waiting for the client; the first call() absorbs its start-up time. The 0
    // leaves the file limit alone.
    pid_ = spawn(args, settings, 0, &to_, &from_);
}

ClientProcess::~ClientProcess() { end_child(pid_, &to_, &from_); }

std::string ClientProcess::call(int timeout_ms)
{
    std::string line;
    // One line out, one line back. An empty string stands for a failed write, a timeout or a
    // client that has ended.
    if (to_ < 0 || ::write(to_, "call\n", 5) != 5 || !line_from(from_, &pending_, &line, timeout_ms))
        return "";
    return line;
}

// run() starts while the members are still being initialised, so every member it uses must be
// declared before thread_.
Watch::Watch(pid_t pid, long thread_cap, long rss_cap_kib)
    : pid_(pid), thread_cap_(thread_cap), rss_cap_(rss_cap_kib), thread_([this] { run(); })
{
}

Watch::~Watch()
{
    // Set before the join, which then waits for at most the round in progress and its short sleep.
    stop_ = true;
    thread_.join();
}

std::string Watch::killed() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return killed_;
}

void Watch::run()
{
    while (!stop_.load()) {
        const Figures f = figures_of(pid_);
        if (f.threads < 0)
            return;  // the process has ended
        // Load and store are separate steps, which is enough as long as run() is the sole writer
        // of the maxima.
        if (f.threads > max_threads_.load())
            max_threads_ = f.threads;
        if (f.rss_kib > max_rss_.load())
            max_rss_ = f.rss_kib;
        if (f.threads > thread_cap_ || f.rss_kib > rss_cap_) {
            ::kill(pid_, SIGKILL);
            // killed() copies the string under this lock, possibly from the test's thread at the
            // same moment.
            std::lock_guard<std::mutex> g(mutex_);
            char text[160];
            std::snprintf(text, sizeof text, "the watch killed the server at %ld threads, %ld KiB",
                          f.threads, f.rss_kib);
            killed_ = text;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

int connect_to(int port, bool nonblocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A nonblocking connect normally returns EINPROGRESS with the handshake still under way. That
    // counts as success, so the caller may hold a socket that is not connected yet.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        !(nonblocking && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    // Small writes leave at once; Nagle's algorithm could otherwise hold back a piece of a message
    // sent in parts.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Returns how many bytes the socket accepted; fewer than n means the time ran out or the
// connection failed. MSG_DONTWAIT makes the deadline hold on a blocking socket too, since waiting
// happens only in poll.
size_t send_within(int fd, const uint8_t* p, size_t n, int timeout_ms)
{
    const auto start = Clock::now();
    size_t at = 0;
    while (at < n) {
        const ssize_t w = ::send(fd, p + at, n - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            at += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        const long left = timeout_ms - ms_since(start);
        pollfd pf{fd, POLLOUT, 0};
        if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0 || (pf.revents & (POLLERR | POLLHUP)))
            break;
    }
    return at;
}

Bytes MessageReader::next(int timeout_ms)
{
    const auto start = Clock::now();
    for (;;) {
        // The buffer is examined before the clock and closed_, so a message already received whole
        // is returned even after the connection has ended. Bytes that do not start with "GIOP"
        // stay in place, and later calls give nothing either.
        if (buf_.size() >= 12) {
            if (std::memcmp(buf_.data(), "GIOP", 4) != 0)
                return {};
            const uint32_t size = body_size_of(buf_.data());
            if (size > (1u << 24))
                return {};
            if (buf_.size() >= 12 + size) {
                // With 40 bytes held and a size of 20, the first 32 are returned and 8 remain as
                // the start of the next message.
                Bytes m(buf_.begin(), buf_.begin() + 12 + size);
                buf_.erase(buf_.begin(), buf_.begin() + 12 + size);
                return m;
            }
        }
        const long left = timeout_ms - ms_since(start);
        pollfd p{fd_, POLLIN, 0};
        if (closed_ || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {};
        uint8_t buf[16384];
        const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0) {
            // Remembered, so that later calls return without polling a dead connection.
            closed_ = true;
            return {};
        }
        buf_.insert(buf_.end(), buf, buf + r);
    }
}

// The reader lives for this one call, and bytes it took beyond the first message go with it.
// Several replies on one connection need a MessageReader that is kept.
Bytes read_message(int fd, int timeout_ms) { return MessageReader(fd).next(timeout_ms); }

// Discards what arrives and notes only the message types. On a timeout `closed` keeps its initial
// value, and the types seen so far are still returned.
Ending wait_for_close(int fd, int timeout_ms)
{
    const auto start = Clock::now();
    Ending end;
    Bytes head;
    for (;;) {
        const long left = timeout_ms - ms_since(start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return end;
        uint8_t buf[4096];
        const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0) {
            end.closed = true;  // an orderly close or a reset
            return end;
        }
        // Message types, from the headers of what arrives (whole messages
        // or not: only the type is wanted).
        head.insert(head.end(), buf, buf + r);
        while (head.size() >= 12) {
            // Noted first and taken back below while the message is incomplete, so one arriving in
            // pieces is counted once. A bare 12-byte header with size 0 is whole: it adds its type
            // and is erased.
            end.types.push_back(head[7]);
            const uint32_t size = body_size_of(head.data());
            if (std::memcmp(head.data(), "GIOP", 4) != 0 || head.size() < 12 + size) {
                if (std::memcmp(head.data(), "GIOP", 4) != 0)
                    head.clear();
                else
                    end.types.pop_back();  // counted once it is whole
                break;
            }
            head.erase(head.begin(), head.begin() + 12 + size);
        }
    }
}

// Each attempt uses a new connection, and its time includes connecting. The fastest normal reply
// counts, which evens out scheduling noise; -1 means that no attempt got one.
double served_ms(int port, const Bytes& key, int attempts, int timeout_ms)
{
    double best = -1;
    for (int i = 0; i < attempts; ++i) {
        const auto start = Clock::now();
        const int fd = connect_to(port);
        if (fd < 0)
            continue;
        const Bytes request = hardtest::request_message(1, key, "ping");
        const bool sent = send_within(fd, request.data(), request.size(), timeout_ms) == request.size();
        const Bytes reply = sent ? read_message(fd, timeout_ms) : Bytes();
        const double ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ::close(fd);
        if (reply_outcome(reply) == "NORMAL" && (best < 0 || ms < best))
            best = ms;
    }
    return best;
}

bool served_before(int port, const Bytes& key, int timeout_ms)
{
    const auto start = Clock::now();
    while (ms_since(start) < timeout_ms) {
        // One attempt with a 200 ms limit on sending and again on reading, so a server that hangs
        // is asked afresh instead of using up timeout_ms.
        if (served_ms(port, key, 1, 200) >= 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Bytes large_request(uint32_t request_id, const Bytes& key, const char* operation, uint32_t body_size)
{
    Bytes m = hardtest::request_message(request_id, key, operation);
    // body_size covers everything after the header, the request fields included. With 36 bytes
    // there and 1000 asked for, zeros fill the message to 1012; a smaller body_size leaves it as
    // it is.
    if (m.size() - 12 < body_size)
        m.resize(12 + body_size, 0);
    set_size(m);
    return m;
}

Bytes first_fragment(uint32_t request_id, const Bytes& key, const char* operation)
{
    Bytes m = hardtest::request_message(request_id, key, operation);
    while ((m.size() - 12) % 8)
        m.push_back(0);
    m[6] |= 2;  // more fragments follow
    // request_message wrote the size before the padding was added.
    set_size(m);
    return m;
}

Bytes fragment(uint32_t request_id, uint32_t payload, bool more)
{
    // Type 7 is a fragment; flags 3 mean little-endian with more to come, 1 the last one. The
    // request id ties it to the first_fragment with the same id. It counts in the size: a payload
    // of 8 gives 12.
    Bytes m = {'G', 'I', 'O', 'P', 1, 2, static_cast<uint8_t>(more ? 3 : 1), 7, 0, 0, 0, 0};
    put_ulong(m, request_id);
    m.resize(m.size() + payload, 0);
    set_size(m);
    return m;
}

std::string reply_outcome(const Bytes& m)
{
    // 24 bytes hold the header, request id, status and service context count. Only little-endian
    // replies are read; anything else, an empty message included, gives "".
    if (m.size() < 24 || m[7] != 1 || !(m[6] & 1))
        return "";
    const uint32_t status = le32(&m[16]);
    if (status == 0)
        return "NORMAL";
    if (status != 2)
        return "STATUS " + std::to_string(status);
    // Past the service contexts; the body is aligned to 8.
    size_t at = 24;
    // A context is an id, a length and its data, padded to 4. One at 24 with 5 data bytes ends at
    // 37, and the next starts at 40.
    for (uint32_t n = le32(&m[20]); n > 0; --n) {
        if (m.size() < at + 8)
            return "";
        at += 8 + le32(&m[at + 4]);
        at = (at + 3) & ~size_t(3);
    }
    at = (at + 7) & ~size_t(7);
    if (m.size() < at + 4)
        return "";
    const uint32_t len = le32(&m[at]);
    // The closing zero is counted in len, so at least 1 is needed, and the string takes len - 1.
    if (len == 0 || m.size() < at + 4 + len)
        return "";
    std::string id(reinterpret_cast<const char*>(&m[at + 4]), len - 1);
    const std::string prefix = "IDL:omg.org/CORBA/";
    // Works on the id as sent: "IDL:omg.org/CORBA/TRANSIENT:1.0" becomes "TRANSIENT". Another id
    // is cut at its first colon, or kept whole if it has none.
    if (id.compare(0, prefix.size(), prefix) == 0)
        id = id.substr(prefix.size());
    return id.substr(0, id.find(':'));
}

}  // namespace hostile
