// The user exceptions of the PortableServer module: repository ids, _narrow
// by id, copies, raising as their own class through an environment, the
// members of InvalidPolicy and ForwardRequest, and the exception holders.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "poa.h"

namespace PS = PortableServer;

namespace {

// One row of the parameterized suite. The callables hide the concrete exception class, so a single
// vector can hold rows for unrelated classes and each test body is written once.
struct ExceptionCase {
    const char* name;
    const char* repository_id;
    // Returns a new heap object that the caller must own: the tests either wrap it in a unique_ptr
    // or hand it to an Environment.
    std::function<CORBA::Exception*()> make;
    // _narrow of the exception's own class applied to `e`.
    std::function<CORBA::Exception*(CORBA::Exception*)> narrow;
    // Throws a copy of `e` through the environment and reports whether it
    // was caught as the exception's own class.
    std::function<bool(CORBA::Environment&)> caught_as_own_class;
};

// Binds T into three captureless lambdas, the only place where the concrete class is still known.
// T needs a default constructor, a static _narrow and a class that can be caught by const
// reference.
template <class T>
ExceptionCase make_case(const char* name, const char* id) {
    return ExceptionCase{name, id, [] { return new T; },
                         [](CORBA::Exception* e) -> CORBA::Exception* { return T::_narrow(e); },
                         [](CORBA::Environment& env) {
                             try {
                                 // If this returns without throwing, control falls through to the
                                 // final return, so "nothing thrown" and "wrong class thrown" both
                                 // report false. The catch-all keeps a wrong class from escaping
                                 // into the test body.
                                 env.raise_exception();
                             } catch (const T&) {
                                 return true;
                             } catch (...) {
                             }
                             return false;
                         }};
}

// Builds a fresh table on each call. It feeds the suite's parameters and also the inner loop of
// the narrowing test, so a row added here is checked against every other row in both directions.
// Repository ids must stay unique, because that loop uses them to decide which row is its own.
std::vector<ExceptionCase> exception_cases() {
    return {
        make_case<PS::POA::AdapterAlreadyExists>(
            "AdapterAlreadyExists", "IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0"),
        make_case<PS::POA::AdapterNonExistent>(
            "AdapterNonExistent", "IDL:omg.org/PortableServer/POA/AdapterNonExistent:1.0"),
        make_case<PS::POA::InvalidPolicy>("InvalidPolicy",
                                          "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0"),
        make_case<PS::POA::NoServant>("NoServant", "IDL:omg.org/PortableServer/POA/NoServant:1.0"),
        make_case<PS::POA::ObjectAlreadyActive>(
            "ObjectAlreadyActive", "IDL:omg.org/PortableServer/POA/ObjectAlreadyActive:1.0"),
        make_case<PS::POA::ObjectNotActive>("ObjectNotActive",
                                            "IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0"),
        make_case<PS::POA::ServantAlreadyActive>(
            "ServantAlreadyActive", "IDL:omg.org/PortableServer/POA/ServantAlreadyActive:1.0"),
        make_case<PS::POA::ServantNotActive>("ServantNotActive",
                                             "IDL:omg.org/PortableServer/POA/ServantNotActive:1.0"),
        make_case<PS::POA::WrongAdapter>("WrongAdapter",
                                         "IDL:omg.org/PortableServer/POA/WrongAdapter:1.0"),
        make_case<PS::POA::WrongPolicy>("WrongPolicy",
                                        "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0"),
        make_case<PS::POAManager::AdapterInactive>(
            "AdapterInactive", "IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0"),
        make_case<PS::ForwardRequest>("ForwardRequest",
                                      "IDL:omg.org/PortableServer/ForwardRequest:1.0"),
        make_case<PS::Current::NoContext>("NoContext",
                                          "IDL:omg.org/PortableServer/Current/NoContext:1.0"),
    };
}

}  // namespace

class UserExceptionTest : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(UserExceptionTest, CarriesItsRepositoryIdAndIsAUserException) {
    std::unique_ptr<CORBA::Exception> e(GetParam().make());
    EXPECT_STREQ(e->id(), GetParam().repository_id);
    EXPECT_EQ(e->_major(), 1u);
    EXPECT_NE(CORBA::UserException::_narrow(e.get()), nullptr);
}

// With thirteen rows as parameter and thirteen in the loop, 169 pairs are tried. For the NoServant
// parameter, only the NoServant object may come back, as the same pointer and not a copy; the
// other twelve must give null.
TEST_P(UserExceptionTest, NarrowAcceptsOnlyItsOwnIdAmongAllThirteen) {
    const std::vector<ExceptionCase> all = exception_cases();
    for (const ExceptionCase& other : all) {
        std::unique_ptr<CORBA::Exception> e(other.make());
        CORBA::Exception* narrowed = GetParam().narrow(e.get());
        if (std::strcmp(other.repository_id, GetParam().repository_id) == 0)
            EXPECT_EQ(narrowed, e.get()) << other.name;
        else
            EXPECT_EQ(narrowed, nullptr) << GetParam().name << " from " << other.name;
    }
    EXPECT_EQ(GetParam().narrow(nullptr), nullptr);
    // A system exception is also a CORBA::Exception, so it converts to the argument type but must
    // still be refused.
    CORBA::StExcep::BAD_PARAM system;
    EXPECT_EQ(GetParam().narrow(&system), nullptr);
}

