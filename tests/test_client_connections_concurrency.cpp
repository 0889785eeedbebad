// Client threads over several connections to one endpoint
// (ORB_CLIENT_CONNECTIONS=4): the threads alive at one time take the
// connections in turn, also when earlier threads have come and gone, as
// with a pool of threads started anew for each piece of work. A server
// process answers each call with the number of the connection it came on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "orbcore.h"

namespace {

constexpr int kConnections = 4;
[[maybe_unused]] const int connections_set = (setenv("ORB_CLIENT_CONNECTIONS", "4", 1), 0);

void connection_number_handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    int32_t number = 0;
    unsigned char ipv6 = 0, addr[16];
    CORBA_Environment env{};
    const bool known = WZ_ext_get_client_info_ip6(&number, &ipv6, addr, nullptr, nullptr, &env) != 0;
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &cdr);
    if (WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0)) {
        uint32_t v = known ? static_cast<uint32_t>(number) : 0;
        WZ_cdr_unsigned_long(cdr, &v);
    }
}

// The server process: started by the fixture with CLIENT_CONNECTIONS_SERVER
// set; serves until its standard input closes.
TEST(ClientConnectionsServer, Serve)
{
    if (!std::getenv("CLIENT_CONNECTIONS_SERVER"))
        GTEST_SKIP() << "runs only as the server process of ClientConnections";
    _call_cpp_ = connection_number_handler;
    CORBA_Environment env{};
    WZ_orb_start(nullptr, nullptr);
    void* ref = QJ_create_object_reference(nullptr, "IDL:Conn/Number:1.0", "number", &env);
    char* ior = WZ_object_to_string(ref, &env);
    ASSERT_NE(ior, nullptr);
    std::printf("SERVER-IOR %s\n", ior);
    std::fflush(stdout);
    CORBA_free(ior);
    childtest::serve_until_input_closes();
    CORBA_object_release(ref, &env);
}

class ClientConnections : public ::testing::Test {
 protected:
    void SetUp() override
    {
        server_ = childtest::start_self("ClientConnectionsServer.*", "CLIENT_CONNECTIONS_SERVER");
        ASSERT_GT(server_.pid, 0);
        const std::string ior = childtest::line_after(server_.from_child, "SERVER-IOR ");
        ASSERT_FALSE(ior.empty());
        CORBA_Environment env{};
        ref_ = WZ_string_to_object(ior.c_str(), &env);
        ASSERT_NE(ref_, nullptr);
    }

    void TearDown() override
    {
        CORBA_Environment env{};
        if (ref_)
            CORBA_object_release(ref_, &env);
        if (server_.pid > 0) {
            EXPECT_TRUE(childtest::exited_ok(childtest::finish(server_)));
        }
    }

    // The server's number of the connection a call of this thread went on;
    // 0 when the call failed.
    uint32_t connection_of_call()
    {
        void* req = nullptr;
        uint32_t type = 0, status = 9, number = 0;
        if (!WZ_req_lib_initiator_request_create(ref_, "number", 1, &req, &type))
            return 0;
        CDR* cdr = nullptr;
        const bool ok = WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr) && WZ_req_lib_UNO_IIOP_send_request(req) &&
                        WZ_req_lib_UNO_IIOP_recv_reply(req) &&
                        WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status) && status == 0 &&
                        WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr) && WZ_cdr_unsigned_long(cdr, &number);
        WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
        return ok ? number : 0;
    }

    // Starts `workers` threads, each of which calls once and stays alive
    // until all have called; returns how many of them (and of the main
    // thread's `main_calls`) went on each connection.
    std::map<uint32_t, int> one_generation(int workers, int main_calls)
    {
        std::map<uint32_t, int> used;
        std::mutex m;
        std::condition_variable cv;
        int called = 0;
        std::vector<std::thread> pool;
        for (int i = 0; i < workers; ++i)
            pool.emplace_back([&] {
                const uint32_t c = connection_of_call();
                std::unique_lock<std::mutex> lock(m);
                ++used[c];
                ++called;
                cv.notify_all();
                cv.wait(lock, [&] { return called == workers; });
            });
        for (auto& t : pool)
            t.join();
        for (int i = 0; i < main_calls; ++i)
            ++used[connection_of_call()];
        return used;
    }

    childtest::Child server_;
    void* ref_ = nullptr;
};

TEST_F(ClientConnections, ThreadsAliveTogetherTakeTheConnectionsInTurnAcrossGenerations)
{
    const uint32_t main_connection = connection_of_call();
    ASSERT_NE(main_connection, 0u);
    // Each row: worker threads started together beside the main thread, which
    // stays alive throughout; the rows run one after the other, new threads
    // each time. The threads of a row spread evenly over the connections.
    const int workers_of_generation[] = {kConnections - 1, kConnections - 1, kConnections - 1,
                                         2 * kConnections - 1, 1, kConnections + 1, kConnections - 1};
    for (size_t g = 0; g < sizeof workers_of_generation / sizeof workers_of_generation[0]; ++g) {
        const int threads = workers_of_generation[g] + 1;
        SCOPED_TRACE("generation " + std::to_string(g) + ", threads " + std::to_string(threads));
        std::map<uint32_t, int> used = one_generation(workers_of_generation[g], 1);
        EXPECT_EQ(used.count(0), 0u) << "a call failed";
        EXPECT_EQ(used.size(), static_cast<size_t>(std::min(threads, kConnections)));
        for (const auto& kv : used) {
            EXPECT_GE(kv.second, threads / kConnections) << "connection " << kv.first;
            EXPECT_LE(kv.second, (threads + kConnections - 1) / kConnections) << "connection " << kv.first;
        }
        EXPECT_EQ(used.count(main_connection), 1u) << "the main thread keeps its connection";
    }
}

TEST_F(ClientConnections, AThreadKeepsItsConnectionForAllItsCalls)
{
    std::vector<std::map<uint32_t, int>> seen(kConnections);
    std::vector<std::thread> pool;
    for (int t = 0; t < kConnections; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ++seen[t][connection_of_call()];
        });
    for (auto& t : pool)
        t.join();
    for (int t = 0; t < kConnections; ++t) {
        EXPECT_EQ(seen[t].size(), 1u) << "thread " << t;
        EXPECT_EQ(seen[t].count(0), 0u) << "thread " << t;
    }
}

}  // namespace
