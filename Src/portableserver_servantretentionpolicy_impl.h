// The servant retention policy object. Its value agrees with the policy tag in its
// core reference's reference data: the POA reads policies only through that
// tag, callers in the process read `value`.
#ifndef ORBPOA_PORTABLESERVER_SERVANTRETENTIONPOLICY_IMPL_H
#define ORBPOA_PORTABLESERVER_SERVANTRETENTIONPOLICY_IMPL_H

#include "poa.h"

class PortableServer_ServantRetentionPolicy_impl
    : public _sk_PortableServer_ServantRetentionPolicy,
      public virtual CORBA_Policy_impl,
      public virtual CORBA::Object,
      public virtual CORBA::Policy,
      public virtual PortableServer::ServantRetentionPolicy {
public:
    // Policy type SERVANT_RETENTION_POLICY_ID, value RETAIN; no core reference yet.
    PortableServer_ServantRetentionPolicy_impl();
    virtual ~PortableServer_ServantRetentionPolicy_impl();

    virtual PortableServer::ServantRetentionPolicyValue value(CORBA::Environment& _ev);
    // This object as its PortableServer::ServantRetentionPolicy view when `intf` is
    // "IDL:omg.org/PortableServer/ServantRetentionPolicy:1.0", otherwise what
    // CORBA_Policy_impl::_cast gives.
    virtual void* _cast(const char* intf);
    // A new object of this class with the same type and value, bound to a
    // duplicate of this object's core reference (none when this has none).
    // The nil policy when the duplication fails.
    virtual CORBA::Policy* copy(CORBA::Environment& _ev);

    PortableServer::ServantRetentionPolicyValue __value;
};

#endif
