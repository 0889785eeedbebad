// Stub of PortableServer::POAManager.
#include "poa_cdr.h"
#include "poa_stub.h"
#include "poa_stub_call.h"

namespace PS = PortableServer;
using namespace poa_stub;

namespace {

// Client stubs that let a caller drive a POA manager through a core reference. Each operation
// comes as a pair: the plain method gives call two lambdas, one invoking a method pointer with the
// caller's arguments, the other entering the UNO_IIOP_ twin with a request. The twin describes the
// exchange to run_uno_iiop: the reference, an encoder for the arguments, a decoder for the result
// and the user exceptions expected. The operations that change state share the table below;
// get_state names no user exception. AdapterInactive has no members, so its entry needs no
// decoder.
const UserExceptionKind adapter_inactive_raises[] = {
    {"IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0",
     make_exception<PS::POAManager::AdapterInactive>, nullptr}};

}  // namespace

_st_PortableServer_POAManager::_st_PortableServer_POAManager() {}
_st_PortableServer_POAManager::~_st_PortableServer_POAManager() {}

// The pointer m is untyped, so the signature given to method_as must match this parameter list
// exactly. The compiler cannot notice a mismatch, and calling through a wrong type is undefined
// behaviour.
void _st_PortableServer_POAManager::activate(CORBA::Environment& _env) {
    call<void>(
        this, "activate", _env, [&](void* m) { method_as<void(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { UNO_IIOP_activate(r, 1, _env); });
}

// There is nothing to encode and nothing to decode, hence the two null callbacks. What can still
// come back is an exception, reported through _env.
void _st_PortableServer_POAManager::UNO_IIOP_activate(void* request,
                                                      CORBA::Boolean response_expected,
                                                      CORBA::Environment& _env) {
    // The count is taken from the array itself, so adding an entry to the table needs no change
    // here.
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr, nullptr,
                           adapter_inactive_raises, count(adapter_inactive_raises)),
                 _env);
}

void _st_PortableServer_POAManager::hold_requests(CORBA::Boolean wait_for_completion,
                                                  CORBA::Environment& _env) {
    call<void>(
        this, "hold_requests", _env,
        [&](void* m) {
            method_as<void(CORBA::Boolean, CORBA::Environment&)>(m)(wait_for_completion, _env);
        },
        [&](void* r) { UNO_IIOP_hold_requests(r, 1, wait_for_completion, _env); });
}

void _st_PortableServer_POAManager::UNO_IIOP_hold_requests(void* request,
                                                           CORBA::Boolean response_expected,
                                                           CORBA::Boolean wait_for_completion,
                                                           CORBA::Environment& _env) {
    // The encoder captures wait_for_completion by reference, so it must have run by the time this
    // method returns; it cannot be kept for later.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_boolean(c, wait_for_completion); }, nullptr,
                     adapter_inactive_raises, count(adapter_inactive_raises)),
                 _env);
}

void _st_PortableServer_POAManager::discard_requests(CORBA::Boolean wait_for_completion,
                                                     CORBA::Environment& _env) {
    call<void>(
        this, "discard_requests", _env,
        [&](void* m) {
            method_as<void(CORBA::Boolean, CORBA::Environment&)>(m)(wait_for_completion, _env);
        },
        [&](void* r) { UNO_IIOP_discard_requests(r, 1, wait_for_completion, _env); });
}

void _st_PortableServer_POAManager::UNO_IIOP_discard_requests(void* request,
                                                              CORBA::Boolean response_expected,
                                                              CORBA::Boolean wait_for_completion,
                                                              CORBA::Environment& _env) {
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) { return encode_boolean(c, wait_for_completion); }, nullptr,
                     adapter_inactive_raises, count(adapter_inactive_raises)),
                 _env);
}

void _st_PortableServer_POAManager::deactivate(CORBA::Boolean etherealize_objects,
                                               CORBA::Boolean wait_for_completion,
                                               CORBA::Environment& _env) {
    // Both flags have the same type, so swapping them in a call compiles silently. The order is
    // etherealize_objects, then wait_for_completion, here and in the twin.
    typedef void(Method)(CORBA::Boolean, CORBA::Boolean, CORBA::Environment&);
    call<void>(
        this, "deactivate", _env,
        [&](void* m) { method_as<Method>(m)(etherealize_objects, wait_for_completion, _env); },
        [&](void* r) {
            UNO_IIOP_deactivate(r, 1, etherealize_objects, wait_for_completion, _env);
        });
}

void _st_PortableServer_POAManager::UNO_IIOP_deactivate(void* request,
                                                        CORBA::Boolean response_expected,
                                                        CORBA::Boolean etherealize_objects,
                                                        CORBA::Boolean wait_for_completion,
                                                        CORBA::Environment& _env) {
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // The order of the calls is the order on the wire: flags 1 and 0 go out
                         // as 1, then 0. If the first cannot be encoded, && skips the second and
                         // the lambda reports failure.
                         return encode_boolean(c, etherealize_objects) &&
                                encode_boolean(c, wait_for_completion);
                     },
                     nullptr, adapter_inactive_raises, count(adapter_inactive_raises)),
                 _env);
}

PS::POAManager::State _st_PortableServer_POAManager::get_state(CORBA::Environment& _env) {
    return call<PS::POAManager::State>(
        this, "get_state", _env,
        [&](void* m) { return method_as<PS::POAManager::State(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_get_state(r, 1, _env); });
}

PS::POAManager::State _st_PortableServer_POAManager::UNO_IIOP_get_state(
    void* request, CORBA::Boolean response_expected, CORBA::Environment& _env) {
    // HOLDING is what the caller gets when no state is decoded, so a returned HOLDING means
    // something only after _env has been checked for an exception.
    PS::POAManager::State result = PS::POAManager::HOLDING;
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr,
                           decode_value(result, cdr_PortableServer_POAManager_State)),
                 _env);
    return result;
}
