// Stub of PortableServer::Current; its CORBA::Current part comes from
// _st_CORBA_Current.
#include "poa_cdr.h"
#include "poa_stub.h"
#include "poa_stub_call.h"

namespace PS = PortableServer;
using namespace poa_stub;

namespace {

// Both operations declare NoContext alone, so they share this list. The member reader is null
// because the exception carries no data: when a reply names this repository id, the object from
// make_exception is already complete.
const UserExceptionKind no_context_raises[] = {{"IDL:omg.org/PortableServer/Current/NoContext:1.0",
                                                make_exception<PS::Current::NoContext>, nullptr}};

}  // namespace

_st_PortableServer_Current::_st_PortableServer_Current() {}
_st_PortableServer_Current::~_st_PortableServer_Current() {}

// The core's method pointer is cast without a check, so the signature written here must match the
// registered method exactly. It takes only the environment, not this object.
PS::POA* _st_PortableServer_Current::get_POA(CORBA::Environment& _env) {
    return call<PS::POA*>(
        this, "get_POA", _env,
        [&](void* m) { return method_as<PS::POA*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_get_POA(r, 1, _env); });
}

PS::POA* _st_PortableServer_Current::UNO_IIOP_get_POA(void* request,
                                                      CORBA::Boolean response_expected,
                                                      CORBA::Environment& _env) {
    // Stays nil when run_uno_iiop returns without reading a result, as after a location forward;
    // call then drops this value and sends again.
    PS::POA* result = PS::POA::_nil();
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr,
                           decode_reference(result, cdr_PortableServer_POA), no_context_raises,
                           count(no_context_raises)),
                 _env);
    return result;
}

PS::ObjectId* _st_PortableServer_Current::get_object_id(CORBA::Environment& _env) {
    return call<PS::ObjectId*>(
        this, "get_object_id", _env,
        [&](void* m) { return method_as<PS::ObjectId*(CORBA::Environment&)>(m)(_env); },
        [&](void* r) { return UNO_IIOP_get_object_id(r, 1, _env); });
}

PS::ObjectId* _st_PortableServer_Current::UNO_IIOP_get_object_id(void* request,
                                                                 CORBA::Boolean response_expected,
                                                                 CORBA::Environment& _env) {
    // decode_sequence sets this only after the whole id has been read, so a failed decode leaves
    // null here and deletes its partial sequence.
    PS::ObjectId* result = nullptr;
    run_uno_iiop(operation(get_ref(), request, response_expected, nullptr,
                           decode_sequence(result, cdr_PortableServer_ObjectId), no_context_raises,
                           count(no_context_raises)),
                 _env);
    return result;
}
