// _duplicate and _narrow of the PortableServer interfaces: a new object of
// the interface's implementation class, bound to a duplicate of the source's
// core reference; no type test; nil for nil. Also the interface holders and
// the activator/locator test of servant managers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "poa.h"
#include "portableserver_adapteractivator_impl.h"
#include "portableserver_current_impl.h"
#include "portableserver_poa_impl.h"
#include "portableserver_poamanager_impl.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "portableserver_servantmanager_impl.h"

namespace PS = PortableServer;

namespace {

// One interface: how to narrow and duplicate through it, and whether a
// result is of its implementation class.
struct InterfaceCase {
    // Becomes the last part of the generated test name, so it has to be unique among the cases and
    // made only of letters, digits or underscores.
    const char* name;
    std::function<CORBA::Object*(CORBA::Object*)> narrow;
    std::function<CORBA::Object*(CORBA::Object*)> duplicate;  // of a narrowed object
    std::function<bool(CORBA::Object*)> is_impl;
};

// Iface supplies the static _narrow and _duplicate, and Impl is only used to check the class of a
// result. The lambdas capture nothing, and their results convert to CORBA::Object*, so cases for
// unrelated interfaces fit in one vector.
template <class Iface, class Impl>
InterfaceCase make_case(const char* name) {
    return InterfaceCase{name, [](CORBA::Object* o) -> CORBA::Object* { return Iface::_narrow(o); },
                         [](CORBA::Object* o) -> CORBA::Object* {
                             // The dynamic_cast of a null pointer is null, so a nil argument
                             // reaches _duplicate as nil. A non-null object that is not an Iface
                             // would also arrive as nil, which is why callers pass only narrowed
                             // objects.
                             return Iface::_duplicate(dynamic_cast<Iface*>(o));
                         },
                         [](CORBA::Object* o) { return dynamic_cast<Impl*>(o) != nullptr; }};
}

// Each entry runs through every TEST_P below, so a new interface gets the same checks by adding
// one line here with its implementation class.
std::vector<InterfaceCase> interface_cases() {
    return {
        make_case<PS::POA, PortableServer_POA_impl>("POA"),
        make_case<PS::POAManager, PortableServer_POAManager_impl>("POAManager"),
        make_case<PS::AdapterActivator, PortableServer_AdapterActivator_impl>("AdapterActivator"),
        make_case<PS::ServantManager, PortableServer_ServantManager_impl>("ServantManager"),
        make_case<PS::ServantActivator, PortableServer_ServantActivator_impl>("ServantActivator"),
        make_case<PS::ServantLocator, PortableServer_ServantLocator_impl>("ServantLocator"),
        make_case<PS::Current, PortableServer_Current_impl>("Current"),
    };
}

}  // namespace

class InterfaceNarrowTest : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(InterfaceNarrowTest, NarrowMakesImplementationObjectOnDuplicateReference) {
    const InterfaceCase& c = GetParam();
    // The type id names none of the interfaces under test. A _narrow that compared type ids would
    // return nil here and stop at the ASSERT_NE.
    CORBA::Object* source = mapping_support::make_object({1, 2, 3, 4}, "IDL:Any/Thing:1.0");
    CORBA::Object* narrowed = c.narrow(source);
    ASSERT_NE(narrowed, nullptr);
    EXPECT_NE(narrowed, source);
    EXPECT_TRUE(c.is_impl(narrowed));  // no type test: any object narrows
    // Pointer equality is meant: duplicating the core reference adds a count to the same reference
    // and does not copy it.
    EXPECT_EQ(narrowed->get_ref(), source->get_ref());

    // The narrowed object holds a count of its own: the source can go.
    CORBA::release(source);
    EXPECT_EQ(mapping_support::ref_data(narrowed->get_ref()),
              (std::vector<unsigned char>{1, 2, 3, 4}));
    CORBA::release(narrowed);
}

TEST_P(InterfaceNarrowTest, DuplicateIsDistinctAndReleasingItLeavesSourceUsable) {
    const InterfaceCase& c = GetParam();
    CORBA::Object* plain = mapping_support::make_object({9, 9});
    CORBA::Object* first = c.narrow(plain);
    // The first facade has to carry the reference alone from here on, so every later check also
    // depends on the count it took while narrowing.
    CORBA::release(plain);
    ASSERT_NE(first, nullptr);

    CORBA::Object* second = c.duplicate(first);
    CORBA::Object* third = c.duplicate(first);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // Both duplicates are alive at this point, so different addresses really mean different
    // objects and not a reused allocation.
    EXPECT_NE(second, third);
    EXPECT_TRUE(c.is_impl(second));
    EXPECT_EQ(second->get_ref(), first->get_ref());

    CORBA::release(second);
    CORBA::release(third);
    EXPECT_EQ(mapping_support::ref_data(first->get_ref()), (std::vector<unsigned char>{9, 9}));
    CORBA::release(first);
}

