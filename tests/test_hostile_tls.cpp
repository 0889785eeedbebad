// Hostile clients of a TLS listener (the test server process of
// tests/hostile with a TLS endpoint and certificates made for the test):
// hundreds of connections that stop in the middle of their handshake hold
// no thread and are closed at the message timeout while a legitimate TLS
// client is served; bytes that are no TLS handshake close the connection
// at once.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "tls_support.h"

namespace {

using namespace hostile;
using Clock = std::chrono::steady_clock;

constexpr int kPool = 4;
constexpr long kThreadSlack = 8;   // the engine's own threads, the program's two
constexpr long kMiB = 1024;

long ms_since(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The first bytes a TLS client sends (its ClientHello), made by OpenSSL
// into memory.
Bytes client_hello()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);   // wants to read the answer
    Bytes hello(static_cast<size_t>(BIO_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            ::close(fd);
    }
};

class HostileTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override
    {
        ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
        Settings settings = {{"ORB_TLS_LISTEN", "127.0.0.1:0"},
                             {"ORB_TLS_CERT", pki.server.cert},
                             {"ORB_TLS_KEY", pki.server.key},
                             {"ORB_TLS_CA", pki.ca},
                             {"ORB_TLS_VERIFY", "require"},
                             {"ORB_MESSAGE_TIMEOUT_MS", std::to_string(kTimeoutMs)},
                             {"ORB_THREADS", std::to_string(kPool)}};
#if defined(__SANITIZE_ADDRESS__)
        const char* given = std::getenv("ASAN_OPTIONS");
        settings.push_back({"ASAN_OPTIONS", std::string(given ? given : "") + ":quarantine_size_mb=4"});
#endif
        server.reset(new ServerProcess(HOSTILE_SERVER, settings));
        ASSERT_TRUE(server->ready()) << "the server did not start";
        ASSERT_GT(server->tls_port, 0);
        ASSERT_EQ(served(), tlstest::Outcome::served) << "first TLS client";
        base = figures_of(server->pid);
        watch.reset(new Watch(server->pid, 300, 1536L * 1024));
    }
    void TearDown() override
    {
        watch.reset();
        server.reset();
    }

    tlstest::Outcome served() { return tlstest::tls_locate(server->tls_port, &pki.client, pki.ca); }

    void expect_bounded(long allowance_kib)
    {
        EXPECT_EQ(watch->killed(), "");
        EXPECT_TRUE(server->alive()) << "the server ended: " << server->why();
        EXPECT_LE(watch->max_threads(), kPool + kThreadSlack) << "threads at the start: " << base.threads;
        EXPECT_LE(watch->max_rss_kib() - base.rss_kib, allowance_kib)
            << "resident at the start: " << base.rss_kib << " KiB";
    }

    static constexpr int kTimeoutMs = 1500;
    tlstest::Pki pki;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Watch> watch;
    Figures base;
};

TEST_F(HostileTls, StalledHandshakesAreClosedAtTheTimeoutWhileOthersAreServed)
{
    const Bytes hello = client_hello();
    ASSERT_GT(hello.size(), 20u);
    constexpr int kStalled = 500;
    Fds owned;
    // Half of them send nothing, half the first half of a ClientHello.
    for (int i = 0; i < kStalled; ++i) {
        const int fd = connect_to(server->tls_port);
        ASSERT_GE(fd, 0);
        owned.fds.push_back(fd);
        if (i % 2) {
            ASSERT_EQ(send_within(fd, hello.data(), hello.size() / 2, 2000), hello.size() / 2);
        }
    }
    const auto opened = Clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(served(), tlstest::Outcome::served) << "a legitimate TLS client, while they stall";
    EXPECT_LT(ms_since(opened), kTimeoutMs) << "the legitimate clients came after the timeout";
    for (int fd : owned.fds) {
        const long left = kTimeoutMs + 3000 - ms_since(opened);
        const Ending end = wait_for_close(fd, static_cast<int>(std::max(left, 1L)));
        EXPECT_TRUE(end.closed) << "a stalled handshake still open " << ms_since(opened) << " ms on";
    }
    EXPECT_GE(ms_since(opened), kTimeoutMs / 2) << "closed long before the timeout";
    EXPECT_EQ(served(), tlstest::Outcome::served) << "after the timeouts";
    expect_bounded(64 * kMiB);
}

TEST_F(HostileTls, BytesThatAreNoHandshakeCloseAtOnce)
{
    const Bytes giop = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    Bytes hello = client_hello();
    hello[0] = 0x17;   // a record that is not a handshake
    Bytes zeros(300, 0);
    const struct {
        const char* what;
        Bytes bytes;
    } kinds[] = {{"plain GIOP", giop},
                 {"an HTTP request", Bytes(http.begin(), http.end())},
                 {"a ClientHello in an application data record", hello},
                 {"zeros", zeros}};
    for (const auto& k : kinds) {
        const int fd = connect_to(server->tls_port);
        ASSERT_GE(fd, 0);
        const auto sent = Clock::now();
        ASSERT_EQ(send_within(fd, k.bytes.data(), k.bytes.size(), 2000), k.bytes.size());
        const Ending end = wait_for_close(fd, kTimeoutMs / 2);
        EXPECT_TRUE(end.closed) << k.what << ": still open after " << ms_since(sent) << " ms";
        EXPECT_TRUE(end.types.empty()) << k.what << ": GIOP came back";
        ::close(fd);
    }
    EXPECT_EQ(served(), tlstest::Outcome::served);
    expect_bounded(32 * kMiB);
}

}  // namespace
