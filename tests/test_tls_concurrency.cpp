// TLS connections used by several threads at once: client threads sharing
// one TLS connection (one writes while another reads the replies), and the
// server writing replies from its request threads while its reader reads
// the next requests of the same connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "orbcore.h"
#include "tls_support.h"

namespace {

// The server half of the test: the binary starts itself again with a filter that picks this case
// and with TLS_CONCURRENCY_CHILD set, and the client half below calls the object it serves.
// Without the variable, as in an ordinary run of all tests, it is skipped.
TEST(TlsConcurrencyServerChild, Serve)
{
    if (!std::getenv("TLS_CONCURRENCY_CHILD"))
        GTEST_SKIP() << "runs only as the server process of TlsConcurrency";
    tlstest::serve_doubler();
}

TEST(TlsConcurrency, ThreadsShareOneTlsConnectionBothWays)
{
    if (std::getenv("TLS_CONCURRENCY_CHILD"))
        GTEST_SKIP();
    tlstest::Pki pki;
    ASSERT_TRUE(pki.ok()) << "openssl could not make the test certificates";
    // Port 0 leaves the choice of port to the system, so the client learns the address only from
    // the reference the child prints.
    childtest::Child server = childtest::start_self(
        "TlsConcurrencyServerChild.*", "TLS_CONCURRENCY_CHILD",
        {{"ORB_TLS_LISTEN", "127.0.0.1:0"}, {"ORB_TLS_ONLY", "1"}, {"ORB_TLS_CERT", pki.server.cert.c_str()},
         {"ORB_TLS_KEY", pki.server.key.c_str()}, {"ORB_TLS_CA", pki.ca.c_str()}, {"ORB_TLS_VERIFY", "require"},
         {"ORB_THREADS", "4"}});
    ASSERT_GT(server.pid, 0);
    childtest::line_after(server.from_child, "PORTS ");
    const std::string ior = childtest::line_after(server.from_child, "SERVER-IOR ");
    ASSERT_FALSE(ior.empty());
    tlstest::client_settings(&pki.client, pki.ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    constexpr int kThreads = 8, kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCalls; ++i) {
                uint32_t result = 0;
                // No two calls share an argument, since i stays below 100000: thread 3 at i = 5
                // sends 300005 and expects 600010. A reply handed to the wrong thread therefore
                // shows up as a wrong result.
                const uint32_t arg = static_cast<uint32_t>(t) * 100000u + i;
                if (tlstest::call(ref, "double", arg, &result, nullptr) != "" || result != 2 * arg)
                    ++wrong;
            }
        });
    // The threads use ref and wrong by reference, so all must end before the count is read and ref
    // released.
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kCalls << " calls";
    CORBA_object_release(ref, &env);
    EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
}

}  // namespace
