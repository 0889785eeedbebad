// The six mappings between servants, ids and references: registration of a
// reference once, duplicates afterwards, implicit activation, the default
// servant, and the exceptions each mapping turns its failures into.
#include <gtest/gtest.h>

#include <string>

#include "orbcore_control.h"
#include "poainfo.h"
#include "record_support.h"

using rectest::oid;

namespace {

// The count runs on from test to test, since nothing here clears it, so each test notes it first
// and checks the difference. One more record means one more registration with the core.
size_t binds() { return ORBCTL_record_count(ORBCTL_CALL_BIND); }

// Uniqueness stays at its default, UNIQUE_ID, so a servant has one id and later mappings find the
// first activation again. The list is initialised straight from braces, which keeps its array
// alive as long as the list; one copied from a temporary list would dangle.
const std::initializer_list<std::pair<char, int>> kImplicitUnique = {
    {'i', PortableServer::IMPLICIT_ACTIVATION}};
// With MULTIPLE_ID the same implicit activation gives a servant a further id on each mapping, as
// ServantToIdCases checks.
const std::initializer_list<std::pair<char, int>> kImplicitMultiple = {
    {'i', PortableServer::IMPLICIT_ACTIVATION}, {'u', PortableServer::MULTIPLE_ID}};

}  // namespace

// The bind count tells registration from duplication: it rises by one for the first reference and
// must then stay at before + 1 through a second servant_to_reference and an id_to_reference.
TEST(PoaMappings, ServantToReferenceRegistersOnceThenDuplicates) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa(kImplicitUnique);
    rectest::Servant servant("IDL:rectest/Registered:1.0");
    const size_t before = binds();
    CORBA::Object* first = poa->servant_to_reference(&servant, env);  // implicit activation
    EXPECT_EQ(binds(), before + 1);
    CORBA::Object* second = poa->servant_to_reference(&servant, env);
    EXPECT_EQ(binds(), before + 1);
    // The two results are separate C++ objects for one CORBA object: the pointers differ while the
    // equivalence check holds.
    EXPECT_NE(first, second);
    CORBA_Environment cenv{};
    EXPECT_TRUE(CORBA_object_is_equivalent(first->get_ref(), second->get_ref(), &cenv));
    EXPECT_TRUE(WZ_object_is_bound(first->get_ref()));
    CORBA_Environment ids{};
    // No call in this test passes an interface id, so the one in the reference must come from the
    // servant.
    EXPECT_STREQ(QJ_object_get_IntfID(first->get_ref(), 0, &ids), "IDL:rectest/Registered:1.0");

    // servant_to_id gives the same id, a copy the caller owns.
    PortableServer::ObjectId_var id = poa->servant_to_id(&servant, env);
    PortableServer::ObjectId_var from_ref = poa->reference_to_id(first, env);
    EXPECT_EQ(rectest::text(*id), rectest::text(*from_ref));
    // id_to_reference returns a duplicate of the registered reference too.
    CORBA::Object* third = poa->id_to_reference(*id, env);
    EXPECT_EQ(binds(), before + 1);
    EXPECT_TRUE(CORBA_object_is_equivalent(first->get_ref(), third->get_ref(), &cenv));
    // Three references came from one bind, but each was handed out separately and needs a release
    // of its own.
    CORBA::release(first);
    CORBA::release(second);
    CORBA::release(third);
    rectest::destroy_poa(poa);
}

// id_to_reference of an object activated without a reference: the object's
// own id goes into the reference, registered once.
TEST(PoaMappings, IdToReferenceRegistersOnceThenDuplicates) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID}});
    rectest::Servant servant;
    PortableServer::ObjectId id = oid("account-7");
    poa->activate_object_with_id(id, &servant, env);
    // Taken after the activation, so that only what id_to_reference registers is counted.
    const size_t before = binds();
    CORBA::Object* a = poa->id_to_reference(id, env);
    CORBA::Object* b = poa->id_to_reference(id, env);
    EXPECT_EQ(binds(), before + 1);
    PortableServer::ObjectId_var back = poa->reference_to_id(b, env);
    EXPECT_EQ(rectest::text(*back), "account-7");
    EXPECT_EQ(poa->reference_to_servant(a, env), &servant);
    CORBA::release(a);
    CORBA::release(b);
    EXPECT_THROW(poa->id_to_reference(oid("never"), env), PortableServer::POA::ObjectNotActive);
    PortableServer::ObjectId empty;
    // An empty id is not active either, yet it must raise BAD_PARAM and not ObjectNotActive: it is
    // refused as an argument, not reported as a failed lookup.
    EXPECT_THROW(poa->id_to_reference(empty, env), CORBA::StExcep::BAD_PARAM);
    EXPECT_THROW(poa->id_to_servant(empty, env), CORBA::StExcep::BAD_PARAM);
    rectest::destroy_poa(poa);
}

