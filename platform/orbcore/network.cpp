// GIOP over TCP. The server side listens (ORB_LISTEN or -ORBListen, else
// 127.0.0.1 on a port the system picks), reads every accepted connection on
// a reader thread of its own (never on a request thread), hands requests to
// the request threads and writes the replies back on the connection they
// came on, in any order. The client side keeps one connection per endpoint,
// shared by all threads, and matches replies by request id.
//
// Lock order inside the transport: a connection's write lock is taken last
// and alone; the tables' locks are never held while reading, writing or
// calling into the dispatcher.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core_internal.h"

namespace orbcore {

std::string listen_setting();

namespace {

constexpr uint8_t kRequest = 0, kReply = 1, kCancelRequest = 2, kLocateRequest = 3,
                  kLocateReply = 4, kCloseConnection = 5, kMessageError = 6, kFragment = 7;

bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads a message body of `size` bytes as it arrives, so that a peer that
// announces a large message and sends little holds little memory.
bool read_body(int fd, std::vector<uint8_t>& msg, uint32_t size)
{
    size_t have = msg.size(), want = have + size;
    while (msg.size() < want) {
        size_t chunk = std::min<size_t>(want - msg.size(), 64 * 1024);
        msg.resize(msg.size() + chunk);
        if (!read_all(fd, msg.data() + msg.size() - chunk, chunk))
            return false;
    }
    return true;
}

// What a connection's reader has received and not used yet: one recv takes
// whatever has arrived, often a whole message or more. A message body
// larger than the buffer is read into the message as it arrives.
struct InBuffer {
    std::vector<uint8_t> data = std::vector<uint8_t>(16 * 1024);
    size_t begin = 0, end = 0;

