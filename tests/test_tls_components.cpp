// The TLS component (TAG_SSL_SEC_TRANS) of IORs from elsewhere: one that
// reads sends every call over TLS to its port and never to the profile's
// plain port; a malformed one (too short, a length past its profile, a bad
// byte order octet, port 0, requirements beyond what it supports) makes the
// IOR refused with BAD_PARAM naming the fault, and a reply carrying it fails
// to decode, so no call goes out in plain text either. Each IOR points its
// plain port at a listener of the test that must see no connection, and its
// TLS port at one that closes what it accepts after its first octet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "raw_cdr.h"
#include "tls_support.h"

namespace {

// An address of the loopback no other test listens on or connects to: a
// port given back by another test and connected to as a closed one lands
// on no listener here.
constexpr const char* kHost = "127.0.0.3";

int listen_local(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kHost, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Accepts on its own thread; keeps the first octet of each connection and
// closes it.
class FirstOctets {
public:
    FirstOctets() : fd_(listen_local(&port_)), thread_([this] { run(); }) {}
    ~FirstOctets()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    int first_octet() const { return first_.load(); }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            pollfd q{c, POLLIN, 0};
            uint8_t b = 0;
            if (::poll(&q, 1, 5000) > 0 && ::recv(c, &b, 1, 0) == 1)
                first_ = b;
            ++connections_;   // before the close the client waits for
            ::close(c);
        }
    }
    uint16_t port_ = 0;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0}, first_{-1};
    std::thread thread_;
};

// The body of a TLS component: byte order octet (0 big-endian, else
// little-endian numbers), padding, target_supports, target_requires, port.
std::vector<uint8_t> ssl_body(uint8_t order, uint16_t supports, uint16_t requires_, uint16_t port)
{
    std::vector<uint8_t> b = {order, 0};
    for (uint16_t v : {supports, requires_, port}) {
        if (order == 0) {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        } else {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return b;
}

// A reference of one IIOP 1.2 profile for kHost:plain_port with the
// TLS component `body`, whose length says `extra` octets more than it has,
// in little-endian numbers: as it follows the byte order octet of an IOR's
// text, or as it lies in a message.
void put_reference(raw_cdr::Raw& r, uint16_t plain_port, const std::vector<uint8_t>& body, uint32_t extra)
{
    r.str("IDL:Test/Target:1.0").ulong(1).ulong(0).begin();
    r.octet(1).octet(2).str(kHost).ushort(plain_port).ulong(4);
    for (uint8_t k : {'k', 'e', 'y', '1'})
        r.octet(k);
    r.ulong(1).ulong(20).ulong(static_cast<uint32_t>(body.size()) + extra);
    for (uint8_t b : body)
        r.octet(b);
    r.end();
}

std::string ior_text(const std::vector<uint8_t>& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string t = "IOR:";
    for (uint8_t b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

TEST(TlsComponents, ReadOnesGoOverTlsOnlyAndMalformedOnesAreRefused)
{
    tlstest::client_settings(nullptr, "");   // the client's TLS context: no certificate of its own
    uint16_t plain_port = 0;
    const int plain = listen_local(&plain_port);
    ASSERT_GE(plain, 0);
    constexpr uint16_t kAll = 0x66;   // integrity, confidentiality, trust in target and client
    struct Case {
        const char* name;
        std::vector<uint8_t> (*body)(uint16_t tls_port);
        uint32_t extra;
        const char* refusal;   // null: read, and called over TLS
    };
    const Case cases[] = {
        {"well formed", [](uint16_t p) { return ssl_body(1, kAll, kAll, p); }, 0, nullptr},
        {"big-endian inside a little-endian profile", [](uint16_t p) { return ssl_body(0, kAll, 6, p); }, 0,
         nullptr},
        {"every option bit set", [](uint16_t p) { return ssl_body(1, 0xffff, 0xffff, p); }, 0, nullptr},
        {"octets after the three numbers",
         [](uint16_t p) {
             std::vector<uint8_t> b = ssl_body(1, kAll, kAll, p);
             b.insert(b.end(), {0, 0, 0, 0});
             return b;
         },
         0, nullptr},
        {"empty", [](uint16_t) { return std::vector<uint8_t>(); }, 0, "shorter than its three numbers"},
        {"truncated to two numbers",
         [](uint16_t p) {
             std::vector<uint8_t> b = ssl_body(1, kAll, kAll, p);
             b.resize(6);
             return b;
         },
         0, "shorter than its three numbers"},
        {"length past the end of its profile", [](uint16_t p) { return ssl_body(1, kAll, kAll, p); }, 64,
         "do not decode"},
        {"byte order octet 2", [](uint16_t p) { return ssl_body(2, kAll, kAll, p); }, 0,
         "byte order octet is neither 0 nor 1"},
        {"port 0 while TLS is required", [](uint16_t) { return ssl_body(1, kAll, 6, 0); }, 0, "its port is 0"},
        {"requires what it does not support", [](uint16_t p) { return ssl_body(1, 1, 6, p); }, 0,
         "requires association options it does not support"},
    };
    WZ_string_to_object_quiet(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstOctets tls;
        const std::vector<uint8_t> body = c.body(tls.port());
        raw_cdr::Raw text, message;
        put_reference(text.octet(1), plain_port, body, c.extra);
        put_reference(message, plain_port, body, c.extra);
        CORBA_Environment env{};
        void* ref = WZ_string_to_object(ior_text(text.bytes()).c_str(), &env);
        // The same reference in a reply.
        CDR* in = message.decoder();
        void* decoded = nullptr;
        const bool decodes = WZ_cdr_object(in, &decoded) != 0;
        WZ_cdr_destroy(in);
        if (c.refusal) {
            EXPECT_EQ(ref, nullptr);
            EXPECT_STREQ(CORBA_exception_id(&env), "IDL:CORBA/StExcep/BAD_PARAM:1.0");
            const char* why = WZ_string_to_object_refusal();
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::strstr(why, c.refusal), nullptr) << why;
            EXPECT_FALSE(decodes);
            EXPECT_EQ(tls.connections(), 0);
        } else {
            ASSERT_NE(ref, nullptr) << WZ_string_to_object_refusal();
            ASSERT_TRUE(decodes);
            // Our listener ends the handshake: refused, and not tried again in plain text.
            EXPECT_EQ(tlstest::call(ref, "_non_existent", 0, nullptr, nullptr), "IDL:CORBA/StExcep/NO_PERMISSION:1.0");
            EXPECT_EQ(tls.connections(), 1);
            EXPECT_EQ(tls.first_octet(), 0x16) << "a TLS handshake record";
            CORBA_Environment e2{};
            CORBA_object_release(ref, &e2);
        }
        CORBA_Environment e3{};
        if (decoded)
            CORBA_object_release(decoded, &e3);
        CORBA_exception_free(&env);
        EXPECT_LT(::accept4(plain, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a connection to the plain port";
    }
    WZ_string_to_object_quiet(0);
    ::close(plain);
}

}  // namespace
