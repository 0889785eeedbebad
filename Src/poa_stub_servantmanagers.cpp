// Stubs of the adapter activator and of the servant managers. Servants
// cannot travel over UNO/IIOP: a remote incarnate or preinvoke fails when
// its result arrives, a remote etherealize or postinvoke before anything is
// sent; the in-process path carries servants unchanged.
#include <cstdint>

#include "poa_cdr.h"
#include "poa_stub.h"
#include "poa_stub_call.h"

namespace PS = PortableServer;
using namespace poa_stub;

namespace {

// Client stubs through which a POA calls back to its adapter activator and servant managers. Each
// operation hands call two routes: a direct invocation through a method pointer, and a UNO_IIOP_
// twin that encodes the arguments and decodes the reply. The operations that return a servant,
// incarnate and preinvoke, also accept a ForwardRequest, which this function fills from the reply;
// the others declare no user exception. A cookie received from preinvoke goes back through
// postinvoke, so both twins must carry it at the same width.
unsigned char decode_forward_request(CDR* cdr, CORBA::UserException* e) {
    return cdr_PortableServer_ForwardRequest(cdr, static_cast<PS::ForwardRequest*>(e));
}

// ForwardRequest has a member, the reference to forward to, so its entry needs a decoder besides
// the factory. The two belong together: decode_forward_request downcasts without a check and
// relies on make_exception having built a PS::ForwardRequest. Pairing it with another exception
// type would make that cast undefined.
const UserExceptionKind forward_request_raises[] = {
    {"IDL:omg.org/PortableServer/ForwardRequest:1.0", make_exception<PS::ForwardRequest>,
     decode_forward_request}};

}  // namespace

// ---- AdapterActivator ----------------------------------------------------

_st_PortableServer_AdapterActivator::_st_PortableServer_AdapterActivator() {}
_st_PortableServer_AdapterActivator::~_st_PortableServer_AdapterActivator() {}

// The answer tells the POA whether the activator created the missing child adapter, called name,
// under parent.
CORBA::Boolean _st_PortableServer_AdapterActivator::unknown_adapter(PS::POA* parent,
                                                                    const char* name,
                                                                    CORBA::Environment& _env) {
    typedef CORBA::Boolean(Method)(PS::POA*, const char*, CORBA::Environment&);
    return call<CORBA::Boolean>(
        this, "unknown_adapter", _env,
        [&](void* m) { return method_as<Method>(m)(parent, name, _env); },
        [&](void* r) { return UNO_IIOP_unknown_adapter(r, 1, parent, name, _env); });
}

CORBA::Boolean _st_PortableServer_AdapterActivator::UNO_IIOP_unknown_adapter(
    void* request, CORBA::Boolean response_expected, PS::POA* parent, const char* name,
    CORBA::Environment& _env) {
    // Starting at 0 makes a call that decodes no answer read as "not created" rather than as
    // success.
    CORBA::Boolean result = 0;
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         // The codec works on a local copy of the pointer, so the parameter itself
                         // stays untouched.
                         PS::POA* p = parent;
                         return cdr_PortableServer_POA(c, p) && encode_string(c, name);
                     },
                     decode_value<CORBA::Boolean>(result, WZ_cdr_boolean)),
                 _env);
    return result;
}

// ---- ServantManager --------------------------------------------------------

_st_PortableServer_ServantManager::_st_PortableServer_ServantManager() {}
_st_PortableServer_ServantManager::~_st_PortableServer_ServantManager() {}

// ---- ServantActivator ------------------------------------------------------

_st_PortableServer_ServantActivator::_st_PortableServer_ServantActivator() {}
_st_PortableServer_ServantActivator::~_st_PortableServer_ServantActivator() {}

