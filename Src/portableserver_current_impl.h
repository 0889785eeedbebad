// The Current facade: finds its CurrentInfo from its core reference on every call.
#ifndef ORBPOA_PORTABLESERVER_CURRENT_IMPL_H
#define ORBPOA_PORTABLESERVER_CURRENT_IMPL_H

#include "poa.h"

class PortableServer_Current_impl : public _sk_PortableServer_Current,
                                    public virtual CORBA_Current_impl,
                                    public virtual CORBA::Object,
                                    public virtual CORBA::Current,
                                    public virtual PortableServer::Current {
public:
    PortableServer_Current_impl();
    virtual ~PortableServer_Current_impl();
    // A facade of the running request's POA, owned by the caller.
    virtual PortableServer::POA* get_POA(CORBA::Environment& _ev);
    // A copy of the running request's ObjectId, owned by the caller.
    virtual PortableServer::ObjectId* get_object_id(CORBA::Environment& _ev);
};

#endif
