// Default adapter activator: claims success for any name without creating a POA.
#ifndef ORBPOA_PORTABLESERVER_ADAPTERACTIVATOR_IMPL_H
#define ORBPOA_PORTABLESERVER_ADAPTERACTIVATOR_IMPL_H

#include "poa.h"

class PortableServer_AdapterActivator_impl : public _sk_PortableServer_AdapterActivator,
                                             public virtual CORBA::Object,
                                             public virtual PortableServer::AdapterActivator {
public:
    PortableServer_AdapterActivator_impl();
    virtual CORBA::Boolean unknown_adapter(PortableServer::POA* parent, const char* name,
                                           CORBA::Environment& _ev);
    virtual ~PortableServer_AdapterActivator_impl();
};

#endif
