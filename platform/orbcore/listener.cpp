// The listener: the listening socket (ORB_LISTEN or -ORBListen, else
// 127.0.0.1 on a port the system picks, backlog SOMAXCONN), accepting on a
// thread of the loop, the limit on server connections (ORB_MAX_CONNECTIONS:
// past it a new connection is closed at once), a reserve descriptor so that
// running out of descriptors neither spins nor leaves a connection hanging,
// the TLS listener beside it or in its place (ORB_TLS_LISTEN, ORB_TLS_ONLY;
// its connections begin with a handshake, server_tls.cpp), the address
// rules of who may connect (ORB_ALLOW, access_rules.cpp), and the table of
// open server connections with the ORB's shutdown. The
// listener starts at its first use; when it cannot (the endpoint cannot be
// read, is taken, or is no address of this machine) that use and every later
// one fails, and one line on standard error names the endpoint and why.
//
// Locks: `accept_m` is held while accepting (by the thread that has the
// listener's one-shot event) and by the shutdown that closes the socket;
// `table_m` only for a moment to add, remove or copy entries, never while
// reading, writing or calling out. Lock order: accept_m, then table_m.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "access_rules.h"
#include "server_connection.h"

namespace orbcore {

std::string listen_setting();

namespace {

bool all_digits(const std::string& s)
{
    for (char ch : s)
        if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    return true;
}

// A host name: letters, digits and '-' (not first) in dot-separated labels.
bool host_name_ok(const std::string& h)
{
    if (h.size() > 253)
        return false;
    size_t label = 0;
    for (char c : h) {
        unsigned char ch = static_cast<unsigned char>(c);
        if (ch == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if ((!std::isalnum(ch) && !(ch == '-' && label > 0)) || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

bool numeric_ipv6(const std::string& h)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET6;
    hints.ai_flags = AI_NUMERICHOST;
    if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0)
        return false;
    ::freeaddrinfo(res);
    return true;
}

// Splits "host:port", "[v6]:port" or "host" and checks each part, without
// looking anything up; false with *why saying what cannot be read.
bool split_endpoint(const std::string& text, Endpoint* ep, std::string* why)
{
    std::string host = text, port;
    bool bracketed = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            *why = "no ']' after the IPv6 address";
            return false;
        }
        bracketed = true;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                *why = "no ':' before the port";
                return false;
            }
            port = text.substr(close + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        if (colon != std::string::npos && text.find(':') == colon) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    if (bracketed || host.find(':') != std::string::npos) {
        if (!numeric_ipv6(host)) {
            *why = "\"" + host + "\" is not an IPv6 address";
            return false;
        }
    } else if (host.empty()) {
        host = "127.0.0.1";
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr a;
        if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
            *why = "\"" + host + "\" is not an IPv4 address";
            return false;
        }
    } else if (!host_name_ok(host)) {
        *why = "\"" + host + "\" is not a host name or address";
        return false;
    }
    unsigned long p = 0;
    if (!port.empty()) {
        if (port.size() > 5 || !all_digits(port) || (p = std::strtoul(port.c_str(), nullptr, 10)) > 65535) {
            *why = "\"" + port + "\" is not a port number (0 to 65535)";
            return false;
        }
    }
    ep->host = host;
    ep->port = static_cast<uint16_t>(p);
    return true;
}

struct Listener : LoopSource {
    std::mutex m;               // the state below
    bool tried = false;
    bool listening = false;
    bool failed = false;        // tried and could not listen (said so on stderr once)
    std::atomic<bool> stopping{false};
    Endpoint ep;

    std::mutex accept_m;
    int fd = -1;
    int tls_fd = -1;            // the TLS listener (ORB_TLS_LISTEN), -1: none
    struct TlsSocket : LoopSource {
        void on_event(uint32_t) override;
    } tls_source;
    int reserve = -1;           // given up to accept (and close) one connection at EMFILE
    int64_t resume_at = 0;      // out of descriptors: accepting waits until then

    std::mutex table_m;
    std::condition_variable table_changed;
    std::unordered_map<ServerConn*, std::shared_ptr<ServerConn>> table;
    size_t open_sockets = 0;    // accepted and not yet closed

