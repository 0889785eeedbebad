// POA manager states as requests see them, end to end through the core's
// queue group: the implementation name is fixed for the process so that all
// references of the test's POAs travel in one queue group.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "poainfo.h"
#include "poamanagerinfo.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Puts a POA manager into each of its states and checks what a client request gets back: served,
// kept waiting in the core, answered TRANSIENT or refused. The fixture gives each test a fresh
// manager that starts in HOLDING, with one POA and one activated servant behind it. Tests change
// the state through the manager and send requests through the servant's reference, then compare
// the reply with the servant's call count. The held count is read by implementation name, so it
// covers the whole queue group and not one manager.
const char* const IMPL = "ReqTestImpl";
// The comma expression runs setenv during static initialisation, before any test creates the root
// POA; the variable exists only to carry that side effect.
[[maybe_unused]] const int implid_set = (setenv("QJ_IMPLID", IMPL, 1), 0);

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var root_mgr = root->the_POAManager(env);
        // Only the first test finds the root manager HOLDING; later tests in the process skip
        // this.
        if (root_mgr->get_state(env) == PortableServer::POAManager::HOLDING) root_mgr->activate(env);
        // A manager of the test's own, so that its state changes touch no
        // other POA's state.
        manager = new POAManagerInfo(env);
        // Static, so the count outlives each fixture object and sibling POAs under the root get
        // distinct names: Managed1, Managed2 and so on.
        static int n = 0;
        name = "Managed" + std::to_string(++n);
        poa = make_poa(root, name.c_str(), {}, manager->poamanager_object);
        oid = poa->activate_object(&servant, env);
        ref = poa->id_to_reference(*oid, env);
    }
    void TearDown() override {
        CORBA::release(ref);
        delete oid;
        // An INACTIVE manager would throw AdapterInactive from activate, so the test that
        // deactivates it destroys the POA itself and only the release below is left.
        if (manager->get_state(env) != PortableServer::POAManager::INACTIVE) {
            manager->activate(env);
            poa->destroy(0, 0, env);
        }
        CORBA::release(poa);
    }
    size_t held() { return ORBCTL_held_count(IMPL); }

    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
    POAManagerInfo* manager = nullptr;  // lives for the process, like every manager
    std::string name;
    PortableServer::POA* poa = nullptr;
    PingServant servant;
    PortableServer::ObjectId* oid = nullptr;
    CORBA::Object* ref = nullptr;
};

TEST_F(ManagerTest, NewManagerHoldsAndServesWhatReachesDispatch) {
    EXPECT_EQ(manager->get_state(env), PortableServer::POAManager::HOLDING);
    // No command has held the group yet: a request that reaches dispatch is served.
    EXPECT_TRUE(call(ref).ok());
}

TEST_F(ManagerTest, DiscardingAnswersTransient) {
    manager->activate(env);
    manager->discard_requests(0, env);
    Reply reply = call(ref);
    EXPECT_TRUE(reply.system_exception("TRANSIENT")) << reply.describe();
    EXPECT_EQ(reply.r.minor, 0x5A580301u);
    manager->activate(env);
    EXPECT_TRUE(call(ref).ok());
    // One call, not two: the discarded request never reached the servant.
    EXPECT_EQ(servant.calls, 1);
}

TEST_F(ManagerTest, HoldingKeepsRequestsInTheCoreUntilActivate) {
    // Activation has to come first: holding a manager that is already HOLDING changes nothing and
    // sends no command, so the queue group would not hold the request.
    manager->activate(env);
    manager->hold_requests(0, env);
    // Asynchronous, because this thread must stay free to call activate, which lets the request
    // go.
    ORBCTL_pending* pending = ORBCTL_request_async(0, ref->get_ref(), "ping", 1, nullptr, 0);
    ORBCTL_reply early{};
    EXPECT_EQ(ORBCTL_request_wait(pending, 200, &early), 0) << "served while held";
    EXPECT_EQ(held(), 1u);
    EXPECT_EQ(servant.calls, 0);
    manager->activate(env);
    Reply reply;
    reply.ran = ORBCTL_request_wait(pending, -1, &reply.r);
    ORBCTL_request_free(pending);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(servant.calls, 1);
}

