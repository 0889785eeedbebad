// The core's request threads under load: requests run on several threads
// at once (up to the pool's size), queue groups switch while requests
// arrive from many client threads, connections open and close meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

// g_m guards g_inside, g_max_inside and g_open. g_served is atomic because handlers raise it after
// dropping the lock.
std::mutex g_m;
std::condition_variable g_cv;
int g_inside = 0;
int g_max_inside = 0;
bool g_open = false;
std::atomic<int> g_served{0};

// Holds each request at a gate so the test can count how many run at once, then replies with the
// descriptor of the connection the request came in on, or 0 if the client lookup fails.
void blocking_handler(void*, void* request, CORBA_Environment*)
{
    {
        std::unique_lock<std::mutex> lock(g_m);
        ++g_inside;
        if (g_inside > g_max_inside)
            g_max_inside = g_inside;
        g_cv.notify_all();
        // Waiting releases g_m, so further handlers can enter and be counted. The gate stays open
        // once opened, and later requests pass straight through.
        g_cv.wait(lock, [] { return g_open; });
        --g_inside;
    }
    // Counted before the reply is encoded, so a client that has its reply is already included.
    ++g_served;
    ref_id_type1* rec = WZ_server_request_record(request);
    if (WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0)) {
        CDR* cdr = nullptr;
        WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &cdr);
        int32_t fd = 0;
        unsigned char ipv6 = 0, addr[16];
        uint32_t got = WZ_ext_get_client_info_ip6(&fd, &ipv6, addr, nullptr, nullptr, nullptr) ? fd : 0;
        WZ_cdr_unsigned_long(cdr, &got);
    }
}

void* make_ref(const char* impl)
{
    CORBA_Environment env{};
    unsigned char d[] = {7};
    CORBA_sequence_octet seq{1, 1, d};
    return QJ_create_object_reference(&seq, "IDL:C:1.0", impl, &env);
}

class CoreConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORBCTL_reset();
        _call_cpp_ = blocking_handler;
        std::lock_guard<std::mutex> lock(g_m);
        g_inside = g_max_inside = 0;
        g_open = false;
        g_served = 0;
    }
    void TearDown() override
    {
        // A test that stopped at an ASSERT may have left handlers at the gate; they must be let go
        // before the reset.
        open_gate();
        ORBCTL_reset();
    }
    void open_gate()
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_open = true;
        g_cv.notify_all();
    }
};

// Requests that block every request thread: the ones beyond the pool wait
// while ORB_MAX_THREADS leaves no room, and get threads of their own when
// it does.
TEST_F(CoreConcurrency, RequestsRunOnAsManyThreadsAsThePoolMayHave)
{
    void* ref = make_ref("pool");
    const int pool = static_cast<int>(WZ_sys_params.request_threads);
    struct Case {
        const char* what;
        int max_threads;
    } cases[] = {{"no room beyond the pool", pool}, {"room for two more", pool + 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_m);
            g_inside = g_max_inside = 0;
            g_open = false;
            g_served = 0;
        }
        ASSERT_EQ(ORBCTL_set_engine_setting("ORB_MAX_THREADS", c.max_threads), 1);
        std::vector<ORBCTL_pending*> pending;
        for (int i = 0; i < pool + 2; ++i)
            pending.push_back(ORBCTL_request_async(0, ref, "op", 1, nullptr, 0));
        {
            std::unique_lock<std::mutex> lock(g_m);
            ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return g_inside == std::min(c.max_threads, pool + 2); }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> lock(g_m);
            EXPECT_EQ(g_max_inside, c.max_threads) << "requests at once";
        }
        open_gate();
        for (ORBCTL_pending* p : pending)
            ORBCTL_request_free(p);
        EXPECT_EQ(g_served.load(), pool + 2);
    }
    ORBCTL_set_engine_setting("ORB_MAX_THREADS", 0);
    CORBA_object_release(ref, nullptr);
}

TEST_F(CoreConcurrency, ManyClientsWhileGroupsSwitchAndConnectionsComeAndGo)
{
    open_gate();
    void* ref = make_ref("busy");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // Moves "busy" between groups 6 and 5 about every 200 microseconds and leaves it in 5 at the
    // end.
    std::thread switcher([&] {
        for (int i = 0; !stop; ++i) {
            CORBA_Environment env{};
            QJ_queue_control_queue_group(nullptr, "busy", (i % 2) ? 5 : 6, nullptr, &env);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        CORBA_Environment env{};
        QJ_queue_control_queue_group(nullptr, "busy", 5, nullptr, &env);
    });
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([&, t] {
            unsigned char addr[4] = {127, 0, 0, static_cast<unsigned char>(t + 1)};
            for (int i = 0; i < 40; ++i) {
                int32_t fd = ORBCTL_connection_open(0, addr);
                ORBCTL_reply r;
                // The tests run left to right, so r is examined only after a successful request.
                // The body must hold the four bytes of this client's own fd; another connection's
                // descriptor counts as wrong.
                if (!ORBCTL_request(fd, ref, "op", 1, nullptr, 0, &r) || r.status != 0 ||
                    r.body_length != 4 || std::memcmp(r.body, &fd, 4) != 0)
                    ++wrong;
                ORBCTL_reply_free(&r);
                ORBCTL_connection_close(fd);
            }
        });
    for (auto& c : clients)
        c.join();
    // Set only after the clients have joined, so the switching lasts as long as the load.
    stop = true;
    switcher.join();
    EXPECT_EQ(wrong.load(), 0) << "each request reports its own connection";
    EXPECT_EQ(g_served.load(), 6 * 40);
    CORBA_object_release(ref, nullptr);
}

}  // namespace