TEST(PoaMappings, ServantToIdCases) {
    CORBA::Environment env;
    // This servant is passed to the first three POAs in turn; each block destroys its POA before
    // the next one starts.
    rectest::Servant servant;
    {
        POAInfo* poa = rectest::make_poa({});  // RETAIN, UNIQUE_ID, NO_IMPLICIT
        // Without implicit activation the mapping only looks the servant up, so it fails here and
        // succeeds after activate_object.
        EXPECT_THROW(poa->servant_to_id(&servant, env), PortableServer::POA::ServantNotActive);
        PortableServer::ObjectId_var activated = poa->activate_object(&servant, env);
        PortableServer::ObjectId* copy = poa->servant_to_id(&servant, env);
        EXPECT_EQ(rectest::text(*copy), rectest::text(*activated));
        delete copy;  // the caller's own copy
        EXPECT_THROW(poa->servant_to_reference(nullptr, env), CORBA::StExcep::BAD_PARAM);
        rectest::destroy_poa(poa);
    }
    {
        POAInfo* poa = rectest::make_poa(kImplicitMultiple);
        // Each call activates the servant anew, so a and b differ, and both ids lead back to the
        // same servant.
        PortableServer::ObjectId_var a = poa->servant_to_id(&servant, env);
        PortableServer::ObjectId_var b = poa->servant_to_id(&servant, env);
        EXPECT_NE(rectest::text(*a), rectest::text(*b));
        EXPECT_EQ(poa->id_to_servant(*a, env), &servant);
        EXPECT_EQ(poa->id_to_servant(*b, env), &servant);
        rectest::destroy_poa(poa);
    }
    {
        POAInfo* poa = rectest::make_poa(
            {{'p', PortableServer::USE_DEFAULT_SERVANT}, {'u', PortableServer::MULTIPLE_ID}});
        // The policy alone is not enough: until set_servant has supplied a default servant, there
        // is no id to answer with.
        EXPECT_THROW(poa->servant_to_id(&servant, env), PortableServer::POA::ServantNotActive);
        rectest::Servant fallback;
        poa->set_servant(&fallback, env);
        PortableServer::ObjectId* id = poa->servant_to_id(&servant, env);  // any servant
        // The servant asked about is neither active in this POA nor its default servant, but still
        // gets the default servant's id.
        EXPECT_EQ(rectest::text(*id), rectest::text(*poa->oid_default));
        delete id;
        EXPECT_NE(poa->oid_default, nullptr);
        // Makes the POA drop its default servant, a local of this block, before the POA itself
        // goes.
        poa->set_servant(nullptr, env);
        rectest::destroy_poa(poa);
    }
    {
        POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID}});
        rectest::Servant active;
        poa->activate_object_with_id(oid("u"), &active, env);
        // Being active does not help: in this USER_ID POA without implicit activation the policies
        // are refused first. A reference for such an object comes from id_to_reference, as in the
        // test above.
        EXPECT_THROW(poa->servant_to_reference(&active, env), PortableServer::POA::WrongPolicy);
        rectest::destroy_poa(poa);
    }
}

TEST(PoaMappings, ReferenceToServant) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID}});
    POAInfo* other = rectest::make_poa({{'a', PortableServer::USER_ID}});
    rectest::Servant servant;
    poa->activate_object_with_id(oid("here"), &servant, env);
    CORBA::Object* active = poa->create_reference_with_id(oid("here"), "IDL:X:1.0", env);
    // Creating a reference activates nothing, so this id has a valid reference but no servant.
    CORBA::Object* inactive = poa->create_reference_with_id(oid("gone"), "IDL:X:1.0", env);
    // It carries the same id as the active object, so only a check of the POA, not of the id, can
    // tell the two apart.
    CORBA::Object* foreign = other->create_reference_with_id(oid("here"), "IDL:X:1.0", env);
    EXPECT_EQ(poa->reference_to_servant(active, env), &servant);
    EXPECT_THROW(poa->reference_to_servant(foreign, env), PortableServer::POA::WrongAdapter);
    EXPECT_THROW(poa->reference_to_id(foreign, env), PortableServer::POA::WrongAdapter);
    EXPECT_THROW(poa->reference_to_servant(inactive, env), PortableServer::POA::ObjectNotActive);

    POAInfo* with_default = rectest::make_poa({{'a', PortableServer::USER_ID},
                                               {'u', PortableServer::MULTIPLE_ID},
                                               {'p', PortableServer::USE_DEFAULT_SERVANT}});
    rectest::Servant fallback, mapped;
    CORBA::Object* any = with_default->create_reference_with_id(oid("any"), "IDL:X:1.0", env);
    // With no default servant set and nothing active under the id, neither source can supply a
    // servant.
    EXPECT_THROW(with_default->reference_to_servant(any, env), PortableServer::POA::ObjectNotActive);
    with_default->set_servant(&fallback, env);
    EXPECT_EQ(with_default->reference_to_servant(any, env), &fallback);
    with_default->activate_object_with_id(oid("mapped"), &mapped, env);
    // The active object map goes before the default servant: "mapped" gives its own servant, while
    // "other", which was never activated, falls back to the default.
    EXPECT_EQ(with_default->id_to_servant(oid("mapped"), env), &mapped);
    EXPECT_EQ(with_default->id_to_servant(oid("other"), env), &fallback);
    with_default->set_servant(nullptr, env);
    for (CORBA::Object* r : {active, inactive, foreign, any}) CORBA::release(r);
    rectest::destroy_poa(poa);
    rectest::destroy_poa(other);
    rectest::destroy_poa(with_default);
}

