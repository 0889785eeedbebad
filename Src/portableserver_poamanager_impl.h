// The POA manager facade: finds its POAManagerInfo from its core reference on
// every call and forwards to the record's operation of the same name.
#ifndef ORBPOA_PORTABLESERVER_POAMANAGER_IMPL_H
#define ORBPOA_PORTABLESERVER_POAMANAGER_IMPL_H

#include "poa.h"

class PortableServer_POAManager_impl : public _sk_PortableServer_POAManager,
                                       public virtual CORBA::Object,
                                       public virtual PortableServer::POAManager {
public:
    PortableServer_POAManager_impl();
    virtual void activate(CORBA::Environment& _ev);
    virtual void hold_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev);
    virtual void discard_requests(CORBA::Boolean wait_for_completion, CORBA::Environment& _ev);
    virtual void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion,
                            CORBA::Environment& _ev);
    virtual PortableServer::POAManager::State get_state(CORBA::Environment& _ev);
    virtual ~PortableServer_POAManager_impl();
};

#endif
