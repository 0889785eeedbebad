// The thread policy object: policy type THREAD_POLICY_ID, value answered from
// the object's own field, which always agrees with the policy tag in its
// reference data.
#include "portableserver_threadpolicy_impl.h"

#include <cstring>

#include "portableserver_policy_copy.h"

static const char* const ThreadPolicy_repository_id = "IDL:omg.org/PortableServer/ThreadPolicy:1.0";

PortableServer_ThreadPolicy_impl::PortableServer_ThreadPolicy_impl()
    : __value(PortableServer::ORB_CTRL_MODEL) {
    __policy_type = PortableServer::THREAD_POLICY_ID;
}

PortableServer_ThreadPolicy_impl::~PortableServer_ThreadPolicy_impl() {}

PortableServer::ThreadPolicyValue PortableServer_ThreadPolicy_impl::value(CORBA::Environment& _ev) {
    return __value;
}

void* PortableServer_ThreadPolicy_impl::_cast(const char* intf) {
    if (intf && std::strcmp(intf, ThreadPolicy_repository_id) == 0)
        return static_cast<PortableServer::ThreadPolicy*>(this);
    return CORBA_Policy_impl::_cast(intf);
}

CORBA::Policy* PortableServer_ThreadPolicy_impl::copy(CORBA::Environment& _ev) {
    return copy_policy_object(*this);
}
