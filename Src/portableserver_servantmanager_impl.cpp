// Default servant manager: neither an activator nor a locator of its own.
#include "portableserver_servantmanager_impl.h"

PortableServer_ServantManager_impl::PortableServer_ServantManager_impl() {}
PortableServer_ServantManager_impl::~PortableServer_ServantManager_impl() {}
