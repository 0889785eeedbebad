// The id assignment policy object: policy type ID_ASSIGNMENT_POLICY_ID, value answered from
// the object's own field, which always agrees with the policy tag in its
// reference data.
#include "portableserver_idassignmentpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const IdAssignmentPolicy_repository_id =
    "IDL:omg.org/PortableServer/IdAssignmentPolicy:1.0";

PortableServer_IdAssignmentPolicy_impl::PortableServer_IdAssignmentPolicy_impl()
    : __value(PortableServer::SYSTEM_ID) {
    __policy_type = PortableServer::ID_ASSIGNMENT_POLICY_ID;
}

PortableServer_IdAssignmentPolicy_impl::~PortableServer_IdAssignmentPolicy_impl() {}

PortableServer::IdAssignmentPolicyValue PortableServer_IdAssignmentPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_IdAssignmentPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, IdAssignmentPolicy_repository_id) == 0)
        return static_cast<PortableServer::IdAssignmentPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_IdAssignmentPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