    void on_event(uint32_t) override;
    void accept_one_batch(int lfd, bool tls);
    void arm_sockets();
};
Listener& listener()
{
    static Listener* l = new Listener;
    return *l;
}

void peer_address(const sockaddr_storage& peer, unsigned char* addr, unsigned char* ipv6)
{
    if (peer.ss_family == AF_INET6) {
        *ipv6 = 1;
        std::memcpy(addr, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
    } else {
        *ipv6 = 0;
        std::memcpy(addr, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
    }
}

// A connection ORB_ALLOW does not let in: a trace line.
void refused_by_rules(const sockaddr_storage& peer)
{
    if (!WZ_sys_params.logging)
        return;
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    WZ_trace_select(1, "server: connection from %s refused by ORB_ALLOW", text);
}

void Listener::on_event(uint32_t)
{
    std::lock_guard<std::mutex> lock(accept_m);
    if (fd < 0)
        return;
    accept_one_batch(fd, false);
    if (resume_at == 0)
        loop_arm(fd, this, EPOLLIN);
}

void Listener::TlsSocket::on_event(uint32_t)
{
    Listener& l = listener();
    std::lock_guard<std::mutex> lock(l.accept_m);
    if (l.tls_fd < 0)
        return;
    l.accept_one_batch(l.tls_fd, true);
    if (l.resume_at == 0)
        loop_arm(l.tls_fd, this, EPOLLIN);
}

// accept_m held: both listening sockets wait again.
void Listener::arm_sockets()
{
    if (fd >= 0)
        loop_arm(fd, this, EPOLLIN);
    if (tls_fd >= 0)
        loop_arm(tls_fd, &tls_source, EPOLLIN);
}

// accept_m held. A bounded batch, so that one thread does not accept for ever.
void Listener::accept_one_batch(int lfd, bool tls)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // Blocking, for the wait of a connection alone on its ring (every
        // other read and write of it passes MSG_DONTWAIT).
        int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the reserve lets one connection in to be
                // closed at once (so that it does not wait in the backlog);
                // without it accepting pauses for a moment.
                if (reserve >= 0) {
                    ::close(reserve);
                    reserve = -1;
                    int drop = ::accept(lfd, nullptr, nullptr);
                    if (drop >= 0)
                        ::close(drop);
                    reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    continue;
                }
                resume_at = now_ms() + 100;
                reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            return;
        }
        if (!access_allowed(peer)) {
            refused_by_rules(peer);
            ::close(c);
            continue;
        }
        bool over;
        {
            std::lock_guard<std::mutex> t(table_m);
            over = open_sockets >= setting(engine_settings().max_connections) || stopping.load();
            if (!over)
                ++open_sockets;
        }
        if (over) {
            ::close(c);
            continue;
        }
        try {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            unsigned char addr[16] = {0};
            unsigned char ipv6 = 0;
            peer_address(peer, addr, &ipv6);
            auto sc = std::make_shared<ServerConn>();
            sc->fd = c;
            if (tls) {
                sc->tls = tls_server_session(c);
                if (!sc->tls) {
                    ::close(c);
                    connection_gone();
                    continue;
                }
                // The handshake counts as a message under way.
                sc->message_since.store(now_ms());
            }
            sc->conn = connection_new(ipv6, addr);
            sc->conn->transport = sc.get();
            sc->last_activity.store(now_ms());
            {
                std::lock_guard<std::mutex> t(table_m);
                table.emplace(sc.get(), sc);
            }
            loop_spread(sc.get());
            if (!loop_add_edge(c, sc.get(), EPOLLIN | EPOLLRDHUP)) {
                {
                    std::lock_guard<QuickLock> m(sc->m);
                    sc->paused = true;   // never armed: the close below owns it
                }
                sc->request_close();
            }
        } catch (const std::bad_alloc&) {
            ::close(c);
            connection_gone();
        }
    }
}

// A listening socket for `text` (host:port): its descriptor, or -1 with
// *why saying what went wrong (the form's fault, or the system's or the
// resolver's reason).
int open_listening(const std::string& text, Endpoint* ep, std::string* why)
{
    Endpoint want;
    if (!split_endpoint(text, &want, why))
        return -1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string port = std::to_string(want.port);
    int gai = ::getaddrinfo(want.host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        *why = gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai);
        return -1;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
    const int err = errno;
    ::freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        *why = std::strerror(errno);
    else if (!ok)
        *why = std::strerror(err);
    if (!why->empty()) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ep->host = want.host;
    ep->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

// Starts listening: the plain listener, and the TLS one when ORB_TLS_LISTEN
// names it (ORB_TLS_ONLY: that one alone; the endpoint's plain port is then
// 0). Empty when it listens, else what went wrong.
std::string start_listening(Listener& s)
{
    std::string why;
    if (!access_rules_load(&why))
        return why;
    const TlsSettings tls = tls_settings();
    const bool with_tls = !tls.listen.empty();
    if (tls.only && !with_tls)
        return "ORB_TLS_ONLY needs ORB_TLS_LISTEN";
    if (with_tls && !tls_server_ready())
        return "the TLS settings cannot be used (see the line above)";
    Endpoint plain, secure;
    int fd = -1, tls_fd = -1;
    if (!tls.only && (fd = open_listening(listen_setting(), &plain, &why)) < 0)
        return why;
    if (with_tls && (tls_fd = open_listening(tls.listen, &secure, &why)) < 0)
        why = "TLS endpoint \"" + tls.listen + "\": " + why;
    else if (!loop_start())
        why = "the connection engine's threads could not be started";
    if (!why.empty()) {
        for (int f : {fd, tls_fd})
            if (f >= 0)
                ::close(f);
        return why;
    }
    write_watch_start();
    {
        std::lock_guard<std::mutex> lock(s.accept_m);
        s.fd = fd;
        s.tls_fd = tls_fd;
        s.reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    s.ep.host = fd >= 0 ? plain.host : secure.host;
    s.ep.port = fd >= 0 ? plain.port : 0;
    s.ep.tls_port = tls_fd >= 0 ? secure.port : 0;
    s.listening = true;
    register_exit_handler();
    if (fd >= 0)
        loop_add(fd, &s, EPOLLIN);
    if (tls_fd >= 0)
        loop_add(tls_fd, &s.tls_source, EPOLLIN);
    return std::string();
}

}  // namespace

void table_remove(ServerConn* c)
{
    Listener& l = listener();
    std::shared_ptr<ServerConn> hold;   // released after the lock
    std::lock_guard<std::mutex> lock(l.table_m);
    auto it = l.table.find(c);
    if (it != l.table.end()) {
        hold = std::move(it->second);
        l.table.erase(it);
    }
}

std::vector<std::shared_ptr<ServerConn>> table_snapshot()
{
    Listener& l = listener();
    std::vector<std::shared_ptr<ServerConn>> all;
    std::lock_guard<std::mutex> lock(l.table_m);
    all.reserve(l.table.size());
    for (auto& kv : l.table)
        all.push_back(kv.second);
    return all;
}

void listener_retry(int64_t now)
{
    // Out of descriptors a moment ago: accepting starts again.
    Listener& l = listener();
    std::lock_guard<std::mutex> lock(l.accept_m);
    if (l.resume_at && now >= l.resume_at) {
        l.resume_at = 0;
        l.arm_sockets();
    }
}

void connection_gone()
{
    Listener& l = listener();
    std::lock_guard<std::mutex> lock(l.table_m);
    --l.open_sockets;
    l.table_changed.notify_all();
}

bool server_stopping() { return listener().stopping.load(); }

bool listen_form_ok(const std::string& text, std::string* why)
{
    Endpoint ep;
    return split_endpoint(text, &ep, why);
}

ListenState listen_start(Endpoint* ep)
{
    Listener& s = listener();
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.tried && !s.stopping) {
        s.tried = true;
        const std::string why = start_listening(s);
        if (!why.empty()) {
            s.failed = true;
            std::fprintf(stderr, "orbcore: cannot listen on \"%s\": %s\n", listen_setting().c_str(),
                         why.c_str());
        }
    }
    if (s.failed)
        return ListenState::failed;
    if (!s.listening)
        return ListenState::stopped;
    if (ep)
        *ep = s.ep;
    return ListenState::listening;
}

bool listen_endpoint(Endpoint* ep) { return listen_start(ep) == ListenState::listening; }

bool listen_endpoint_known(Endpoint* ep)
{
    Listener& s = listener();
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.listening) {
            *ep = s.ep;
            return true;
        }
        if (s.tried)
            return false;
    }
    // Not started: the endpoints it is set to take, those that name their port.
    const TlsSettings tls = tls_settings();
    Endpoint plain, secure;
    std::string why;
    const bool fixed = !tls.only && split_endpoint(listen_setting(), &plain, &why) && plain.port != 0;
    const bool fixed_tls = !tls.listen.empty() && split_endpoint(tls.listen, &secure, &why) && secure.port != 0;
    if (!fixed && !fixed_tls)
        return false;
    ep->host = fixed ? plain.host : secure.host;
    ep->port = fixed ? plain.port : 0;
    ep->tls_port = fixed_tls ? secure.port : 0;
    return true;
}

