// Two processes over TCP: a server process publishes a stringified
// reference, a client process calls it through the request library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "orbcore.h"
#include "orbcore_control.h"

namespace {

// Answers a request with twice its argument, so 21 comes back as 42. One stream serves both
// directions: the argument is read from it first, and the result goes onto it behind the reply
// header.
void doubling_handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &cdr);
    uint32_t v = 0;
    WZ_cdr_unsigned_long(cdr, &v);
    // The argument must already be in v here, because from this call on the stream carries the
    // reply. When the header can't be written, no result follows.
    if (WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0)) {
        v *= 2;
        WZ_cdr_unsigned_long(cdr, &v);
    }
}

// The server process: started by the test below with CORE_SERVER_CHILD set;
// serves until its standard input closes.
TEST(CoreServerChild, Serve)
{
    // In an ordinary run of the whole test program this case would otherwise block, waiting for
    // standard input to close.
    if (!std::getenv("CORE_SERVER_CHILD"))
        GTEST_SKIP() << "runs only as the server process of CoreTwoProcesses";
    // Installed before the ORB starts, so no request can arrive without a handler.
    _call_cpp_ = doubling_handler;
    CORBA_Environment env{};
    void* orb = WZ_orb_start(nullptr, nullptr);
    (void)orb;
    void* ref = QJ_create_object_reference(nullptr, "IDL:Two/Doubler:1.0", "doubler", &env);
    char* ior = WZ_object_to_string(ref, &env);
    ASSERT_NE(ior, nullptr);
    std::printf("SERVER-PORT %d\n", ORBCTL_listen_port());
    std::printf("SERVER-IOR %s\n", ior);
    // Standard output to a pipe is buffered in full; unflushed, both lines would stay here while
    // the client waits for them.
    std::fflush(stdout);
    CORBA_free(ior);
    childtest::serve_until_input_closes();
    // The reference is held for as long as the process serves.
    CORBA_object_release(ref, &env);
}

// Starts the server process (listening as `listen` says, or by default),
// calls it through its stringified reference, and ends it.
void client_of_server_process(const char* listen)
{
    childtest::Child server =
        childtest::start_self("CoreServerChild.*", "CORE_SERVER_CHILD", {{"ORB_LISTEN", listen}});
    ASSERT_GT(server.pid, 0);
    // The port comes first, then the reference.
    const int port = std::atoi(childtest::line_after(server.from_child, "SERVER-PORT ").c_str());
    const std::string ior = childtest::line_after(server.from_child, "SERVER-IOR ");
    ASSERT_FALSE(ior.empty());
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(ior.c_str(), &env);
    ASSERT_NE(ref, nullptr);
    EXPECT_STREQ(QJ_object_get_IntfID(ref, 0, &env), "IDL:Two/Doubler:1.0");
    for (uint32_t arg : {1u, 21u, 1000u}) {
        void* req = nullptr;
        // Starting status at 9 makes a header decode that leaves it untouched fail the comparison
        // with 0.
        uint32_t type = 0, status = 9, result = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(ref, "double", 1, &req, &type));
        // The same stream takes the argument and, once the reply header is decoded, yields the
        // result.
        CDR* cdr = nullptr;
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr));
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &arg));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(req));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(req));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status));
        EXPECT_EQ(status, 0u);
        ASSERT_TRUE(WZ_cdr_unsigned_long(cdr, &result));
        EXPECT_EQ(result, 2 * arg);
        // Each value gets a request of its own, completed before the next is created.
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    }
    CORBA_object_release(ref, &env);

    // A connection open while the server shuts down is told so and closed.
    ASSERT_GT(port, 0);
    int fd;
    // The raw socket must use the address family the server listens on; a null listen means IPv4
    // loopback here.
    if (listen) {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // LocateRequest 1.2: request id, KeyAddr, empty key.
    const unsigned char locate[] = {'G', 'I', 'O', 'P', 1, 2, 1, 3, 12, 0, 0, 0,
                                    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(::send(fd, locate, sizeof locate, 0), static_cast<ssize_t>(sizeof locate));
    unsigned char located[20];
    // A successful connect only shows that the system queued the connection; a reply shows that
    // the server took it up. Reading all 20 bytes also keeps them from being mistaken for the
    // closing message below.
    ASSERT_EQ(::recv(fd, located, sizeof located, MSG_WAITALL), 20) << "the connection is served";
    // End of input is what makes the child leave its serving loop.
    close(server.to_child);   // the server shuts down
    server.to_child = -1;
    unsigned char msg[12];
    // A GIOP header is 12 bytes, and CloseConnection has no body after it.
    ASSERT_EQ(::recv(fd, msg, 12, MSG_WAITALL), 12);
    EXPECT_EQ(0, std::memcmp(msg, "GIOP", 4));
    EXPECT_EQ(msg[7], 5) << "CloseConnection";
    // Zero means an orderly end of the stream; a stray byte would give 1, a reset -1.
    EXPECT_EQ(::recv(fd, msg, 1, 0), 0);
    ::close(fd);
    EXPECT_TRUE(childtest::exited_ok(childtest::finish(server)));
}

TEST(CoreTwoProcesses, ClientCallsServerThroughItsStringifiedReference)
{
    client_of_server_process(nullptr);
}

TEST(CoreTwoProcesses, ServerListeningOnIpv6Loopback)
{
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 lets the system pick a free port, so a port already in use can't make the probe fail.
    bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!usable)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    // The port is again chosen by the system, and the client learns it from the SERVER-PORT line.
    client_of_server_process("[::1]:0");
}

}  // namespace
