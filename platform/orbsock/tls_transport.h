// TLS beneath the GIOP connections (OpenSSL, TLS 1.2 and 1.3 only): the
// settings (ORB_TLS_LISTEN, ORB_TLS_CERT, ORB_TLS_KEY, ORB_TLS_CA,
// ORB_TLS_VERIFY, ORB_TLS_ONLY and the ORB_init options of the same
// meaning), the server's and the client's contexts, and one session per
// connection. A session talks to its socket through a BIO of its own that
// never blocks and never raises SIGPIPE, so the engine's sockets stay as
// they are; the server drives its handshake from the event loop one step
// per readiness event, the client waits for its own with poll (without
// the session's lock, so a reader that waits holds up no writer).
//
// Locks: the settings' lock, taken alone, for reading or changing the
// settings and making the contexts; a session's `m`, the innermost lock of
// all, around each call into its SSL object (a connection's reader and its
// writers may call at the same time; OpenSSL lets only one use it).
#ifndef ORBSOCK_TLS_TRANSPORT_H
#define ORBSOCK_TLS_TRANSPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct ssl_st SSL;

namespace orbcore {

enum class TlsVerify { none, peer, require };

struct TlsSettings {
    std::string listen;   // host:port of the TLS listener, empty: none
    std::string cert;     // PEM certificate (chain) of this process
    std::string key;      // PEM private key (not encrypted)
    std::string ca;       // PEM authorities trusted for peers
    TlsVerify verify = TlsVerify::require;
    bool only = false;    // no plain listener
};

// Reads the environment (once, at load).
void tls_settings_load();
TlsSettings tls_settings();
// The ORB_init options: check a value, then keep it (false: refused).
bool tls_option_check(const char* name, const char* value);
bool tls_option_set(const char* name, const char* value);
// "none", "peer", "require".
bool tls_verify_parse(const char* text, TlsVerify* out);

// The association options of the IOR's SSL component.
constexpr uint16_t kTlsNoProtection = 1, kTlsIntegrity = 2, kTlsConfidentiality = 4,
                   kTlsTrustInTarget = 32, kTlsTrustInClient = 64;
constexpr uint32_t kTagSslSecTrans = 20;

// What a session's BIO reads and writes: its socket, and on the client side
// first the bytes its reader staged (staged[begin, end)) while it waited;
// `direct`: the socket may be read when nothing is staged; `more`: the
// record written is not the last of its message.
struct TlsWire {
    int fd = -1;
    uint8_t* staged = nullptr;
    size_t begin = 0, end = 0;
    bool direct = true;
    bool more = false;
};

// One TLS connection. Not copied; freed with its connection.
class TlsSession {
public:
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    enum class Step { done, want_read, want_write, failed };
    // One step of the handshake on a socket that does not block.
    Step handshake();
    // Reads what is there into buf[0, n): the bytes read (> 0), 0 at the
    // end or on a failure, -1 with errno EAGAIN when nothing is there now.
    // With `drain` it reads until the socket has nothing more or buf is
    // full (for a socket waited on edge-triggered), else one record.
    ssize_t read(uint8_t* buf, size_t n, bool drain = true);
    // Server side, a connection alone on its ring: unless bytes are kept
    // already, waits in one recv of the socket (blocking, within its
    // receive timeout) and stages what comes; then reads one record as
    // read does (-1 with EAGAIN when nothing came).
    ssize_t read_waiting(uint8_t* buf, size_t n);
    // Writes from data[0, n): the bytes taken (> 0), -1 with errno EAGAIN
    // when the socket takes nothing now, -1 with EPIPE on a failure. After
    // EAGAIN the next write starts with the same bytes.
    ssize_t write(const uint8_t* data, size_t n);
    // Decrypted bytes are kept that the socket's readiness will not tell.
    bool has_buffered();
    // The subject of the peer's certificate when one was offered and
    // verified (one line, RFC 2253 form); empty otherwise.
    std::string verified_subject();
    // Why the handshake failed, for a trace line (no secrets in it).
    std::string failure() const { return failure_; }
    // Sends close_notify when the socket takes it now.
    void close_notify();

    // Client side: waits on the socket with poll.
    // Handshake until done, failed or deadline_ms (steady clock; 0: none).
    Step handshake_until(int64_t deadline_ms);
    // Reads at least one byte: > 0, 0 at the end or on a failure, -2 at
    // the deadline (0: none). It waits in one recv of the socket, into the
    // session's staging buffer (so a small message costs that one call);
    // with `direct` it then also reads the socket itself while that has
    // bytes (a large body, decrypted straight into buf).
    ssize_t read_until(uint8_t* buf, size_t n, int64_t deadline_ms, bool direct = false);
    // Writes all of data or fails (false).
    bool write_all(const uint8_t* data, size_t n);
    // 1: application data are there to read now, 0: nothing yet, -1: the
    // connection has ended.
    int poll_readable();

private:
    friend std::unique_ptr<TlsSession> tls_server_session(int fd);
    friend std::unique_ptr<TlsSession> tls_client_session(int fd, const std::string& host);
    TlsSession(SSL* ssl, int fd, bool staged);
    Step step_error(int r);   // m held
    // Client side: waits in recv (without m; the connection's one reader
    // only) until bytes come or deadline_ms (0: none) and stages them.
    // Bytes staged, 0 at the end, -2 at the deadline.
    ssize_t stage(int64_t deadline_ms);

    std::mutex m;
    SSL* ssl_;
    int fd_;
    TlsWire wire_;                       // the BIO's (m)
    // Bytes taken from the socket by a reader that waited in recv without
    // m (the client's, a server connection alone on its ring); the
    // client's is made with the session, the server's at its first wait.
    std::unique_ptr<uint8_t[]> staged_;
    bool dead_ = false;
    std::string failure_;
};

// A server session for an accepted socket; null (with a trace line) when
// the server's context cannot be made.
std::unique_ptr<TlsSession> tls_server_session(int fd);
// A client session for a connected socket to `host` (the name or address
// its certificate must carry); null when the client's context cannot be
// made.
std::unique_ptr<TlsSession> tls_client_session(int fd, const std::string& host);
// The server's context can be made (the settings hold a usable certificate
// and key); with a line on standard error when not.
bool tls_server_ready();

}  // namespace orbcore

#endif
