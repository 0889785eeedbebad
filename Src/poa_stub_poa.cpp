// Stub of PortableServer::POA.
#include "poa_cdr.h"
#include "poa_stub.h"
#include "poa_stub_call.h"

namespace PS = PortableServer;
using namespace poa_stub;

namespace {

// Reads the members of InvalidPolicy into an exception that was already made. The downcast is
// unchecked and holds only because the InvalidPolicy entry below pairs this reader with
// make_exception<PS::POA::InvalidPolicy>; attached to another kind, it would write into an object
// of the wrong class.
unsigned char decode_invalid_policy(CDR* cdr, CORBA::UserException* e) {
    return cdr_PortableServer_POA_InvalidPolicy(cdr, static_cast<PS::POA::InvalidPolicy*>(e));
}

// Builds the id and the factory from one name, so the two cannot disagree: WrongPolicy gives
// "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0" together with
// make_exception<PS::POA::WrongPolicy>. Name must be spelt as in the IDL, because the id is what
// identifies the exception in a reply.
#define ORBPOA_USER_EXCEPTION(Name, Members)                                                   \
    UserExceptionKind {                                                                        \
        "IDL:omg.org/PortableServer/POA/" #Name ":1.0", make_exception<PS::POA::Name>, Members \
    }

// These constants share their names with the exception classes, which the macro reaches through
// PS::POA::. The arrays below copy them, and objects in one source file are initialised in order
// of definition, so the constants must stay above the arrays.
const UserExceptionKind AdapterAlreadyExists = ORBPOA_USER_EXCEPTION(AdapterAlreadyExists, nullptr);
const UserExceptionKind AdapterNonExistent = ORBPOA_USER_EXCEPTION(AdapterNonExistent, nullptr);
// The one kind here with a member reader. With null in its place the exception would still be
// thrown, but the data sent with it would not be read into it.
const UserExceptionKind InvalidPolicy = ORBPOA_USER_EXCEPTION(InvalidPolicy, decode_invalid_policy);
const UserExceptionKind NoServant = ORBPOA_USER_EXCEPTION(NoServant, nullptr);
const UserExceptionKind ObjectAlreadyActive = ORBPOA_USER_EXCEPTION(ObjectAlreadyActive, nullptr);
const UserExceptionKind ObjectNotActive = ORBPOA_USER_EXCEPTION(ObjectNotActive, nullptr);
const UserExceptionKind ServantAlreadyActive = ORBPOA_USER_EXCEPTION(ServantAlreadyActive, nullptr);
const UserExceptionKind ServantNotActive = ORBPOA_USER_EXCEPTION(ServantNotActive, nullptr);
const UserExceptionKind WrongAdapter = ORBPOA_USER_EXCEPTION(WrongAdapter, nullptr);
const UserExceptionKind WrongPolicy = ORBPOA_USER_EXCEPTION(WrongPolicy, nullptr);

#undef ORBPOA_USER_EXCEPTION

// User exceptions of each operation, in declaration order.
const UserExceptionKind create_POA_raises[] = {AdapterAlreadyExists, InvalidPolicy};
// An exception that is absent from an operation's list is not thrown: run_uno_iiop leaves it in
// the environment and returns, and find_POA would then give nil. An exception newly declared for
// an operation therefore has to be added to its list.
const UserExceptionKind find_POA_raises[] = {AdapterNonExistent};
// Shared by the operations that declare WrongPolicy alone: get_servant_manager,
// set_servant_manager, set_servant and the two create_reference operations. An entry added here
// can be thrown from each of them.
const UserExceptionKind wrong_policy_raises[] = {WrongPolicy};
const UserExceptionKind get_servant_raises[] = {NoServant, WrongPolicy};
const UserExceptionKind servant_already_active_raises[] = {ServantAlreadyActive, WrongPolicy};
// count() takes the length from the array type, 3 for this list, so there is no separate number to
// keep in step. It accepts only the array itself, not a pointer to its first entry.
const UserExceptionKind activate_object_with_id_raises[] = {ServantAlreadyActive,
                                                            ObjectAlreadyActive, WrongPolicy};
// Serves deactivate_object, reference_to_servant, id_to_servant and id_to_reference. If one of
// them comes to declare something different, it needs a list of its own.
const UserExceptionKind object_not_active_raises[] = {ObjectNotActive, WrongPolicy};
const UserExceptionKind servant_not_active_raises[] = {ServantNotActive, WrongPolicy};
const UserExceptionKind wrong_adapter_raises[] = {WrongAdapter, WrongPolicy};

}  // namespace

_st_PortableServer_POA::_st_PortableServer_POA() {}
_st_PortableServer_POA::~_st_PortableServer_POA() {}