    // Makes n bytes (n <= the buffer's size) available; false at the end
    // of the stream or on an error.
    bool fill(int fd, size_t n)
    {
        if (end - begin >= n)
            return true;
        if (begin > 0) {
            std::memmove(data.data(), data.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        while (end < n) {
            ssize_t r = ::recv(fd, data.data() + end, data.size() - end, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            end += static_cast<size_t>(r);
        }
        return true;
    }

    bool head(int fd, uint8_t* out)
    {
        if (!fill(fd, 12))
            return false;
        std::memcpy(out, data.data() + begin, 12);
        begin += 12;
        return true;
    }

    // Appends `size` bytes of body to msg.
    bool body(int fd, std::vector<uint8_t>& msg, uint32_t size)
    {
        size_t want = size;
        size_t have = std::min(want, end - begin);
        msg.insert(msg.end(), data.begin() + static_cast<long>(begin),
                   data.begin() + static_cast<long>(begin + have));
        begin += have;
        want -= have;
        if (want == 0)
            return true;
        if (want <= data.size() / 2) {
            if (!fill(fd, want))
                return false;
            msg.insert(msg.end(), data.begin() + static_cast<long>(begin),
                       data.begin() + static_cast<long>(begin + want));
            begin += want;
            return true;
        }
        return read_body(fd, msg, static_cast<uint32_t>(want));
    }
};

uint32_t header_size(const uint8_t* h)
{
    bool little = (h[6] & 1) != 0;
    if (little)
        return uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24;
    return uint32_t(h[11]) | uint32_t(h[10]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[8]) << 24;
}

std::vector<uint8_t> simple_message(uint8_t minor, uint8_t type)
{
    return {'G', 'I', 'O', 'P', 1, minor, 1, type, 0, 0, 0, 0};
}

// Splits "host:port", "[v6]:port" or "host".
bool split_endpoint(const std::string& text, Endpoint* ep)
{
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') == colon) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    if (host.empty())
        host = "127.0.0.1";
    unsigned long p = 0;
    if (!port.empty()) {
        char* end = nullptr;
        p = std::strtoul(port.c_str(), &end, 10);
        if (*end || p > 65535)
            return false;
    }
    ep->host = host;
    ep->port = static_cast<uint16_t>(p);
    return true;
}

// ---------------------------------------------------------------- server

// One reader of a server connection. Its relief is its own: a reader
// that took over reads on while the one it relieved still serves, and a
// request either of them finishes first must not end the other.
struct Reader {
    uint64_t id = 0;             // unique for the watch's looks
    bool serving = false;        // serves a request itself now
    uint64_t served = 0;         // requests it served itself
    bool relieved = false;       // a new reader took over from it
};

struct ServerConn {
    int fd = -1;
    std::mutex write_lock;
    std::shared_ptr<Connection> conn;
    // The reader serves a request itself when its queue group lets it
    // through at once; should that request run long, the relief watch
    // starts a new reader for the connection and the old one ends after
    // the request (see relief_watch).
    std::mutex rm;
    std::vector<std::shared_ptr<Reader>> readers;   // under rm
    InBuffer in;                 // what arrived and is not read yet: the
                                 // reader's, handed on with the reading
    uint8_t last_minor = 2;
};

struct Server {
    std::mutex m;
    bool tried = false;
    bool listening = false;
    bool stopping = false;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    Endpoint ep;
    std::map<int, std::shared_ptr<ServerConn>> conns;
    std::condition_variable conns_changed;
};
Server& server()
{
    static Server* s = new Server;
    return *s;
}

void send_bytes(const std::shared_ptr<ServerConn>& sc, const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lock(sc->write_lock);
    if (sc->fd >= 0)
        write_all(sc->fd, data, len);
}

void send_on(const std::shared_ptr<ServerConn>& sc, const std::vector<uint8_t>& msg)
{
    send_bytes(sc, msg.data(), msg.size());
}

void message_error(const std::shared_ptr<ServerConn>& sc, uint8_t minor)
{
    send_on(sc, simple_message(minor > 2 ? 2 : minor, kMessageError));
}

void answer_locate(const std::shared_ptr<ServerConn>& sc, const std::vector<uint8_t>& msg)
{
    uint8_t minor = msg[5];
    bool little = (msg[6] & 1) != 0;
    CDR c;
    cdr_init_decoder(&c, msg.data(), msg.size(), 12, machine_swap_flag(little));
    uint32_t id = 0, status = 0;
    std::vector<uint8_t> key;
    bool ok = WZ_cdr_unsigned_long(&c, &id) != 0;
    if (ok && minor == 2) {
        int16_t disc = 0;
        ok = WZ_cdr_short(&c, &disc) && disc == 0;
    }
    uint32_t len = 0;
    if (ok && WZ_cdr_unsigned_long(&c, &len) && len <= c.avail) {
        key.assign(reinterpret_cast<uint8_t*>(c.current), reinterpret_cast<uint8_t*>(c.current) + len);
        if (key_is_served(key.data(), key.size()))
            status = 1;   // OBJECT_HERE
    }
    cdr_release(&c);
    CDR out;
    cdr_init_encoder(&out, 0);
    std::vector<uint8_t> head = simple_message(minor, kLocateReply);
    cdr_bytes(&out, head.data(), 12);
    WZ_cdr_unsigned_long(&out, &id);
    WZ_cdr_unsigned_long(&out, &status);
    cdr_patch_ulong(&out, 8, out.offset - 12);
    std::vector<uint8_t> reply(cdr_bytes_of(&out), cdr_bytes_of(&out) + cdr_size_of(&out));
    cdr_release(&out);
    send_on(sc, reply);
}

// Serves one complete request message: on the reader itself when its queue
// group lets it through now and no request waits for a request thread, else
// through the request threads. The reply is written from the thread that
// served it, straight from the request's own buffer. Sets *relieved when a
// new reader took over meanwhile (this one then ends).
bool take_request(const std::shared_ptr<ServerConn>& sc, Reader& me, std::vector<uint8_t>& msg,
                  bool* relieved)
{
    std::string why;
    std::unique_ptr<ServerCall> call = acquire_call();
    call->msg.swap(msg);
    if (!parse_request_into(*call, call->msg.data(), call->msg.size(), &why)) {
        recycle_call(std::move(call));
        return false;
    }
    call->conn = sc->conn;
    bool expected = call->response_expected;
    uint8_t minor = call->giop_minor;
    uint32_t id = call->request_id;
    {
        std::lock_guard<std::mutex> lock(sc->rm);
        me.serving = true;
        ++me.served;
    }
    RunHere r = run_here(*call);
    {
        std::lock_guard<std::mutex> lock(sc->rm);
        me.serving = false;
        *relieved = me.relieved;
        me.relieved = false;
    }
    if (r == RunHere::ran) {
        if (expected) {
            if (!call->replied)
                core_exception_reply(*call, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0, CORBA_COMPLETED_MAYBE);
            send_bytes(sc, call->reply_data(), call->reply_size());
        }
        recycle_call(std::move(call));
        return true;
    }
    if (r == RunHere::refused) {
        recycle_call(std::move(call));
        if (expected)
            send_on(sc, system_exception_reply(minor, id, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0,
                                               CORBA_COMPLETED_NO));
        return true;
    }
    std::weak_ptr<ServerConn> weak = sc;
    call->done = [weak, expected](ServerCall& done) {
        if (!expected)
            return;
        std::shared_ptr<ServerConn> conn = weak.lock();
        if (!conn)
            return;
        if (!done.replied)
            core_exception_reply(done, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0, CORBA_COMPLETED_MAYBE);
        send_bytes(conn, done.reply_data(), done.reply_size());
    };
    if (!submit_call(std::move(call)) && expected)
        send_on(sc, system_exception_reply(minor, id, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0,
                                           CORBA_COMPLETED_NO));
    return true;
}

// The relief watch: every few milliseconds it looks at the connections
// whose reader serves a request itself; one that serves the same request
// as at the last look gets a new reader, so that a long request never
// holds back the next requests of its connection.
constexpr auto kReliefPeriod = std::chrono::milliseconds(2);
void serve_connection(std::shared_ptr<ServerConn> sc);

void relief_watch()
{
    Server& s = server();
    std::map<uint64_t, uint64_t> seen;   // reader id -> requests served
    std::unique_lock<std::mutex> lock(s.m);
    for (;;) {
        if (s.conns.empty())
            s.conns_changed.wait(lock);
        else
            s.conns_changed.wait_for(lock, kReliefPeriod);
        if (core_exiting())
            return;
        std::map<uint64_t, uint64_t> now;
        for (auto& kv : s.conns) {
            ServerConn* c = kv.second.get();
            // Lock order: the server's lock, then the connection's rm.
            std::lock_guard<std::mutex> cl(c->rm);
            for (const std::shared_ptr<Reader>& r : c->readers) {
                if (!r->serving)
                    continue;
                auto it = seen.find(r->id);
                if (it != seen.end() && it->second == r->served && !r->relieved) {
                    r->relieved = true;
                    std::thread(serve_connection, kv.second).detach();
                }
                now[r->id] = r->served;
            }
        }
        seen.swap(now);
    }
}

void serve_connection(std::shared_ptr<ServerConn> sc)
{
    const uint32_t max = __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED);
    std::vector<uint8_t> partial;   // a fragmented request being put together
    std::vector<uint8_t> msg;       // its buffer goes round with the request records
    InBuffer& in = sc->in;
    uint8_t head[12];
    static std::atomic<uint64_t> next_reader{1};
    auto me = std::make_shared<Reader>();
    me->id = next_reader.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(sc->rm);
        sc->readers.push_back(me);
    }
    // Leaves the connection's readers however this reader ends.
    struct Leave {
        ServerConn* sc;
        Reader* me;
        ~Leave()
        {
            std::lock_guard<std::mutex> lock(sc->rm);
            auto& rs = sc->readers;
            rs.erase(std::remove_if(rs.begin(), rs.end(),
                                    [&](const std::shared_ptr<Reader>& r) { return r.get() == me; }),
                     rs.end());
        }
    } leave{sc.get(), me.get()};
    for (;;) {
        if (!in.head(sc->fd, head))
            break;
        if (std::memcmp(head, "GIOP", 4) != 0 || head[4] != 1 || head[5] > 2) {
            message_error(sc, 2);
            break;
        }
        uint32_t size = header_size(head);
        if (size > max || (partial.size() + size) > max) {
            message_error(sc, head[5]);
            break;
        }
        msg.assign(head, head + 12);
        if (!in.body(sc->fd, msg, size))
            break;
        uint8_t type = head[7];
        sc->last_minor = head[5];
        bool more = head[5] >= 1 && (head[6] & 2) != 0;
        if (type == kRequest) {
            if (!partial.empty()) {
                message_error(sc, head[5]);
                break;
            }
            if (more) {
                partial = std::move(msg);
                continue;
            }
            bool relieved = false;
            if (!take_request(sc, *me, msg, &relieved)) {
                message_error(sc, head[5]);
                break;
            }
            if (relieved)
                return;   // the new reader goes on
        } else if (type == kFragment) {
            if (partial.empty() || head[5] != partial[5] || (head[6] & 1) != (partial[6] & 1)) {
                message_error(sc, head[5]);
                break;
            }
            size_t skip = head[5] == 2 ? 16 : 12;   // 1.2 fragments carry the request id
            if (msg.size() < skip) {
                message_error(sc, head[5]);
                break;
            }
            partial.insert(partial.end(), msg.begin() + static_cast<long>(skip), msg.end());
            if (!more) {
                partial[6] &= static_cast<uint8_t>(~2u);
                uint32_t total = static_cast<uint32_t>(partial.size() - 12);
                bool little = (partial[6] & 1) != 0;
                for (int i = 0; i < 4; ++i)
                    partial[8 + (little ? i : 3 - i)] = static_cast<uint8_t>(total >> (8 * i));
                bool relieved = false;
                if (!take_request(sc, *me, partial, &relieved)) {
                    message_error(sc, head[5]);
                    break;
                }
                partial.clear();
                if (relieved)
                    return;
            }
        } else if (type == kLocateRequest) {
            answer_locate(sc, msg);
        } else if (type == kCancelRequest) {
            continue;
        } else if (type == kCloseConnection || type == kMessageError) {
            break;
        } else {
            message_error(sc, head[5]);
            break;
        }
    }
    // The connection ends: its running requests finish, then the layer
    // hears of it. An ORB that shuts down tells the client so.
    ::shutdown(sc->fd, SHUT_RD);
    bool orderly;
    {
        Server& s = server();
        std::lock_guard<std::mutex> lock(s.m);
        orderly = s.stopping;
    }
    if (orderly) {
        std::unique_lock<std::mutex> lock(sc->conn->m);
        sc->conn->cv.wait(lock, [&] { return sc->conn->running == 0; });
        lock.unlock();
        send_on(sc, simple_message(sc->last_minor, kCloseConnection));
    }
    ::shutdown(sc->fd, SHUT_RDWR);
    connection_closed(sc->conn);
    {
        std::lock_guard<std::mutex> lock(sc->write_lock);
        ::close(sc->fd);
        sc->fd = -1;
    }
    Server& s = server();
    std::lock_guard<std::mutex> lock(s.m);
    for (auto it = s.conns.begin(); it != s.conns.end(); ++it)
        if (it->second == sc) {
            s.conns.erase(it);
            break;
        }
    s.conns_changed.notify_all();
}

void accept_loop()
{
    Server& s = server();
    for (;;) {
        pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (p[1].revents & POLLIN))
            break;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char addr[16] = {0};
        unsigned char ipv6 = 0;
        if (peer.ss_family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&peer);
            ipv6 = 1;
            std::memcpy(addr, &a6->sin6_addr, 16);
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&peer);
            std::memcpy(addr, &a4->sin_addr, 4);
        }
        auto sc = std::make_shared<ServerConn>();
        sc->fd = fd;
        sc->conn = connection_new(ipv6, addr);
        sc->conn->transport = sc.get();
        {
            std::lock_guard<std::mutex> lock(s.m);
            if (s.stopping) {
                std::vector<uint8_t> bye = simple_message(2, kCloseConnection);
                write_all(fd, bye.data(), bye.size());
                ::close(fd);
                connection_forget(sc->conn->number);
                continue;
            }
            s.conns[fd] = sc;
            s.conns_changed.notify_all();
        }
        std::thread(serve_connection, sc).detach();
    }
}

