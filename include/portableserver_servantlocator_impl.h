// Default servant locator: locates no servant and leaves the cookie alone.
// Applications derive from it and override both operations.
// Included by poa.h; included on its own it brings poa.h in first.
#include "poa.h"

#ifndef ORBPOA_PORTABLESERVER_SERVANTLOCATOR_IMPL_H
#define ORBPOA_PORTABLESERVER_SERVANTLOCATOR_IMPL_H

#include "portableserver_servantmanager_impl.h"

class PortableServer_ServantLocator_impl : public _sk_PortableServer_ServantLocator,
                                           public virtual PortableServer_ServantManager_impl,
                                           public virtual CORBA::Object,
                                           public virtual PortableServer::ServantManager,
                                           public virtual PortableServer::ServantLocator {
public:
    PortableServer_ServantLocator_impl();
    // Both forms; the ones with an environment reach these, and so reach a
    // derived class's standard form as well.
    using PortableServer::ServantLocator::postinvoke;
    using PortableServer::ServantLocator::preinvoke;
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* adapter, const char* operation,
                                           PortableServer::ServantLocator::Cookie& the_cookie) override;
    void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                    const char* operation, PortableServer::ServantLocator::Cookie the_cookie,
                    PortableServer::ServantBase* the_servant) override;
    virtual ~PortableServer_ServantLocator_impl();
};

#endif