// ---- attributes --------------------------------------------------------

char* _st_PortableServer_POA::the_name(CORBA::Environment& _env) {
    // An attribute is requested as an operation whose name has a _get_ or _set_ prefix, so this
    // string differs from the C++ method name. It also selects the method registered for
    // in-process use; a misspelling compiles and shows up only at run time.
    return call<char*>(
        this, "_get_the_name", _env,
        [&](void* m) { return method_as<char*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_the_name(r, 1, _env); });
}

// Makes one attempt on a request it does not own. Completing the handle and sending again after a
// forward are both left to call, so code that calls this directly has to do them itself.
char* _st_PortableServer_POA::UNO_IIOP_the_name(void* request, CORBA::Boolean response_expected,
                                                CORBA::Environment& _env) {
    // Remains null when run_uno_iiop returns without reading a value. A string that was read
    // belongs to the caller, as the CORBA C++ mapping has it for returned strings.
    char* result = nullptr;
    // attribute() marks the exchange so that a user-exception reply is ignored; with operation()
    // and no list it would be left in _env as undeclared. A getter sends no arguments, hence the
    // null encoder.
    run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,
                           decode_value<char*>(result, cdr_CORBA_string_cpp)),
                 _env);
    return result;
}

PS::POA* _st_PortableServer_POA::the_parent(CORBA::Environment& _env) {
    // If the core chooses neither in process nor UNO/IIOP, neither lambda runs and call returns a
    // value-initialised result, here a null pointer.
    return call<PS::POA*>(
        this, "_get_the_parent", _env,
        [&](void* m) { return method_as<PS::POA*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_the_parent(r, 1, _env); });
}

PS::POA* _st_PortableServer_POA::UNO_IIOP_the_parent(void* request,
                                                     CORBA::Boolean response_expected,
                                                     CORBA::Environment& _env) {
    // Nil can reach the caller in two ways: the reply held a nil reference, which decodes
    // successfully, or no result was read at all. The pointer alone does not tell them apart.
    PS::POA* result = PS::POA::_nil();
    run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,
                           decode_reference(result, cdr_PortableServer_POA)),
                 _env);
    return result;
}

PS::POAList* _st_PortableServer_POA::the_children(CORBA::Environment& _env) {
    // The lambdas capture by reference, which works because call runs them before it returns and
    // does not keep them. The second one may run several times, once for each request sent after a
    // forward.
    return call<PS::POAList*>(
        this, "_get_the_children", _env,
        [&](void* m) { return method_as<PS::POAList*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_the_children(r, 1, _env); });
}

PS::POAList* _st_PortableServer_POA::UNO_IIOP_the_children(void* request,
                                                           CORBA::Boolean response_expected,
                                                           CORBA::Environment& _env) {
    PS::POAList* result = nullptr;
    // The list is allocated, filled and only then stored in result. If one child fails to decode,
    // the list is deleted and the marshalling failure is thrown, so the caller does not receive a
    // shortened list.
    run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,
                           decode_sequence(result, cdr_PortableServer_POAList)),
                 _env);
    return result;
}

PS::POAManager* _st_PortableServer_POA::the_POAManager(CORBA::Environment& _env) {
    return call<PS::POAManager*>(
        this, "_get_the_POAManager", _env,
        [&](void* m) { return method_as<PS::POAManager*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_the_POAManager(r, 1, _env); });
}

PS::POAManager* _st_PortableServer_POA::UNO_IIOP_the_POAManager(void* request,
                                                                CORBA::Boolean response_expected,
                                                                CORBA::Environment& _env) {
    PS::POAManager* result = PS::POAManager::_nil();
    // The template deduces the interface from both result and the marshaller. A marshaller for a
    // different pointer type makes the deduction fail at compile time, a check that the in-process
    // cast does not give.
    run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,
                           decode_reference(result, cdr_PortableServer_POAManager)),
                 _env);
    return result;
}

