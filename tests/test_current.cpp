// PortableServer::Current inside and outside requests, and the per-thread
// context of requests that run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "requests_support.h"

using namespace reqtest;

namespace {

class CurrentTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

TEST_F(CurrentTest, OutsideARequestThereIsNoContext) {
    PortableServer::Current* current = poa_current();
    ASSERT_NE(current, nullptr);
    EXPECT_THROW(current->get_POA(env), PortableServer::Current::NoContext);
    ASSERT_NE(env.exception(), nullptr);
    EXPECT_STREQ(env.exception()->id(), "IDL:omg.org/PortableServer/Current/NoContext:1.0");
    EXPECT_THROW(current->get_object_id(env), PortableServer::Current::NoContext);
}

TEST_F(CurrentTest, InsideARequestItReportsTheTargetAndForgetsItAfterwards) {
    PortableServer::POA_var poa = make_poa(root, "CurrentPOA", {{'a', PortableServer::USER_ID}});
    PingServant servant;
    poa->activate_object_with_id(make_oid("cur-1"), &servant, env);
    CORBA::Object_var ref = poa->id_to_reference(make_oid("cur-1"), env);
    // Releasing what Current handed out inside the call (the support servant
    // does so) leaves the POA and the context intact for the second call.
    ASSERT_TRUE(call(ref).ok());
    ASSERT_TRUE(call(ref).ok());
    EXPECT_EQ(servant.seen_poa, "CurrentPOA");
    EXPECT_EQ(servant.seen_oid, "cur-1");
    EXPECT_EQ(current_context(), std::make_pair(std::string(), std::string()));
    poa->destroy(0, 0, env);
}

TEST_F(CurrentTest, ConcurrentRequestsEachSeeTheirOwnContext) {
    PortableServer::POA_var p1 = make_poa(root, "CurrentOne", {{'a', PortableServer::USER_ID}});
    PortableServer::POA_var p2 = make_poa(root, "CurrentTwo", {{'a', PortableServer::USER_ID}});
    // With one request thread the two calls cannot overlap, and the test
    // would prove nothing.
    if (WZ_sys_params.request_threads < 2) GTEST_SKIP() << "one request thread";
    PingServant s1, s2;
    // Both calls wait inside the servant until the other one is inside too,
    // then read the Current; both contexts are live at that moment. A call
    // that gives up waiting says so, rather than letting two calls that ran
    // one after the other pass for concurrent ones.
    std::atomic<int> inside{0};
    auto rendezvous = [&](bool& met) {
        ++inside;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        met = inside.load() == 2;
        auto seen = current_context();
        return seen;
    };
    std::pair<std::string, std::string> seen1, seen2;
    bool met1 = false, met2 = false;
    s1.during_call = [&] { seen1 = rendezvous(met1); };
    s2.during_call = [&] { seen2 = rendezvous(met2); };
    p1->activate_object_with_id(make_oid("first"), &s1, env);
    p2->activate_object_with_id(make_oid("second"), &s2, env);
    CORBA::Object_var r1 = p1->id_to_reference(make_oid("first"), env);
    CORBA::Object_var r2 = p2->id_to_reference(make_oid("second"), env);

    ORBCTL_pending* a = ORBCTL_request_async(0, r1->get_ref(), "ping", 1, nullptr, 0);
    ORBCTL_pending* b = ORBCTL_request_async(0, r2->get_ref(), "ping", 1, nullptr, 0);
    Reply ra, rb;
    ra.ran = ORBCTL_request_wait(a, -1, &ra.r);
    rb.ran = ORBCTL_request_wait(b, -1, &rb.r);
    ORBCTL_request_free(a);
    ORBCTL_request_free(b);
    ASSERT_TRUE(ra.ok()) << ra.describe();
    ASSERT_TRUE(rb.ok()) << rb.describe();
    ASSERT_EQ(inside.load(), 2);
    EXPECT_TRUE(met1 && met2) << "the two calls did not run at the same time";
    EXPECT_EQ(seen1, std::make_pair(std::string("CurrentOne"), std::string("first")));
    EXPECT_EQ(seen2, std::make_pair(std::string("CurrentTwo"), std::string("second")));
    p1->destroy(0, 0, env);
    p2->destroy(0, 0, env);
}

TEST_F(CurrentTest, AServantThatDestroysItsOwnPOAHasNoPOAContextLeft) {
    PortableServer::POA* poa = make_poa(root, "SelfDestroying", {{'a', PortableServer::USER_ID}});
    PingServant servant;
    poa->activate_object_with_id(make_oid("self"), &servant, env);
    CORBA::Object_var ref = poa->id_to_reference(make_oid("self"), env);
    bool no_poa = false;
    std::string oid_after;
    servant.during_call = [&] {
        CORBA::Environment local;
        poa->destroy(0, 0, local);
        try {
            CORBA::release(poa_current()->get_POA(local));
        } catch (PortableServer::Current::NoContext&) {
            no_poa = true;
        }
        oid_after = current_context().second;
    };
    Reply reply = call(ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_TRUE(no_poa);
    EXPECT_EQ(oid_after, "self");
    CORBA::release(poa);
}

// The destroyed POA's record may be followed at once by a new POA's record at
// the same address; the Current must still not hand out the old POA's facade.
TEST_F(CurrentTest, AServantThatReplacesItsOwnPOAGetsNoContextForIt) {
    PortableServer::POA* poa = make_poa(root, "Replaced", {{'a', PortableServer::USER_ID}});
    PingServant servant;
    poa->activate_object_with_id(make_oid("old"), &servant, env);
    CORBA::Object_var ref = poa->id_to_reference(make_oid("old"), env);
    PortableServer::POA* replacement = nullptr;
    bool no_context = false;
    std::string seen;
    servant.during_call = [&] {
        CORBA::Environment local;
        poa->destroy(0, 0, local);
        replacement = make_poa(root, "Replacement", {{'a', PortableServer::USER_ID}});
        try {
            PortableServer::POA_var got = poa_current()->get_POA(local);
            CORBA::String_var name = got->the_name(local);
            seen = (const char*)name;
        } catch (PortableServer::Current::NoContext&) {
            no_context = true;
        } catch (CORBA::Exception& e) {
            seen = e.id();
        }
    };
    Reply reply = call(ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_TRUE(no_context) << seen;
    CORBA::release(poa);
    ASSERT_NE(replacement, nullptr);
    replacement->destroy(0, 0, env);
    CORBA::release(replacement);
}

TEST_F(CurrentTest, NarrowedCurrentReachesTheSameRecordAndForgedOnesDoNot) {
    PortableServer::Current_var copy = PortableServer::Current::_narrow(poa_current());
    ASSERT_NE((PortableServer::Current*)copy, nullptr);
    EXPECT_THROW(copy->get_POA(env), PortableServer::Current::NoContext);

    // Reference data too short, and reference data naming some other address.
    int not_a_record = 0;
    void* address = &not_a_record;
    unsigned char shorter[3] = {1, 2, 3};
    CORBA_sequence_octet cases[] = {
        {3, 3, shorter},
        {sizeof address, sizeof address, reinterpret_cast<unsigned char*>(&address)},
    };
    for (CORBA_sequence_octet& data : cases) {
        CORBA_Environment cenv{};
        void* core = QJ_create_object_reference(&data, "IDL:org.omg/PortableServer/Current:1.0",
                                                "IDL:org.omg/PortableServer/Current:1.0", &cenv);
        CORBA::Object wrapper(core);
        PortableServer::Current_var forged = PortableServer::Current::_narrow(&wrapper);
        try {
            forged->get_POA(env);
            ADD_FAILURE() << "no exception";
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            EXPECT_EQ(e.minor(), 0x5A580007u);
        }
    }
}

}  // namespace
