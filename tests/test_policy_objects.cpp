// The seven policy objects: type and default value, _cast, copy, and the
// policy interfaces' _narrow (value from the reference's policy tag) and
// _duplicate (a copy).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "poa.h"
#include "portableserver_idassignmentpolicy_impl.h"
#include "portableserver_iduniquenesspolicy_impl.h"
#include "portableserver_implicitactivationpolicy_impl.h"
#include "portableserver_lifespanpolicy_impl.h"
#include "portableserver_requestprocessingpolicy_impl.h"
#include "portableserver_servantretentionpolicy_impl.h"
#include "portableserver_threadpolicy_impl.h"

namespace PS = PortableServer;

namespace {

// Each row describes one policy kind, with its interface and implementation types hidden behind
// functions that take and return plain CORBA pointers. The test bodies can then run unchanged for
// every kind: they build an object through the row, act on it, and compare the result with the
// row's numbers. Objects that come back from make, narrow and duplicate belong to the test, which
// releases them.
struct PolicyCase {
    const char* name;
    const char* repository_id;
    CORBA::ULong policy_type;
    CORBA::ULong default_value;
    // A value's tag is first_tag plus the value: NON_RETAIN, value 1 of a kind starting at 10, has
    // tag 11.
    CORBA::ULong first_tag;                                  // tag of the value 0
    CORBA::ULong value_count;                                // number of values
    std::function<CORBA::Policy*(CORBA::ULong value)> make;  // new impl object
    // value() through the policy interface; the object must be one.
    std::function<CORBA::ULong(CORBA::Object*)> value_of;
    // The object viewed as the policy interface, as void* (what _cast gives).
    std::function<void*(CORBA::Object*)> as_interface;
    std::function<CORBA::Object*(CORBA::Object*)> narrow;
    std::function<CORBA::Object*(CORBA::Object*)> duplicate;
    std::function<bool(CORBA::Object*)> is_impl;
};

// Iface and Impl are named explicitly by the caller, while Value is deduced from the default. The
// lambdas capture nothing and depend on these types alone.
template <class Iface, class Impl, class Value>
PolicyCase make_case(const char* name, const char* id, CORBA::ULong type, Value def,
                     CORBA::ULong first_tag, CORBA::ULong count) {
    return PolicyCase{
        name,
        id,
        type,
        static_cast<CORBA::ULong>(def),
        first_tag,
        count,
        [](CORBA::ULong v) -> CORBA::Policy* {
            Impl* p = new Impl;
            // The value is written straight into the implementation object, so a test can pick one
            // without going through a POA or a reference.
            p->__value = static_cast<Value>(v);
            return p;
        },
        [](CORBA::Object* o) -> CORBA::ULong {
            CORBA::Environment env;
            return static_cast<CORBA::ULong>(dynamic_cast<Iface*>(o)->value(env));
        },
        [](CORBA::Object* o) -> void* { return static_cast<Iface*>(dynamic_cast<Iface*>(o)); },
        [](CORBA::Object* o) -> CORBA::Object* { return Iface::_narrow(o); },
        [](CORBA::Object* o) -> CORBA::Object* {
            // dynamic_cast turns a null pointer into a null pointer, so a null argument reaches
            // _duplicate as null.
            return Iface::_duplicate(dynamic_cast<Iface*>(o));
        },
        [](CORBA::Object* o) { return dynamic_cast<Impl*>(o) != nullptr; }};
}

// The tag ranges follow each other without gaps: each row's first tag is the previous row's first
// tag plus its count, ending with 12 to 14 for request processing. A change to one count therefore
// moves the rows after it.
std::vector<PolicyCase> policy_cases() {
    return {
        make_case<PS::ThreadPolicy, PortableServer_ThreadPolicy_impl>(
            "Thread", "IDL:omg.org/PortableServer/ThreadPolicy:1.0", 16, PS::ORB_CTRL_MODEL, 0, 2),
        make_case<PS::LifespanPolicy, PortableServer_LifespanPolicy_impl>(
            "Lifespan", "IDL:omg.org/PortableServer/LifespanPolicy:1.0", 17, PS::TRANSIENT, 2, 2),
        make_case<PS::IdUniquenessPolicy, PortableServer_IdUniquenessPolicy_impl>(
            "IdUniqueness", "IDL:omg.org/PortableServer/IdUniquenessPolicy:1.0", 18, PS::UNIQUE_ID,
            4, 2),
        make_case<PS::IdAssignmentPolicy, PortableServer_IdAssignmentPolicy_impl>(
            "IdAssignment", "IDL:omg.org/PortableServer/IdAssignmentPolicy:1.0", 19, PS::SYSTEM_ID,
            6, 2),
        make_case<PS::ImplicitActivationPolicy, PortableServer_ImplicitActivationPolicy_impl>(
            "ImplicitActivation", "IDL:omg.org/PortableServer/ImplicitActivationPolicy:1.0", 20,
            PS::NO_IMPLICIT_ACTIVATION, 8, 2),
        make_case<PS::ServantRetentionPolicy, PortableServer_ServantRetentionPolicy_impl>(
            "ServantRetention", "IDL:omg.org/PortableServer/ServantRetentionPolicy:1.0", 21,
            PS::RETAIN, 10, 2),
        make_case<PS::RequestProcessingPolicy, PortableServer_RequestProcessingPolicy_impl>(
            "RequestProcessing", "IDL:omg.org/PortableServer/RequestProcessingPolicy:1.0", 22,
            PS::USE_ACTIVE_OBJECT_MAP_ONLY, 12, 3),
    };
}

}  // namespace

