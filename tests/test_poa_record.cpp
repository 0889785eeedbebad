// The POA record: policy evaluation with the four refused combinations, the
// policy factories, the shared default manager, and _poa_init.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "orbcore_control.h"
#include "poainfo.h"
#include "record_support.h"
#include "requests_support.h"

namespace {

using PS = std::initializer_list<std::pair<char, int>>;

// One row of the policy table. A refused row leaves tags as {}, which is never compared, because
// the loop goes on to the next row once the exception is seen.
struct PolicyCase {
    const char* what;
    PS policies;
    bool refused;
    // Expected tags when accepted: thread, lifespan, uniqueness, assignment,
    // implicit, retention, processing.
    CORBA::ULong tags[7];
};

}  // namespace

TEST(PoaRecordPolicies, EvaluationAndRefusedCombinations) {
    using namespace PortableServer;
    // The tags run on through all seven policies instead of starting again at 0 for each: 0-1
    // thread, 2-3 lifespan, 4-5 uniqueness, 6-7 assignment, 8-9 implicit, 10-11 retention, 12-14
    // processing. A {'u', MULTIPLE_ID} therefore turns the default 4 in the third place into 5 and
    // leaves the other six alone.
    const PolicyCase cases[] = {
        {"defaults", {}, false, {0, 2, 4, 7, 9, 10, 12}},
        {"later overrides earlier", {{'r', RETAIN}, {'r', NON_RETAIN}, {'p', USE_SERVANT_MANAGER}},
         false, {0, 2, 4, 7, 9, 11, 14}},
        {"every policy set",
         {{'t', SINGLE_THREAD_MODEL}, {'l', PERSISTENT}, {'u', MULTIPLE_ID}, {'a', USER_ID},
          {'i', NO_IMPLICIT_ACTIVATION}, {'r', RETAIN}, {'p', USE_DEFAULT_SERVANT}},
         false, {1, 3, 5, 6, 9, 10, 13}},
        {"NON_RETAIN with the default map-only processing", {{'r', NON_RETAIN}}, true, {}},
        {"NON_RETAIN, USE_ACTIVE_OBJECT_MAP_ONLY",
         {{'r', NON_RETAIN}, {'p', USE_ACTIVE_OBJECT_MAP_ONLY}}, true, {}},
        {"NON_RETAIN, USE_SERVANT_MANAGER accepted", {{'r', NON_RETAIN}, {'p', USE_SERVANT_MANAGER}},
         false, {0, 2, 4, 7, 9, 11, 14}},
        {"USE_DEFAULT_SERVANT with the default UNIQUE_ID", {{'p', USE_DEFAULT_SERVANT}}, true, {}},
        {"USE_DEFAULT_SERVANT, MULTIPLE_ID accepted", {{'p', USE_DEFAULT_SERVANT}, {'u', MULTIPLE_ID}},
         false, {0, 2, 5, 7, 9, 10, 13}},
        {"IMPLICIT_ACTIVATION, SYSTEM_ID, RETAIN accepted", {{'i', IMPLICIT_ACTIVATION}}, false,
         {0, 2, 4, 7, 8, 10, 12}},
        {"IMPLICIT_ACTIVATION, SYSTEM_ID, NON_RETAIN",
         {{'i', IMPLICIT_ACTIVATION}, {'r', NON_RETAIN}, {'p', USE_SERVANT_MANAGER}}, true, {}},
        {"IMPLICIT_ACTIVATION, USER_ID", {{'i', IMPLICIT_ACTIVATION}, {'a', USER_ID}}, true, {}},
        {"IMPLICIT_ACTIVATION, USER_ID, NON_RETAIN",
         {{'i', IMPLICIT_ACTIVATION}, {'a', USER_ID}, {'r', NON_RETAIN}, {'p', USE_SERVANT_MANAGER}},
         true, {}},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.refused) {
            // The refusal leaves no record behind for the test to destroy, hence the continue.
            EXPECT_THROW(rectest::make_poa(c.policies), PortableServer::POA::InvalidPolicy);
            continue;
        }
        POAInfo* poa = rectest::make_poa(c.policies);
        ASSERT_NE(poa, nullptr);
        // The order here must match PolicyCase::tags, since the two arrays are compared index by
        // index.
        const CORBA::ULong got[7] = {poa->thread_policy,
                                     poa->lifespan_policy,
                                     poa->object_id_uniqeness_policy,
                                     poa->id_assignment_policy,
                                     poa->implicit_activation_policy,
                                     poa->servant_retention_policy,
                                     poa->request_processing_policy};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], c.tags[i]) << "policy " << i;
        rectest::destroy_poa(poa);
    }
}