// Setter overload. In its body the parameter hides the method of the same name, so the_activator
// in the lambdas is the new activator. UNO_IIOP_the_activator resolves to its setter form through
// the extra argument.
void _st_PortableServer_POA::the_activator(PS::AdapterActivator* the_activator,
                                           CORBA::Environment& _env) {
    call<void>(
        this, "_set_the_activator", _env,
        [&](void* m) {
            // The cast has to name the setter's own type, with a void result and the activator
            // before the environment. Using the getter's type would change the argument list at
            // the call, and the cast itself would not report it.
            method_as<void(PS::AdapterActivator*, CORBA::Environment&)>(m)(the_activator, _env);
        },
        [&](void* r) { UNO_IIOP_the_activator(r, 1, the_activator, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_the_activator(void* request, CORBA::Boolean response_expected,
                                                    PS::AdapterActivator* the_activator,
                                                    CORBA::Environment& _env) {
    // A setter's normal reply has no result, hence the null decoder. The reply is still awaited
    // when response_expected is 1, because that is how a system exception from the other side
    // reaches the caller.
    run_uno_iiop(attribute(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // The marshaller takes the pointer by reference because the same function
                         // also decodes the getter's result. The local copy gives it a variable to
                         // bind to and keeps it from changing the parameter.
                         PS::AdapterActivator* a = the_activator;
                         return cdr_PortableServer_AdapterActivator(c, a);
                     },
                     nullptr),
                 _env);
}

PS::AdapterActivator* _st_PortableServer_POA::the_activator(CORBA::Environment& _env) {
    // Getter overload, chosen by the missing activator argument. The core sees a different
    // operation name from the setter's, so the two have separate registered methods with separate
    // signatures.
    return call<PS::AdapterActivator*>(
        this, "_get_the_activator", _env,
        [&](void* m) { return method_as<PS::AdapterActivator*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_the_activator(r, 1, _env); });
}

PS::AdapterActivator* _st_PortableServer_POA::UNO_IIOP_the_activator(
    void* request, CORBA::Boolean response_expected, CORBA::Environment& _env) {
    PS::AdapterActivator* result = PS::AdapterActivator::_nil();
    run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,
                           decode_reference(result, cdr_PortableServer_AdapterActivator)),
                 _env);
    return result;
}

// ---- the POA tree --------------------------------------------------------

PS::POA* _st_PortableServer_POA::create_POA(const char* adapter_name, PS::POAManager* a_POAManager,
                                            const CORBA::PolicyList& policies,
                                            CORBA::Environment& _env) {
    // A function type, not a pointer type, since method_as adds the pointer. Parameter order,
    // const and references all have to agree with the registered method: a wrong type still
    // compiles, and the arguments then arrive garbled.
    typedef PS::POA*(Method)(const char*, PS::POAManager*, const CORBA::PolicyList&,
                             CORBA::Environment&);
    // After a forward, call makes a new request and encodes the arguments again. The stub copies
    // neither adapter_name nor policies, so both must stay valid and unchanged until create_POA
    // returns.
    return call<PS::POA*>(
        this, "create_POA", _env,
        [&](void* m) { return method_as<Method>(m)(adapter_name, a_POAManager, policies, _env); },
        [&](void* r) {
            return UNO_IIOP_create_POA(r, 1, adapter_name, a_POAManager, policies, _env);
        });
}

PS::POA* _st_PortableServer_POA::UNO_IIOP_create_POA(
    void* request, CORBA::Boolean response_expected, const char* adapter_name,
    PS::POAManager* a_POAManager, const CORBA::PolicyList& policies, CORBA::Environment& _env) {
    PS::POA* result = PS::POA::_nil();
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // cdr_PortableServer_POAManager also reads the result of the_POAManager,
                         // so it takes a pointer that it can set. It gets a copy here, and
                         // a_POAManager keeps its value.
                         PS::POAManager* manager = a_POAManager;
                         // CDR data carries no field names, so this order is the wire format:
                         // name, manager, policies. The chain stops at the first encoder that
                         // returns 0, and that 0 reports the failure; if the manager fails, the
                         // policies are not written. The const_cast is needed because the policy
                         // marshaller takes a non-const pointer.
                         return encode_string(c, adapter_name) &&
                                cdr_PortableServer_POAManager(c, manager) &&
                                cdr_CORBA_PolicyList(c, const_cast<CORBA::PolicyList*>(&policies));
                     },
                     decode_reference(result, cdr_PortableServer_POA), create_POA_raises,
                     count(create_POA_raises)),
                 _env);
    return result;
}

PS::POA* _st_PortableServer_POA::find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                          CORBA::Environment& _env) {
    typedef PS::POA*(Method)(const char*, CORBA::Boolean, CORBA::Environment&);
    // The list of declared exceptions plays no part in process. What the registered method throws
    // passes through call once the request is completed, and what it leaves in _env stays there
    // for the caller to check.
    return call<PS::POA*>(
        this, "find_POA", _env,
        [&](void* m) { return method_as<Method>(m)(adapter_name, activate_it, _env); },
        [&](void* r) { return UNO_IIOP_find_POA(r, 1, adapter_name, activate_it, _env); });
}