// Both routes take oid by reference and adapter as the caller's own pointer; neither lambda makes
// a copy, so both must stay valid until the call returns.
PS::ServantBase* _st_PortableServer_ServantActivator::incarnate(const PS::ObjectId& oid,
                                                                PS::POA* adapter,
                                                                CORBA::Environment& _env) {
    typedef PS::ServantBase*(Method)(const PS::ObjectId&, PS::POA*, CORBA::Environment&);
    return call<PS::ServantBase*>(
        this, "incarnate", _env, [&](void* m) { return method_as<Method>(m)(oid, adapter, _env); },
        [&](void* r) { return UNO_IIOP_incarnate(r, 1, oid, adapter, _env); });
}

PS::ServantBase* _st_PortableServer_ServantActivator::UNO_IIOP_incarnate(
    void* request, CORBA::Boolean response_expected, const PS::ObjectId& oid, PS::POA* adapter,
    CORBA::Environment& _env) {
    // Null is the answer when no servant is decoded; _env then tells a failure or a ForwardRequest
    // apart from a servant that really is null.
    PS::ServantBase* result = nullptr;
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         PS::POA* a = adapter;
                         // The object id goes first, then the adapter, as in the parameter list. A
                         // failed id stops the encoding before the adapter is touched.
                         return encode_object_id(c, oid) && cdr_PortableServer_POA(c, a);
                     },
                     decode_value<PS::ServantBase*>(result, cdr_PortableServer_Servant),
                     forward_request_raises, count(forward_request_raises)),
                 _env);
    return result;
}

void _st_PortableServer_ServantActivator::etherealize(const PS::ObjectId& oid, PS::POA* adapter,
                                                      PS::ServantBase* serv,
                                                      CORBA::Boolean cleanup_in_progress,
                                                      CORBA::Boolean remaining_activations,
                                                      CORBA::Environment& _env) {
    // The two trailing flags share a type, so the compiler will not catch a swap. Keep
    // cleanup_in_progress before remaining_activations here, in the direct call and in the
    // encoder.
    typedef void(Method)(const PS::ObjectId&, PS::POA*, PS::ServantBase*, CORBA::Boolean,
                         CORBA::Boolean, CORBA::Environment&);
    call<void>(
        this, "etherealize", _env,
        [&](void* m) {
            method_as<Method>(m)(oid, adapter, serv, cleanup_in_progress, remaining_activations,
                                 _env);
        },
        [&](void* r) {
            UNO_IIOP_etherealize(r, 1, oid, adapter, serv, cleanup_in_progress,
                                 remaining_activations, _env);
        });
}

void _st_PortableServer_ServantActivator::UNO_IIOP_etherealize(
    void* request, CORBA::Boolean response_expected, const PS::ObjectId& oid, PS::POA* adapter,
    PS::ServantBase* serv, CORBA::Boolean cleanup_in_progress, CORBA::Boolean remaining_activations,
    CORBA::Environment& _env) {
    // The operation returns nothing, so the decoder is null, and no exception table is passed.
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         PS::POA* a = adapter;
                         // The servant codec takes the address of a pointer because it can also
                         // store one when decoding, as incarnate uses it. The local gives it
                         // something to point at other than the parameter.
                         PS::ServantBase* s = serv;
                         // The servant is third in line. When its encoding fails, && ends the
                         // chain, the two flags are not written and the lambda returns false,
                         // which stops the request.
                         return encode_object_id(c, oid) && cdr_PortableServer_POA(c, a) &&
                                cdr_PortableServer_Servant(c, &s) &&
                                encode_boolean(c, cleanup_in_progress) &&
                                encode_boolean(c, remaining_activations);
                     },
                     nullptr),
                 _env);
}

// ---- ServantLocator ----------------------------------------------------------

_st_PortableServer_ServantLocator::_st_PortableServer_ServantLocator() {}
_st_PortableServer_ServantLocator::~_st_PortableServer_ServantLocator() {}

