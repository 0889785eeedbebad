// The ends of servants' lives driven by the core: client disconnects offered
// to the application's callback, and the periodic tick (delete list and
// lifespans).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "poa_timeofday.h"
#include "poainfo.h"
#include "portableserver_servantactivator_impl.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// In this timeval, tv_usec holds milliseconds despite its name, so its range is 0 to 999. The
// seconds may differ by one because the clock can pass a second boundary between the two reads.
TEST(TimeOfDay, MillisecondsStayBelowOneThousand) {
    for (int i = 0; i < 2000; ++i) {
        poa_runtime::timeval tv{};
        EXPECT_EQ(poa_runtime::gettimeofday(&tv, nullptr), 0);
        ASSERT_GE(tv.tv_usec, 0);
        ASSERT_LT(tv.tv_usec, 1000);
        ASSERT_LE(std::labs((long)tv.tv_sec - (long)std::time(nullptr)), 1);
    }
}

TEST(DisconnectRegistration, ResetNeedsARegisteredCallback) {
    CORBA::Environment env;
    // The registration outlives a single call, so it is cleared first to give the test a known
    // start.
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);
    try {
        PortableServer::POAdisconnect::resetDisconnect(env);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
        // The error is reported twice, thrown and also stored in the Environment, and callers may
        // look at either.
        ASSERT_NE(env.exception(), nullptr);
    }
    TestDisconnect a, b;
    EXPECT_THROW(PortableServer::POAdisconnect::resetDisconnect(&a, env), CORBA::StExcep::BAD_PARAM);
    PortableServer::POAdisconnect::setDisconnect(&a, env);
    PortableServer::POAdisconnect::resetDisconnect(&b, env);  // replaces a by b
    PortableServer::POAdisconnect::resetDisconnect(env);      // unregisters
    EXPECT_THROW(PortableServer::POAdisconnect::resetDisconnect(env), CORBA::StExcep::BAD_PARAM);
}

TEST_F(LifecycleTest, TickWithEmptyListsWritesItsLinesAndChangesNothing) {
    ORBCTL_trace_capture(1);
    ORBCTL_trace_clear();
    ORBCTL_tick();
    char* text = ORBCTL_trace_text();
    // The text is copied before it is freed, and a null result is treated as an empty trace, so
    // the searches below fail with a message.
    std::string trace = text ? text : "";
    CORBA_free(text);
    ORBCTL_trace_capture(0);
    size_t a = trace.find("call_poa_inst_lifespan called...");
    size_t b = trace.find("  Servant is deleted...");
    size_t c = trace.find("call_poa_inst_lifespan end...");
    ASSERT_NE(a, std::string::npos) << trace;
    ASSERT_NE(b, std::string::npos) << trace;
    ASSERT_NE(c, std::string::npos) << trace;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(destroyed(), 0);
}

TEST_F(LifecycleTest, DisconnectOffersOneServantPerMapToTheCallback) {
    // deleted is 2 for a release because each of the two POAs offers one servant. The object
    // activated without a client is not among them.
    struct Case {
        TestDisconnect::Mode mode;
        unsigned char ipv6;
        int deleted;
        bool still_served;
    };
    const Case cases[] = {
        {TestDisconnect::RELEASE, 0, 2, false},
        {TestDisconnect::RELEASE, 1, 2, false},
        {TestDisconnect::KEEP, 0, 0, true},
        {TestDisconnect::THROW, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.ipv6 ? " ipv6" : " ipv4"));
        // A new activator for each case lets made start from zero. The POAs that use it are
        // destroyed at the end of the loop body, before it goes out of scope.
        MakingActivator per_case;
        PortableServer::POA* p1 = activator_poa("DiscOne", &per_case);
        PortableServer::POA* p2 = activator_poa("DiscTwo", &per_case);
        CORBA::Object_var r1 = p1->create_reference_with_id(make_oid("client-a"), "IDL:x:1.0", env);
        CORBA::Object_var r2 = p2->create_reference_with_id(make_oid("client-b"), "IDL:x:1.0", env);
        CORBA::Object_var other = p1->create_reference_with_id(make_oid("other"), "IDL:x:1.0", env);

        unsigned char addr[16] = {10, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
        if (c.ipv6) addr[0] = 0xfe, addr[1] = 0x80;
        int32_t fd = ORBCTL_connection_open(c.ipv6, addr);
        ASSERT_GT(fd, 0);
        // Objects activated on behalf of the client, one in each POA; one more
        // activated without a client.
        ASSERT_TRUE(call(r1, "ping", fd).ok());
        ASSERT_TRUE(call(r2, "ping", fd).ok());
        ASSERT_TRUE(call(other).ok());
        ASSERT_EQ(per_case.made, 3);

        TestDisconnect callback;
        callback.mode = c.mode;
        PortableServer::POAdisconnect::setDisconnect(&callback, env);
        ASSERT_EQ(ORBCTL_connection_close(fd), 1);
        // Checked straight after the close and before any tick: the offers are made while the
        // connection closes, and the deletion is left to the ticks.
        EXPECT_EQ(callback.offers, 2);
        EXPECT_EQ(callback.offered_ids.size(), 2u);

        ORBCTL_tick();
        ORBCTL_tick();
        EXPECT_EQ(destroyed(), c.deleted);
        // An ok reply is expected either way, so made tells the cases apart: 3 means the old
        // servant answered, 4 that a new one was made.
        Reply again = call(r1);
        if (c.still_served) {
            EXPECT_TRUE(again.ok()) << again.describe();
            EXPECT_EQ(per_case.made, 3);
        } else {
            // Released: gone from the map, so the activator makes a new one.
            EXPECT_TRUE(again.ok()) << again.describe();
            EXPECT_EQ(per_case.made, 4);
        }
        EXPECT_TRUE(call(other).ok());
        PortableServer::POAdisconnect::setDisconnect(nullptr, env);
        for (PortableServer::POA* p : poas) {
            // The POAs go before the next case creates others with the same names, and the list is
            // cleared so that it holds no released pointers.
            p->destroy(1, 0, env);
            CORBA::release(p);
        }
        poas.clear();
        ORBCTL_tick();
        // The destruction counter keeps running across cases. The tick comes first so that
        // servants left from this case are counted before the new starting point is taken.
        destroyed_before = PingServant::destroyed.load();
    }
}

