// Queue groups of the core: command 6 holds a group's requests in arrival
// order, 5 lets them through, 4 then 7 close the group for good. The program
// runs with one request thread so that the order of dispatch is the order
// of the requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

// Sends queue group commands through the control interface and judges their effect by the order in
// which a recording handler is called. The handler runs on the core's request thread while the
// tests read its list, so g_m guards each access to g_order. The fixture resets the core around
// every test and empties the list before it. A request is not taken as held until the held count
// says so: the tests poll that count before they send the next command.
std::mutex g_m;
std::vector<std::string> g_order;

void record_handler(void*, void* request, CORBA_Environment*)
{
    ref_id_type1* rec = WZ_server_request_record(request);
    {
        std::lock_guard<std::mutex> lock(g_m);
        g_order.push_back(rec->operation);
    }
    WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0);
}

void* make_ref(const char* impl)
{
    CORBA_Environment env{};
    // The octet lives on this stack frame, so the reference has to hold its own copy once the
    // function returns.
    unsigned char d[] = {1};
    CORBA_sequence_octet seq{1, 1, d};
    return QJ_create_object_reference(&seq, "IDL:Q:1.0", impl, &env);
}

void command(const char* name, uint32_t cmd)
{
    CORBA_Environment env{};
    QJ_queue_control_queue_group(nullptr, name, cmd, nullptr, &env);
    ASSERT_EQ(env._major, 0u);
}

bool wait_for(const std::function<bool()>& cond)
{
    // Up to 2000 checks 1 ms apart, so a condition that never holds costs at least two seconds;
    // the last check after the loop covers a change during the final sleep.
    for (int i = 0; i < 2000; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

class CoreQueueGroups : public ::testing::Test {
protected:
    static void SetUpTestSuite() { WZ_sys_params.request_threads = 1; }
    void SetUp() override
    {
        ORBCTL_reset();
        _call_cpp_ = record_handler;
        std::lock_guard<std::mutex> lock(g_m);
        g_order.clear();
    }
    void TearDown() override
    {
        ORBCTL_reset();
        _call_cpp_ = nullptr;
    }
    std::vector<std::string> order()
    {
        std::lock_guard<std::mutex> lock(g_m);
        return g_order;
    }
};

TEST_F(CoreQueueGroups, HeldRequestsWaitAndLeaveInArrivalOrder)
{
    void* ref = make_ref("srv");
    command("srv", 6);
    std::vector<ORBCTL_pending*> pending;
    for (const char* op : {"a", "b", "c"})
        pending.push_back(ORBCTL_request_async(0, ref, op, 1, nullptr, 0));
    // Without this wait, command 5 could overtake the requests, and the test would pass with
    // nothing ever held.
    ASSERT_TRUE(wait_for([] { return ORBCTL_held_count("srv") == 3; }));
    for (ORBCTL_pending* p : pending)
        EXPECT_FALSE(ORBCTL_request_dispatched(p)) << "nothing reaches the layer while held";
    // Holds do not stack: after two commands 6, the single command 5 below must release all three
    // requests.
    command("srv", 6);   // holding again changes nothing
    command("srv", 5);
    for (ORBCTL_pending* p : pending) {
        ORBCTL_reply r;
        ASSERT_TRUE(ORBCTL_request_wait(p, 5000, &r));
        EXPECT_EQ(r.status, 0u);
        ORBCTL_reply_free(&r);
        ORBCTL_request_free(p);
    }
    // All three replies are in by now, so the list is complete when it is compared.
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c"}));
    CORBA_object_release(ref, nullptr);
}

TEST_F(CoreQueueGroups, ReferencesOfOtherNamesFollowTheServersGroup)
{
    // The server's references carry their POA's name; the group named by
    // the manager stands for all of them.
    void* own = make_ref("server");
    void* other = make_ref("childPOA");
    command("server", 6);
    ORBCTL_pending* p1 = ORBCTL_request_async(0, own, "one", 1, nullptr, 0);
    ORBCTL_pending* p2 = ORBCTL_request_async(0, other, "two", 1, nullptr, 0);
    // A count of 2 under "server" shows that the request through "childPOA" is held by the same
    // group.
    ASSERT_TRUE(wait_for([] { return ORBCTL_held_count("server") == 2; }));
    command("server", 5);
    ORBCTL_request_free(p1);
    ORBCTL_request_free(p2);
    EXPECT_EQ(order(), (std::vector<std::string>{"one", "two"}));
    CORBA_object_release(own, nullptr);
    CORBA_object_release(other, nullptr);
}

TEST_F(CoreQueueGroups, ClosedGroupNeverHoldsAgain)
{
    void* ref = make_ref("closing");
    command("closing", 6);
    ORBCTL_pending* held = ORBCTL_request_async(0, ref, "held", 1, nullptr, 0);
    ASSERT_TRUE(wait_for([] { return ORBCTL_held_count("closing") == 1; }));
    command("closing", 4);
    ORBCTL_reply r;
    // No command 5 was sent, so this reply can only come because 4 released the request.
    ASSERT_TRUE(ORBCTL_request_wait(held, 5000, &r)) << "command 4 lets held requests go on";
    ORBCTL_reply_free(&r);
    ORBCTL_request_free(held);
    command("closing", 7);
    command("closing", 6);
    ASSERT_TRUE(ORBCTL_request(0, ref, "after", 1, nullptr, 0, &r));
    EXPECT_EQ(r.status, 0u);
    ORBCTL_reply_free(&r);
    EXPECT_EQ(order(), (std::vector<std::string>{"held", "after"}));
    ORBCTL_record rec;
    // The commands were 6, 4, 7, 6. Records count from 0, so index 2 is the 7, and the last 6 is
    // recorded although it holds nothing.
    ASSERT_EQ(ORBCTL_record_count(ORBCTL_CALL_QUEUE_GROUP), 4u);
    ASSERT_TRUE(ORBCTL_record_get(ORBCTL_CALL_QUEUE_GROUP, 2, &rec));
    EXPECT_STREQ(rec.name, "closing");
    EXPECT_EQ(rec.command, 7u);
    CORBA_object_release(ref, nullptr);
}

TEST_F(CoreQueueGroups, RefusedCommandLeavesTheGroupAsItWas)
{
    void* ref = make_ref("refuse");
    ORBCTL_fail(ORBCTL_CALL_QUEUE_GROUP, "refuse", 2, "IDL:CORBA/StExcep/BAD_INV_ORDER:1.0", 0, 1);
    CORBA_Environment env{};
    // Called directly because command() asserts that no exception is raised.
    QJ_queue_control_queue_group(nullptr, "refuse", 6, nullptr, &env);
    EXPECT_EQ(env._major, 2u);
    ORBCTL_reply r;
    // Had the refused 6 taken effect, this request would be held and get no reply.
    ASSERT_TRUE(ORBCTL_request(0, ref, "passes", 1, nullptr, 0, &r));
    EXPECT_EQ(r.status, 0u);
    ORBCTL_reply_free(&r);
    ORBCTL_record rec;
    ASSERT_TRUE(ORBCTL_record_get(ORBCTL_CALL_QUEUE_GROUP, 0, &rec));
    EXPECT_TRUE(rec.failed);
    CORBA_object_release(ref, nullptr);
}

}  // namespace
