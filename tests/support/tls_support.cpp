// Scratch certificates and a raw TLS client (see tls_support.h).
#include "tls_support.h"

#include <gtest/gtest.h>
#include <poa.h>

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
#include <vector>

#include "child_process.h"
#include "orbcore.h"
#include "orbcore_control.h"

namespace tlstest {

namespace {

// True only when the shell reports exit status 0. The string is parsed by the shell, so callers
// put single quotes around values with spaces, and such a value can't itself contain a single
// quote.
bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A path that can't be opened yields an empty string, not an error.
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
    // The signing command takes extensions only from a file, so the text is written to one first.
    // With an empty `ext`, the -extfile option is left out altogether.
    if (!ext.empty()) {
        extfile = base + ".ext";
        std::ofstream(extfile) << ext << "\n";
    }
    // The paths are filled in before any command runs, so they are set even when issuing fails.
    // Only the return value tells whether the files exist.
    out->cert = base + ".pem";
    out->key = base + ".key";
    out->combined = base + ".both.pem";
    // The first command makes the key and a signing request, the second signs that request with
    // the authority's key, so `ca` must already have its .pem and .key. -nodes leaves the key
    // unencrypted, which avoids a passphrase prompt.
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

// Self-signed through -x509. The .key and .pem names must match what issue() derives from its `ca`
// base path.
bool authority(const std::string& dir, const std::string& name, const std::string& subject)
{
    const std::string base = dir + "/" + name;
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
               base + ".key -out " + base + ".pem -days 2 -subj '" + subject + "'");
}

// Returns a connected descriptor that the caller closes, or -1 with nothing left open.
int connect_local(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Five seconds for each blocking receive or send, so a server that accepts but stays silent
    // fails the test instead of hanging it.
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
// The 12-byte GIOP header plus a 4-byte request id and a 4-byte locate status.
constexpr int kLocateReply = 20;

}  // namespace

Pki::Pki()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/orbpoa-tls-XXXXXX";
    // On failure `dir` stays empty and ok() false, and the destructor then removes nothing.
    if (!::mkdtemp(tmpl))
        return;
    dir = tmpl;
    ca = dir + "/ca.pem";
    other_ca = dir + "/other.pem";
    // Authorities come first because issue() signs with their files. The chain stops at the first
    // failure, leaving later identities without paths.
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
    // With SSL_VERIFY_PEER, the handshake fails unless the server's certificate chains to `ca`.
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
    // Under TLS 1.3 the handshake can succeed here before the server has judged the client's
    // certificate. A refusal may then show only as a failed read, so the whole reply is awaited
    // before the result becomes `served`.
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, kLocate, sizeof kLocate) == int(sizeof kLocate)) {
        // SSL_read may deliver fewer bytes than asked. Closure, error and timeout all end the loop
        // short of 20 bytes, which counts as refused.
        while (got < kLocateReply) {
            int r = SSL_read(ssl, reply + got, kLocateReply - got);
            if (r <= 0)
                break;
            got += r;
        }
        // Byte 7 of a GIOP header is the message type, and 4 is LocateReply. The locate status
        // isn't examined, so a reply that the object is unknown still counts as served.
        if (got == kLocateReply && std::memcmp(reply, "GIOP", 4) == 0 && reply[7] == 4)
            result = Outcome::served;
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the session doesn't close it.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // A failed handshake leaves entries in this thread's OpenSSL error queue, which could mislead
    // later SSL calls on the thread.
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
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
    // MSG_WAITALL waits for all 20 bytes, and a shorter result means refused.
    if (::send(fd, kLocate, sizeof kLocate, MSG_NOSIGNAL) == ssize_t(sizeof kLocate) &&
        ::recv(fd, reply, sizeof reply, MSG_WAITALL) == kLocateReply && reply[7] == 4)
        result = Outcome::served;
    ::close(fd);
    return result;
}

