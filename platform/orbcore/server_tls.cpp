// The TLS side of a server connection: its handshake, driven by the
// reader's turns on the loop (one step per readiness event, so that no
// thread waits for a slow client), then its reads. A handshake counts as a
// message under way from the accept, so a client that stops in the middle
// is closed at the message timeout; one that sends what is not a TLS
// handshake is closed at once. Runs with the connection's read_m held (the
// session takes its own lock, see tls_transport.h).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "server_connection.h"

namespace orbcore {

namespace {

std::string peer_text(const Connection& c)
{
    char text[64] = "?";
    inet_ntop(c.is_ipv6 ? AF_INET6 : AF_INET, c.addr, text, sizeof text);
    return text;
}

}  // namespace

ssize_t ServerConn::tls_recv(uint8_t* buf, size_t len, bool wait)
{
    tls_want_out = false;
    if (!tls_ready) {
        switch (tls->handshake()) {
        case TlsSession::Step::want_read:
            errno = EAGAIN;
            return -1;
        case TlsSession::Step::want_write:
            tls_want_out = true;
            errno = EAGAIN;
            return -1;
        case TlsSession::Step::failed:
            if (WZ_sys_params.logging)
                WZ_trace_select(1, "server: TLS handshake from %s refused: %s", peer_text(*conn).c_str(),
                                tls->failure().c_str());
            return 0;
        case TlsSession::Step::done:
            break;
        }
        tls_ready = true;
        // Written before the connection's first request is read: every
        // request of it sees the subject.
        conn->tls = true;
        conn->peer_subject = tls->verified_subject();
        message_since.store(0, std::memory_order_relaxed);
        if (WZ_sys_params.logging)
            WZ_trace_select(1, "server: TLS connection from %s%s%s", peer_text(*conn).c_str(),
                            conn->peer_subject.empty() ? "" : " as ", conn->peer_subject.c_str());
    }
    // A connection alone on its ring waits a moment for its next request
    // in recv, as a plain one does (a close from outside ends the wait
    // with shutdown), and then reads one record: what arrives while it
    // waits brings the ring an event of its own, so nothing is left unseen.
    return wait ? tls->read_waiting(buf, len) : tls->read(buf, len, true);
}

}  // namespace orbcore
