// Many client threads share one TCP connection to the server of this
// process; every reply reaches the thread that asked, matched by request
// id, while one-way requests are mixed in. A request that runs long holds
// back no later request of its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

std::atomic<int> g_oneways{0};

void handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &cdr);
    uint32_t v = 0;
    WZ_cdr_unsigned_long(cdr, &v);
    if (!rec->response_expected) {
        ++g_oneways;
        return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(v % 200));
    WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0);
    v ^= 0x5a5a5a5a;
    WZ_cdr_unsigned_long(cdr, &v);
}

// A reference that reaches `local` over loopback TCP.
void* over_tcp(void* local)
{
    int port = ORBCTL_listen_port();
    if (port <= 0)
        return nullptr;
    CORBA_Environment env{};
    uint32_t klen = 0;
    unsigned char* key = ORBCTL_object_key(local, &klen);
    std::string loc = "corbaloc:iiop:localhost:" + std::to_string(port) + "/";
    for (uint32_t i = 0; i < klen; ++i) {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02x", key[i]);
        loc += esc;
    }
    CORBA_free(key);
    return WZ_string_to_object(loc.c_str(), &env);
}

// Sends `operation` without arguments and waits for a normal reply.
bool call(void* ref, const char* operation)
{
    void* req = nullptr;
    uint32_t type = 0, status = 9;
    bool ok = WZ_req_lib_initiator_request_create(ref, operation, 1, &req, &type) &&
              WZ_req_lib_UNO_IIOP_send_request(req) && WZ_req_lib_UNO_IIOP_recv_reply(req) &&
              WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status) && status == 0;
    WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
    return ok;
}

TEST(CoreNetworkConcurrency, RepliesReachTheirOwnCallers)
{
    _call_cpp_ = handler;
    g_oneways = 0;
    CORBA_Environment env{};
    void* local = QJ_create_object_reference(nullptr, "IDL:N:1.0", "n", &env);
    void* remote = over_tcp(local);
    ASSERT_NE(remote, nullptr);
    std::atomic<int> wrong{0};
    const int threads = 8, calls = 60;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                uint32_t arg = static_cast<uint32_t>(t * 1000 + i);
                bool oneway = (i % 10) == 9;
                void* req = nullptr;
                uint32_t type = 0, status = 9, result = 0;
                CDR* cdr = nullptr;
                if (!WZ_req_lib_initiator_request_create(remote, "op", oneway ? 0 : 1, &req, &type) ||
                    !WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr) || !WZ_cdr_unsigned_long(cdr, &arg) ||
                    !WZ_req_lib_UNO_IIOP_send_request(req)) {
                    ++wrong;
                } else if (!oneway) {
                    if (!WZ_req_lib_UNO_IIOP_recv_reply(req) ||
                        !WZ_req_lib_UNO_IIOP_decode_reply_header(req, &status) || status != 0 ||
                        !WZ_cdr_unsigned_long(cdr, &result) || result != (arg ^ 0x5a5a5a5a))
                        ++wrong;
                }
                WZ_req_lib_UNO_IIOP_initiator_request_complete(req);
            }
        });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 2000 && g_oneways.load() < threads * calls / 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_oneways.load(), threads * calls / 10);
    CORBA_object_release(remote, nullptr);
    CORBA_object_release(local, nullptr);
}

// "hold" waits until "free" has run: on one shared connection, "free" is
// read and served while "hold" still runs.
std::mutex g_gate_lock;
std::condition_variable g_gate;
bool g_holding = false, g_freed = false;

void gate_handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    std::unique_lock<std::mutex> lock(g_gate_lock);
    if (std::strcmp(rec->operation, "hold") == 0) {
        g_holding = true;
        g_gate.notify_all();
        if (!g_gate.wait_for(lock, std::chrono::seconds(20), [] { return g_freed; }))
            return;   // no reply: the caller sees the request failed
    } else if (std::strcmp(rec->operation, "quick") != 0) {
        g_freed = true;
        g_gate.notify_all();
    }
    lock.unlock();
    WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0);
}

TEST(CoreNetworkConcurrency, LongRequestHoldsBackNoLaterRequestOfItsConnection)
{
    _call_cpp_ = gate_handler;
    CORBA_Environment env{};
    void* local = QJ_create_object_reference(nullptr, "IDL:N:1.0", "gate", &env);
    void* remote = over_tcp(local);
    ASSERT_NE(remote, nullptr);
    bool held_ok = false;
    std::thread holder([&] { held_ok = call(remote, "hold"); });
    {
        std::unique_lock<std::mutex> lock(g_gate_lock);
        ASSERT_TRUE(g_gate.wait_for(lock, std::chrono::seconds(20), [] { return g_holding; }));
    }
    EXPECT_TRUE(call(remote, "free"));
    holder.join();
    EXPECT_TRUE(held_ok);

    // Both written at once, so that the server reads them together: the
    // reader that serves "hold" hands what it has read on to the next one.
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_holding = g_freed = false;
    }
    void* reqs[2] = {nullptr, nullptr};
    const char* ops[2] = {"hold", "free"};
    for (int i = 0; i < 2; ++i) {
        uint32_t type = 0;
        ASSERT_TRUE(WZ_req_lib_initiator_request_create(remote, ops[i], 1, &reqs[i], &type));
        ASSERT_TRUE(WZ_req_lib_UNO_IIOP_send_request(reqs[i]));
    }
    for (int i : {1, 0}) {
        uint32_t status = 9;
        EXPECT_TRUE(WZ_req_lib_UNO_IIOP_recv_reply(reqs[i]) &&
                    WZ_req_lib_UNO_IIOP_decode_reply_header(reqs[i], &status) && status == 0)
            << ops[i];
        WZ_req_lib_UNO_IIOP_initiator_request_complete(reqs[i]);
    }
    CORBA_object_release(remote, nullptr);
    CORBA_object_release(local, nullptr);
}

// "quick" arrives while "hold" runs, so the reader that took over serves
// it and is done first: the reader of "hold" must not count as relieved by
// that, or nobody reads "free" and "hold" never ends.
TEST(CoreNetworkConcurrency, ShortRequestDoneFirstLeavesTheConnectionRead)
{
    _call_cpp_ = gate_handler;
    {
        std::lock_guard<std::mutex> lock(g_gate_lock);
        g_holding = g_freed = false;
    }
    CORBA_Environment env{};
    void* local = QJ_create_object_reference(nullptr, "IDL:N:1.0", "gate", &env);
    void* remote = over_tcp(local);
    ASSERT_NE(remote, nullptr);
    bool held_ok = false;
    std::thread holder([&] { held_ok = call(remote, "hold"); });
    {
        std::unique_lock<std::mutex> lock(g_gate_lock);
        ASSERT_TRUE(g_gate.wait_for(lock, std::chrono::seconds(20), [] { return g_holding; }));
    }
    EXPECT_TRUE(call(remote, "quick"));
    EXPECT_TRUE(call(remote, "free"));
    holder.join();
    EXPECT_TRUE(held_ok);
    CORBA_object_release(remote, nullptr);
    CORBA_object_release(local, nullptr);
}

}  // namespace