TEST(PoaRecordPolicies, RefusalTracesTheCombination) {
    // The root POA is made before the trace opens, so that its set-up cannot add lines to the
    // capture.
    rectest::root();
    rectest::Trace trace;
    EXPECT_THROW(rectest::make_poa({{'p', PortableServer::USE_DEFAULT_SERVANT}}),
                 PortableServer::POA::InvalidPolicy);
    std::vector<std::string> lines = trace.lines();
    auto at = std::find(lines.begin(), lines.end(), "ERROR InvaridPolicy! USE_DEFAULT_SERVANT,UNIQUE_ID");
    ASSERT_NE(at, lines.end());
    // The next line is dereferenced below, so the message must not be the last one captured.
    ASSERT_NE(at + 1, lines.end());
    // The combination is written first by itself and directly afterwards by the constructor, in
    // brackets and with a closing full stop.
    EXPECT_EQ(*(at + 1), "POAInfo::POAInfo [ERROR InvaridPolicy! USE_DEFAULT_SERVANT,UNIQUE_ID.]");
}

// A policy object whose reference data are shorter than 4 bytes counts as
// tag 0; one the core cannot read is ignored.
TEST(PoaRecordPolicies, ShortOrUnreadablePolicyData) {
    rectest::root();
    CORBA::Environment env;
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    unsigned char two[2] = {1, 0};
    // The members are maximum, length and buffer. Read as a little-endian number the two bytes
    // would give 1, so the 0 expected below shows that short data are not decoded in part.
    CORBA_sequence_octet data = {2, 2, two};
    CORBA::Object short_policy(QJ_create_object_reference(&data, "IDL:X:1.0", "X", &cenv));
    EXPECT_EQ(findPolicyTag(&short_policy, env), 0u);
    // An object without a core reference has no data to read. The result is all ones and not 0,
    // because 0 is itself a valid tag, the default thread policy.
    CORBA::Object dead(nullptr);
    EXPECT_EQ(findPolicyTag(&dead, env), 0xFFFFFFFFu);
}

TEST(PoaRecordPolicies, FactoriesReturnOneObjectPerValue) {
    CORBA::Environment env;
    rectest::root();
    PortableServer::ThreadPolicy* a =
        POAInfo::create_thread_policy(PortableServer::ORB_CTRL_MODEL, env);
    PortableServer::ThreadPolicy* b =
        POAInfo::create_thread_policy(PortableServer::ORB_CTRL_MODEL, env);
    // Compares addresses, not values: asking twice for one value must give the same object.
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->value(env), PortableServer::ORB_CTRL_MODEL);
    PortableServer::LifespanPolicy* p =
        POAInfo::create_lifespan_policy(PortableServer::PERSISTENT, env);
    EXPECT_EQ(p->value(env), PortableServer::PERSISTENT);
    // The three processing values are 0 to 2, so 3 is the first one out of range. A try block is
    // used instead of EXPECT_THROW because the minor code is checked too.
    try {
        POAInfo::create_request_processing_policy((PortableServer::RequestProcessingPolicyValue)3,
                                                  env);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
}

TEST(PoaRecordInit, PoasWithoutManagerShareTheDefaultManager) {
    POAInfo* a = rectest::make_poa({});
    POAInfo* b = rectest::make_poa({});
    EXPECT_EQ(a->get_poa_manager_info(), b->get_poa_manager_info());
    EXPECT_EQ(a->get_poa_manager_info(), rectest::root_info()->get_poa_manager_info());
    // The comparisons above only show that the managers are equal; this one ties them to the
    // global default.
    EXPECT_EQ(a->get_poa_manager_info(), default_poa_manager_info);
    rectest::destroy_poa(a);
    rectest::destroy_poa(b);
}

TEST(PoaRecordInit, RootPoaAndSecondInit) {
    POAInfo* root = rectest::root_info();
    EXPECT_STREQ(root->the_adapter_name(), "rootPOA");
    // The root differs here from a POA made with default policies, which gets
    // NO_IMPLICIT_ACTIVATION. SYSTEM_ID goes with it, as implicit activation is refused with
    // USER_ID.
    EXPECT_EQ(root->implicit_activation_policy, implicitActivationPolicy_IMPLICIT_ACTIVATION_tag);
    EXPECT_EQ(root->id_assignment_policy, idAssignmentPolicy_SYSTEM_ID_tag);
    void* again = _poa_init(POAInfo::_orb, POAInfo::_boa);
    EXPECT_EQ(root_poa_info, root);  // nothing new was made
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    // The second call hands back a core reference of the caller's own, released below. It is
    // compared by equivalence, as it need not be the same pointer.
    EXPECT_TRUE(CORBA_object_is_equivalent(again, POAInfo::root_poa->get_ref(), &cenv));
    CORBA_object_release(again, &cenv);
    EXPECT_EQ(_cpp_poa_init, &_poa_init);
}
