// The names of the standard C++ mapping that portable server code writes:
// the _ptr types, the parameter forms of the sequence holders, the buffer
// operations of ObjectId, _name/_rep_id/completed of exceptions, the
// operations without an environment, and a locator cookie that holds a
// pointer. The code is written as a program ported from another ORB would
// write it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "poa.h"
#include "poa_stub.h"
#include "portableserver_adapteractivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "requests_support.h"

namespace PS = PortableServer;

namespace {

// These checks run at compile time, and is_same_v holds only for the identical type, so each _ptr
// name has to be a plain pointer to its interface class. Such a pointer owns nothing by itself. A
// wrapper class in its place would stop the build here, before a test could run.
static_assert(std::is_same_v<PS::POA_ptr, PS::POA*>);
static_assert(std::is_same_v<PS::POAManager_ptr, PS::POAManager*>);
static_assert(std::is_same_v<PS::Current_ptr, PS::Current*>);
static_assert(std::is_same_v<PS::ServantManager_ptr, PS::ServantManager*>);
static_assert(std::is_same_v<PS::ServantActivator_ptr, PS::ServantActivator*>);
static_assert(std::is_same_v<PS::ServantLocator_ptr, PS::ServantLocator*>);
static_assert(std::is_same_v<PS::AdapterActivator_ptr, PS::AdapterActivator*>);
static_assert(std::is_same_v<PS::ThreadPolicy_ptr, PS::ThreadPolicy*>);
static_assert(std::is_same_v<PS::LifespanPolicy_ptr, PS::LifespanPolicy*>);
static_assert(std::is_same_v<PS::IdUniquenessPolicy_ptr, PS::IdUniquenessPolicy*>);
static_assert(std::is_same_v<PS::IdAssignmentPolicy_ptr, PS::IdAssignmentPolicy*>);
static_assert(std::is_same_v<PS::ImplicitActivationPolicy_ptr, PS::ImplicitActivationPolicy*>);
static_assert(std::is_same_v<PS::ServantRetentionPolicy_ptr, PS::ServantRetentionPolicy*>);
static_assert(std::is_same_v<PS::RequestProcessingPolicy_ptr, PS::RequestProcessingPolicy*>);
// declval supplies an exception expression without constructing one, and decltype does not
// evaluate the call, so only the return type is pinned. An integer return type would still compare
// with the completion constants elsewhere, but it would fail here.
static_assert(std::is_same_v<decltype(std::declval<CORBA::SystemException&>().completed()),
                             CORBA::CompletionStatus>);
// PointerCookieLocator below casts a std::string pointer to a Cookie and back. With 8-byte
// pointers a 4-byte cookie would drop half of the address, so the size is checked before that cast
// is relied on.
static_assert(sizeof(PS::ServantLocator::Cookie) >= sizeof(void*));
// The ORB operations that a test cannot run here (they end the ORB or
// block) are named at least.
[[maybe_unused]] void (CORBA::ORB::*const orb_run)() = &CORBA::ORB::run;
// The declared pointer type picks the overload that takes one Boolean and no environment, so the
// line compiles only while that form exists. The pointer is not called, hence maybe_unused.
[[maybe_unused]] void (CORBA::ORB::*const orb_shutdown)(CORBA::Boolean) = &CORBA::ORB::shutdown;
[[maybe_unused]] void (CORBA::ORB::*const orb_destroy)() = &CORBA::ORB::destroy;

// An id is a run of octets with a length and no terminator. The string is therefore built from
// pointer and length; reading up to a zero byte could run past the buffer, and a zero octet inside
// the id would cut it short.
std::string text_of(const PS::ObjectId& oid) {
    return std::string(reinterpret_cast<const char*>(oid.get_buffer()), oid.length());
}

TEST(StandardNames, ObjectIdVarParameterForms) {
    PS::ObjectId_var held = PS::string_to_ObjectId("first");
    const PS::ObjectId& as_in = held;  // the conversion an in parameter uses
    EXPECT_EQ(text_of(as_in), "first");
    EXPECT_EQ(text_of(held.in()), "first");
    // inout gives a modifiable reference to the sequence that is held, not to a copy, so cutting
    // the length from 5 to 2 is visible through in(): "first" becomes "fi".
    held.inout().length(2);
    EXPECT_EQ(text_of(held.in()), "fi");

    held.out() = PS::string_to_ObjectId("second");  // out frees what was held
    EXPECT_EQ(text_of(held.in()), "second");

    // _retn passes ownership to the caller and leaves the holder null, which the check on the cast
    // pointer confirms. Were the pointer still held, both the holder and the unique_ptr would
    // delete the same sequence.
    std::unique_ptr<PS::ObjectId> taken(held._retn());
    EXPECT_EQ(text_of(*taken), "second");
    EXPECT_EQ(static_cast<PS::ObjectId*>(held), nullptr);

    PS::POAList_var list = new PS::POAList;
    list.inout().length(1);
    EXPECT_EQ(list.in().length(), 1u);
    std::unique_ptr<PS::POAList> list_taken(list._retn());
    EXPECT_EQ(list_taken->length(), 1u);
    // The holder is empty at this point because _retn has just given its list away, so the new
    // list lands in a null slot. The old one, of length 1, stays with list_taken.
    list.out() = new PS::POAList;
    EXPECT_EQ(list->length(), 0u);
}

TEST(StandardNames, ObjectIdBufferOrphanReplaceAndRelease) {
    PS::ObjectId owned(4);
    owned.length(3);
    std::memcpy(owned.get_buffer(), "abc", 3);
    // release() returning 1 means the sequence owns its buffer, which is the condition for
    // orphaning it. get_buffer(1) then hands the memory over and resets length and maximum to 0.
    // Until the replace call below, the test itself is responsible for that memory.
    EXPECT_EQ(owned.release(), 1);
    CORBA::Octet* buffer = owned.get_buffer(1);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
    EXPECT_EQ(owned.length(), 0u);
    EXPECT_EQ(owned.maximum(), 0u);

    // The orphaned buffer goes to another sequence, which frees it.
    owned.replace(4, 3, buffer, 1);
    // The call passed maximum 4, length 3, the buffer and release flag 1. The sequence therefore
    // owns the memory again, and the test must not free it through its own pointer.
    EXPECT_EQ(text_of(owned), "abc");
    EXPECT_EQ(owned.release(), 1);

    // A lent buffer is never handed out; replacing frees the owned one.
    CORBA::Octet lent[2] = {'x', 'y'};
    // Without the fourth argument the release flag is false, so the sequence only borrows the
    // array. That matters because lent is on the stack and must not be freed. The refused
    // get_buffer(1) leaves the contents alone, as "xy" is still readable afterwards.
    owned.replace(2, 2, lent);
    EXPECT_EQ(owned.release(), 0);
    EXPECT_EQ(owned.get_buffer(1), nullptr);
    EXPECT_EQ(text_of(owned), "xy");
}

TEST(StandardNames, ExceptionNamesAndStandardIds) {
    struct Case {
        std::unique_ptr<CORBA::Exception> e;
        const char* id;
        const char* rep_id;
        const char* name;
    };
    // For system exceptions id() and _rep_id() differ, while for user exceptions they agree. The
    // TRANSIENT row is created from the omg.org form and still reports the StExcep form from id().
    // The last two rows pin how a name is cut from an id: after the last slash in
    // "IDL:Bank/Overdrawn:1.0", and after the first colon when there is no slash, as in
    // "IDL:Flat:1.0".
    Case cases[] = {
        {std::make_unique<CORBA::StExcep::BAD_PARAM>(), "IDL:CORBA/StExcep/BAD_PARAM:1.0",
         "IDL:omg.org/CORBA/BAD_PARAM:1.0", "BAD_PARAM"},
        {std::unique_ptr<CORBA::Exception>(
             CORBA::StExcep::create("IDL:omg.org/CORBA/TRANSIENT:1.0", 3, 2)),
         "IDL:CORBA/StExcep/TRANSIENT:1.0", "IDL:omg.org/CORBA/TRANSIENT:1.0", "TRANSIENT"},
        {std::make_unique<PS::POA::AdapterAlreadyExists>(),
         "IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0",
         "IDL:omg.org/PortableServer/POA/AdapterAlreadyExists:1.0", "AdapterAlreadyExists"},
        {std::make_unique<PS::ForwardRequest>(), "IDL:omg.org/PortableServer/ForwardRequest:1.0",
         "IDL:omg.org/PortableServer/ForwardRequest:1.0", "ForwardRequest"},
        {std::make_unique<CORBA::UserException>("IDL:Bank/Overdrawn:1.0"), "IDL:Bank/Overdrawn:1.0",
         "IDL:Bank/Overdrawn:1.0", "Overdrawn"},
        {std::make_unique<CORBA::UserException>("IDL:Flat:1.0"), "IDL:Flat:1.0", "IDL:Flat:1.0",
         "Flat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(c.e->id(), c.id);
        EXPECT_STREQ(c.e->_rep_id(), c.rep_id);
        EXPECT_STREQ(c.e->_name(), c.name);
        // The clone belongs to the caller. Reading its name through the base class shows that
        // copying kept the concrete type or, for a plain UserException, the id it was built with.
        std::unique_ptr<CORBA::Exception> copy(c.e->_clone());
        EXPECT_STREQ(copy->_name(), c.name);
    }
    CORBA::StExcep::OBJ_ADAPTER e(7, CORBA::COMPLETED_MAYBE);
    EXPECT_EQ(e.completed(), CORBA::COMPLETED_MAYBE);
}

// Keeps a pointer in the cookie and checks that postinvoke gets it back.
class PointerCookieLocator : public PortableServer_ServantLocator_impl {
public:
    PS::Servant preinvoke(const PS::ObjectId&, PS::POA_ptr, const char*, Cookie& the_cookie,
                          CORBA::Environment&) override {
        // A fresh string is allocated for each request and its address travels in the cookie. Only
        // the matching postinvoke frees it, so the two calls have to come in pairs.
        the_cookie = reinterpret_cast<Cookie>(new std::string("kept"));
        return &servant;
    }
    void postinvoke(const PS::ObjectId&, PS::POA_ptr, const char*, Cookie the_cookie,
                    PS::Servant, CORBA::Environment&) override {
        // Ownership returns to a unique_ptr before the string is read, so it is freed on leaving
        // the function. The cast is valid only because the cookie is exactly the value that
        // preinvoke stored.
        std::unique_ptr<std::string> kept(reinterpret_cast<std::string*>(the_cookie));
        back = *kept;
    }
    reqtest::PingServant servant;
    std::string back;
};

// A server brought up as portable code does it: no environment anywhere,
// failures as exceptions.
TEST(StandardNames, OperationsWithoutEnvironment) {
    int argc = 1;
    char name[] = "standard_names";
    char* argv[] = {name, nullptr};
    CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PS::POA_var root = PS::POA::_narrow(obj);
    ASSERT_FALSE(CORBA::is_nil(root.in()));
    PS::POAManager_var manager = root->the_POAManager();
    manager->activate();
    EXPECT_EQ(manager->get_state(), PS::POAManager::ACTIVE);
    // The argument 0 asks not to wait for running requests. The manager passes through holding and
    // discarding, and the activate that follows is needed because both child adapters made below
    // share this manager and would not serve calls otherwise.
    manager->hold_requests(0);
    manager->discard_requests(0);
    manager->activate();

    CORBA::PolicyList policies;
    policies.length(3);
    // USER_ID lets the test choose the id "one" itself, RETAIN keeps activated servants in the
    // adapter's map, and UNIQUE_ID limits a servant to one id, so that servant_to_id has a single
    // answer.
    policies[0] = root->create_id_assignment_policy(PS::USER_ID);
    policies[1] = root->create_servant_retention_policy(PS::RETAIN);
    policies[2] = root->create_id_uniqueness_policy(PS::UNIQUE_ID);
    PS::POA_var child = root->create_POA("Named", manager.in(), policies);
    EXPECT_THROW(root->create_POA("Named", manager.in(), policies), PS::POA::AdapterAlreadyExists);
    EXPECT_THROW(root->find_POA("Absent", 0), PS::POA::AdapterNonExistent);
    PS::POA_var found = root->find_POA("Named", 0);
    CORBA::String_var child_name = found->the_name();
    EXPECT_STREQ(child_name.in(), "Named");
    PS::POA_var parent = child->the_parent();
    PS::POAList_var children = root->the_children();
    EXPECT_GE(children->length(), 1u);
    PortableServer_AdapterActivator_impl adapter_activator;
    child->the_activator(&adapter_activator);
    PS::AdapterActivator_var activator = child->the_activator();
    EXPECT_FALSE(CORBA::is_nil(activator.in()));
    // The child was created without a servant manager or default servant policy, so these four
    // operations are refused for the policy, even when the argument is null. The _var wrapper
    // would release a result if the call returned one instead of throwing.
    EXPECT_THROW(PS::ServantManager_var(child->get_servant_manager()), PS::POA::WrongPolicy);
    EXPECT_THROW(child->set_servant_manager(nullptr), PS::POA::WrongPolicy);
    EXPECT_THROW(child->get_servant(), PS::POA::WrongPolicy);
    EXPECT_THROW(child->set_servant(nullptr), PS::POA::WrongPolicy);
    EXPECT_THROW(PS::ObjectId_var(child->activate_object(nullptr)), CORBA::Exception);

    reqtest::PingServant servant;
    PS::ObjectId_var oid = PS::string_to_ObjectId("one");
    child->activate_object_with_id(oid, &servant);
    // Both the id and the servant are already in use at this point. The expected type settles
    // which of the two conflicts is reported: the servant.
    EXPECT_THROW(child->activate_object_with_id(oid, &servant), PS::POA::ServantAlreadyActive);
    PS::ObjectId_var by_servant = child->servant_to_id(&servant);
    EXPECT_EQ(text_of(by_servant.in()), "one");
    CORBA::Object_var ref = child->id_to_reference(oid.in());
    EXPECT_THROW(CORBA::Object_var(child->servant_to_reference(&servant)), PS::POA::WrongPolicy);
    EXPECT_EQ(child->reference_to_servant(ref.in()), &servant);
    EXPECT_EQ(child->id_to_servant(oid.in()), &servant);
    PS::ObjectId_var by_ref = child->reference_to_id(ref.in());
    EXPECT_EQ(text_of(by_ref.in()), "one");
    EXPECT_TRUE(reqtest::call(ref.in()).ok());

    CORBA::String_var ior = orb->object_to_string(ref.in());
    CORBA::Object_var again = orb->string_to_object(ior.in());
    EXPECT_TRUE(again->_is_equivalent(ref.in()));
    EXPECT_THROW(CORBA::Object_var(orb->string_to_object("not a reference")), CORBA::StExcep::BAD_PARAM);

    child->deactivate_object(oid.in());
    EXPECT_THROW(child->deactivate_object(oid.in()), PS::POA::ObjectNotActive);
    // A reference can be made for an id that has just been deactivated, because creating it needs
    // no active servant. create_reference would have to invent an id, which USER_ID rules out.
    CORBA::Object_var made = child->create_reference_with_id(oid.in(), "IDL:Test:1.0");
    EXPECT_THROW(CORBA::Object_var(child->create_reference("IDL:Test:1.0")),
                 PS::POA::WrongPolicy);

    CORBA::Object_var current_obj = orb->resolve_initial_references("POACurrent");
    PS::Current_var current = PS::Current::_narrow(current_obj);
    // Current has an adapter and an object id only while a request is being dispatched on the
    // calling thread. The test body runs outside such a request, so both queries throw.
    EXPECT_THROW(PS::POA_var(current->get_POA()), PS::Current::NoContext);
    EXPECT_THROW(PS::ObjectId_var(current->get_object_id()), PS::Current::NoContext);

    PS::ThreadPolicy_var t = root->create_thread_policy(PS::ORB_CTRL_MODEL);
    PS::LifespanPolicy_var l = root->create_lifespan_policy(PS::TRANSIENT);
    PS::ImplicitActivationPolicy_var i =
        root->create_implicit_activation_policy(PS::NO_IMPLICIT_ACTIVATION);
    PS::RequestProcessingPolicy_var p =
        root->create_request_processing_policy(PS::USE_SERVANT_MANAGER);

    // A locator keeps a pointer in its cookie for the length of a request.
    CORBA::PolicyList locator_policies;
    locator_policies.length(2);
    // NON_RETAIN together with USE_SERVANT_MANAGER is what makes the adapter expect a locator,
    // with preinvoke and postinvoke around a request. With RETAIN it would expect an activator
    // instead.
    locator_policies[0] = root->create_servant_retention_policy(PS::NON_RETAIN);
    locator_policies[1] = root->create_request_processing_policy(PS::USE_SERVANT_MANAGER);
    PS::POA_var located = root->create_POA("Located", manager.in(), locator_policies);
    PointerCookieLocator locator;
    located->set_servant_manager(&locator);
    CORBA::Object_var located_ref = located->create_reference("IDL:Test:1.0");
    EXPECT_TRUE(reqtest::call(located_ref.in()).ok());
    EXPECT_EQ(locator.back, "kept");

    // The second argument asks destroy to wait for running requests. The servant and the locator
    // are local objects, so no request may still be using them when this function returns.
    located->destroy(0, 1);
    child->destroy(0, 1);
    manager->deactivate(0, 1);
}

}  // namespace
