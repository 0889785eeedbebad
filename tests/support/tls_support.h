// Certificates made at test time with the openssl command, and a TLS
// client of raw sockets for the tests of the TLS transport: a scratch
// directory with an authority, a server certificate for 127.0.0.1, a
// client certificate signed by the same authority, and one of another
// authority. Takes no lock; the directory is removed with the Pki.
#ifndef ORBPOA_TESTS_TLS_SUPPORT_H
#define ORBPOA_TESTS_TLS_SUPPORT_H

#include <cstdint>
#include <string>

namespace tlstest {

struct Identity {
    std::string cert, key;   // PEM files
    std::string combined;    // the certificate and the key in one file
};

class Pki {
public:
    Pki();    // makes them all; ok() tells
    ~Pki();   // removes the directory
    Pki(const Pki&) = delete;
    Pki& operator=(const Pki&) = delete;
    bool ok() const { return ok_; }

    std::string dir;
    std::string ca, other_ca;     // authorities' certificates
    Identity server;              // CN=127.0.0.1, IP 127.0.0.1, signed by ca
    Identity client;              // CN=orbpoa test client, signed by ca
    Identity stranger;            // CN=stranger, signed by other_ca
    static constexpr const char* kClientSubject = "CN=orbpoa test client,O=orbpoa tests";

private:
    bool ok_ = false;
};

// What a client saw of a server.
enum class Outcome { served, refused };
const char* outcome_name(Outcome o);

// A TLS client of 127.0.0.1:port, with a certificate (empty: none) and
// trusting `ca` for the server: handshakes, sends a GIOP LocateRequest and
// reads its reply within a few seconds. `served` only when the reply came.
Outcome tls_locate(int port, const Identity* id, const std::string& ca);
// The same LocateRequest sent as plain GIOP.
Outcome plain_locate(int port);

// In a server process: serves a Doubler of the root POA ("double" answers
// twice its unsigned long, "whoami" the caller's certificate subject as
// PortableServer::Current tells it), prints "PORTS <plain> <tls>" and
// "SERVER-IOR <ior>", and serves until standard input closes. Its TLS
// settings come from its environment.
void serve_doubler();
// Sets this process's client side: its certificate (null: none) and the
// authority it trusts for servers.
void client_settings(const Identity* id, const std::string& ca);
// One request on `ref` through the request library: "" when it succeeds,
// else the exception's id; the unsigned long result in *result (when
// given, the request carries `arg`), or the string result in *text.
std::string call(void* ref, const char* operation, uint32_t arg, uint32_t* result, std::string* text);

}  // namespace tlstest

#endif