bool start_listening(Server& s)
{
    Endpoint want;
    if (!split_endpoint(listen_setting(), &want))
        return false;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string port = std::to_string(want.port);
    if (::getaddrinfo(want.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return false;
    int fd = ::socket(res->ai_family, SOCK_STREAM, 0);
    int one = 1;
    bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
    ::freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (!ok || ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || ::pipe(s.wake) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    uint16_t p = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    s.listen_fd = fd;
    s.ep.host = want.host;
    s.ep.port = p;
    s.listening = true;
    register_exit_handler();
    std::thread(accept_loop).detach();
    std::thread(relief_watch).detach();
    return true;
}

// ---------------------------------------------------------------- client

}  // namespace

// A client connection. No thread of its own reads it: a caller waiting for
// a reply reads while no other caller does, hands every reply it reads to
// the request it belongs to, and leaves the reading to the next waiter when
// its own reply is there.
struct ClientConn {
    int fd = -1;
    std::mutex write_lock;
    std::mutex m;
    std::condition_variable cv;   // a reply came, the reader left, or it broke
    bool reading = false;
    bool broken = false;
    std::vector<std::pair<uint32_t, ReplyFn>> pending;   // few: searched in turn
    std::string key;
    InBuffer in;                                  // the reader's
    std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now();
    // Replies arriving in fragments, put together by the reader: by request
    // id for GIOP 1.2, under kUnnumbered for 1.1 (whose fragments carry none).
    std::map<uint64_t, std::vector<uint8_t>> partial;
    bool code_sets_sent = false;   // under write_lock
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

void fail_all(const std::shared_ptr<ClientConn>& cc)
{
    std::vector<std::pair<uint32_t, ReplyFn>> pending;
    {
        std::lock_guard<std::mutex> lock(cc->m);
        cc->broken = true;
        pending.swap(cc->pending);
        cc->cv.notify_all();
    }
    {
        Clients& cs = clients();
        std::lock_guard<std::mutex> lock(cs.m);
        auto it = cs.by_endpoint.find(cc->key);
        if (it != cs.by_endpoint.end() && it->second == cc)
            cs.by_endpoint.erase(it);
    }
    for (auto& kv : pending)
        kv.second(false, {});
}

// Called by the connection's reader only.
void break_connection(const std::shared_ptr<ClientConn>& cc)
{
    trace_client_connection("closed", cc->key);
    ::shutdown(cc->fd, SHUT_RDWR);
    fail_all(cc);
    std::lock_guard<std::mutex> lock(cc->write_lock);
    ::close(cc->fd);
    cc->fd = -1;
}

constexpr uint64_t kUnnumbered = uint64_t(1) << 32;

// Takes a Reply that has more to follow, or a Fragment, as the reader. Until
// the last fragment `msg` is left empty; then it holds the whole reply as
// one message. A fragment of no reply being put together, and the start of
// a reply nobody waits for, are dropped (msg left empty). False on a
// protocol fault or a whole larger than `max`: the connection is dropped.
bool gather_reply(ClientConn& cc, std::vector<uint8_t>& msg, uint32_t max)
{
    const uint8_t minor = msg[5];
    const bool little = (msg[6] & 1) != 0, more = (msg[6] & 2) != 0;
    uint64_t key = kUnnumbered;
    if (minor >= 2) {
        if (msg.size() < 16)
            return false;
        const uint8_t* p = &msg[12];
        key = little ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                     : (uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24);
    }
    if (msg[7] == kReply) {
        if (cc.partial.count(key))
            return false;
        bool awaited = key == kUnnumbered;
        if (!awaited) {
            std::lock_guard<std::mutex> lock(cc.m);
            awaited = std::any_of(cc.pending.begin(), cc.pending.end(),
                                  [&](const std::pair<uint32_t, ReplyFn>& p) { return p.first == key; });
        }
        if (awaited)
            cc.partial[key] = std::move(msg);
        msg.clear();
        return true;
    }
    auto it = cc.partial.find(key);
    if (it == cc.partial.end()) {
        msg.clear();
        return true;
    }
    std::vector<uint8_t>& whole = it->second;
    const size_t skip = minor >= 2 ? 16 : 12;   // 1.2 fragments start with the request id
    if (whole[5] != minor || (whole[6] & 1) != (msg[6] & 1) ||
        whole.size() - 12 + (msg.size() - skip) > max)
        return false;
    whole.insert(whole.end(), msg.begin() + static_cast<long>(skip), msg.end());
    msg.clear();
    if (more)
        return true;
    whole[6] &= static_cast<uint8_t>(~2u);
    const uint32_t total = static_cast<uint32_t>(whole.size() - 12);
    for (int i = 0; i < 4; ++i)
        whole[8 + (little ? i : 3 - i)] = static_cast<uint8_t>(total >> (8 * i));
    msg = std::move(whole);
    cc.partial.erase(it);
    return true;
}

// Reads one message as the connection's reader and hands a reply to its
// request. False when the connection is broken (or the server closed it).
bool read_one(const std::shared_ptr<ClientConn>& cc)
{
    const uint32_t max = __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED);
    uint8_t head[12];
    if (!cc->in.head(cc->fd, head) || std::memcmp(head, "GIOP", 4) != 0)
        return false;
    uint32_t size = header_size(head);
    if (size > max)
        return false;
    std::vector<uint8_t> msg;
    msg.reserve(12 + size);
    msg.assign(head, head + 12);
    if (!cc->in.body(cc->fd, msg, size))
        return false;
    cc->last_read = std::chrono::steady_clock::now();
    if (head[7] == kCloseConnection || head[7] == kMessageError)
        return false;
    const bool more = head[5] >= 1 && (head[6] & 2) != 0;
    if (head[7] == kFragment || (head[7] == kReply && more)) {
        if (!gather_reply(*cc, msg, max))
            return false;
        if (msg.empty())
            return true;
    } else if (head[7] != kReply) {
        return true;
    }
    ParsedReply pr;
    if (!parse_reply(msg, &pr))
        return false;
    ReplyFn fn;
    {
        std::lock_guard<std::mutex> lock(cc->m);
        auto it = std::find_if(cc->pending.begin(), cc->pending.end(),
                               [&](const std::pair<uint32_t, ReplyFn>& p) { return p.first == pr.request_id; });
        if (it == cc->pending.end())
            return true;
        fn = std::move(it->second);
        *it = std::move(cc->pending.back());
        cc->pending.pop_back();
    }
    fn(true, std::move(msg));
    return true;
}

// An idle connection that the server closed (CloseConnection, end of
// stream) is found before a request is written on it.
bool closed_while_idle(const std::shared_ptr<ClientConn>& cc)
{
    {
        std::lock_guard<std::mutex> lock(cc->m);
        if (cc->broken)
            return true;
        if (cc->reading || !cc->pending.empty())
            return false;
        // A connection that had a reply a moment ago is taken as it is (a
        // close in that moment fails the request as any broken one).
        if (std::chrono::steady_clock::now() - cc->last_read < std::chrono::milliseconds(2) &&
            cc->in.begin == cc->in.end)
            return false;
        cc->reading = true;
    }
    bool closed = false;
    pollfd p{cc->fd, POLLIN, 0};
    while (!closed && (cc->in.begin < cc->in.end ||
                       (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))))) {
        if (!read_one(cc)) {
            break_connection(cc);
            closed = true;
        }
    }
    std::lock_guard<std::mutex> lock(cc->m);
    cc->reading = false;
    cc->cv.notify_all();
    return closed;
}

