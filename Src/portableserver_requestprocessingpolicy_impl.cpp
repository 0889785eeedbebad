// The request processing policy object: policy type REQUEST_PROCESSING_POLICY_ID, value answered
// from the object's own field, which always agrees with the policy tag in its reference data.
#include "portableserver_requestprocessingpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const RequestProcessingPolicy_repository_id =
    "IDL:omg.org/PortableServer/RequestProcessingPolicy:1.0";

PortableServer_RequestProcessingPolicy_impl::PortableServer_RequestProcessingPolicy_impl()
    : __value(PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY) {
    __policy_type = PortableServer::REQUEST_PROCESSING_POLICY_ID;
}

PortableServer_RequestProcessingPolicy_impl::~PortableServer_RequestProcessingPolicy_impl() {}

PortableServer::RequestProcessingPolicyValue PortableServer_RequestProcessingPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_RequestProcessingPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, RequestProcessingPolicy_repository_id) == 0)
        return static_cast<PortableServer::RequestProcessingPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_RequestProcessingPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
