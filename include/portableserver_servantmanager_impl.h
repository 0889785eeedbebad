// Default servant manager: produces nothing. Base of the default activator and
// locator classes.
// Included by poa.h; included on its own it brings poa.h in first.
#include "poa.h"

#ifndef ORBPOA_PORTABLESERVER_SERVANTMANAGER_IMPL_H
#define ORBPOA_PORTABLESERVER_SERVANTMANAGER_IMPL_H


class PortableServer_ServantManager_impl : public _sk_PortableServer_ServantManager,
                                           public virtual CORBA::Object,
                                           public virtual PortableServer::ServantManager {
public:
    PortableServer_ServantManager_impl();
    virtual ~PortableServer_ServantManager_impl();
};

#endif