PS::POA* _st_PortableServer_POA::UNO_IIOP_find_POA(void* request, CORBA::Boolean response_expected,
                                                   const char* adapter_name,
                                                   CORBA::Boolean activate_it,
                                                   CORBA::Environment& _env) {
    PS::POA* result = PS::POA::_nil();
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // The name goes first and the flag second, as in the signature. The &&
                         // gives a bool, which converts to the 1 or 0 that an encoder must return.
                         return encode_string(c, adapter_name) && encode_boolean(c, activate_it);
                     },
                     decode_reference(result, cdr_PortableServer_POA), find_POA_raises,
                     count(find_POA_raises)),
                 _env);
    return result;
}

void _st_PortableServer_POA::destroy(CORBA::Boolean etherealize_objects,
                                     CORBA::Boolean wait_for_completion, CORBA::Environment& _env) {
    // Both flags have the same type, so swapping them, here or in the encoder of UNO_IIOP_destroy,
    // would compile without complaint and exchange their meaning. Keep etherealize_objects first
    // in both places.
    typedef void(Method)(CORBA::Boolean, CORBA::Boolean, CORBA::Environment&);
    call<void>(
        this, "destroy", _env,
        [&](void* m) { method_as<Method>(m)(etherealize_objects, wait_for_completion, _env); },
        [&](void* r) { UNO_IIOP_destroy(r, 1, etherealize_objects, wait_for_completion, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_destroy(void* request, CORBA::Boolean response_expected,
                                              CORBA::Boolean etherealize_objects,
                                              CORBA::Boolean wait_for_completion,
                                              CORBA::Environment& _env) {
    // With the last two parameters of operation() left out, the exception list is null and its
    // count 0. A user-exception reply is then undeclared: it stays in _env and is not thrown, so
    // returning normally does not by itself mean that the POA was destroyed.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         return encode_boolean(c, etherealize_objects) &&
                                encode_boolean(c, wait_for_completion);
                     },
                     nullptr),
                 _env);
}

// ---- policy factories ------------------------------------------------------

#define ORBPOA_POLICY_FACTORY(Operation, Policy, Value)                                        \
    PS::Policy* _st_PortableServer_POA::Operation(PS::Value value, CORBA::Environment& _env) { \
        return call<PS::Policy*>(                                                              \
            this, #Operation, _env,                                                            \
            [&](void* m) {                                                                     \
                return method_as<PS::Policy*(PS::Value, CORBA::Environment&)>(m)(value, _env); \
            },                                                                                 \
            [&](void* r) { return UNO_IIOP_##Operation(r, 1, value, _env); });                 \
    }                                                                                          \
    PS::Policy* _st_PortableServer_POA::UNO_IIOP_##Operation(                                  \
        void* request, CORBA::Boolean response_expected, PS::Value value,                      \
        CORBA::Environment& _env) {                                                            \
        PS::Policy* result = PS::Policy::_nil();                                               \
        run_uno_iiop(operation(                                                                \
                         get_ref(), request, response_expected,                                \
                         [&](CDR* c) {                                                         \
                             PS::Value v = value;                                              \
                             return cdr_PortableServer_##Value(c, &v);                         \
                         },                                                                    \
                         decode_reference(result, cdr_PortableServer_##Policy)),               \
                     _env);                                                                    \
        return result;                                                                         \
    }

// Each use defines two methods. This one gives create_thread_policy, which goes through call, and
// UNO_IIOP_create_thread_policy, which encodes a copy of the value with
// cdr_PortableServer_ThreadPolicyValue and reads the reference with
// cdr_PortableServer_ThreadPolicy. The result variable is a PS::Policy*, so the marshaller of each
// policy must accept a pointer of that general type. No exceptions are declared, so after a
// user-exception reply the result is nil and _env holds the exception.
ORBPOA_POLICY_FACTORY(create_thread_policy, ThreadPolicy, ThreadPolicyValue)
ORBPOA_POLICY_FACTORY(create_lifespan_policy, LifespanPolicy, LifespanPolicyValue)
ORBPOA_POLICY_FACTORY(create_id_uniqueness_policy, IdUniquenessPolicy, IdUniquenessPolicyValue)
ORBPOA_POLICY_FACTORY(create_id_assignment_policy, IdAssignmentPolicy, IdAssignmentPolicyValue)
ORBPOA_POLICY_FACTORY(create_implicit_activation_policy, ImplicitActivationPolicy,
                      ImplicitActivationPolicyValue)
ORBPOA_POLICY_FACTORY(create_servant_retention_policy, ServantRetentionPolicy,
                      ServantRetentionPolicyValue)
ORBPOA_POLICY_FACTORY(create_request_processing_policy, RequestProcessingPolicy,
                      RequestProcessingPolicyValue)

#undef ORBPOA_POLICY_FACTORY

// ---- servant manager and default servant --------------------------------

PS::ServantManager* _st_PortableServer_POA::get_servant_manager(CORBA::Environment& _env) {
    // A WrongPolicy reply is thrown from inside the second lambda. call completes the request
    // before passing the exception on, so no cleanup is needed here.
    return call<PS::ServantManager*>(
        this, "get_servant_manager", _env,
        [&](void* m) { return method_as<PS::ServantManager*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_get_servant_manager(r, 1, _env); });
}

PS::ServantManager* _st_PortableServer_POA::UNO_IIOP_get_servant_manager(
    void* request, CORBA::Boolean response_expected, CORBA::Environment& _env) {
    PS::ServantManager* result = PS::ServantManager::_nil();
    // The array and the count must come from the same list. A count taken from a longer array
    // would let the search for a matching id run past the end of this one.
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr,
                           decode_reference(result, cdr_PortableServer_ServantManager),
                           wrong_policy_raises, count(wrong_policy_raises)),
                 _env);
    return result;
}

void _st_PortableServer_POA::set_servant_manager(PS::ServantManager* imgr,
                                                 CORBA::Environment& _env) {
    // When the core offers neither path, call<void> completes the request and returns without
    // sending anything, and it raises no error of its own. A setter has no result that would show
    // this to the caller.
    call<void>(
        this, "set_servant_manager", _env,
        [&](void* m) { method_as<void(PS::ServantManager*, CORBA::Environment&)>(m)(imgr, _env); },
        [&](void* r) { UNO_IIOP_set_servant_manager(r, 1, imgr, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_set_servant_manager(void* request,
                                                          CORBA::Boolean response_expected,
                                                          PS::ServantManager* imgr,
                                                          CORBA::Environment& _env) {
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // A copy for the marshaller to bind by reference, since the same function
                         // fills in the result of get_servant_manager.
                         PS::ServantManager* manager = imgr;
                         return cdr_PortableServer_ServantManager(c, manager);
                     },
                     nullptr, wrong_policy_raises, count(wrong_policy_raises)),
                 _env);
}

PS::ServantBase* _st_PortableServer_POA::get_servant(CORBA::Environment& _env) {
    // In process the servant pointer is returned just as the registered method gave it. It is an
    // address in this process, so no marshalling is involved.
    return call<PS::ServantBase*>(
        this, "get_servant", _env,
        [&](void* m) { return method_as<PS::ServantBase*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_get_servant(r, 1, _env); });
}

PS::ServantBase* _st_PortableServer_POA::UNO_IIOP_get_servant(void* request,
                                                              CORBA::Boolean response_expected,
                                                              CORBA::Environment& _env) {
    PS::ServantBase* result = nullptr;
    // decode_value hands the address of result to the marshaller, unlike decode_reference, which
    // hands over the pointer by reference. T is therefore the pointer type itself, and the
    // marshaller receives a PS::ServantBase**. If it returns 0, run_uno_iiop throws a marshalling
    // failure.
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr,
                           decode_value<PS::ServantBase*>(result, cdr_PortableServer_Servant),
                           get_servant_raises, count(get_servant_raises)),
                 _env);
    return result;
}

void _st_PortableServer_POA::set_servant(PS::ServantBase* p_servant, CORBA::Environment& _env) {
    // Only the in-process lambda can deliver the servant, because a servant is an object in this
    // address space. On the other path UNO_IIOP_set_servant ends in an exception.
    call<void>(
        this, "set_servant", _env,
        [&](void* m) {
            method_as<void(PS::ServantBase*, CORBA::Environment&)>(m)(p_servant, _env);
        },
        [&](void* r) { UNO_IIOP_set_servant(r, 1, p_servant, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_set_servant(void* request, CORBA::Boolean response_expected,
                                                  PS::ServantBase* p_servant,
                                                  CORBA::Environment& _env) {
    // encode_servant returns 0, so the exchange fails while its arguments are being written, with
    // completion no: the operation has not run on the other side. The exception list is not
    // reached on this path, and a WrongPolicy seen by the caller comes from the in-process method.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_servant(c, p_servant); },
                     nullptr, wrong_policy_raises, count(wrong_policy_raises)),
                 _env);
}

// ---- activation --------------------------------------------------------------

PS::ObjectId* _st_PortableServer_POA::activate_object(PS::ServantBase* p_servant,
                                                      CORBA::Environment& _env) {
    // The new id comes from the registered method and is passed on without a copy. The caller owns
    // the sequence, as the CORBA C++ mapping has it for returned variable-length data.
    return call<PS::ObjectId*>(
        this, "activate_object", _env,
        [&](void* m) {
            return method_as<PS::ObjectId*(PS::ServantBase*, CORBA::Environment&)>(m)(p_servant,
                                                                                      _env);
        },
        [&](void* r) { return UNO_IIOP_activate_object(r, 1, p_servant, _env); });
}

PS::ObjectId* _st_PortableServer_POA::UNO_IIOP_activate_object(void* request,
                                                               CORBA::Boolean response_expected,
                                                               PS::ServantBase* p_servant,
                                                               CORBA::Environment& _env) {
    PS::ObjectId* result = nullptr;
    // The decoder and the exception list describe the reply, but encoding the servant fails before
    // a reply can be read. No sequence has been allocated by then, so the exception leaves nothing
    // to delete.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_servant(c, p_servant); },
                     decode_sequence(result, cdr_PortableServer_ObjectId),
                     servant_already_active_raises, count(servant_already_active_raises)),
                 _env);
    return result;
}

void _st_PortableServer_POA::activate_object_with_id(const PS::ObjectId& id,
                                                     PS::ServantBase* p_servant,
                                                     CORBA::Environment& _env) {
    // The id comes before the servant and is passed by const reference. The stub makes no copy of
    // it, so it must not change while the call is running.
    typedef void(Method)(const PS::ObjectId&, PS::ServantBase*, CORBA::Environment&);
    call<void>(
        this, "activate_object_with_id", _env,
        [&](void* m) { method_as<Method>(m)(id, p_servant, _env); },
        [&](void* r) { UNO_IIOP_activate_object_with_id(r, 1, id, p_servant, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_activate_object_with_id(void* request,
                                                              CORBA::Boolean response_expected,
                                                              const PS::ObjectId& id,
                                                              PS::ServantBase* p_servant,
                                                              CORBA::Environment& _env) {
    run_uno_iiop(
        operation(
            get_ref(), request, response_expected,
            [&](CDR* c) {
                // The servant marshaller takes the address of a servant pointer, the same form
                // that decode_value uses for results, so it is given a local copy. The id is
                // encoded first; if that returns 0, the servant marshaller is not called.
                PS::ServantBase* s = p_servant;
                return encode_object_id(c, id) && cdr_PortableServer_Servant(c, &s);
            },
            nullptr, activate_object_with_id_raises, count(activate_object_with_id_raises)),
        _env);
}

void _st_PortableServer_POA::deactivate_object(const PS::ObjectId& oid, CORBA::Environment& _env) {
    // The function type must say const PS::ObjectId&, as the registered method does. A by-value
    // type would pass the argument in a form that the method does not expect, and the cast would
    // hide the difference.
    call<void>(
        this, "deactivate_object", _env,
        [&](void* m) { method_as<void(const PS::ObjectId&, CORBA::Environment&)>(m)(oid, _env); },
        [&](void* r) { UNO_IIOP_deactivate_object(r, 1, oid, _env); });
}

void _st_PortableServer_POA::UNO_IIOP_deactivate_object(void* request,
                                                        CORBA::Boolean response_expected,
                                                        const PS::ObjectId& oid,
                                                        CORBA::Environment& _env) {
    // There is no result to decode, so nothing returned shows whether the object was deactivated.
    // ObjectNotActive and WrongPolicy are thrown, but an undeclared exception is found only by
    // looking at _env.
    run_uno_iiop(
        operation(
            get_ref(), request, response_expected, [&](CDR* c) { return encode_object_id(c, oid); },
            nullptr, object_not_active_raises, count(object_not_active_raises)),
        _env);
}

// ---- references --------------------------------------------------------------

CORBA::Object* _st_PortableServer_POA::create_reference(const char* intf,
                                                        CORBA::Environment& _env) {
    // intf is passed on as a plain pointer on both paths and read again for each new request after
    // a forward, so the string has to outlive the call.
    return call<CORBA::Object*>(
        this, "create_reference", _env,
        [&](void* m) {
            return method_as<CORBA::Object*(const char*, CORBA::Environment&)>(m)(intf, _env);
        },
        [&](void* r) { return UNO_IIOP_create_reference(r, 1, intf, _env); });
}

CORBA::Object* _st_PortableServer_POA::UNO_IIOP_create_reference(void* request,
                                                                 CORBA::Boolean response_expected,
                                                                 const char* intf,
                                                                 CORBA::Environment& _env) {
    CORBA::Object* result = CORBA::Object::_nil();
    // The interface is known only from the string intf at run time, so the result is read as a
    // plain CORBA::Object by the core's WZ_cdr_object. A caller that needs the specific interface
    // has to narrow it.
    run_uno_iiop(
        operation(
            get_ref(), request, response_expected, [&](CDR* c) { return encode_string(c, intf); },
            decode_reference<CORBA::Object>(result, WZ_cdr_object), wrong_policy_raises,
            count(wrong_policy_raises)),
        _env);
    return result;
}

CORBA::Object* _st_PortableServer_POA::create_reference_with_id(const PS::ObjectId& oid,
                                                                const char* intf,
                                                                CORBA::Environment& _env) {
    typedef CORBA::Object*(Method)(const PS::ObjectId&, const char*, CORBA::Environment&);
    // The string names the operation for the core and has to match the registered name in full.
    // Shortened to "create_reference" it would select a method without the id parameter, while the
    // cast still passed one.
    return call<CORBA::Object*>(
        this, "create_reference_with_id", _env,
        [&](void* m) { return method_as<Method>(m)(oid, intf, _env); },
        [&](void* r) { return UNO_IIOP_create_reference_with_id(r, 1, oid, intf, _env); });
}

CORBA::Object* _st_PortableServer_POA::UNO_IIOP_create_reference_with_id(
    void* request, CORBA::Boolean response_expected, const PS::ObjectId& oid, const char* intf,
    CORBA::Environment& _env) {
    CORBA::Object* result = CORBA::Object::_nil();
    // The id is written before the interface string. Both start with a length in CDR, so in the
    // wrong order the receiver could take the string's length for that of the id and fail only
    // later, or read wrong data.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_object_id(c, oid) && encode_string(c, intf); },
                     decode_reference<CORBA::Object>(result, WZ_cdr_object), wrong_policy_raises,
                     count(wrong_policy_raises)),
                 _env);
    return result;
}

// ---- mappings ----------------------------------------------------------------

PS::ObjectId* _st_PortableServer_POA::servant_to_id(PS::ServantBase* p_servant,
                                                    CORBA::Environment& _env) {
    // Like activate_object, this depends on the in-process path, where p_servant is an address
    // that the registered method can use. The stub does not look at the pointer before passing it
    // on.
    return call<PS::ObjectId*>(
        this, "servant_to_id", _env,
        [&](void* m) {
            return method_as<PS::ObjectId*(PS::ServantBase*, CORBA::Environment&)>(m)(p_servant,
                                                                                      _env);
        },
        [&](void* r) { return UNO_IIOP_servant_to_id(r, 1, p_servant, _env); });
}

PS::ObjectId* _st_PortableServer_POA::UNO_IIOP_servant_to_id(void* request,
                                                             CORBA::Boolean response_expected,
                                                             PS::ServantBase* p_servant,
                                                             CORBA::Environment& _env) {
    PS::ObjectId* result = nullptr;
    // Encoding the servant fails, so this throws before an id is read. ServantNotActive and
    // WrongPolicy are in the list for a reply, but on this path none arrives.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_servant(c, p_servant); },
                     decode_sequence(result, cdr_PortableServer_ObjectId),
                     servant_not_active_raises, count(servant_not_active_raises)),
                 _env);
    return result;
}

CORBA::Object* _st_PortableServer_POA::servant_to_reference(PS::ServantBase* p_servant,
                                                            CORBA::Environment& _env) {
    return call<CORBA::Object*>(
        this, "servant_to_reference", _env,
        [&](void* m) {
            return method_as<CORBA::Object*(PS::ServantBase*, CORBA::Environment&)>(m)(p_servant,
                                                                                       _env);
        },
        [&](void* r) { return UNO_IIOP_servant_to_reference(r, 1, p_servant, _env); });
}

CORBA::Object* _st_PortableServer_POA::UNO_IIOP_servant_to_reference(
    void* request, CORBA::Boolean response_expected, PS::ServantBase* p_servant,
    CORBA::Environment& _env) {
    // Still nil when the exception leaves this method: the servant argument fails to encode, so
    // WZ_cdr_object is not called and there is no reference to release.
    CORBA::Object* result = CORBA::Object::_nil();
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_servant(c, p_servant); },
                     decode_reference<CORBA::Object>(result, WZ_cdr_object),
                     servant_not_active_raises, count(servant_not_active_raises)),
                 _env);
    return result;
}