// the_cookie is an out parameter held by reference on both routes, so the value set by the
// locator, or decoded from the reply, lands directly in the caller's variable.
PS::ServantBase* _st_PortableServer_ServantLocator::preinvoke(
    const PS::ObjectId& oid, PS::POA* adapter, const char* operation_name,
    PS::ServantLocator::Cookie& the_cookie, CORBA::Environment& _env) {
    typedef PS::ServantBase*(Method)(const PS::ObjectId&, PS::POA*, const char*,
                                     PS::ServantLocator::Cookie&, CORBA::Environment&);
    return call<PS::ServantBase*>(
        this, "preinvoke", _env,
        [&](void* m) {
            return method_as<Method>(m)(oid, adapter, operation_name, the_cookie, _env);
        },
        [&](void* r) {
            return UNO_IIOP_preinvoke(r, 1, oid, adapter, operation_name, the_cookie, _env);
        });
}

PS::ServantBase* _st_PortableServer_ServantLocator::UNO_IIOP_preinvoke(
    void* request, CORBA::Boolean response_expected, const PS::ObjectId& oid, PS::POA* adapter,
    const char* operation_name, PS::ServantLocator::Cookie& the_cookie, CORBA::Environment& _env) {
    PS::ServantBase* result = nullptr;
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         PS::POA* a = adapter;
                         return encode_object_id(c, oid) && cdr_PortableServer_POA(c, a) &&
                                encode_string(c, operation_name);
                     },
                     [&](CDR* c) -> int {
                         // The result, then the out cookie (pointer-wide).
                         uint64_t cookie = 0;
                         if (!cdr_PortableServer_Servant(c, &result) ||
                             !WZ_cdr_unsigned_long_long(c, &cookie))
                             return 0;
                         the_cookie = reinterpret_cast<PS::ServantLocator::Cookie>(
                             static_cast<std::uintptr_t>(cookie));
                         return 1;
                     },
                     forward_request_raises, count(forward_request_raises)),
                 _env);
    return result;
}

// This is the closing half of a preinvoke: the caller passes the servant and the cookie which that
// call produced.
void _st_PortableServer_ServantLocator::postinvoke(const PS::ObjectId& oid, PS::POA* adapter,
                                                   const char* operation_name,
                                                   PS::ServantLocator::Cookie the_cookie,
                                                   PS::ServantBase* the_servant,
                                                   CORBA::Environment& _env) {
    // Cookie is passed by value here but by reference in preinvoke. Reusing that typedef would
    // make the callee receive an address in place of the cookie.
    typedef void(Method)(const PS::ObjectId&, PS::POA*, const char*, PS::ServantLocator::Cookie,
                         PS::ServantBase*, CORBA::Environment&);
    call<void>(
        this, "postinvoke", _env,
        [&](void* m) {
            method_as<Method>(m)(oid, adapter, operation_name, the_cookie, the_servant, _env);
        },
        [&](void* r) {
            UNO_IIOP_postinvoke(r, 1, oid, adapter, operation_name, the_cookie, the_servant, _env);
        });
}

void _st_PortableServer_ServantLocator::UNO_IIOP_postinvoke(
    void* request, CORBA::Boolean response_expected, const PS::ObjectId& oid, PS::POA* adapter,
    const char* operation_name, PS::ServantLocator::Cookie the_cookie, PS::ServantBase* the_servant,
    CORBA::Environment& _env) {
    run_uno_iiop(operation(
                     get_ref(), request, response_expected,
                     [&](CDR* c) {
                         PS::POA* a = adapter;
                         PS::ServantBase* s = the_servant;
                         uint64_t cookie = reinterpret_cast<std::uintptr_t>(the_cookie);
                         return encode_object_id(c, oid) && cdr_PortableServer_POA(c, a) &&
                                encode_string(c, operation_name) &&
                                WZ_cdr_unsigned_long_long(c, &cookie) &&
                                cdr_PortableServer_Servant(c, &s);
                     },
                     nullptr),
                 _env);
}
