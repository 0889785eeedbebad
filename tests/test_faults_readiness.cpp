// Faults of the server's readiness announcement, in a process of its own
// (the announcement is made once per process): a failed implementation
// lookup and a refused announcement each make the POA manager's activate
// raise BAD_PARAM 0x5A580007 and leave the manager holding; the next
// activate succeeds and the process serves over TCP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "hardening_support.h"
#include "requests_support.h"

namespace {

[[maybe_unused]] const int implid_set = (setenv("QJ_IMPLID", "ReadyServer", 1), 0);
const char* const kInternal = "IDL:CORBA/StExcep/INTERNAL:1.0";

size_t announcements(bool failed)
{
    size_t n = 0;
    for (size_t i = 0; i < ORBCTL_record_count(ORBCTL_CALL_IMPL_IS_READY); ++i) {
        ORBCTL_record r;
        if (ORBCTL_record_get(ORBCTL_CALL_IMPL_IS_READY, i, &r) && (r.failed != 0) == failed)
            ++n;
    }
    return n;
}

TEST(FaultsReadiness, FailedLookupAndRefusedAnnouncement)
{
    CORBA::Environment env;
    PortableServer::POA* root = reqtest::root_poa();
    PortableServer::POA* poa = reqtest::make_poa(root, "ready", {{'a', PortableServer::USER_ID}});
    hardtest::CountedServant* servant = new hardtest::CountedServant('r');
    PortableServer::POAManager_var mgr = root->the_POAManager(env);
    ASSERT_EQ(mgr->get_state(env), PortableServer::POAManager::HOLDING);

    struct Step {
        int call;
        size_t refused_after;
    };
    const Step steps[] = {{ORBCTL_CALL_IMPL_LOOKUP, 0}, {ORBCTL_CALL_IMPL_IS_READY, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.call);
        ORBCTL_fail(step.call, "ReadyServer", 2, kInternal, 0, 1);
        try {
            mgr->activate(env);
            ADD_FAILURE() << "no exception";
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            EXPECT_EQ(e.minor(), 0x5A580007u);
        }
        ORBCTL_clear_faults();
        EXPECT_EQ(mgr->get_state(env), PortableServer::POAManager::HOLDING);
        EXPECT_EQ(announcements(true), step.refused_after);
    }
    mgr->activate(env);
    EXPECT_EQ(mgr->get_state(env), PortableServer::POAManager::ACTIVE);

    poa->activate_object_with_id(reqtest::make_oid("r"), servant, env);
    CORBA::Object* ref = poa->id_to_reference(reqtest::make_oid("r"), env);
    hardtest::Connection conn;
    ASSERT_TRUE(conn.open());
    EXPECT_EQ(conn.call(hardtest::key_of(ref->get_ref()), "ping").name(), "NORMAL");
    CORBA::release(ref);
    poa->destroy(0, 1, env);
    CORBA::release(poa);
    servant->servant_delete();
    ORBCTL_tick();
}

}  // namespace
