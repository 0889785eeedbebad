// The implicit activation policy object: policy type IMPLICIT_ACTIVATION_POLICY_ID, value answered
// from the object's own field, which always agrees with the policy tag in its reference data.
#include "portableserver_implicitactivationpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const ImplicitActivationPolicy_repository_id =
    "IDL:omg.org/PortableServer/ImplicitActivationPolicy:1.0";

PortableServer_ImplicitActivationPolicy_impl::PortableServer_ImplicitActivationPolicy_impl()
    : __value(PortableServer::NO_IMPLICIT_ACTIVATION) {
    __policy_type = PortableServer::IMPLICIT_ACTIVATION_POLICY_ID;
}

PortableServer_ImplicitActivationPolicy_impl::~PortableServer_ImplicitActivationPolicy_impl() {}

PortableServer::ImplicitActivationPolicyValue PortableServer_ImplicitActivationPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_ImplicitActivationPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, ImplicitActivationPolicy_repository_id) == 0)
        return static_cast<PortableServer::ImplicitActivationPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_ImplicitActivationPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
