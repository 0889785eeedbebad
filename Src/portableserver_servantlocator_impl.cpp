// Default servant locator: locates no servant and leaves the cookie alone.
#include "portableserver_servantlocator_impl.h"

PortableServer_ServantLocator_impl::PortableServer_ServantLocator_impl() {}
PortableServer_ServantLocator_impl::~PortableServer_ServantLocator_impl() {}

// The cookie comes in by reference and is not assigned here, so after the call the caller still
// has whatever value it put in.
PortableServer::ServantBase* PortableServer_ServantLocator_impl::preinvoke(
    const PortableServer::ObjectId& oid, PortableServer::POA* adapter, const char* operation,
    PortableServer::ServantLocator::Cookie& the_cookie) {
    // Null means no servant was located, whatever the object id or operation.
    return nullptr;
}

// Has nothing to undo, because the preinvoke above hands out no servant and stores nothing in the
// cookie.
void PortableServer_ServantLocator_impl::postinvoke(const PortableServer::ObjectId& oid,
                                                    PortableServer::POA* adapter,
                                                    const char* operation,
                                                    PortableServer::ServantLocator::Cookie the_cookie,
                                                    PortableServer::ServantBase* the_servant) {}
