// The implicit activation policy object. Its value agrees with the policy tag in its
// core reference's reference data: the POA reads policies only through that
// tag, callers in the process read `value`.
#ifndef ORBPOA_PORTABLESERVER_IMPLICITACTIVATIONPOLICY_IMPL_H
#define ORBPOA_PORTABLESERVER_IMPLICITACTIVATIONPOLICY_IMPL_H

#include "poa.h"

class PortableServer_ImplicitActivationPolicy_impl
    : public _sk_PortableServer_ImplicitActivationPolicy,
      public virtual CORBA_Policy_impl,
      public virtual CORBA::Object,
      public virtual CORBA::Policy,
      public virtual PortableServer::ImplicitActivationPolicy {
public:
    // Policy type IMPLICIT_ACTIVATION_POLICY_ID, value NO_IMPLICIT_ACTIVATION; no core reference
    // yet.
    PortableServer_ImplicitActivationPolicy_impl();
    virtual ~PortableServer_ImplicitActivationPolicy_impl();

    virtual PortableServer::ImplicitActivationPolicyValue value(CORBA::Environment& _ev);
    // This object as its PortableServer::ImplicitActivationPolicy view when `intf` is
    // "IDL:omg.org/PortableServer/ImplicitActivationPolicy:1.0", otherwise what
    // CORBA_Policy_impl::_cast gives.
    virtual void* _cast(const char* intf);
    // A new object of this class with the same type and value, bound to a
    // duplicate of this object's core reference (none when this has none).
    // The nil policy when the duplication fails.
    virtual CORBA::Policy* copy(CORBA::Environment& _ev);

    PortableServer::ImplicitActivationPolicyValue __value;
};

#endif