TEST_P(InterfaceNarrowTest, NilGivesNilAndObjectWithoutReferenceGivesObjectWithout) {
    const InterfaceCase& c = GetParam();
    EXPECT_EQ(c.narrow(nullptr), nullptr);
    EXPECT_EQ(c.duplicate(nullptr), nullptr);

    // A stack object with no core reference. It must not be passed to CORBA::release; only the
    // heap object that narrowing returns is released.
    CORBA::Object unbound;
    CORBA::Object* narrowed = c.narrow(&unbound);
    ASSERT_NE(narrowed, nullptr);  // an object without a reference is not nil
    EXPECT_EQ(narrowed->get_ref(), nullptr);
    CORBA::release(narrowed);
}

// The generator turns each case into a test name ending in the interface name, for example one
// ending in /POA, so a failure shows which interface broke.
INSTANTIATE_TEST_SUITE_P(AllInterfaces, InterfaceNarrowTest, ::testing::ValuesIn(interface_cases()),
                         [](const ::testing::TestParamInfo<InterfaceCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Servant managers: activators and locators --------------------------

TEST(ServantManagerKindTest, ActivatorsAndLocatorsAnswerForThemselves) {
    PortableServer_ServantManager_impl manager;
    PortableServer_ServantActivator_impl activator;
    PortableServer_ServantLocator_impl locator;

    // The plain manager answers 1 although both getters give null. A caller therefore cannot take
    // is_activator() as proof that an activator exists and has to check the pointer too.
    EXPECT_EQ(manager.is_activator(), 1);
    EXPECT_EQ(manager.get_servant_activator(), nullptr);
    EXPECT_EQ(manager.get_servant_locator(), nullptr);

    EXPECT_EQ(activator.is_activator(), 1);
    // The expected value is the address of the ServantActivator base part, which can differ from
    // the address of the whole object. Converting to the interface first and to void* second keeps
    // the comparison exact.
    EXPECT_EQ(activator.get_servant_activator(),
              static_cast<void*>(static_cast<PS::ServantActivator*>(&activator)));
    EXPECT_EQ(activator.get_servant_locator(), nullptr);

    EXPECT_EQ(locator.is_activator(), 0);
    EXPECT_EQ(locator.get_servant_locator(),
              static_cast<void*>(static_cast<PS::ServantLocator*>(&locator)));
    EXPECT_EQ(locator.get_servant_activator(), nullptr);

    // Through the manager interface, as the POA asks.
    PS::ServantManager* as_manager = &locator;
    // The pointer is cast back to the same interface type it was made from. Casting it to another
    // class in the hierarchy could give a wrong address.
    EXPECT_EQ(static_cast<PS::ServantLocator*>(as_manager->get_servant_locator()),
              static_cast<PS::ServantLocator*>(&locator));
}

// ---- Interface holders ---------------------------------------------------

TEST(InterfaceVarTest, CopyDuplicatesAndAssignmentReleasesThePrevious) {
    CORBA::Object* plain = mapping_support::make_object({4, 4});
    // The holder adopts the pointer that _narrow returns, so the test never releases that facade
    // itself; only the plain source object is released by hand.
    PS::POA_var a = PS::POA::_narrow(plain);
    CORBA::release(plain);
    ASSERT_NE(static_cast<PS::POA*>(a), nullptr);

    PS::POA_var b(a);
    EXPECT_NE(static_cast<PS::POA*>(b), static_cast<PS::POA*>(a));
    EXPECT_EQ(b->get_ref(), a->get_ref());

    PS::POA_var c;
    EXPECT_EQ(static_cast<PS::POA*>(c), nullptr);
    c = b;
    EXPECT_NE(static_cast<PS::POA*>(c), static_cast<PS::POA*>(b));
    // Assigning a holder to itself must leave it non-nil. Releasing the held object before
    // duplicating from it would read a freed object.
    c = c;
    EXPECT_NE(static_cast<PS::POA*>(c), nullptr);

    // raw is handed to c by the next assignment and must not be released separately. a keeps its
    // own facade, which is why the references can still be compared at the end.
    PS::POA* raw = PS::POA::_duplicate(a);
    c = raw;  // adopts
    EXPECT_EQ(static_cast<PS::POA*>(c), raw);
    // If this assignment released the old pointer before storing the new one, c would be left with
    // a freed object and the get_ref() below would use it.
    c = raw;  // the same pointer: kept
    EXPECT_EQ(c->get_ref(), a->get_ref());
}

// Narrowing succeeds for any object, so a reference that names no POA is only noticed when an
// operation is called on the facade. The error then has to arrive both as a C++ exception and in
// the Environment.
TEST(InterfaceNarrowTest, POAFacadeOfAReferenceNamingNoPOAFailsCleanly) {
    mapping_support::ensure_orb();
    CORBA::Object* plain = mapping_support::make_object({}, "IDL:Not/APOA:1.0");
    PS::POA_var poa = PS::POA::_narrow(plain);
    CORBA::release(plain);
    ASSERT_NE(static_cast<PS::POA*>(poa), nullptr);
    CORBA::Environment env;
    try {
        // string_free takes the result so that a call that returns normally leaks nothing before
        // FAIL() reports it.
        CORBA::string_free(poa->the_name(env));
        FAIL() << "no exception";
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
    EXPECT_NE(CORBA::StExcep::BAD_PARAM::_narrow(env.exception()), nullptr);
}