void network_shutdown(bool wait)
{
    Listener& s = listener();
    {
        std::lock_guard<std::mutex> lock(s.m);
        s.stopping = true;
        s.listening = false;
    }
    {
        std::lock_guard<std::mutex> lock(s.accept_m);
        if (s.fd >= 0) {
            loop_remove(s.fd, &s);
            ::close(s.fd);
            s.fd = -1;
        }
        if (s.tls_fd >= 0) {
            loop_remove(s.tls_fd, &s.tls_source);
            ::close(s.tls_fd);
            s.tls_fd = -1;
        }
    }
    // No more requests are read; running ones finish, then each connection
    // tells its client and closes.
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
        std::lock_guard<std::mutex> lock(s.table_m);
        for (auto& kv : s.table)
            conns.push_back(kv.second);
    }
    for (auto& c : conns)
        c->request_close();
    conns.clear();
    if (wait && !on_request_thread()) {
        std::unique_lock<std::mutex> lock(s.table_m);
        s.table_changed.wait_for(lock, std::chrono::seconds(2), [&] { return s.open_sockets == 0; });
    }
}

void network_wait_closed()
{
    Listener& s = listener();
    std::unique_lock<std::mutex> lock(s.table_m);
    s.table_changed.wait(lock, [&] { return s.open_sockets == 0; });
}

}  // namespace orbcore

extern "C" int ORBCTL_listen_port(void)
{
    orbcore::Endpoint ep;
    return orbcore::listen_endpoint(&ep) ? ep.port : 0;
}

extern "C" int ORBCTL_tls_listen_port(void)
{
    orbcore::Endpoint ep;
    return orbcore::listen_endpoint(&ep) ? ep.tls_port : 0;
}

extern "C" size_t ORBCTL_server_connections(void)
{
    orbcore::Listener& l = orbcore::listener();
    std::lock_guard<std::mutex> lock(l.table_m);
    return l.open_sockets;
}
