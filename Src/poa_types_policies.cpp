// _duplicate and _narrow of the seven policy interfaces.
//
// _duplicate copies the policy (CORBA::Policy::copy) and casts the copy to
// the policy's repository id. _narrow makes a new policy object of the
// implementation class bound to a duplicate of the source's core reference,
// and takes its value from the policy tag in that reference's data, so that
// value() agrees with what the POA reads from the reference.
#include "poa.h"
#include "poa_types_bind.h"
#include "poainfo.h"
#include "portableserver_idassignmentpolicy_impl.h"
#include "portableserver_iduniquenesspolicy_impl.h"
#include "portableserver_implicitactivationpolicy_impl.h"
#include "portableserver_lifespanpolicy_impl.h"
#include "portableserver_requestprocessingpolicy_impl.h"
#include "portableserver_servantretentionpolicy_impl.h"
#include "portableserver_threadpolicy_impl.h"

namespace PortableServer {

namespace {

// A copy of `obj` viewed as Iface, or nil (nil input, no copy made, or a copy
// that is not an Iface; a copy that is not one is released).
template <class Iface>
Iface* duplicate_policy(Iface* obj, const char* repository_id) {
    if (CORBA::is_nil(obj)) return nullptr;
    CORBA::Policy* copy = nullptr;
    try {
        CORBA::Environment env;
        copy = obj->copy(env);
    } catch (const CORBA::Exception&) {
        return nullptr;
    }
    if (CORBA::is_nil(copy)) return nullptr;
    void* view = copy->_cast(repository_id);
    if (!view) {
        CORBA::release(copy);
        return nullptr;
    }
    return static_cast<Iface*>(view);
}

// A new Impl bound to a duplicate of obj's reference; its value is the one
// that the reference's policy tag names when the tag lies in
// [first_tag, first_tag + value_count); a tag of another policy kind, or
// unreadable reference data, leaves the class's default value.
template <class Impl, class Value>
Impl* narrow_policy(CORBA::Object* obj, CORBA::ULong first_tag, CORBA::ULong value_count) {
    Impl* made = bind_new_object<Impl>(obj);
    if (!made || !made->get_ref()) return made;
    CORBA::ULong tag = 0xFFFFFFFFu;
    try {
        CORBA::Environment env;
        tag = findPolicyTag(made, env);
    } catch (const CORBA::Exception&) {
        // keep the default value
    }
    if (tag >= first_tag && tag - first_tag < value_count)
        made->__value = static_cast<Value>(tag - first_tag);
    return made;
}

}  // namespace

#define ORBPOA_POLICY_DUPLICATE_NARROW(Name, Value, FirstTag, Count, RepositoryId)          \
    Name* Name::_duplicate(Name* obj) { return duplicate_policy<Name>(obj, RepositoryId); } \
    Name* Name::_narrow(CORBA::Object* obj) {                                               \
        return narrow_policy<PortableServer_##Name##_impl, Value>(obj, FirstTag, Count);    \
    }

ORBPOA_POLICY_DUPLICATE_NARROW(ThreadPolicy, ThreadPolicyValue, threadPolicy_ORB_CTRL_MODEL_tag, 2,
                               "IDL:omg.org/PortableServer/ThreadPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(LifespanPolicy, LifespanPolicyValue, lifespanPolicy_TRANSIENT_tag, 2,
                               "IDL:omg.org/PortableServer/LifespanPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(IdUniquenessPolicy, IdUniquenessPolicyValue,
                               idUniquenessPolicy_UNIQUE_ID_tag, 2,
                               "IDL:omg.org/PortableServer/IdUniquenessPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(IdAssignmentPolicy, IdAssignmentPolicyValue,
                               idAssignmentPolicy_USER_ID_tag, 2,
                               "IDL:omg.org/PortableServer/IdAssignmentPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(ImplicitActivationPolicy, ImplicitActivationPolicyValue,
                               implicitActivationPolicy_IMPLICIT_ACTIVATION_tag, 2,
                               "IDL:omg.org/PortableServer/ImplicitActivationPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(ServantRetentionPolicy, ServantRetentionPolicyValue,
                               servantRetentionPolicy_RETAIN_tag, 2,
                               "IDL:omg.org/PortableServer/ServantRetentionPolicy:1.0")
ORBPOA_POLICY_DUPLICATE_NARROW(RequestProcessingPolicy, RequestProcessingPolicyValue,
                               requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag, 3,
                               "IDL:omg.org/PortableServer/RequestProcessingPolicy:1.0")

#undef ORBPOA_POLICY_DUPLICATE_NARROW

}  // namespace PortableServer