PS::ServantBase* _st_PortableServer_POA::reference_to_servant(CORBA::Object* reference,
                                                              CORBA::Environment& _env) {
    // The reference is borrowed: the stub neither duplicates nor releases it, and the caller keeps
    // its own count.
    return call<PS::ServantBase*>(
        this, "reference_to_servant", _env,
        [&](void* m) {
            return method_as<PS::ServantBase*(CORBA::Object*, CORBA::Environment&)>(m)(reference,
                                                                                       _env);
        },
        [&](void* r) { return UNO_IIOP_reference_to_servant(r, 1, reference, _env); });
}

PS::ServantBase* _st_PortableServer_POA::UNO_IIOP_reference_to_servant(
    void* request, CORBA::Boolean response_expected, CORBA::Object* reference,
    CORBA::Environment& _env) {
    PS::ServantBase* result = nullptr;
    // Here the argument can be sent, because a reference can be encoded where a servant cannot.
    // The outcome then rests on reading the servant from the reply: if that marshaller returns 0,
    // this throws although the operation has already run on the other side.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_object(c, reference); },
                     decode_value<PS::ServantBase*>(result, cdr_PortableServer_Servant),
                     object_not_active_raises, count(object_not_active_raises)),
                 _env);
    return result;
}

PS::ObjectId* _st_PortableServer_POA::reference_to_id(CORBA::Object* reference,
                                                      CORBA::Environment& _env) {
    // The registered method receives the caller's reference itself, not a copy made by encoding
    // and decoding. The UNO/IIOP lambda encodes it afresh on every attempt.
    return call<PS::ObjectId*>(
        this, "reference_to_id", _env,
        [&](void* m) {
            return method_as<PS::ObjectId*(CORBA::Object*, CORBA::Environment&)>(m)(reference,
                                                                                    _env);
        },
        [&](void* r) { return UNO_IIOP_reference_to_id(r, 1, reference, _env); });
}

