// The id assignment policy object. Its value agrees with the policy tag in its
// core reference's reference data: the POA reads policies only through that
// tag, callers in the process read `value`.
#ifndef ORBPOA_PORTABLESERVER_IDASSIGNMENTPOLICY_IMPL_H
#define ORBPOA_PORTABLESERVER_IDASSIGNMENTPOLICY_IMPL_H

#include "poa.h"

class PortableServer_IdAssignmentPolicy_impl : public _sk_PortableServer_IdAssignmentPolicy,
                                               public virtual CORBA_Policy_impl,
                                               public virtual CORBA::Object,
                                               public virtual CORBA::Policy,
                                               public virtual PortableServer::IdAssignmentPolicy {
public:
    // Policy type ID_ASSIGNMENT_POLICY_ID, value SYSTEM_ID; no core reference yet.
    PortableServer_IdAssignmentPolicy_impl();
    virtual ~PortableServer_IdAssignmentPolicy_impl();

    virtual PortableServer::IdAssignmentPolicyValue value(CORBA::Environment& _ev);
    // This object as its PortableServer::IdAssignmentPolicy view when `intf` is
    // "IDL:omg.org/PortableServer/IdAssignmentPolicy:1.0", otherwise what CORBA_Policy_impl::_cast
    // gives.
    virtual void* _cast(const char* intf);
    // A new object of this class with the same type and value, bound to a
    // duplicate of this object's core reference (none when this has none).
    // The nil policy when the duplication fails.
    virtual CORBA::Policy* copy(CORBA::Environment& _ev);

    PortableServer::IdAssignmentPolicyValue __value;
};

#endif
