// Faults of the core on the error paths of a serving process: refused binds,
// failed reference creation, refused queue-group commands and failed
// reference-data lookups. Each call fails with its documented exception,
// leaves the documented state, and the process goes on serving: the live
// object answers collocated and over TCP, and the failed operation succeeds
// once the fault is gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>

#include "hardening_support.h"
#include "requests_support.h"

namespace {

// Queue-group commands go to the core under this implementation name.
[[maybe_unused]] const int implid_set = (setenv("QJ_IMPLID", "FaultsServer", 1), 0);

using hardtest::Answer;
using hardtest::CountedServant;

const char* const kInternal = "IDL:CORBA/StExcep/INTERNAL:1.0";

class FaultsServing : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        CORBA::Environment env;
        root = reqtest::root_poa();
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
        poa = reqtest::make_poa(root, "faults", {{'a', PortableServer::USER_ID}});
        live = new CountedServant('l');
        poa->activate_object_with_id(reqtest::make_oid("live"), live, env);
        CORBA::Object* ref = poa->id_to_reference(reqtest::make_oid("live"), env);
        live_key = hardtest::key_of(ref->get_ref());
        CORBA::release(ref);
    }
    static void TearDownTestSuite()
    {
        CORBA::Environment env;
        poa->destroy(0, 1, env);
        CORBA::release(poa);
        live->servant_delete();
        ORBCTL_tick();
    }
    void TearDown() override { ORBCTL_clear_faults(); }

    // The live object answers a collocated request and one over TCP.
    static void expect_serving(const std::vector<uint8_t>& key = live_key)
    {
        ORBCTL_reply r;
        ASSERT_EQ(ORBCTL_request_key(0, key.data(), static_cast<uint32_t>(key.size()), "ping", 1,
                                     nullptr, 0, &r),
                  1);
        EXPECT_TRUE(r.replied && r.status == 0) << "collocated status " << r.status << " "
                                                << r.exception_id;
        ORBCTL_reply_free(&r);
        hardtest::Connection conn;
        ASSERT_TRUE(conn.open());
        EXPECT_EQ(conn.call(key, "ping").name(), "NORMAL");
    }

    static PortableServer::POA* root;
    static PortableServer::POA* poa;
    static CountedServant* live;
    static std::vector<uint8_t> live_key;
    CORBA::Environment env;
};
PortableServer::POA* FaultsServing::root = nullptr;
PortableServer::POA* FaultsServing::poa = nullptr;
CountedServant* FaultsServing::live = nullptr;
std::vector<uint8_t> FaultsServing::live_key;

// A refused bind of an active object's reference: id_to_reference ends with
// ObjectNotActive whatever the core raised; the object stays active, and
// the next id_to_reference gives the reference, which reaches the servant.
TEST_F(FaultsServing, RefusedBind)
{
    const char* const refusals[] = {"IDL:CORBA/StExcep/BAD_INV_ORDER:1.0", kInternal};
    int n = 0;
    for (const char* refusal : refusals) {
        SCOPED_TRACE(refusal);
        PortableServer::ObjectId id = reqtest::make_oid(("bind" + std::to_string(++n)).c_str());
        CountedServant* s = new CountedServant('b');
        poa->activate_object_with_id(id, s, env);
        ORBCTL_fail(ORBCTL_CALL_BIND, nullptr, 2, refusal, 0, 1);
        EXPECT_THROW(poa->id_to_reference(id, env), PortableServer::POA::ObjectNotActive);
        ORBCTL_clear_faults();
        expect_serving();
        EXPECT_EQ(poa->id_to_servant(id, env), s);   // still active
        CORBA::Object* ref = poa->id_to_reference(id, env);
        ASSERT_NE(ref, nullptr);
        expect_serving(hardtest::key_of(ref->get_ref()));
        CORBA::release(ref);
        poa->deactivate_object(id, env);
        s->servant_delete();
    }
}

