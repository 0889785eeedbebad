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

// A servant of the POA: "double" answers twice its unsigned long;
// "whoami" the subject of the caller's verified certificate, as
// PortableServer::Current tells it ("" without one).
class Doubler : public PortableServer::ServantBase {
public:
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
        if (operation != "double")
            return PortableServer::ServantBase::invoke(request, env);
        uint32_t v = 0;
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

// The server process: its TLS settings come from its environment.
TEST(TlsServerChild, Serve)
{
    if (!std::getenv("TLS_SERVER_CHILD"))
        GTEST_SKIP() << "runs only as the server process of the TLS tests";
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
    std::printf("PORTS %d %d\n", ORBCTL_listen_port(), ORBCTL_tls_listen_port());
    std::printf("SERVER-IOR %s\n", ior.in());
    std::fflush(stdout);
    childtest::serve_until_input_closes();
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

    // Starts a TLS-only server that verifies clients as `verify` says.
    void start_server(const char* verify)
    {
        server = childtest::start_self("TlsServerChild.*", "TLS_SERVER_CHILD",
                                       {{"ORB_TLS_LISTEN", "127.0.0.1:0"},
                                        {"ORB_TLS_ONLY", "1"},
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

// Sets this process's client side: its certificate (null: none) and the
// authority it trusts for servers.
void client_settings(const tlstest::Identity* id, const std::string& ca)
{
    std::vector<std::string> args = {"test", "-ORBTLSCA", ca, "-ORBTLSCert", id ? id->cert : "",
                                     "-ORBTLSKey", id ? id->key : ""};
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
    uint32_t type = 0, status = 9;
    if (!WZ_req_lib_initiator_request_create(ref, operation, 1, &req, &type))
        return "create failed";
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
    if (result)
        WZ_cdr_unsigned_long(cdr, &arg);
    std::string failure;
    if (!WZ_req_lib_UNO_IIOP_send_request(req) || !WZ_req_lib_UNO_IIOP_recv_reply(req)) {
        CORBA_Environment ex{};
        SetStdExReqLib(1, &ex);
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
    WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    return failure;
}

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
    client_settings(&pki->client, pki->ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    for (uint32_t arg : {1u, 21u, 1000u}) {
        uint32_t result = 0;
        EXPECT_EQ(call(ref, "double", arg, &result, nullptr), "");
        EXPECT_EQ(result, 2 * arg);
    }
    std::string subject;
    EXPECT_EQ(call(ref, "whoami", 0, nullptr, &subject), "");
    EXPECT_EQ(subject, tlstest::Pki::kClientSubject);
    CORBA_object_release(ref, &env);
}

// A server whose certificate this client's authority did not sign is not
// called, over TLS or otherwise: NO_PERMISSION.
TEST_F(Tls, ServerThatDoesNotVerifyIsNotCalled)
{
    start_server("none");
    client_settings(&pki->client, pki->other_ca);
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    uint32_t result = 0;
    EXPECT_EQ(call(ref, "double", 1, &result, nullptr), "IDL:CORBA/StExcep/NO_PERMISSION:1.0");
    CORBA_object_release(ref, &env);
}

}  // namespace
