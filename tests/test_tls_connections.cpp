// TLS beneath IIOP between two processes: a server process that listens
// for TLS only, with certificates made for the test, and clients that hold
// the right certificate, none, one of another authority, or speak plain
// GIOP; our own client calling it through its reference, and a servant
// reading its caller's certificate subject.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poa.h>

#include "child_process.h"
#include "orbcore.h"
#include "orbcore_control.h"
#include "tls_support.h"

namespace {

using tlstest::Outcome;

// The server process: its TLS settings come from its environment.
TEST(TlsServerChild, Serve)
{
    if (!std::getenv("TLS_SERVER_CHILD"))
        GTEST_SKIP() << "runs only as the server process of the TLS tests";
    tlstest::serve_doubler();
}

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new tlstest::Pki; }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override
    {
        if (std::getenv("TLS_SERVER_CHILD"))
            GTEST_SKIP();
        ASSERT_TRUE(pki->ok()) << "openssl could not make the test certificates";
    }
    void TearDown() override
    {
        if (server.pid > 0)
            EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
    }

    // Starts a server that verifies TLS clients as `verify` says, for TLS
    // only unless `only` is false (then with a plain listener beside).
    void start_server(const char* verify, bool only = true)
    {
        server = childtest::start_self("TlsServerChild.*", "TLS_SERVER_CHILD",
                                       {{"ORB_TLS_LISTEN", "127.0.0.1:0"},
                                        {"ORB_TLS_ONLY", only ? "1" : "0"},
                                        {"ORB_TLS_CERT", pki->server.cert.c_str()},
                                        {"ORB_TLS_KEY", pki->server.key.c_str()},
                                        {"ORB_TLS_CA", pki->ca.c_str()},
                                        {"ORB_TLS_VERIFY", verify}});
        ASSERT_GT(server.pid, 0);
        const std::string ports = childtest::line_after(server.from_child, "PORTS ");
        ASSERT_EQ(std::sscanf(ports.c_str(), "%d %d", &plain_port, &tls_port), 2) << ports;
        ior = childtest::line_after(server.from_child, "SERVER-IOR ");
        ASSERT_FALSE(ior.empty());
    }

    static tlstest::Pki* pki;
    childtest::Child server;
    int plain_port = -1, tls_port = -1;
    std::string ior;
};
tlstest::Pki* Tls::pki = nullptr;

// Who gets in, for each way the server verifies its clients: with
// `require` only a certificate of its authority; with `peer` also a client
// without one; with `none` any TLS client (no certificate is asked for).
// Plain GIOP never reaches a TLS-only server.
TEST_F(Tls, VerifyModesLetInOnlyTheClientsTheySay)
{
    struct Case {
        const char* verify;
        Outcome right, none, other_ca, plain;
    };
    const Case cases[] = {
        {"require", Outcome::served, Outcome::refused, Outcome::refused, Outcome::refused},
        {"peer", Outcome::served, Outcome::served, Outcome::refused, Outcome::refused},
        {"none", Outcome::served, Outcome::served, Outcome::served, Outcome::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify);
        start_server(c.verify);
        ASSERT_EQ(plain_port, 0) << "TLS only: no plain listener";
        ASSERT_GT(tls_port, 0);
        EXPECT_STREQ(outcome_name(tlstest::tls_locate(tls_port, &pki->client, pki->ca)), outcome_name(c.right));
        EXPECT_STREQ(outcome_name(tlstest::tls_locate(tls_port, nullptr, pki->ca)), outcome_name(c.none));
        EXPECT_STREQ(outcome_name(tlstest::tls_locate(tls_port, &pki->stranger, pki->ca)),
                     outcome_name(c.other_ca));
        EXPECT_STREQ(outcome_name(tlstest::plain_locate(tls_port)), outcome_name(c.plain));
        EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
        server = childtest::Child();
    }
}

// Our client reads the TLS port from the reference (its plain port is 0),
// calls over TLS with its certificate, and the servant reads whose it is.
TEST_F(Tls, OurClientCallsThroughTheReferenceAndTheServantKnowsItsCaller)
{
    start_server("require");
    tlstest::client_settings(&pki->client, pki->ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    for (uint32_t arg : {1u, 21u, 1000u}) {
        uint32_t result = 0;
        EXPECT_EQ(tlstest::call(ref, "double", arg, &result, nullptr), "");
        EXPECT_EQ(result, 2 * arg);
    }
    std::string subject;
    EXPECT_EQ(tlstest::call(ref, "whoami", 0, nullptr, &subject), "");
    EXPECT_EQ(subject, tlstest::Pki::kClientSubject);
    CORBA_object_release(ref, &env);
}

// A reference that offers TLS beside a plain port is called over TLS:
// the servant sees the client's certificate.
TEST_F(Tls, ReferenceWithBothPortsIsCalledOverTls)
{
    start_server("require", false);
    ASSERT_GT(plain_port, 0);
    ASSERT_GT(tls_port, 0);
    EXPECT_EQ(tlstest::plain_locate(plain_port), Outcome::served) << "the plain listener serves";
    tlstest::client_settings(&pki->client, pki->ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    std::string subject;
    EXPECT_EQ(tlstest::call(ref, "whoami", 0, nullptr, &subject), "");
    EXPECT_EQ(subject, tlstest::Pki::kClientSubject);
    CORBA_object_release(ref, &env);
}

// A server whose certificate this client's authority did not sign is not
// called, over TLS or otherwise: NO_PERMISSION.
TEST_F(Tls, ServerThatDoesNotVerifyIsNotCalled)
{
    start_server("none");
    tlstest::client_settings(&pki->client, pki->other_ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    uint32_t result = 0;
    EXPECT_EQ(tlstest::call(ref, "double", 1, &result, nullptr), "IDL:CORBA/StExcep/NO_PERMISSION:1.0");
    CORBA_object_release(ref, &env);
}

}  // namespace