// ORB_CLIENT_CONNECTIONS: connections kept per endpoint (default 1, all
// threads share it); with more, each thread keeps to one of them, threads
// taking them in turn.
uint32_t connections_per_endpoint()
{
    static const uint32_t n = [] {
        const char* v = std::getenv("ORB_CLIENT_CONNECTIONS");
        unsigned long k = v ? std::strtoul(v, nullptr, 10) : 1;
        return static_cast<uint32_t>(k < 1 ? 1 : (k > 64 ? 64 : k));
    }();
    return n;
}

uint32_t thread_connection_index()
{
    static std::atomic<uint32_t> next{0};
    thread_local uint32_t index = next.fetch_add(1);
    return index % connections_per_endpoint();
}

// The connection this thread used last, found again without the table.
struct LastConnection {
    std::string host;
    uint16_t port = 0;
    uint32_t index = 0;
    std::shared_ptr<ClientConn> cc;
};
thread_local LastConnection last_connection;

std::shared_ptr<ClientConn> open_connection(const Endpoint& ep);

std::shared_ptr<ClientConn> connect_to(const Endpoint& ep)
{
    LastConnection& last = last_connection;
    uint32_t index = connections_per_endpoint() > 1 ? thread_connection_index() : 0;
    if (last.cc && last.port == ep.port && last.index == index && last.host == ep.host) {
        if (!closed_while_idle(last.cc))
            return last.cc;
        last.cc.reset();
    }
    std::shared_ptr<ClientConn> cc = open_connection(ep);
    if (cc) {
        last.host = ep.host;
        last.port = ep.port;
        last.index = index;
        last.cc = cc;
    }
    return cc;
}