TEST_F(ManagerTest, HoldingToDiscardingDeliversHeldRequestsAsTransient) {
    manager->activate(env);
    manager->hold_requests(0, env);
    std::vector<ORBCTL_pending*> pending;
    for (int i = 0; i < 3; ++i)
        pending.push_back(ORBCTL_request_async(0, ref->get_ref(), "ping", 1, nullptr, 0));
    while (held() < 3) std::this_thread::yield();
    // All three requests are known to be held by now. One arriving after the change would be
    // turned away at dispatch and would not test the delivery of held requests.
    manager->discard_requests(0, env);
    for (ORBCTL_pending* p : pending) {
        Reply reply;
        reply.ran = ORBCTL_request_wait(p, -1, &reply.r);
        ORBCTL_request_free(p);
        EXPECT_TRUE(reply.system_exception("TRANSIENT")) << reply.describe();
        EXPECT_EQ(reply.r.minor, 0x5A580301u);
    }
    EXPECT_EQ(servant.calls, 0);
}

TEST_F(ManagerTest, RefusedQueueCommandLeavesTheStateUnchanged) {
    manager->activate(env);
    // Set after activate, so that the command sent by hold_requests is the one to fail.
    ORBCTL_fail(ORBCTL_CALL_QUEUE_GROUP, nullptr, 2, "IDL:CORBA/StExcep/INTERNAL:1.0", 0, 1);
    EXPECT_THROW(manager->hold_requests(0, env), PortableServer::POAManager::AdapterInactive);
    EXPECT_EQ(manager->get_state(env), PortableServer::POAManager::ACTIVE);
    ORBCTL_clear_faults();
}

TEST_F(ManagerTest, FacadeOfUnknownRecordRaisesBadParam) {
    // A manager facade whose reference data hold an address that is no live
    // manager record (here: the address of the servant).
    void* address = &servant;
    // The sequence points at the pointer variable itself, so its bytes are the reference data: 8
    // of them where pointers are 64-bit.
    CORBA_sequence_octet data{sizeof address, sizeof address,
                              reinterpret_cast<unsigned char*>(&address)};
    CORBA_Environment cenv{};
    void* core = QJ_create_object_reference(&data, "IDL:omg.org/PortableServer/POAManager:1.0",
                                            "IDL:omg.org/PortableServer/POAManager:1.0", &cenv);
    CORBA::Object wrapper(core);
    PortableServer::POAManager_var forged = PortableServer::POAManager::_narrow(&wrapper);
    try {
        forged->get_state(env);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
}

TEST_F(ManagerTest, PoaKeepsItsManagerAfterTheCallersReferenceGoes) {
    PortableServer::POA* child = nullptr;
    {
        // The duplicate gives the var a reference of its own to release at the end of the block;
        // the fixture's manager keeps its own.
        PortableServer::POAManager_var given = PortableServer::POAManager::_duplicate(
            manager->poamanager_object);
        child = make_poa(root, (name + "Child").c_str(), {}, given.in());
    }
    PortableServer::POAManager_var mine = child->the_POAManager(env);
    mine->activate(env);
    EXPECT_EQ(mine->get_state(env), PortableServer::POAManager::ACTIVE);
    child->destroy(0, 0, env);
    CORBA::release(child);
}

// INACTIVE is final and closes the process's queue group for good; keep this
// test last.
TEST_F(ManagerTest, ZzDeactivateIsFinal) {
    manager->activate(env);
    manager->deactivate(0, 0, env);
    Reply reply = call(ref);
    EXPECT_TRUE(reply.system_exception("UNKNOWN")) << reply.describe();
    EXPECT_EQ(servant.calls, 0);
    EXPECT_THROW(manager->activate(env), PortableServer::POAManager::AdapterInactive);
    EXPECT_THROW(manager->hold_requests(0, env), PortableServer::POAManager::AdapterInactive);
    EXPECT_THROW(manager->discard_requests(0, env), PortableServer::POAManager::AdapterInactive);
    EXPECT_THROW(manager->deactivate(0, 0, env), PortableServer::POAManager::AdapterInactive);
    // Destroyed here because TearDown skips this step once the manager is INACTIVE.
    poa->destroy(0, 0, env);
}

}  // namespace