TEST_F(LifecycleTest, BusyServantIsDeletedAtTheFirstTickAfterItsLastRequest) {
    std::string name = "Busy";
    PortableServer::POA* poa = make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID}});
    poas.push_back(poa);
    PingServant* servant = new PingServant;
    poa->activate_object_with_id(make_oid("busy"), servant, env);
    CORBA::Object_var ref = poa->id_to_reference(make_oid("busy"), env);

    std::atomic<bool> inside{false}, release{false};
    // The hook runs inside the request: it reports that it has been entered, then holds the
    // servant busy until the test lets go.
    servant->during_call = [&] {
        inside = true;
        while (!release) std::this_thread::yield();
    };
    ORBCTL_pending* running = ORBCTL_request_async(0, ref->get_ref(), "ping", 1, nullptr, 0);
    while (!inside) std::this_thread::yield();

    // This only condemns the servant. The object stays allocated while the first request runs in
    // it, and a later tick does the deletion.
    servant->servant_delete();
    // A second request is not dispatched to the condemned servant; with no
    // servant manager the client receives UNKNOWN.
    Reply second = call(ref);
    EXPECT_TRUE(second.system_exception("UNKNOWN")) << second.describe();
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 0) << "deleted while a request runs in it";

    // Must precede the wait, as the request cannot finish while the hook is spinning.
    release = true;
    Reply first;
    first.ran = ORBCTL_request_wait(running, -1, &first.r);
    ORBCTL_request_free(running);
    EXPECT_TRUE(first.ok()) << first.describe();
    // The end of the last request does not delete the servant either. The next tick does, and the
    // one after it must not delete it again.
    EXPECT_EQ(destroyed(), 0);
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 1);
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 1);
}

TEST_F(LifecycleTest, CondemnedServantSendsTheNextRequestToTheActivator) {
    PortableServer::POA* poa = activator_poa("Reincarnate", &activator);
    CORBA::Object_var ref = poa->create_reference_with_id(make_oid("again"), "IDL:x:1.0", env);
    ASSERT_TRUE(call(ref).ok());
    ASSERT_EQ(activator.made, 1);
    // The pointer is good only until the tick below, which deletes the servant, so it is used
    // once, to condemn it.
    PortableServer::ServantBase* first = poa->id_to_servant(make_oid("again"), env);
    first->servant_delete();
    EXPECT_TRUE(call(ref).ok());
    EXPECT_EQ(activator.made, 2) << "the condemned servant was dispatched to";
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 1);
    EXPECT_TRUE(call(ref).ok());
    // The count stays at 2, so the replacement is kept and serves later requests too.
    EXPECT_EQ(activator.made, 2);
}

TEST_F(LifecycleTest, TwoLifespansEndingInOneTick) {
    PortableServer::POA* poa = make_poa(root, "Lifespans", {{'a', PortableServer::USER_ID}});
    poas.push_back(poa);
    PingServant* first = new PingServant;
    PingServant* second = new PingServant;
    poa->activate_object_with_id(make_oid("first"), first, env);
    poa->activate_object_with_id(make_oid("second"), second, env);
    CORBA::Object_var r1 = poa->id_to_reference(make_oid("first"), env);
    CORBA::Object_var r2 = poa->id_to_reference(make_oid("second"), env);
    second->set_timer(1, env);
    first->set_timer(1, env);
    // get_timer gives an end time on the same clock as std::time, not a duration. Waiting for the
    // later of the two ensures that both lifespans are over when the first tick runs.
    int end = std::max(first->get_timer(), second->get_timer());
    while (std::time(nullptr) < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ORBCTL_tick();  // both lose their references and are condemned
    EXPECT_TRUE(call(r1).system_exception("UNKNOWN"));
    EXPECT_TRUE(call(r2).system_exception("UNKNOWN"));
    ORBCTL_tick();  // both deleted
    EXPECT_EQ(destroyed(), 2);
}

}  // namespace
