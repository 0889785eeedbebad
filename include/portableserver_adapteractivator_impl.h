// Default adapter activator: claims success for any name without creating a POA.
// Included by poa.h; included on its own it brings poa.h in first.
#include "poa.h"

#ifndef ORBPOA_PORTABLESERVER_ADAPTERACTIVATOR_IMPL_H
#define ORBPOA_PORTABLESERVER_ADAPTERACTIVATOR_IMPL_H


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
