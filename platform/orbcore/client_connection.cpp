// The client side's connections: one per server endpoint by default
// (ORB_CLIENT_CONNECTIONS), shared by every thread, matched to requests by
// request id. No thread of the engine reads them: a caller waiting for a
// reply reads while no other caller does, hands every reply it reads to
// the request it belongs to, and when its own reply is there leaves the
// reading to one other waiter. Connecting waits at most
// ORB_CONNECT_TIMEOUT_MS; a reply at most the request timeout
// (ORB_REQUEST_TIMEOUT_MS, -ORBRequestTimeout), after which the request
// fails and the connection stays usable (a late reply is dropped).
//
// Locks: the table's lock only to find, add or drop a connection; a
// connection's `m` guards its pending requests, their ReplyWait records and
// the reading turn; its `write_lock` is taken alone, for one write; the
// lock of the threads' slots is taken alone, when a thread makes its first
// request and when it ends.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core_internal.h"
#include "engine.h"
#include "tls_transport.h"

namespace orbcore {

namespace {
constexpr uint8_t kRequest = 0, kReply = 1, kCloseConnection = 5, kMessageError = 6;
constexpr size_t kReadBuffer = 16 * 1024;
}  // namespace

struct ClientConn {
    int fd = -1;
    std::unique_ptr<TlsSession> tls;   // null: plain TCP; freed with the connection
    std::mutex write_lock;
    std::mutex m;
    bool reading = false;
    bool broken = false;
    std::vector<ReplyWait*> pending;   // few: searched in turn
    std::string key;
    // The reader's:
    MessageAssembler in{nullptr};
    std::vector<uint8_t> buf = std::vector<uint8_t>(kReadBuffer);
    size_t begin = 0, end = 0;
    std::vector<uint8_t> msg;          // swapped with the reply buffer of its request
    std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
    bool code_sets_sent = false;       // under write_lock
};

namespace {

struct Clients {
    std::mutex m;
    std::map<std::string, std::shared_ptr<ClientConn>> by_endpoint;
};
Clients& clients()
{
    static Clients* c = new Clients;
    return *c;
}

void forget(const std::shared_ptr<ClientConn>& cc)
{
    Clients& cs = clients();
    std::lock_guard<std::mutex> lock(cs.m);
    auto it = cs.by_endpoint.find(cc->key);
    if (it != cs.by_endpoint.end() && it->second == cc)
        cs.by_endpoint.erase(it);
}

// Called by the connection's reader only: every pending request fails.
void break_connection(const std::shared_ptr<ClientConn>& cc)
{
    trace_client_connection("closed", cc->key);
    {
        std::lock_guard<std::mutex> lock(cc->write_lock);
        if (cc->fd >= 0)
            ::shutdown(cc->fd, SHUT_RDWR);
    }
    {
        std::lock_guard<std::mutex> lock(cc->m);
        cc->broken = true;
        for (ReplyWait* w : cc->pending) {
            w->done = true;
            w->ok = false;
            w->cv.notify_one();
        }
        cc->pending.clear();
    }
    forget(cc);
    std::lock_guard<std::mutex> lock(cc->write_lock);
    if (cc->fd >= 0)
        ::close(cc->fd);
    cc->fd = -1;
}

enum class ReadOne { message, closed, timed_out };

constexpr size_t kBodyRead = 1024 * 1024;   // most of a large body taken by one read

// Reads one message as the connection's reader and hands a reply to its
// request. `deadline_ms` 0: no limit.
// One copy for each of its callers (the Reader argument tells them apart,
// and the copies are not folded into one): each is called from one place
// only, so that the readers of the small calls have it inlined as before.
enum class Reader { awaiting, idle, polling };
template <Reader>
[[gnu::no_icf]] ReadOne read_one(ClientConn& cc, int64_t deadline_ms)
{
    bool large = false;   // a large body is under way: read it in place
    for (;;) {
        if (cc.begin < cc.end) {
            size_t used = 0;
            MessageAssembler::Step s = cc.in.feed(cc.buf.data() + cc.begin, cc.end - cc.begin, &used, cc.msg);
            cc.begin += used;
            if (s == MessageAssembler::Step::error)
                return ReadOne::closed;
            if (s == MessageAssembler::Step::message)
                break;
            large = cc.in.body_left() > cc.buf.size();
        }
        cc.begin = cc.end = 0;
        if (cc.tls) {
            // The rest of a large body is decrypted straight into its message.
            size_t room = large ? std::min(cc.in.body_left(), kBodyRead) : cc.buf.size();
            uint8_t* at = large ? cc.in.body_room(&room) : cc.buf.data();
            const ssize_t r = cc.tls->read_until(at, room, deadline_ms, large);
            if (large) {
                const MessageAssembler::Step s = cc.in.body_read(room, r > 0 ? static_cast<size_t>(r) : 0, cc.msg);
                if (r > 0 && s == MessageAssembler::Step::message)
                    break;
                if (s == MessageAssembler::Step::error)
                    return ReadOne::closed;
                large = cc.in.body_left() > cc.buf.size();
            } else if (r > 0) {
                cc.end = static_cast<size_t>(r);
            }
            if (r == -2)
                return ReadOne::timed_out;
            if (r <= 0)
                return ReadOne::closed;
            continue;
        }
        if (deadline_ms) {
            int64_t left = deadline_ms - now_ms();
            pollfd p{cc.fd, POLLIN, 0};
            int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return ReadOne::timed_out;
        }
        // The rest of a large body is read straight into its message.
        if (large) {
            size_t room = std::min(cc.in.body_left(), kBodyRead);
            uint8_t* at = cc.in.body_room(&room);
            const ssize_t r = ::recv(cc.fd, at, room, 0);
            const MessageAssembler::Step s = cc.in.body_read(room, r > 0 ? static_cast<size_t>(r) : 0, cc.msg);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || s == MessageAssembler::Step::error)
                return ReadOne::closed;
            if (s == MessageAssembler::Step::message)
                break;
            large = cc.in.body_left() > cc.buf.size();
            continue;
        }
        ssize_t r = ::recv(cc.fd, cc.buf.data(), cc.buf.size(), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return ReadOne::closed;
        cc.end = static_cast<size_t>(r);
    }
    cc.last_read = std::chrono::steady_clock::now();
    uint8_t type = cc.msg[7];
    if (type == kCloseConnection || type == kMessageError)
        return ReadOne::closed;
    return ReadOne::message;
}

// Reads the header of the message just read when it is a reply (*is_reply).
// False when the reply cannot be read.
bool read_reply_header(ClientConn& cc, ParsedReply* pr, bool* is_reply)
{
    *is_reply = cc.msg[7] == kReply;
    return !*is_reply || parse_reply(cc.msg, pr);
}

// Lock held: hands the reply just read to its request.
void hand_over_locked(ClientConn& cc, const ParsedReply& pr, ReplyWait* self)
{
    auto it = std::find_if(cc.pending.begin(), cc.pending.end(),
                           [&](ReplyWait* w) { return w->request_id == pr.request_id; });
    if (it == cc.pending.end())
        return;   // its caller gave up waiting
    ReplyWait* w = *it;
    *it = cc.pending.back();
    cc.pending.pop_back();
    w->reply.swap(cc.msg);
    w->parsed = pr;
    w->ok = true;
    w->done = true;
    if (w != self)
        w->cv.notify_one();
}

// Hands the message just read to its request (a reply), under the lock.
// False when the reply cannot be read.
bool hand_over(ClientConn& cc, ReplyWait* self)
{
    ParsedReply pr;
    bool is_reply = false;
    if (!read_reply_header(cc, &pr, &is_reply))
        return false;
    if (is_reply) {
        std::lock_guard<std::mutex> lock(cc.m);
        hand_over_locked(cc, pr, self);
    }
    return true;
}

// Lock held: the reading turn passes to one waiter that has no reply yet.
void pass_reading(ClientConn& cc)
{
    cc.reading = false;
    for (ReplyWait* w : cc.pending)
        if (!w->done && w->sleeping) {
            w->cv.notify_one();
            return;
        }
}

// An idle connection that the server closed (CloseConnection, end of
// stream) is found before a request is written on it.
// Lock held: a connection in use, or one that had a reply a moment ago, is
// taken as it is (a close in that moment fails the request as any broken
// one).
bool in_use_or_fresh(const ClientConn& cc)
{
    return cc.reading || !cc.pending.empty() ||
           (std::chrono::steady_clock::now() - cc.last_read < std::chrono::milliseconds(2) &&
            cc.begin == cc.end && !cc.in.started());
}

// The reader's: whether the connection has bytes to read now (or its
// end), without waiting; *closed is set when a TLS session ended.
bool readable_now(ClientConn& cc, bool* closed)
{
    if (cc.begin < cc.end)
        return true;
    // TLS: what the socket holds may be no application data (a session
    // ticket): the session tells whether a message is there to read.
    if (!cc.tls) {
        pollfd p{cc.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }
    const int r = cc.tls->poll_readable();
    if (r < 0)
        *closed = true;
    return r > 0;
}

bool closed_while_idle(const std::shared_ptr<ClientConn>& cc)
{
    {
        std::lock_guard<std::mutex> lock(cc->m);
        if (cc->broken)
            return true;
        if (in_use_or_fresh(*cc))
            return false;
        cc->reading = true;
    }
    bool closed = false;
    while (!closed && readable_now(*cc, &closed)) {
        if (read_one<Reader::idle>(*cc, 0) != ReadOne::message || !hand_over(*cc, nullptr)) {
            break_connection(cc);
            closed = true;
        }
    }
    if (closed && cc->fd >= 0)
        break_connection(cc);
    std::lock_guard<std::mutex> lock(cc->m);
    pass_reading(*cc);
    return closed;
}

// ORB_CLIENT_CONNECTIONS: connections kept per endpoint (default 1, all
// threads share it); with more, each thread keeps to one of them: the one
// of its slot (below), so that the threads alive at one time take them in
// turn.
uint32_t connections_per_endpoint()
{
    static const uint32_t n = [] {
        const char* v = std::getenv("ORB_CLIENT_CONNECTIONS");
        unsigned long k = v ? std::strtoul(v, nullptr, 10) : 1;
        return static_cast<uint32_t>(k < 1 ? 1 : (k > 64 ? 64 : k));
    }();
    return n;
}

// The slots of the threads that make requests: a thread takes the lowest
// slot that no living thread holds at its first request and gives it back
// when it ends. Threads that come and go (a pool started anew for each
// piece of work) so keep spreading over the connections; numbering every
// thread ever started instead would put a new thread on the connection of
// an older one still alive while another connection stays idle.
// Its lock is taken alone, twice in a thread's life.
struct ThreadSlots {
    std::mutex m;
    std::vector<bool> taken;
};
ThreadSlots& thread_slots()
{
    static ThreadSlots* s = new ThreadSlots;   // outlives the threads that end at exit
    return *s;
}

struct ThreadSlot {
    uint32_t index = 0;
    ThreadSlot()
    {
        ThreadSlots& s = thread_slots();
        std::lock_guard<std::mutex> lock(s.m);
        auto free = std::find(s.taken.begin(), s.taken.end(), false);
        index = static_cast<uint32_t>(free - s.taken.begin());
        if (free == s.taken.end())
            s.taken.push_back(true);
        else
            *free = true;
    }
    ~ThreadSlot()
    {
        ThreadSlots& s = thread_slots();
        std::lock_guard<std::mutex> lock(s.m);
        s.taken[index] = false;
    }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
};

uint32_t thread_connection_index()
{
    thread_local ThreadSlot slot;
    return slot.index % connections_per_endpoint();
}

// The connection this thread used last, found again without the table.
struct LastConnection {
    std::string host;
    uint16_t port = 0, tls_port = 0;
    uint32_t index = 0;
    std::shared_ptr<ClientConn> cc;
};
thread_local LastConnection last_connection;

// A TCP connection to one address within the connect timeout; -1 on failure.
int connect_address(const addrinfo* a, uint32_t timeout_ms)
{
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | (timeout_ms ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        if (!timeout_ms || errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            int64_t left = deadline - now_ms();
            int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (r < 0 && errno == EINTR)
                continue;
            int err = 0;
            socklen_t len = sizeof err;
            if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                ::close(fd);
                return -1;
            }
            break;
        }
    }
    if (timeout_ms)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

thread_local ConnectFailure connect_failure = ConnectFailure::none;

// The TLS handshake of a new connection, within the connect timeout; on a
// failure the socket is closed and the reason noted for the caller.
bool tls_handshake(ClientConn& cc, const Endpoint& ep, uint32_t timeout_ms)
{
    cc.tls = tls_client_session(cc.fd, ep.host);
    TlsSession::Step step = TlsSession::Step::failed;
    if (cc.tls)
        step = cc.tls->handshake_until(timeout_ms ? now_ms() + timeout_ms : 0);
    if (step == TlsSession::Step::done)
        return true;
    connect_failure = step == TlsSession::Step::failed ? ConnectFailure::tls_refused : ConnectFailure::timed_out;
    if (WZ_sys_params.logging)
        WZ_trace_select(1, "client: TLS connection to %s:%u refused: %s", ep.host.c_str(), ep.tls_port,
                        cc.tls ? cc.tls->failure().c_str() : "no TLS context");
    cc.tls.reset();
    ::close(cc.fd);
    cc.fd = -1;
    return false;
}

std::shared_ptr<ClientConn> open_connection(const Endpoint& ep)
{
    // A reference that asks for TLS is called over TLS only.
    const bool tls = ep.tls_port != 0;
    const uint16_t to = tls ? ep.tls_port : ep.port;
    std::string key = (tls ? "tls:" : "") + ep.host + "|" + std::to_string(to);
    if (connections_per_endpoint() > 1)
        key += "#" + std::to_string(thread_connection_index());
    Clients& cs = clients();
    for (;;) {
        std::shared_ptr<ClientConn> found;
        {
            std::lock_guard<std::mutex> lock(cs.m);
            auto it = cs.by_endpoint.find(key);
            if (it != cs.by_endpoint.end())
                found = it->second;
        }
        if (!found)
            break;
        if (!closed_while_idle(found))
            return found;
        forget(found);
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string port = std::to_string(to);
    if (to == 0 || ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return nullptr;
    // Connected without the table's lock: a connect that waits holds up no
    // other endpoint.
    const uint32_t timeout = setting(engine_settings().connect_timeout_ms);
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next)
        fd = connect_address(a, timeout);
    ::freeaddrinfo(res);
    if (fd < 0) {
        trace_client_connection("refused", key);
        return nullptr;
    }
    auto cc = std::make_shared<ClientConn>();
    cc->fd = fd;
    cc->key = key;
    if (tls && !tls_handshake(*cc, ep, timeout))
        return nullptr;
    std::lock_guard<std::mutex> lock(cs.m);
    auto it = cs.by_endpoint.find(key);
    if (it != cs.by_endpoint.end()) {
        ::close(fd);   // another thread connected meanwhile: its connection is shared
        return it->second;
    }
    cs.by_endpoint[key] = cc;
    trace_client_connection("opened", key);
    return cc;
}

// A copy of `msg`, a GIOP 1.2 Request as write_request_header makes it
// (no service contexts), with the CodeSets service context put in. The
// body keeps its 8-aligned offsets. False for any other message.
bool with_code_sets(const uint8_t* msg, size_t len, std::vector<uint8_t>* out)
{
    if (len < 24 || std::memcmp(msg, "GIOP", 4) != 0 || msg[4] != 1 || msg[5] != 2 || msg[7] != kRequest)
        return false;
    const bool little = (msg[6] & 1) != 0;
    auto ulong_at = [&](size_t at) {
        const uint8_t* p = msg + at;
        return little ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                      : (uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24);
    };
    auto align4 = [](size_t at) { return (at + 3) & ~size_t(3); };
    if (msg[20] != 0 || msg[21] != 0)   // the target is a KeyAddr
        return false;
    size_t at = 24;
    const uint32_t key_len = ulong_at(at);
    if (key_len > len - at - 4)
        return false;
    at = align4(at + 4 + key_len);
    if (at + 4 > len)
        return false;
    const uint32_t op_len = ulong_at(at);
    if (op_len > len - at - 4)
        return false;
    at = align4(at + 4 + op_len);
    if (at + 4 > len || ulong_at(at) != 0)
        return false;
    const size_t body = len == at + 4 ? len : ((at + 4 + 7) & ~size_t(7));
    if (body > len)
        return false;
    out->assign(msg, msg + at);
    auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out->push_back(static_cast<uint8_t>(v >> (8 * (little ? i : 3 - i))));
    };
    put(1);
    put(kCodeSetsContext);
    put(12);   // the encapsulation: byte order, padding, char and wchar sets
    out->push_back(little ? 1 : 0);
    out->insert(out->end(), 3, 0);
    put(kCodeSetLatin1);
    put(kCodeSetUtf16);
    if (body < len)
        out->resize((out->size() + 7) & ~size_t(7), 0);
    out->insert(out->end(), msg + body, msg + len);
    const uint32_t size = static_cast<uint32_t>(out->size() - 12);
    for (int i = 0; i < 4; ++i)
        (*out)[8 + (little ? i : 3 - i)] = static_cast<uint8_t>(size >> (8 * i));
    return true;
}

}  // namespace

namespace {

// Lock taken once: the connection takes the request (`wait`, when a reply
// is expected) at once when it is in use or fresh. False when it is to be
// looked at first (closed_while_idle).
bool take_at_once(ClientConn& cc, ReplyWait* wait)
{
    std::lock_guard<std::mutex> lock(cc.m);
    if (cc.broken || !in_use_or_fresh(cc))
        return false;
    if (wait) {
        wait->done = wait->ok = false;
        cc.pending.push_back(wait);
    }
    return true;
}

// client_connect for a request: when the connection this thread used last
// takes the request at once, *taken is set and `wait` is pending on it.
std::shared_ptr<ClientConn> connect_for_request(const Endpoint& ep, ReplyWait* wait, bool* taken)
{
    LastConnection& last = last_connection;
    uint32_t index = connections_per_endpoint() > 1 ? thread_connection_index() : 0;
    if (last.cc && last.port == ep.port && last.tls_port == ep.tls_port && last.index == index &&
        last.host == ep.host) {
        if (take_at_once(*last.cc, wait)) {
            *taken = true;
            return last.cc;
        }
        if (!closed_while_idle(last.cc))
            return last.cc;
        last.cc.reset();
    }
    return client_connect(ep);
}

}  // namespace

std::shared_ptr<ClientConn> client_connect(const Endpoint& ep)
{
    LastConnection& last = last_connection;
    uint32_t index = connections_per_endpoint() > 1 ? thread_connection_index() : 0;
    if (last.cc && last.port == ep.port && last.tls_port == ep.tls_port && last.index == index &&
        last.host == ep.host) {
        if (!closed_while_idle(last.cc))
            return last.cc;
        last.cc.reset();
    }
    connect_failure = ConnectFailure::none;
    std::shared_ptr<ClientConn> cc = open_connection(ep);
    if (cc) {
        last.host = ep.host;
        last.port = ep.port;
        last.tls_port = ep.tls_port;
        last.index = index;
        last.cc = cc;
    }
    return cc;
}

std::shared_ptr<ClientConn> network_send(const Endpoint& ep, const uint8_t* msg, size_t len,
                                         ReplyWait* wait, bool* unreachable)
{
    bool taken = false;
    std::shared_ptr<ClientConn> cc = connect_for_request(ep, wait, &taken);
    *unreachable = !cc;
    if (!cc)
        return nullptr;
    if (wait && !taken) {
        std::lock_guard<std::mutex> lock(cc->m);
        if (cc->broken)
            return nullptr;
        wait->done = wait->ok = false;
        cc->pending.push_back(wait);
    }
    bool ok = true;
    {
        std::lock_guard<std::mutex> lock(cc->write_lock);
        // The first request on the connection tells the server our code sets.
        std::vector<uint8_t> first;
        if (!cc->code_sets_sent && with_code_sets(msg, len, &first)) {
            msg = first.data();
            len = first.size();
            cc->code_sets_sent = true;
        }
        size_t done = 0;
        if (cc->tls) {
            ok = cc->fd >= 0 && cc->tls->write_all(msg, len);
            done = len;
        }
        while (ok && done < len) {
            ssize_t w = cc->fd >= 0 ? ::send(cc->fd, msg + done, len - done, MSG_NOSIGNAL) : -1;
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            if (ok)
                done += static_cast<size_t>(w);
        }
        if (!ok && cc->fd >= 0)
            ::shutdown(cc->fd, SHUT_RDWR);   // its reader fails the rest
    }
    if (!ok) {
        if (wait)
            network_abandon(cc, wait);
        return nullptr;
    }
    return cc;
}

void network_abandon(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait)
{
    std::lock_guard<std::mutex> lock(cc->m);
    auto it = std::find(cc->pending.begin(), cc->pending.end(), wait);
    if (it != cc->pending.end()) {
        *it = cc->pending.back();
        cc->pending.pop_back();
    }
}

bool network_poll(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait)
{
    {
        std::lock_guard<std::mutex> lock(cc->m);
        if (wait->done || cc->broken)
            return true;
        if (cc->reading)
            return false;   // its reader hands the reply over when it comes
        cc->reading = true;
    }
    // Only what has come already is read; the rest of a message begun is
    // waited for a moment (a later look goes on where this one stopped).
    const int64_t deadline = now_ms() + 10;
    bool closed = false;
    while (!closed && readable_now(*cc, &closed)) {
        const ReadOne r = read_one<Reader::polling>(*cc, deadline);
        if (r == ReadOne::timed_out)
            break;
        if (r != ReadOne::message || !hand_over(*cc, wait)) {
            break_connection(cc);
            closed = true;
            break;
        }
        std::lock_guard<std::mutex> lock(cc->m);
        if (wait->done)
            break;
    }
    if (closed && cc->fd >= 0)
        break_connection(cc);
    std::lock_guard<std::mutex> lock(cc->m);
    pass_reading(*cc);
    return wait->done || cc->broken;
}

AwaitResult network_await(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait, uint32_t timeout_ms)
{
    const int64_t deadline = timeout_ms ? now_ms() + timeout_ms : 0;
    std::unique_lock<std::mutex> lock(cc->m);
    for (;;) {
        if (wait->done)
            return wait->ok ? AwaitResult::replied : AwaitResult::failed;
        if (cc->broken)
            return AwaitResult::failed;   // break_connection answered it already
        if (!cc->reading) {
            cc->reading = true;
            lock.unlock();
            // Read until this request's reply is there; each reply is
            // handed over under the lock, which is kept when it was ours.
            bool broke = false, late = false;
            for (;;) {
                ReadOne r = read_one<Reader::awaiting>(*cc, deadline);
                if (r == ReadOne::timed_out) {
                    late = true;
                    break;
                }
                ParsedReply pr;
                bool is_reply = false;
                if (r == ReadOne::closed || !read_reply_header(*cc, &pr, &is_reply)) {
                    broke = true;
                    break;
                }
                lock.lock();
                if (is_reply)
                    hand_over_locked(*cc, pr, wait);
                if (wait->done)
                    break;
                lock.unlock();
            }
            if (broke)
                break_connection(cc);
            if (!lock.owns_lock())
                lock.lock();
            pass_reading(*cc);
            if (late && !wait->done)
                break;
            continue;
        }
        wait->sleeping = true;
        if (!deadline) {
            wait->cv.wait(lock);
        } else {
            auto left = std::chrono::milliseconds(std::max<int64_t>(0, deadline - now_ms()));
            wait->cv.wait_for(lock, left);
        }
        wait->sleeping = false;
        if (deadline && !wait->done && now_ms() >= deadline)
            break;
    }
    // Timed out: the request is forgotten, a late reply dropped.
    auto it = std::find(cc->pending.begin(), cc->pending.end(), wait);
    if (it != cc->pending.end()) {
        *it = cc->pending.back();
        cc->pending.pop_back();
    }
    return AwaitResult::timed_out;
}

ConnectFailure last_connect_failure() { return connect_failure; }

}  // namespace orbcore
