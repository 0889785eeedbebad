// The lifespan policy object: policy type LIFESPAN_POLICY_ID, value answered from
// the object's own field, which always agrees with the policy tag in its
// reference data.
#include "portableserver_lifespanpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const LifespanPolicy_repository_id =
    "IDL:omg.org/PortableServer/LifespanPolicy:1.0";

PortableServer_LifespanPolicy_impl::PortableServer_LifespanPolicy_impl()
    : __value(PortableServer::TRANSIENT) {
    __policy_type = PortableServer::LIFESPAN_POLICY_ID;
}

PortableServer_LifespanPolicy_impl::~PortableServer_LifespanPolicy_impl() {}

PortableServer::LifespanPolicyValue PortableServer_LifespanPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_LifespanPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, LifespanPolicy_repository_id) == 0)
        return static_cast<PortableServer::LifespanPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_LifespanPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