// reference_to_id needs no policy: it works on a NON_RETAIN POA, also when
// the name data length is a multiple of 4 (name of 3 characters).
TEST(PoaMappings, ReferenceToIdOnNonRetainPoa) {
    CORBA::Environment env;
    PortableServer::POA* facade = rectest::root()->create_POA(
        "N3x", nullptr, CORBA::PolicyList(), env);  // N = 4
    CORBA::PolicyList policies(3);
    // The constructor argument sets only the maximum; the length must be set before the elements
    // are assigned.
    policies.length(3);
    policies[0] = facade->create_servant_retention_policy(PortableServer::NON_RETAIN, env);
    // NON_RETAIN cannot be combined with the default request processing policy, which relies on
    // the active object map. No servant manager is ever set, and reference_to_id does not need
    // one.
    policies[1] = facade->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER, env);
    policies[2] = facade->create_id_assignment_policy(PortableServer::USER_ID, env);
    PortableServer::POA* child = facade->create_POA("abc", nullptr, policies, env);
    POAInfo* info = rectest::info_of(child);
    CORBA::Object* ref = info->create_reference_with_id(oid("k9"), "IDL:X:1.0", env);
    PortableServer::ObjectId_var id = info->reference_to_id(ref, env);
    EXPECT_EQ(rectest::text(*id), "k9");
    CORBA::release(ref);
    // Destroying the parent destroys the child as well, so for the child only the facade reference
    // is left to release.
    rectest::destroy_poa(rectest::info_of(facade));
    CORBA::release(child);
    CORBA::release(facade);
}

// A refused bind: the reference is not handed out, the mapping's own
// exception replaces the bind's (BAD_INV_ORDER 0x5A580303 when the core names
// BAD_INV_ORDER, NO_RESOURCES 0x5A580304 otherwise).
TEST(PoaMappings, RefusedBind) {
    // Pairs the exception id the core's bind fails with and the exception and minor code that
    // register_reference must raise for it.
    struct Case {
        const char* core_id;
        const char* expected;
        CORBA::ULong minor;
    };
    const Case cases[] = {
        {"IDL:CORBA/StExcep/BAD_INV_ORDER:1.0", "BAD_INV_ORDER", 0x5A580303},
        {"IDL:CORBA/StExcep/INTERNAL:1.0", "NO_RESOURCES", 0x5A580304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CORBA::Environment env;
        POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID}});
        rectest::Servant servant;
        PortableServer::ObjectId id = oid("refused");
        poa->activate_object_with_id(id, &servant, env);
        // Set after the activation, so that the fault meets the bind made by register_reference.
        ORBCTL_fail(ORBCTL_CALL_BIND, nullptr, 2, c.core_id, 0, 1);
        std::string got;
        CORBA::ULong minor = 0;
        try {
            // Called directly because the public mappings replace this exception, and its minor
            // code would not be seen through them. If nothing is thrown, got stays empty and the
            // comparison below fails.
            CORBA::Object* ref = poa->register_reference(&servant, &id, env);
            CORBA::release(ref);
        } catch (CORBA::StExcep::BAD_INV_ORDER& e) {
            got = "BAD_INV_ORDER";
            minor = e.minor();
        } catch (CORBA::StExcep::NO_RESOURCES& e) {
            got = "NO_RESOURCES";
            minor = e.minor();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(minor, c.minor);
        // Through the mapping the final exception is its own.
        PortableServer::ObjectId other_id = oid("refused-2");
        // The POA has the default UNIQUE_ID, so the first servant, still active under "refused",
        // could not be activated under another id.
        rectest::Servant second;
        poa->activate_object_with_id(other_id, &second, env);
        ORBCTL_fail(ORBCTL_CALL_BIND, nullptr, 2, c.core_id, 0, 1);
        // The object is active here, so ObjectNotActive stands for the refused bind; the caller
        // cannot tell it from an unknown id.
        EXPECT_THROW(poa->id_to_reference(other_id, env), PortableServer::POA::ObjectNotActive);
        // Leaves no fault behind for the destroy or for the next case.
        ORBCTL_clear_faults();
        rectest::destroy_poa(poa);
    }
}
