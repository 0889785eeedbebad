// Default servant activator: no servant is incarnated, nothing is etherealized;
// used unchanged, every request for an inactive object ends in OBJ_ADAPTER.
#include "portableserver_servantactivator_impl.h"

PortableServer_ServantActivator_impl::PortableServer_ServantActivator_impl() {}
PortableServer_ServantActivator_impl::~PortableServer_ServantActivator_impl() {}

PortableServer::ServantBase* PortableServer_ServantActivator_impl::incarnate(
    const PortableServer::ObjectId& objectId, PortableServer::POA* poa_ptr) {
    return nullptr;
}

void PortableServer_ServantActivator_impl::etherealize(const PortableServer::ObjectId& oid,
                                                       PortableServer::POA* adapter,
                                                       PortableServer::ServantBase* servant,
                                                       CORBA::Boolean cleanup_in_progress,
                                                       CORBA::Boolean remaining_activations) {}
