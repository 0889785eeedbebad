// TLS beneath the GIOP connections: settings, contexts, sessions and the
// socket BIO they read and write through. Locks: see tls_transport.h.
#include "tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orbcore {

int64_t now_ms();

namespace {

constexpr size_t kStageChunk = 17 * 1024;   // a whole record and its header

struct TlsState {
    std::mutex m;
    TlsSettings s;
    std::shared_ptr<SSL_CTX> server, client;   // made on first use, dropped when a setting changes
    bool server_tried = false, client_tried = false;
};
TlsState& state()
{
    static TlsState* t = new TlsState;   // lives until the process ends
    return *t;
}

// SSL_get_error reads the thread's error queue, which must be empty before
// each call into the session; clearing an empty one costs more than the
// record of a small message, so it is looked at first.
void clear_errors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

// ---------------------------------------------------------------- socket BIO
// Reads and writes of the session's socket, never blocking (the engine's
// sockets are blocking for its own reasons) and never raising SIGPIPE. A
// read takes what the client's reader staged first, and goes to the socket
// only when the wire is `direct`.
TlsWire* wire_of(BIO* b) { return static_cast<TlsWire*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, int n)
{
    BIO_clear_retry_flags(b);
    TlsWire* w = wire_of(b);
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (w->more ? MSG_MORE : 0);
    const ssize_t k = ::send(w->fd, data, static_cast<size_t>(n), flags);
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(k);
}

int bio_read(BIO* b, char* data, int n)
{
    BIO_clear_retry_flags(b);
    TlsWire* w = wire_of(b);
    if (w->begin < w->end) {
        const size_t k = std::min(static_cast<size_t>(n), w->end - w->begin);
        std::memcpy(data, w->staged + w->begin, k);
        w->begin += k;
        return static_cast<int>(k);
    }
    if (!w->direct) {
        BIO_set_retry_read(b);
        return -1;
    }
    ssize_t r = ::recv(w->fd, data, static_cast<size_t>(n), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return static_cast<int>(r);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b)
{
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* sock_method()
{
    static BIO_METHOD* m = [] {
        BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orbcore socket");
        if (b) {
            BIO_meth_set_write(b, bio_write);
            BIO_meth_set_read(b, bio_read);
            BIO_meth_set_ctrl(b, bio_ctrl);
            BIO_meth_set_create(b, bio_create);
        }
        return b;
    }();
    return m;
}

// ---------------------------------------------------------------- contexts
// Keys are read from files only; an encrypted one is refused rather than
// asked for on a terminal.
int no_password(char*, int, int, void*) { return 0; }

void report(const char* what, const std::string& path)
{
    unsigned long e = ERR_peek_last_error();
    char reason[256] = "";
    if (e)
        ERR_error_string_n(e, reason, sizeof reason);
    std::fprintf(stderr, "orbcore TLS: %s%s%s%s%s\n", what, path.empty() ? "" : " ", path.c_str(),
                 *reason ? ": " : "", reason);
    ERR_clear_error();
}

SSL_CTX* common_context(const SSL_METHOD* method)
{
    SSL_CTX* c = SSL_CTX_new(method);
    if (!c)
        return nullptr;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // A read of the socket takes what is there up to the session's buffer
    // (a small message in one call) instead of a record's header and then
    // its body.
    SSL_CTX_set_read_ahead(c, 1);
    SSL_CTX_set_default_passwd_cb(c, no_password);
    return c;
}

bool load_identity(SSL_CTX* c, const TlsSettings& s)
{
    if (SSL_CTX_use_certificate_chain_file(c, s.cert.c_str()) != 1) {
        report("cannot read the certificate ORB_TLS_CERT", s.cert);
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(c, s.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        report("cannot read the private key ORB_TLS_KEY (an encrypted key is not read)", s.key);
        return false;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        report("the private key does not belong to the certificate", s.key);
        return false;
    }
    return true;
}

SSL_CTX* make_server(const TlsSettings& s)
{
    if (s.cert.empty() || s.key.empty()) {
        report("a TLS listener needs ORB_TLS_CERT and ORB_TLS_KEY", "");
        return nullptr;
    }
    if (s.verify != TlsVerify::none && s.ca.empty()) {
        report("ORB_TLS_VERIFY peer or require needs ORB_TLS_CA", "");
        return nullptr;
    }
    SSL_CTX* c = common_context(TLS_server_method());
    if (!c)
        return nullptr;
    SSL_CTX_set_num_tickets(c, 0);   // no resumption: nothing to keep per client
    static const unsigned char sid[] = "orbcore";
    SSL_CTX_set_session_id_context(c, sid, sizeof sid - 1);
    bool ok = load_identity(c, s);
    if (ok && s.verify != TlsVerify::none) {
        ok = SSL_CTX_load_verify_locations(c, s.ca.c_str(), nullptr) == 1;
        if (ok) {
            if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.ca.c_str()))
                SSL_CTX_set_client_CA_list(c, names);
        } else {
            report("cannot read the authorities ORB_TLS_CA", s.ca);
        }
    }
    if (!ok) {
        SSL_CTX_free(c);
        return nullptr;
    }
    int mode = SSL_VERIFY_NONE;
    if (s.verify == TlsVerify::peer)
        mode = SSL_VERIFY_PEER;
    else if (s.verify == TlsVerify::require)
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(c, mode, nullptr);
    return c;
}

// The client always checks the server: its certificate must be signed by
// ORB_TLS_CA (or, without it, by the system's authorities) and name the
// host the reference names.
SSL_CTX* make_client(const TlsSettings& s)
{
    if (s.cert.empty() != s.key.empty()) {
        report("ORB_TLS_CERT and ORB_TLS_KEY go together", "");
        return nullptr;
    }
    SSL_CTX* c = common_context(TLS_client_method());
    if (!c)
        return nullptr;
    bool ok = s.cert.empty() || load_identity(c, s);
    if (ok) {
        ok = s.ca.empty() ? SSL_CTX_set_default_verify_paths(c) == 1
                          : SSL_CTX_load_verify_locations(c, s.ca.c_str(), nullptr) == 1;
        if (!ok)
            report("cannot read the authorities ORB_TLS_CA", s.ca);
    }
    if (!ok) {
        SSL_CTX_free(c);
        return nullptr;
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
}

std::shared_ptr<SSL_CTX> context(bool server)
{
    TlsState& t = state();
    std::lock_guard<std::mutex> lock(t.m);
    std::shared_ptr<SSL_CTX>& c = server ? t.server : t.client;
    bool& tried = server ? t.server_tried : t.client_tried;
    if (!c && !tried) {
        tried = true;
        if (SSL_CTX* made = server ? make_server(t.s) : make_client(t.s))
            c.reset(made, SSL_CTX_free);
    }
    return c;
}

// An SSL object with a socket BIO; the session gives the BIO its wire.
SSL* new_ssl(const std::shared_ptr<SSL_CTX>& ctx)
{
    BIO_METHOD* method = sock_method();
    if (!ctx || !method)
        return nullptr;
    SSL* ssl = SSL_new(ctx.get());   // holds its own count of the context
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

std::string& setting_named(TlsSettings& s, const char* name)
{
    if (!std::strcmp(name, "-ORBListenTLS"))
        return s.listen;
    if (!std::strcmp(name, "-ORBTLSCert"))
        return s.cert;
    if (!std::strcmp(name, "-ORBTLSKey"))
        return s.key;
    return s.ca;
}

bool is_tls_option(const char* name)
{
    static const char* const names[] = {"-ORBListenTLS", "-ORBTLSCert", "-ORBTLSKey",
                                        "-ORBTLSCA",     "-ORBTLSVerify", "-ORBTLSOnly"};
    for (const char* n : names)
        if (!std::strcmp(n, name))
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- settings

bool tls_verify_parse(const char* text, TlsVerify* out)
{
    if (!std::strcmp(text, "none"))
        *out = TlsVerify::none;
    else if (!std::strcmp(text, "peer"))
        *out = TlsVerify::peer;
    else if (!std::strcmp(text, "require"))
        *out = TlsVerify::require;
    else
        return false;
    return true;
}

void tls_settings_load()
{
    TlsState& t = state();
    std::lock_guard<std::mutex> lock(t.m);
    auto text = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    t.s.listen = text("ORB_TLS_LISTEN");
    t.s.cert = text("ORB_TLS_CERT");
    t.s.key = text("ORB_TLS_KEY");
    t.s.ca = text("ORB_TLS_CA");
    t.s.only = text("ORB_TLS_ONLY") == "1";
    const std::string v = text("ORB_TLS_VERIFY");
    if (!v.empty() && !tls_verify_parse(v.c_str(), &t.s.verify))
        std::fprintf(stderr, "orbcore TLS: ORB_TLS_VERIFY=%s is none of none, peer, require: require holds\n",
                     v.c_str());
}

TlsSettings tls_settings()
{
    TlsState& t = state();
    std::lock_guard<std::mutex> lock(t.m);
    return t.s;
}

bool tls_option_check(const char* name, const char* value)
{
    if (!is_tls_option(name))
        return false;
    TlsVerify v;
    if (!std::strcmp(name, "-ORBTLSVerify"))
        return tls_verify_parse(value, &v);
    if (!std::strcmp(name, "-ORBTLSOnly"))
        return !std::strcmp(value, "0") || !std::strcmp(value, "1");
    return true;
}

bool tls_option_set(const char* name, const char* value)
{
    if (!tls_option_check(name, value))
        return false;
    TlsState& t = state();
    std::lock_guard<std::mutex> lock(t.m);
    if (!std::strcmp(name, "-ORBTLSVerify"))
        tls_verify_parse(value, &t.s.verify);
    else if (!std::strcmp(name, "-ORBTLSOnly"))
        t.s.only = value[0] == '1';
    else
        setting_named(t.s, name) = value;
    // Sessions already made keep the context they were made with.
    t.server.reset();
    t.client.reset();
    t.server_tried = t.client_tried = false;
    return true;
}

bool tls_server_ready() { return context(true) != nullptr; }

std::unique_ptr<TlsSession> tls_server_session(int fd)
{
    SSL* ssl = new_ssl(context(true));
    if (!ssl)
        return nullptr;
    SSL_set_accept_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(ssl, fd, false));
}

std::unique_ptr<TlsSession> tls_client_session(int fd, const std::string& host)
{
    SSL* ssl = new_ssl(context(false));
    if (!ssl)
        return nullptr;
    // The server's certificate must name the host of the reference.
    unsigned char addr[16];
    const bool literal = inet_pton(AF_INET, host.c_str(), addr) == 1 ||
                         inet_pton(AF_INET6, host.c_str(), addr) == 1;
    const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                              : SSL_set1_host(ssl, host.c_str());
    if (named != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    if (!literal)
        SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_connect_state(ssl);
    return std::unique_ptr<TlsSession>(new TlsSession(ssl, fd, true));
}

// ---------------------------------------------------------------- sessions

TlsSession::TlsSession(SSL* ssl, int fd, bool staged) : ssl_(ssl), fd_(fd)
{
    wire_.fd = fd;
    if (staged) {
        staged_.reset(new uint8_t[kStageChunk]);
        wire_.staged = staged_.get();
        wire_.direct = false;
    }
    BIO_set_data(SSL_get_rbio(ssl), &wire_);
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

TlsSession::Step TlsSession::step_error(int r)
{
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ)
        return Step::want_read;
    if (e == SSL_ERROR_WANT_WRITE)
        return Step::want_write;
    dead_ = true;
    const long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
        failure_ = X509_verify_cert_error_string(v);
    } else if (unsigned long err = ERR_peek_last_error()) {
        char reason[256];
        ERR_error_string_n(err, reason, sizeof reason);
        failure_ = reason;
    } else {
        failure_ = "the connection ended";
    }
    ERR_clear_error();
    return Step::failed;
}

TlsSession::Step TlsSession::handshake()
{
    std::lock_guard<std::mutex> lock(m);
    if (dead_)
        return Step::failed;
    clear_errors();
    wire_.direct = true;   // the client's too: nothing is staged before it is done
    const int r = SSL_do_handshake(ssl_);
    wire_.direct = !staged_;
    return r == 1 ? Step::done : step_error(r);
}

ssize_t TlsSession::read(uint8_t* buf, size_t n, bool drain)
{
    std::lock_guard<std::mutex> lock(m);
    size_t got = 0;
    while (!dead_ && got < n && (drain || got == 0)) {
        clear_errors();
        const int r = SSL_read(ssl_, buf + got, static_cast<int>(std::min<size_t>(n - got, INT_MAX)));
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (step_error(r) == Step::failed)
            break;
        break;   // nothing more now
    }
    if (got)
        return static_cast<ssize_t>(got);
    if (dead_)
        return 0;
    errno = EAGAIN;
    return -1;
}

ssize_t TlsSession::write(const uint8_t* data, size_t n)
{
    std::lock_guard<std::mutex> lock(m);
    if (dead_) {
        errno = EPIPE;
        return -1;
    }
    clear_errors();
    // Records of one message go to the socket with MSG_MORE but the last:
    // the system sends them in full segments, not one per record.
    wire_.more = n > SSL3_RT_MAX_PLAIN_LENGTH;
    const int r = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    wire_.more = false;
    if (r > 0)
        return r;
    errno = step_error(r) == Step::failed ? EPIPE : EAGAIN;
    return -1;
}

bool TlsSession::has_buffered()
{
    std::lock_guard<std::mutex> lock(m);
    return !dead_ && (wire_.begin < wire_.end || SSL_has_pending(ssl_) == 1);
}

std::string TlsSession::verified_subject()
{
    std::lock_guard<std::mutex> lock(m);
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!cert || !(SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) ||
        SSL_get_verify_result(ssl_) != X509_V_OK)
        return std::string();
    std::string out;
    if (BIO* mem = BIO_new(BIO_s_mem())) {
        if (X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
            char* p = nullptr;
            long len = BIO_get_mem_data(mem, &p);
            if (p && len > 0)
                out.assign(p, static_cast<size_t>(len));
        }
        BIO_free(mem);
    }
    return out;
}

void TlsSession::close_notify()
{
    std::lock_guard<std::mutex> lock(m);
    if (dead_ || !SSL_is_init_finished(ssl_))
        return;
    clear_errors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

namespace {
// Waits for the socket; false at the deadline (0: none).
bool wait_socket(int fd, short what, int64_t deadline_ms)
{
    for (;;) {
        int timeout = -1;
        if (deadline_ms) {
            const int64_t left = deadline_ms - now_ms();
            if (left <= 0)
                return false;
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, what, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return true;   // the next step finds the failure
    }
}
}  // namespace

TlsSession::Step TlsSession::handshake_until(int64_t deadline_ms)
{
    for (;;) {
        const Step s = handshake();
        if (s == Step::done || s == Step::failed)
            return s;
        if (!wait_socket(fd_, s == Step::want_read ? POLLIN : POLLOUT, deadline_ms)) {
            std::lock_guard<std::mutex> lock(m);
            failure_ = "the handshake timed out";
            return Step::want_read;
        }
    }
}

ssize_t TlsSession::stage(int64_t deadline_ms)
{
    for (;;) {
        if (deadline_ms > 0 && !wait_socket(fd_, POLLIN, deadline_ms))
            return -2;
        const ssize_t k = ::recv(fd_, staged_.get(), kStageChunk, 0);   // a blocking socket
        if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (k <= 0) {
            std::lock_guard<std::mutex> lock(m);
            dead_ = true;
            return 0;
        }
        std::lock_guard<std::mutex> lock(m);
        wire_.begin = 0;
        wire_.end = static_cast<size_t>(k);
        return k;
    }
}

ssize_t TlsSession::read_until(uint8_t* buf, size_t n, int64_t deadline_ms, bool direct)
{
    for (;;) {
        Step want = Step::want_read;
        {
            std::lock_guard<std::mutex> lock(m);
            if (dead_)
                return 0;
            // What is staged or kept in the session, up to n; with `direct`
            // then what the socket has now. Without either, nothing can be
            // there: the reader waits at once.
            if (direct || wire_.begin < wire_.end || SSL_has_pending(ssl_)) {
                wire_.direct = direct;
                size_t got = 0;
                int r;
                do {
                    clear_errors();
                    r = SSL_read(ssl_, buf + got, static_cast<int>(std::min<size_t>(n - got, INT_MAX)));
                    if (r > 0)
                        got += static_cast<size_t>(r);
                } while (r > 0 && got < n && (direct || wire_.begin < wire_.end || SSL_has_pending(ssl_)));
                wire_.direct = false;
                if (got)
                    return static_cast<ssize_t>(got);
                want = step_error(r);
                if (want == Step::failed)
                    return 0;
            }
        }
        if (want == Step::want_write) {
            if (!wait_socket(fd_, POLLOUT, deadline_ms))
                return -2;
            continue;
        }
        // Waited in recv without m, which takes what comes in one call.
        const ssize_t k = stage(deadline_ms);
        if (k <= 0)
            return k;
    }
}

ssize_t TlsSession::read_waiting(uint8_t* buf, size_t n)
{
    if (!has_buffered()) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (!staged_) {   // made for the first wait
                staged_.reset(new uint8_t[kStageChunk]);
                wire_.staged = staged_.get();
            }
        }
        const ssize_t k = ::recv(fd_, staged_.get(), kStageChunk, 0);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            errno = EAGAIN;
            return -1;
        }
        std::lock_guard<std::mutex> lock(m);
        if (k <= 0) {
            dead_ = true;
            return 0;
        }
        wire_.begin = 0;
        wire_.end = static_cast<size_t>(k);
    }
    return read(buf, n, false);
}

bool TlsSession::write_all(const uint8_t* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = write(data + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (errno != EAGAIN)
            return false;
        wait_socket(fd_, POLLOUT, 0);
    }
    return true;
}

int TlsSession::poll_readable()
{
    std::lock_guard<std::mutex> lock(m);
    if (dead_)
        return -1;
    clear_errors();
    unsigned char b;
    wire_.direct = true;
    const int r = SSL_peek(ssl_, &b, 1);
    wire_.direct = false;
    if (r > 0)
        return 1;
    return step_error(r) == Step::failed ? -1 : 0;
}

}  // namespace orbcore

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: OpenSSL keeps an error queue and random generators per
// thread, reached only through thread-specific data, which the leak checker
// does not look through; an engine thread still alive at exit would have
// them reported, with stacks that end in OpenSSL (it is built without frame
// pointers). Only allocations made inside OpenSSL are let pass: a session
// or context this library fails to free is still reported, as its owner
// (TlsSession, made here) is.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\nleak:libssl.so\n";
}
#endif