// A failed core reference. The reference is made under the implementation
// name first and under the POA's name when that fails: one failure is
// covered by the second try, and the reference still reaches the object;
// two raise BAD_PARAM 0x5A580007. A POA whose facade reference cannot be
// made is not created and leaves no child of that name behind.
TEST_F(FaultsServing, FailedReferenceCreation)
{
    ORBCTL_fail(ORBCTL_CALL_CREATE_REFERENCE, "FaultsServer", 2, kInternal, 0, 1);
    CORBA::Object* second =
        poa->create_reference_with_id(reqtest::make_oid("live"), "IDL:Faults/X:1.0", env);
    ASSERT_NE(second, nullptr);
    CORBA_Environment cenv{};
    EXPECT_STREQ(QJ_object_get_ImplID(second->get_ref(), 0, &cenv), "faults");
    expect_serving(hardtest::key_of(second->get_ref()));
    CORBA::release(second);

    ORBCTL_fail(ORBCTL_CALL_CREATE_REFERENCE, nullptr, 2, kInternal, 0, 2);
    try {
        CORBA::release(poa->create_reference_with_id(reqtest::make_oid("x"), "IDL:Faults/X:1.0", env));
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
    expect_serving();
    CORBA::Object* ref = poa->create_reference_with_id(reqtest::make_oid("x"), "IDL:Faults/X:1.0", env);
    ASSERT_NE(ref, nullptr);
    CORBA::release(ref);

    ORBCTL_fail(ORBCTL_CALL_CREATE_REFERENCE, nullptr, 2, kInternal, 0, -1);
    bool raised = false;
    try {
        PortableServer::POA* child = reqtest::make_poa(poa, "failed_child", {});
        CORBA::release(child);
    } catch (const CORBA::Exception&) {
        raised = true;
    }
    ORBCTL_clear_faults();
    EXPECT_TRUE(raised);
    EXPECT_THROW(poa->find_POA("failed_child", 0, env), PortableServer::POA::AdapterNonExistent);
    expect_serving();
    PortableServer::POA* child = reqtest::make_poa(poa, "failed_child", {});
    ASSERT_NE(child, nullptr);
    child->destroy(0, 1, env);
    CORBA::release(child);
}

// Refused queue-group commands raise AdapterInactive and leave the manager's
// state as it was, and with it what the core does with requests: an active
// manager keeps serving, a holding one keeps holding, and the held request
// is served once the manager becomes active.
TEST_F(FaultsServing, RefusedQueueGroupCommands)
{
    using State = PortableServer::POAManager::State;
    PortableServer::POAManager_var mgr = poa->the_POAManager(env);
    struct Case {
        const char* what;
        State from;
        void (*step)(PortableServer::POAManager*, CORBA::Environment&);
    };
    const Case cases[] = {
        {"hold from active", PortableServer::POAManager::ACTIVE,
         [](PortableServer::POAManager* m, CORBA::Environment& e) { m->hold_requests(0, e); }},
        {"deactivate from active", PortableServer::POAManager::ACTIVE,
         [](PortableServer::POAManager* m, CORBA::Environment& e) { m->deactivate(0, 0, e); }},
        {"activate from holding", PortableServer::POAManager::HOLDING,
         [](PortableServer::POAManager* m, CORBA::Environment& e) { m->activate(e); }},
        {"discard from holding", PortableServer::POAManager::HOLDING,
         [](PortableServer::POAManager* m, CORBA::Environment& e) { m->discard_requests(0, e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool holding = c.from == PortableServer::POAManager::HOLDING;
        if (holding)
            mgr->hold_requests(0, env);
        ORBCTL_fail(ORBCTL_CALL_QUEUE_GROUP, nullptr, 2, kInternal, 0, 1);
        EXPECT_THROW(c.step(mgr.in(), env), PortableServer::POAManager::AdapterInactive);
        EXPECT_EQ(mgr->get_state(env), c.from);
        ORBCTL_clear_faults();
        if (holding) {
            hardtest::Connection conn;
            ASSERT_TRUE(conn.send(hardtest::request_message(5, live_key, "ping")));
            EXPECT_EQ(conn.read_reply(300).name(), "NONE");   // still held
            mgr->activate(env);
            EXPECT_EQ(conn.read_reply().name(), "NORMAL");
        }
        EXPECT_EQ(mgr->get_state(env), PortableServer::POAManager::ACTIVE);
        expect_serving();
    }
}

// A reference-data lookup the core refuses while a request is dispatched:
// no POA is found and the client receives UNKNOWN; the next request is
// served. reference_to_id under the same fault raises WrongAdapter.
TEST_F(FaultsServing, FailedLookups)
{
    ORBCTL_fail(ORBCTL_CALL_GET_ID, "FaultsServer", 2, kInternal, 0, 1);
    hardtest::Connection conn;
    Answer a = conn.call(live_key, "ping");
    EXPECT_EQ(a.name(), "UNKNOWN");
    ORBCTL_clear_faults();
    EXPECT_EQ(conn.call(live_key, "ping").name(), "NORMAL");

    CORBA::Object* ref = poa->id_to_reference(reqtest::make_oid("live"), env);
    ORBCTL_fail(ORBCTL_CALL_GET_ID, "FaultsServer", 2, kInternal, 0, -1);
    try {
        PortableServer::ObjectId_var none = poa->reference_to_id(ref, env);
        ADD_FAILURE() << "no exception";
    } catch (const CORBA::Exception& e) {
        EXPECT_STREQ(e.id(), "IDL:omg.org/PortableServer/POA/WrongAdapter:1.0");
    }
    ORBCTL_clear_faults();
    PortableServer::ObjectId_var id = poa->reference_to_id(ref, env);
    EXPECT_EQ(reqtest::oid_text(*id), "live");
    CORBA::release(ref);
    expect_serving();
}

// A core error met while a facade finds its record is written to the
// standard error stream as one diagnostic line naming the source file by its
// own name, not by the path it was built from.
TEST_F(FaultsServing, CoreErrorLineNamesTheSourceFile)
{
    PortableServer::POAManager_var mgr = poa->the_POAManager(env);
    PortableServer::Current* current = reqtest::poa_current();
    struct Case {
        const char* file;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"poamanagerinfo.cpp", [&] { mgr->get_state(env); }},
        {"currentinfo.cpp", [&] { PortableServer::POA_var p = current->get_POA(env); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testing::internal::CaptureStderr();
        ORBCTL_fail(ORBCTL_CALL_GET_ID, nullptr, 2, kInternal, 0, 1);
        try {
            c.run();
        } catch (const CORBA::Exception&) {
        }
        ORBCTL_clear_faults();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::regex line(std::string("!!!Exception\t[0-9]+/[0-9]+ \\[") + c.file +
                              "\\([0-9]+\\)\\]:\tCORBA_USER_EXCEPTION:\t" +
                              "IDL:CORBA/StExcep/INTERNAL:1\\.0\\(0\\)\n");
        EXPECT_TRUE(std::regex_search(err, line)) << err;
    }
}

}  // namespace

namespace {
// A servant whose operation throws what is not a CORBA exception.
class ThrowingServant : public PortableServer::ServantBase {
public:
    explicit ThrowingServant(bool memory) : memory_(memory) {}
    CORBA::Boolean invoke(CORBA::ServerRequest*, CORBA::Environment&) override
    {
        if (memory_)
            throw std::bad_alloc();
        throw std::runtime_error("servant failed");
    }

private:
    bool memory_;
};
}  // namespace

// The servant ran before it threw: the client hears UNKNOWN (NO_RESOURCES
// when it ran out of memory) with completion MAYBE, and the POA goes on
// serving.
TEST_F(FaultsServing, NonCorbaExceptionOfAServantIsAnsweredWithCompletionMaybe)
{
    struct Case {
        bool memory;
        const char* id;
    } cases[] = {{false, "IDL:CORBA/StExcep/UNKNOWN:1.0"}, {true, "IDL:CORBA/StExcep/NO_RESOURCES:1.0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ThrowingServant thrower(c.memory);
        poa->activate_object_with_id(reqtest::make_oid("thrower"), &thrower, env);
        CORBA::Object* ref = poa->id_to_reference(reqtest::make_oid("thrower"), env);
        std::vector<uint8_t> key = hardtest::key_of(ref->get_ref());
        CORBA::release(ref);
        ORBCTL_reply r;
        ASSERT_EQ(ORBCTL_request_key(0, key.data(), static_cast<uint32_t>(key.size()), "ping", 1,
                                     nullptr, 0, &r),
                  1);
        EXPECT_EQ(r.status, 2u);
        EXPECT_STREQ(r.exception_id, c.id);
        EXPECT_EQ(r.completed, uint32_t(CORBA_COMPLETED_MAYBE));
        ORBCTL_reply_free(&r);
        poa->deactivate_object(reqtest::make_oid("thrower"), env);
    }
    expect_serving();
}