class PolicyObjectTest : public ::testing::TestWithParam<PolicyCase> {
protected:
    void SetUp() override { mapping_support::ensure_orb(); }
};

TEST_P(PolicyObjectTest, NewObjectHasItsTypeAndDefaultValueAndNoReference) {
    const PolicyCase& c = GetParam();
    // With no reference there is no tag to read, so the narrowed object shows what its constructor
    // set.
    CORBA::Object unbound;
    CORBA::Object* made = c.narrow(&unbound);  // the constructor's state, no reference
    ASSERT_NE(made, nullptr);
    CORBA::Environment env;
    EXPECT_EQ(dynamic_cast<CORBA::Policy*>(made)->policy_type(env), c.policy_type);
    EXPECT_EQ(c.value_of(made), c.default_value);
    EXPECT_EQ(made->get_ref(), nullptr);
    CORBA::release(made);
}

TEST_P(PolicyObjectTest, CastAnswersOwnIdAndPassesOthersToPolicyBase) {
    const PolicyCase& c = GetParam();
    CORBA::Policy* p = c.make(0);
    // Both sides are void pointers, so they match only if _cast returns the address of the same
    // interface subobject. That address may differ from the object's own where several bases are
    // involved.
    EXPECT_EQ(p->_cast(c.repository_id), c.as_interface(p));
    EXPECT_EQ(p->_cast("IDL:omg.org/CORBA/Policy:1.0"), static_cast<void*>(p));
    // An id of another policy kind must give null, even though all kinds share the Policy base.
    for (const PolicyCase& other : policy_cases()) {
        if (other.policy_type == c.policy_type) continue;
        EXPECT_EQ(p->_cast(other.repository_id), nullptr) << other.name;
    }
    EXPECT_EQ(p->_cast(nullptr), nullptr);
    CORBA::release(p);
}

TEST_P(PolicyObjectTest, CopyHasSameTypeAndValueAndDuplicateReference) {
    const PolicyCase& c = GetParam();
    // The highest value is used, which for request processing is 2, giving tag 12 + 2 = 14. Value
    // and tag are set to agree, so the object is consistent whichever of them is read.
    const CORBA::ULong last = c.value_count - 1;
    CORBA::Policy* p = c.make(last);
    p->set_ref(mapping_support::make_core_ref(mapping_support::tag_data(c.first_tag + last),
                                              c.repository_id));
    CORBA::Environment env;
    CORBA::Policy* copy = p->copy(env);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, p);
    EXPECT_TRUE(c.is_impl(copy));
    EXPECT_EQ(copy->policy_type(env), c.policy_type);
    EXPECT_EQ(c.value_of(copy), last);
    // The copy shares the same reference object instead of building an equal one.
    EXPECT_EQ(copy->get_ref(), p->get_ref());
    CORBA::release(p);  // the copy holds its own count
    // Reading the data after the original is gone shows that the copy keeps the shared reference
    // alive.
    EXPECT_EQ(mapping_support::ref_data(copy->get_ref()),
              mapping_support::tag_data(c.first_tag + last));
    CORBA::release(copy);

    // An object that was never given a reference must still be copyable, and the copy has none
    // either.
    CORBA::Policy* unbound = c.make(0);
    CORBA::Policy* unbound_copy = unbound->copy(env);
    ASSERT_NE(unbound_copy, nullptr);
    EXPECT_EQ(unbound_copy->get_ref(), nullptr);
    CORBA::release(unbound);
    CORBA::release(unbound_copy);
}

