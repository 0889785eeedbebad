// Default servant activator: incarnates no servant and etherealizes nothing.
// Applications derive from it and override both operations.
// Included by poa.h; included on its own it brings poa.h in first.
#include "poa.h"

#ifndef ORBPOA_PORTABLESERVER_SERVANTACTIVATOR_IMPL_H
#define ORBPOA_PORTABLESERVER_SERVANTACTIVATOR_IMPL_H

#include "portableserver_servantmanager_impl.h"

class PortableServer_ServantActivator_impl : public _sk_PortableServer_ServantActivator,
                                             public virtual PortableServer_ServantManager_impl,
                                             public virtual CORBA::Object,
                                             public virtual PortableServer::ServantManager,
                                             public virtual PortableServer::ServantActivator {
public:
    PortableServer_ServantActivator_impl();
    // Both forms; the ones with an environment reach these, and so reach a
    // derived class's standard form as well.
    using PortableServer::ServantActivator::etherealize;
    using PortableServer::ServantActivator::incarnate;
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& objectId,
                                           PortableServer::POA* poa_ptr) override;
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                     PortableServer::ServantBase* servant, CORBA::Boolean cleanup_in_progress,
                     CORBA::Boolean remaining_activations) override;
    virtual ~PortableServer_ServantActivator_impl();
};

#endif