namespace {

// A servant of the POA: "double" answers twice its unsigned long;
// "whoami" the subject of the caller's verified certificate, as
// PortableServer::Current tells it ("" without one).
class Doubler : public PortableServer::ServantBase {
public:
    // `current` is borrowed, so it must outlive the requests served.
    explicit Doubler(PortableServer::Current* current) : current_(current)
    {
        _intf = const_cast<char*>("IDL:Tls/Doubler:1.0");
    }
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override
    {
        CORBA_Environment cenv{};
        void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
        char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
        const std::string operation = op ? op : "";
        CORBA_free(op);
        CDR* cdr = nullptr;
        WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
        if (operation == "whoami") {
            CORBA::String_var subject = current_->caller_subject();
            char* text = subject.inout();
            if (WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0))
                WZ_cdr_string(cdr, &text);
            return 1;
        }
        // Passed on before any reply header is written, leaving the reply to the base.
        if (operation != "double")
            return PortableServer::ServantBase::invoke(request, env);
        uint32_t v = 0;
        // The argument is read before the reply header is encoded, as the same CDR carries both.
        // 21 comes back as 42; the doubling wraps modulo 2^32.
        WZ_cdr_unsigned_long(cdr, &v);
        if (WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0)) {
            v *= 2;
            WZ_cdr_unsigned_long(cdr, &v);
        }
        return 1;
    }

private:
    PortableServer::Current* current_;
};

}  // namespace

void serve_doubler()
{
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    CORBA::Object_var cur = orb->resolve_initial_references("POACurrent");
    PortableServer::Current_var current = PortableServer::Current::_narrow(cur);
    static Doubler* doubler = new Doubler(current.in());   // lives as long as the process
    CORBA::Object_var ref = root->servant_to_reference(doubler);
    CORBA::String_var ior = orb->object_to_string(ref);
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    // Printed once the manager is active, and flushed because piped stdout is buffered and a
    // parent process would otherwise wait for these lines.
    std::printf("PORTS %d %d\n", ORBCTL_listen_port(), ORBCTL_tls_listen_port());
    std::printf("SERVER-IOR %s\n", ior.in());
    std::fflush(stdout);
    childtest::serve_until_input_closes();
}

// Sets this process's client side: its certificate (null: none) and the
// authority it trusts for servers.
void client_settings(const tlstest::Identity* id, const std::string& ca)
{
    std::vector<std::string> args = {"test", "-ORBTLSCA", ca, "-ORBTLSCert", id ? id->cert : "",
                                     "-ORBTLSKey", id ? id->key : ""};
    // argv points into the strings of `args`, so `args` must stay unchanged until WZ_orb_init
    // returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    int argc = static_cast<int>(argv.size());
    CORBA_Environment env{};
    ASSERT_NE(WZ_orb_init(&argc, argv.data(), &env), nullptr);
}

// One request on `ref`; the core's exception id when it fails ("" when it
// succeeds), the request's result in *out.
std::string call(void* ref, const char* operation, uint32_t arg, uint32_t* result, std::string* text)
{
    void* req = nullptr;
    // `status` starts nonzero so that a header that fails to decode isn't reported as status 0.
    uint32_t type = 0, status = 9;
    if (!WZ_req_lib_initiator_request_create(ref, operation, 1, &req, &type))
        return "create failed";
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
    // `result` decides both directions: when given, `arg` is sent and an unsigned long is read
    // back. `text` is used only when `result` is null.
    if (result)
        WZ_cdr_unsigned_long(cdr, &arg);
    std::string failure;
    if (!WZ_req_lib_UNO_IIOP_send_request(req) || !WZ_req_lib_UNO_IIOP_recv_reply(req)) {
        CORBA_Environment ex{};
        SetStdExReqLib(1, &ex);
        // The id is copied before the exception that holds it is freed.
        failure = CORBA_exception_id(&ex) ? CORBA_exception_id(&ex) : "?";
        CORBA_exception_free(&ex);
    } else if (!WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status) || status != 0) {
        failure = "reply status " + std::to_string(status);
    } else if (result) {
        WZ_cdr_unsigned_long(cdr, result);
    } else if (text) {
        char* s = nullptr;
        WZ_cdr_string(cdr, &s);
        *text = s ? s : "";
        CORBA_free(s);
    }
    // Reached after success and after every failure past creation. The results are already copied
    // out, since the CDR came from this request.
    WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    return failure;
}

}  // namespace tlstest
