// The id uniqueness policy object: policy type ID_UNIQUENESS_POLICY_ID, value answered from
// the object's own field, which always agrees with the policy tag in its
// reference data.
#include "portableserver_iduniquenesspolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const IdUniquenessPolicy_repository_id =
    "IDL:omg.org/PortableServer/IdUniquenessPolicy:1.0";

PortableServer_IdUniquenessPolicy_impl::PortableServer_IdUniquenessPolicy_impl()
    : __value(PortableServer::UNIQUE_ID) {
    __policy_type = PortableServer::ID_UNIQUENESS_POLICY_ID;
}

PortableServer_IdUniquenessPolicy_impl::~PortableServer_IdUniquenessPolicy_impl() {}

PortableServer::IdUniquenessPolicyValue PortableServer_IdUniquenessPolicy_impl::value(
    CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_IdUniquenessPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, IdUniquenessPolicy_repository_id) == 0)
        return static_cast<PortableServer::IdUniquenessPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_IdUniquenessPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
