// Scratch certificates and a raw TLS client (see tls_support.h).
#include "tls_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tlstest {

namespace {

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A key and a certificate for `subject` signed by the authority `ca`
// (base path without extension), with the extensions of `ext` (may be empty).
bool issue(const std::string& dir, const std::string& name, const std::string& subject,
           const std::string& ca, const std::string& ext, Identity* out)
{
    const std::string base = dir + "/" + name;
    std::string extfile;
    if (!ext.empty()) {
        extfile = base + ".ext";
        std::ofstream(extfile) << ext << "\n";
    }
    out->cert = base + ".pem";
    out->key = base + ".key";
    out->combined = base + ".both.pem";
    const bool ok =
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
            out->key + " -out " + base + ".csr -subj '" + subject + "'") &&
        run("openssl x509 -req -in " + base + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -days 2 -out " + out->cert +
            (extfile.empty() ? "" : " -extfile " + extfile));
    if (ok)
        std::ofstream(out->combined) << slurp(out->cert) << slurp(out->key);
    return ok;
}

bool authority(const std::string& dir, const std::string& name, const std::string& subject)
{
    const std::string base = dir + "/" + name;
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               base + ".key -out " + base + ".pem -days 2 -subj '" + subject + "'");
}

int connect_local(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// LocateRequest 1.2: request id 1, KeyAddr, empty key; its reply is 20 bytes.
const unsigned char kLocate[] = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 12, 0, 0, 0,
                                 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kLocateReply = 20;

}  // namespace

Pki::Pki()
{
    char tmpl[] = "/tmp/orbpoa-tls-XXXXXX";
    if (!::mkdtemp(tmpl))
        return;
    dir = tmpl;
    ca = dir + "/ca.pem";
    other_ca = dir + "/other.pem";
    ok_ = authority(dir, "ca", "/CN=orbpoa test authority") &&
          authority(dir, "other", "/CN=another authority") &&
          issue(dir, "server", "/CN=127.0.0.1", dir + "/ca", "subjectAltName=IP:127.0.0.1", &server) &&
          issue(dir, "client", "/O=orbpoa tests/CN=orbpoa test client", dir + "/ca", "", &client) &&
          issue(dir, "stranger", "/CN=stranger", dir + "/other", "", &stranger);
}

Pki::~Pki()
{
    if (!dir.empty())
        run("rm -rf '" + dir + "'");
}

const char* outcome_name(Outcome o) { return o == Outcome::served ? "served" : "refused"; }

Outcome tls_locate(int port, const Identity* id, const std::string& ca)
{
    // OpenSSL's own socket writes raise SIGPIPE on a connection the server
    // has closed.
    ::signal(SIGPIPE, SIG_IGN);
    int fd = connect_local(port);
    if (fd < 0)
        return Outcome::refused;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (id) {
        SSL_CTX_use_certificate_file(ctx, id->cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, id->key.c_str(), SSL_FILETYPE_PEM);
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    Outcome result = Outcome::refused;
    unsigned char reply[kLocateReply];
    int got = 0;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, kLocate, sizeof kLocate) == int(sizeof kLocate)) {
        while (got < kLocateReply) {
            int r = SSL_read(ssl, reply + got, kLocateReply - got);
            if (r <= 0)
                break;
            got += r;
        }
        if (got == kLocateReply && std::memcmp(reply, "GIOP", 4) == 0 && reply[7] == 4)
            result = Outcome::served;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    ::close(fd);
    return result;
}

Outcome plain_locate(int port)
{
    int fd = connect_local(port);
    if (fd < 0)
        return Outcome::refused;
    unsigned char reply[kLocateReply];
    Outcome result = Outcome::refused;
    if (::send(fd, kLocate, sizeof kLocate, MSG_NOSIGNAL) == ssize_t(sizeof kLocate) &&
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) == kLocateReply && reply[7] == 4)
        result = Outcome::served;
    ::close(fd);
    return result;
}

}  // namespace tlstest