PS::ObjectId* _st_PortableServer_POA::UNO_IIOP_reference_to_id(void* request,
                                                               CORBA::Boolean response_expected,
                                                               CORBA::Object* reference,
                                                               CORBA::Environment& _env) {
    // Each attempt after a forward enters this method again and starts from null, so an id from an
    // earlier attempt cannot be returned by mistake.
    PS::ObjectId* result = nullptr;
    // The one operation that uses wrong_adapter_raises. WrongAdapter is for a reference that
    // another POA created, which differs from an id that is merely not active.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_object(c, reference); },
                     decode_sequence(result, cdr_PortableServer_ObjectId), wrong_adapter_raises,
                     count(wrong_adapter_raises)),
                 _env);
    return result;
}

PS::ServantBase* _st_PortableServer_POA::id_to_servant(const PS::ObjectId& oid,
                                                       CORBA::Environment& _env) {
    // oid is only read and is not kept by the stub, so the caller may delete it once this returns,
    // unless the registered method itself holds on to it.
    return call<PS::ServantBase*>(
        this, "id_to_servant", _env,
        [&](void* m) {
            return method_as<PS::ServantBase*(const PS::ObjectId&, CORBA::Environment&)>(m)(oid,
                                                                                            _env);
        },
        [&](void* r) { return UNO_IIOP_id_to_servant(r, 1, oid, _env); });
}