TEST_P(UserExceptionTest, ThrownThroughEnvironmentAsItsOwnClass) {
    CORBA::Environment env;
    CORBA::Exception* e = GetParam().make();
    // The test never deletes e yet reads it again after the raise, so it relies on env taking
    // ownership and keeping the object alive until the end of the test.
    env.exception(e);
    // In the C mapping's environment, major code 1 means a user exception, as opposed to 0 for
    // none and 2 for a system exception.
    EXPECT_EQ(env.get_ref()->_major, 1u);
    EXPECT_TRUE(GetParam().caught_as_own_class(env));

    // The clone is checked by id and by _narrow, since a clone made as a plain base object could
    // keep the id and still lose its class.
    std::unique_ptr<CORBA::Exception> clone(e->_clone());
    EXPECT_STREQ(clone->id(), GetParam().repository_id);
    EXPECT_EQ(GetParam().narrow(clone.get()), clone.get());
}

// Shows that a matching id alone is not enough for _narrow: the object must also be of the class,
// or the caller would use members that do not exist in it.
TEST_P(UserExceptionTest, PlainUserExceptionCarryingTheIdDoesNotNarrow) {
    // What the binding makes from a core environment that names the id: it
    // is not of the class, so it must not be handed out as one.
    CORBA::UserException plain(GetParam().repository_id);
    EXPECT_EQ(GetParam().narrow(&plain), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AllUserExceptions, UserExceptionTest,
                         ::testing::ValuesIn(exception_cases()),
                         [](const ::testing::TestParamInfo<ExceptionCase>& info) {
                             // The name becomes the suffix of the generated test name, so it must
                             // be unique in the table and hold only letters, digits and
                             // underscores.
                             return std::string(info.param.name);
                         });

TEST(InvalidPolicyTest, IndexIsCopiedAndAssigned) {
    PS::POA::InvalidPolicy e(3);
    EXPECT_EQ(e.index(), 3);
    PS::POA::InvalidPolicy copy(e);
    EXPECT_EQ(copy.index(), 3);
    EXPECT_STREQ(copy.id(), "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0");
    PS::POA::InvalidPolicy other;
    other.index(7);
    // copy held 3 from its construction, so reading 7 afterwards proves that assignment replaces
    // the member.
    copy = other;
    EXPECT_EQ(copy.index(), 7);
    std::unique_ptr<CORBA::Exception> clone(copy._clone());
    // The index is read through the narrowed clone, which shows that _clone carries the member
    // along and not just the id.
    EXPECT_EQ(PS::POA::InvalidPolicy::_narrow(clone.get())->index(), 7);
    try {
        copy._raise();
    } catch (const PS::POA::InvalidPolicy& thrown) {
        EXPECT_EQ(thrown.index(), 7);
    }
}

TEST(ForwardRequestTest, KeepsDuplicatesOfItsReference) {
    CORBA::Object* target = mapping_support::make_object({1, 2, 3});
    PS::ForwardRequest fwd;
    EXPECT_EQ(fwd.forward_reference(), nullptr);

    fwd.forward_reference(target);
    ASSERT_NE(fwd.forward_reference(), nullptr);
    EXPECT_NE(fwd.forward_reference(), target);  // its own duplicate
    // The wrappers differ but share one core reference, which is how the test tells a duplicate
    // from both a stored pointer and a new object.
    EXPECT_EQ(fwd.forward_reference()->get_ref(), target->get_ref());
    CORBA::release(target);  // the exception's duplicate stays usable
    EXPECT_EQ(mapping_support::ref_data(fwd.forward_reference()->get_ref()),
              (std::vector<unsigned char>{1, 2, 3}));

    PS::ForwardRequest copy(fwd);
    EXPECT_NE(copy.forward_reference(), fwd.forward_reference());
    EXPECT_EQ(copy.forward_reference()->get_ref(), fwd.forward_reference()->get_ref());

    PS::ForwardRequest assigned;
    assigned = copy;
    // Self-assignment must leave the reference usable; releasing the old one before duplicating
    // the source would destroy what is about to be copied.
    assigned = assigned;
    EXPECT_EQ(assigned.forward_reference()->get_ref(), fwd.forward_reference()->get_ref());

    // Setting null clears only fwd. copy holds its own duplicate, so the clone taken from it below
    // still has a reference to compare.
    fwd.forward_reference(nullptr);
    EXPECT_EQ(fwd.forward_reference(), nullptr);

    std::unique_ptr<CORBA::Exception> clone(copy._clone());
    EXPECT_EQ(PS::ForwardRequest::_narrow(clone.get())->forward_reference()->get_ref(),
              copy.forward_reference()->get_ref());
}

// Follows one holder through its ways of getting a value: default construction, copy, adopting a
// pointer, assignment from an exception, and assignment from another holder.
TEST(ExceptionVarTest, DefaultHoldsNewExceptionAndCopiesAreIndependent) {
    PS::POA::InvalidPolicy_var v;
    ASSERT_NE(static_cast<PS::POA::InvalidPolicy*>(v), nullptr);
    EXPECT_STREQ(v->id(), "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0");
    v->index(2);
    PS::POA::InvalidPolicy_var w(v);
    // w was copied while v held 2. Changing w to 5 must leave v at 2, which would fail if both
    // holders shared one exception.
    w->index(5);
    EXPECT_EQ(v->index(), 2);
    PS::POA::InvalidPolicy* adopted = new PS::POA::InvalidPolicy(9);
    // Assigning a raw pointer hands over ownership without a copy, so the holder must return this
    // same address and the test does not delete it.
    v = adopted;
    EXPECT_EQ(static_cast<PS::POA::InvalidPolicy*>(v), adopted);
    v = *adopted;  // the held exception itself: kept
    EXPECT_EQ(static_cast<PS::POA::InvalidPolicy*>(v), adopted);
    // Assignment between holders copies the value: v goes from 9 to the 5 that was set in w.
    v = w;
    EXPECT_EQ(v->index(), 5);
}
