// _duplicate and _narrow of the PortableServer interfaces (policies apart).
//
// Neither adds a count to an existing object: each makes a new local object
// of the interface's implementation class and binds it to a duplicate of the
// source object's core reference. _narrow makes no type test, so any non-nil
// object narrows to any interface of the module.
#include "poa.h"
#include "poa_types_bind.h"
#include "portableserver_adapteractivator_impl.h"
#include "portableserver_current_impl.h"
#include "portableserver_poa_impl.h"
#include "portableserver_poamanager_impl.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "portableserver_servantmanager_impl.h"

namespace PortableServer {

POA* POA::_duplicate(POA* obj) { return bind_new_object<PortableServer_POA_impl>(obj); }
POA* POA::_narrow(CORBA::Object* obj) { return bind_new_object<PortableServer_POA_impl>(obj); }

POAManager* POAManager::_duplicate(POAManager* obj) {
    return bind_new_object<PortableServer_POAManager_impl>(obj);
}
POAManager* POAManager::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_POAManager_impl>(obj);
}

AdapterActivator* AdapterActivator::_duplicate(AdapterActivator* obj) {
    return bind_new_object<PortableServer_AdapterActivator_impl>(obj);
}
AdapterActivator* AdapterActivator::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_AdapterActivator_impl>(obj);
}

ServantManager* ServantManager::_duplicate(ServantManager* obj) {
    return bind_new_object<PortableServer_ServantManager_impl>(obj);
}
ServantManager* ServantManager::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_ServantManager_impl>(obj);
}

ServantActivator* ServantActivator::_duplicate(ServantActivator* obj) {
    return bind_new_object<PortableServer_ServantActivator_impl>(obj);
}
ServantActivator* ServantActivator::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_ServantActivator_impl>(obj);
}

ServantLocator* ServantLocator::_duplicate(ServantLocator* obj) {
    return bind_new_object<PortableServer_ServantLocator_impl>(obj);
}
ServantLocator* ServantLocator::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_ServantLocator_impl>(obj);
}

Current* Current::_duplicate(Current* obj) {
    return bind_new_object<PortableServer_Current_impl>(obj);
}
Current* Current::_narrow(CORBA::Object* obj) {
    return bind_new_object<PortableServer_Current_impl>(obj);
}

// ---- Telling activators from locators ----------------------------------

void* ServantManager::get_servant_activator() { return nullptr; }
void* ServantManager::get_servant_locator() { return nullptr; }

void* ServantActivator::get_servant_activator() { return static_cast<ServantActivator*>(this); }

void* ServantLocator::get_servant_locator() { return static_cast<ServantLocator*>(this); }

}  // namespace PortableServer
