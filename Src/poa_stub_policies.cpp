// Stubs of the seven policy interfaces: "_get_value" requests; the rest of
// each policy comes from _st_CORBA_Policy.
#include "poa_cdr.h"
#include "poa_stub.h"
#include "poa_stub_call.h"

namespace PS = PortableServer;
using namespace poa_stub;

// Generates the whole stub of one policy interface: constructor, destructor, the value() getter
// and its UNO_IIOP_value twin. The getter offers call a direct method invocation and the twin,
// which reads the value as an attribute, with nothing to encode. Value names both the returned
// type and, by token pasting, its cdr_ routine, so the two cannot drift apart. The result starts
// value-initialized, which is 0 for an enumeration, so check _env before relying on it.
#define ORBPOA_POLICY_STUB(Name, Value)                                                  \
    _st_PortableServer_##Name::_st_PortableServer_##Name() {}                            \
    _st_PortableServer_##Name::~_st_PortableServer_##Name() {}                           \
    PS::Value _st_PortableServer_##Name::value(CORBA::Environment& _env) {               \
        return call<PS::Value>(                                                          \
            this, "_get_value", _env,                                                    \
            [&](void* m) { return method_as<PS::Value(CORBA::Environment&)>(m)(_env); }, \
            [&](void* r) { return UNO_IIOP_value(r, 1, _env); });                        \
    }                                                                                    \
    PS::Value _st_PortableServer_##Name::UNO_IIOP_value(                                 \
        void* request, CORBA::Boolean response_expected, CORBA::Environment& _env) {     \
        PS::Value result = PS::Value();                                                  \
        run_uno_iiop(attribute(get_ref(), request, response_expected, nullptr,           \
                               decode_value(result, cdr_PortableServer_##Value)),        \
                     _env);                                                              \
        return result;                                                                   \
    }

// Here the getter returns PS::ThreadPolicyValue and decodes it with
// cdr_PortableServer_ThreadPolicyValue. Each expansion ends with a function body, so no semicolon
// follows.
ORBPOA_POLICY_STUB(ThreadPolicy, ThreadPolicyValue)
ORBPOA_POLICY_STUB(LifespanPolicy, LifespanPolicyValue)
ORBPOA_POLICY_STUB(IdUniquenessPolicy, IdUniquenessPolicyValue)
ORBPOA_POLICY_STUB(IdAssignmentPolicy, IdAssignmentPolicyValue)
ORBPOA_POLICY_STUB(ImplicitActivationPolicy, ImplicitActivationPolicyValue)
ORBPOA_POLICY_STUB(ServantRetentionPolicy, ServantRetentionPolicyValue)
ORBPOA_POLICY_STUB(RequestProcessingPolicy, RequestProcessingPolicyValue)

#undef ORBPOA_POLICY_STUB
