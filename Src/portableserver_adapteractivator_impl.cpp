// Default adapter activator: answers TRUE for any name and creates nothing, so
// the POA that asked finds no child and reports AdapterNonExistent.
#include "portableserver_adapteractivator_impl.h"

PortableServer_AdapterActivator_impl::PortableServer_AdapterActivator_impl() {}
PortableServer_AdapterActivator_impl::~PortableServer_AdapterActivator_impl() {}

CORBA::Boolean PortableServer_AdapterActivator_impl::unknown_adapter(PortableServer::POA* parent,
                                                                     const char* name,
                                                                     CORBA::Environment& _ev) {
    return 1;
}