std::shared_ptr<ClientConn> open_connection(const Endpoint& ep)
{
    std::string key = ep.host + "|" + std::to_string(ep.port);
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
        // It was closed: it is gone from the table now.
        std::lock_guard<std::mutex> lock(cs.m);
        auto it = cs.by_endpoint.find(key);
        if (it != cs.by_endpoint.end() && it->second == found)
            cs.by_endpoint.erase(it);
    }
    std::lock_guard<std::mutex> lock(cs.m);
    auto it = cs.by_endpoint.find(key);
    if (it != cs.by_endpoint.end())
        return it->second;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string port = std::to_string(ep.port);
    if (ep.port == 0 || ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return nullptr;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        trace_client_connection("refused", key);
        return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto cc = std::make_shared<ClientConn>();
    cc->fd = fd;
    cc->key = key;
    trace_client_connection("opened", key);
    cs.by_endpoint[key] = cc;
    return cc;
}

}  // namespace

bool listen_endpoint(Endpoint* ep)
{
    Server& s = server();
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.tried && !s.stopping) {
        s.tried = true;
        start_listening(s);
    }
    if (!s.listening)
        return false;
    if (ep)
        *ep = s.ep;
    return true;
}

void network_shutdown(bool wait)
{
    Server& s = server();
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.stopping = true;
        if (s.listening) {
            char b = 1;
            (void)!::write(s.wake[1], &b, 1);
            s.listening = false;
        }
        for (auto& kv : s.conns)
            conns.push_back(kv.second);
    }
    // No more requests are read; the readers let running requests finish
    // and close their connections.
    for (auto& c : conns) {
        std::lock_guard<std::mutex> lock(c->write_lock);
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RD);
    }
    conns.clear();
    if (wait && !on_request_thread()) {
        std::unique_lock<std::mutex> lock(s.m);
        s.conns_changed.wait_for(lock, std::chrono::seconds(2), [&] { return s.conns.empty(); });
    }
}