TEST_P(PolicyObjectTest, NarrowTakesValueFromTheReferenceTag) {
    const PolicyCase& c = GetParam();
    // The loop covers the tags of all seven kinds and also 15, which belongs to none, so each kind
    // meets its own tags and foreign ones.
    for (CORBA::ULong tag = 0; tag <= 15; ++tag) {
        CORBA::Object* src =
            mapping_support::make_object(mapping_support::tag_data(tag), c.repository_id);
        CORBA::Object* narrowed = c.narrow(src);
        ASSERT_NE(narrowed, nullptr);
        EXPECT_TRUE(c.is_impl(narrowed));
        EXPECT_EQ(narrowed->get_ref(), src->get_ref());
        // For lifespan, with first tag 2 and two values, tag 3 gives 3 - 2 = 1, while tags 1 and 4
        // fall outside and leave the default. The lower bound is tested first, which also keeps
        // the unsigned subtraction below from wrapping.
        const bool own_kind = tag >= c.first_tag && tag < c.first_tag + c.value_count;
        EXPECT_EQ(c.value_of(narrowed), own_kind ? tag - c.first_tag : c.default_value)
            << "tag " << tag;
        CORBA::release(src);
        CORBA::release(narrowed);
    }
}

TEST_P(PolicyObjectTest, NarrowOfShortReferenceDataReadsAsTagZero) {
    const PolicyCase& c = GetParam();
    // Two bytes cannot hold a four-byte tag. The nonzero first byte matters for the thread policy,
    // where taking it as tag 1 would give value 1 instead of the expected 0.
    CORBA::Object* src = mapping_support::make_object({1, 0}, c.repository_id);
    CORBA::Object* narrowed = c.narrow(src);
    ASSERT_NE(narrowed, nullptr);
    // Tag 0 is the thread policy's ORB_CTRL_MODEL (0); other kinds keep
    // their default.
    EXPECT_EQ(c.value_of(narrowed), c.first_tag == 0 ? 0u : c.default_value);
    CORBA::release(src);
    CORBA::release(narrowed);
}

TEST_P(PolicyObjectTest, DuplicateIsACopyOfTheSamePolicy) {
    const PolicyCase& c = GetParam();
    const CORBA::ULong last = c.value_count - 1;
    CORBA::Policy* p = c.make(last);
    p->set_ref(mapping_support::make_core_ref(mapping_support::tag_data(c.first_tag + last),
                                              c.repository_id));
    CORBA::Object* dup = c.duplicate(p);
    ASSERT_NE(dup, nullptr);
    // The duplicate is a separate object, not the same pointer with a raised count, so both are
    // released below.
    EXPECT_NE(dup, static_cast<CORBA::Object*>(p));
    EXPECT_TRUE(c.is_impl(dup));
    EXPECT_EQ(c.value_of(dup), last);
    EXPECT_EQ(dup->get_ref(), p->get_ref());
    CORBA::release(dup);
    CORBA::release(p);
    EXPECT_EQ(c.duplicate(nullptr), nullptr);
}

// The table is evaluated when the tests are registered, before any SetUp runs, so building it must
// not need the ORB.
INSTANTIATE_TEST_SUITE_P(AllPolicies, PolicyObjectTest, ::testing::ValuesIn(policy_cases()),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the rows and hold only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(PolicyIdsTest, ConstantsAreTheStandardNumbers) {
    const CORBA::ULong ids[] = {PS::THREAD_POLICY_ID,
                                PS::LIFESPAN_POLICY_ID,
                                PS::ID_UNIQUENESS_POLICY_ID,
                                PS::ID_ASSIGNMENT_POLICY_ID,
                                PS::IMPLICIT_ACTIVATION_POLICY_ID,
                                PS::SERVANT_RETENTION_POLICY_ID,
                                PS::REQUEST_PROCESSING_POLICY_ID};
    // The array is in ascending id order, from 16 for thread to 22 for request processing, the
    // same numbers as the policy types in the table above.
    for (CORBA::ULong i = 0; i < 7; ++i) EXPECT_EQ(ids[i], 16 + i);
}
