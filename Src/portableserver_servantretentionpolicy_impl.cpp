// The servant retention policy object: policy type SERVANT_RETENTION_POLICY_ID, value answered from
// the object's own field, which always agrees with the policy tag in its
// reference data.
#include "portableserver_servantretentionpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const ServantRetentionPolicy_repository_id =
    "IDL:omg.org/PortableServer/ServantRetentionPolicy:1.0";

PortableServer_ServantRetentionPolicy_impl::PortableServer_ServantRetentionPolicy_impl()
    : __value(PortableServer::RETAIN) {
    __policy_type = PortableServer::SERVANT_RETENTION_POLICY_ID;
}

PortableServer_ServantRetentionPolicy_impl::~PortableServer_ServantRetentionPolicy_impl() {}

PortableServer::ServantRetentionPolicyValue PortableServer_ServantRetentionPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_ServantRetentionPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, ServantRetentionPolicy_repository_id) == 0)
        return static_cast<PortableServer::ServantRetentionPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_ServantRetentionPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