void network_wait_closed()
{
    Server& s = server();
    std::unique_lock<std::mutex> lock(s.m);
    s.conns_changed.wait(lock, [&] { return s.conns.empty(); });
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

std::shared_ptr<ClientConn> network_send(const Endpoint& ep, uint32_t request_id,
                                         const uint8_t* msg, size_t len, bool response_expected,
                                         ReplyFn on_reply)
{
    std::shared_ptr<ClientConn> cc = connect_to(ep);
    if (!cc)
        return nullptr;
    if (response_expected) {
        std::lock_guard<std::mutex> lock(cc->m);
        if (cc->broken)
            return nullptr;
        cc->pending.emplace_back(request_id, std::move(on_reply));
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lock(cc->write_lock);
        // The first request on the connection tells the server our code sets.
        std::vector<uint8_t> first;
        if (!cc->code_sets_sent && with_code_sets(msg, len, &first)) {
            ok = cc->fd >= 0 && write_all(cc->fd, first.data(), first.size());
            cc->code_sets_sent = true;
        } else {
            ok = cc->fd >= 0 && write_all(cc->fd, msg, len);
        }
    }
    if (!ok) {
        {
            std::lock_guard<std::mutex> lock(cc->m);
            for (auto it = cc->pending.begin(); it != cc->pending.end(); ++it)
                if (it->first == request_id) {
                    cc->pending.erase(it);
                    break;
                }
        }
        std::lock_guard<std::mutex> lock(cc->write_lock);
        if (cc->fd >= 0)
            ::shutdown(cc->fd, SHUT_RDWR);   // its reader fails the rest
        return nullptr;
    }
    return cc;
}

void network_await(const std::shared_ptr<ClientConn>& cc, ReplySlot& slot)
{
    auto done = [&] {
        std::lock_guard<std::mutex> lock(slot.m);
        return slot.done;
    };
    std::unique_lock<std::mutex> lock(cc->m);
    for (;;) {
        // Lock order: the connection's lock, then the slot's.
        if (done())
            return;
        if (cc->broken) {
            // fail_all answers every pending request; ours too, shortly.
            lock.unlock();
            std::unique_lock<std::mutex> sl(slot.m);
            slot.cv.wait(sl, [&] { return slot.done; });
            return;
        }
        if (cc->reading) {
            cc->cv.wait(lock);
            continue;
        }
        cc->reading = true;
        lock.unlock();
        bool ok = read_one(cc);
        if (!ok)
            break_connection(cc);
        lock.lock();
        cc->reading = false;
        cc->cv.notify_all();
    }
}

}  // namespace orbcore

extern "C" int ORBCTL_listen_port(void)
{
    orbcore::Endpoint ep;
    return orbcore::listen_endpoint(&ep) ? ep.port : 0;
}