PS::ServantBase* _st_PortableServer_POA::UNO_IIOP_id_to_servant(void* request,
                                                                CORBA::Boolean response_expected,
                                                                const PS::ObjectId& oid,
                                                                CORBA::Environment& _env) {
    PS::ServantBase* result = nullptr;
    // The id can always be tried on the wire, since it is plain data. ObjectNotActive or
    // WrongPolicy in the reply is thrown before any servant is read; only a normal reply reaches
    // the servant marshaller.
    run_uno_iiop(
        operation(
            get_ref(), request, response_expected, [&](CDR* c) { return encode_object_id(c, oid); },
            decode_value<PS::ServantBase*>(result, cdr_PortableServer_Servant),
            object_not_active_raises, count(object_not_active_raises)),
        _env);
    return result;
}

CORBA::Object* _st_PortableServer_POA::id_to_reference(const PS::ObjectId& oid,
                                                       CORBA::Environment& _env) {
    // The result type appears in both the cast and call<CORBA::Object*>. The compiler checks only
    // that these two fit together, not that the registered method really returns a CORBA::Object*.
    return call<CORBA::Object*>(
        this, "id_to_reference", _env,
        [&](void* m) {
            return method_as<CORBA::Object*(const PS::ObjectId&, CORBA::Environment&)>(m)(oid,
                                                                                          _env);
        },
        [&](void* r) { return UNO_IIOP_id_to_reference(r, 1, oid, _env); });
}

CORBA::Object* _st_PortableServer_POA::UNO_IIOP_id_to_reference(void* request,
                                                                CORBA::Boolean response_expected,
                                                                const PS::ObjectId& oid,
                                                                CORBA::Environment& _env) {
    CORBA::Object* result = CORBA::Object::_nil();
    // The reverse of reference_to_id: the id goes out and a reference comes back. decode_reference
    // yields a new local object for a reply that is not nil, so two calls with the same oid give
    // two references, and the caller releases each.
    run_uno_iiop(
        operation(
            get_ref(), request, response_expected, [&](CDR* c) { return encode_object_id(c, oid); },
            decode_reference<CORBA::Object>(result, WZ_cdr_object), object_not_active_raises,
            count(object_not_active_raises)),
        _env);
    return result;
}
