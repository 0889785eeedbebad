// Calls of a POA into its servant manager: the activator's incarnate and
// etherealize (RETAIN POAs), the locator's preinvoke and postinvoke
// (NON_RETAIN POAs). None of them catches anything: the manager's exceptions
// and those of reference_to_id pass unchanged, the id is released on every
// way out, and no layer lock is held while the manager runs. incarnate
// inserts the new servant under the map lock and, for a request, takes the
// request's count on it in that same hold.
#include "activeobjectmap.h"
#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {
const CORBA::ULong MINOR_OBJ_ADAPTER = 0x5A580302;

// Because this and obj_adapter never return, the code after a policy or null test needs no else:
// it is reached only when the test has passed.
[[noreturn]] void wrong_policy(CORBA::Environment& _ev) {
    poa_raise(_ev, new PortableServer::POA::WrongPolicy);
}

[[noreturn]] void obj_adapter(CORBA::Environment& _ev) {
    poa_raise_system<CORBA::StExcep::OBJ_ADAPTER>(_ev, MINOR_OBJ_ADAPTER);
}
}  // namespace

// Fetches the reference data for this one call and names no resolved POA; a caller that already
// has the data uses the longer form and avoids a second core call.
PortableServer::ServantBase* POAInfo::incarnate(CORBA::Object* reference, CORBA::Environment& _ev) {
    TargetReferenceData data(reference);
    return incarnate(reference, data, nullptr, _ev);
}

PortableServer::ServantBase* POAInfo::incarnate(CORBA::Object* reference,
                                                const TargetReferenceData& data,
                                                POAInfo* resolved, CORBA::Environment& _ev,
                                                bool* counted) {
    POA_TRACE("POAInfo::incarnate called...");
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::incarnate [wrong policy.]");
        wrong_policy(_ev);
    }
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("not use_servant_manager,throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::incarnate [wrong policy.]");
        wrong_policy(_ev);
    }
    POA_TRACE("  POAInfo::reference_to_id call");
    PortableServer::ObjectId_var id = reference_to_id(reference, data, resolved, _ev);
    PortableServer::ServantManager* manager = get_servant_manager(_ev);
    if (manager == nullptr) {
        POA_TRACE("servantManager_ptr=NULL, throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::incarnate [servant manager is nil.]");
        obj_adapter(_ev);
    }
    PortableServer::ServantActivator* activator =
        static_cast<PortableServer::ServantActivator*>(manager->get_servant_activator());
    if (activator == nullptr) {
        POA_TRACE("servantActivator=NULL,throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::incarnate [servant activator is nil.]");
        obj_adapter(_ev);
    }
    POA_TRACE("  ServantActivator->incarnate call");
    PortableServer::ServantBase* servant = activator->incarnate(*id, poa_object, _ev);
    if (servant == nullptr) {
        POA_TRACE("servant=NULL,throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::incarnate [servant is nil.]");
        obj_adapter(_ev);
    }
    PortableServer::ObjectId* copy = PortableServer_ObjectId_duplicate(id, _ev);
    {
        // The test for an already active servant and the insertion are one
        // step with respect to other activations (map lock, order rank 2).
        PoaMapLock map_lock(__LINE__);
        if (active_object_map != nullptr && active_object_map->findOidByServant(servant) != nullptr &&
            object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag) {
            delete copy;
            POA_TRACE("unique_id,throw CORBA::StExcep::OBJ_ADAPTER");
            obj_adapter(_ev);
        }
        ensure_active_object_map();
        // The new incarnation replaces entries of the id whose servant is
        // condemned: found first, they would send every later request for the
        // id to the activator again.
        active_object_map->removeCondemnedById(copy);
        POA_TRACE("  ActiveObjectMap::insertActiveObjectMap call");
        active_object_map->insertActiveObjectMap(copy, servant);
        if (counted) *counted = poa_take_request_count(servant);
    }
    POA_TRACE("POAInfo::incarnate end...");
    return servant;
}

// Only tells the activator: the active object map is neither read nor changed here, and the
// servant and both flags are handed on as given. destroy and deactivate reach the activator
// through the map's own etherealize instead.
void POAInfo::etherealize(CORBA::Object* reference, PortableServer::ServantBase* servant,
                          CORBA::Boolean cleanup_in_progress, CORBA::Boolean remaining_activations,
                          CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::etherealize called...");
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain.. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::etherealize [wrong policy.]");
        wrong_policy(_ev);
    }
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("not use_servant_manager. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::etherealize [wrong policy.]");
        wrong_policy(_ev);
    }
    POA_TRACE("  POAInfo::reference_to_id call");
    PortableServer::ObjectId_var id = reference_to_id(reference, _ev);
    POA_TRACE("  POAInfo::get_servant_manager call");
    PortableServer::ServantManager* manager = get_servant_manager(_ev);
    if (manager == nullptr) {
        POA_TRACE("servantManager_ptr=NULL, CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::etherealize [servant manager is nil.]");
        obj_adapter(_ev);
    }
    PortableServer::ServantActivator* activator =
        static_cast<PortableServer::ServantActivator*>(manager->get_servant_activator());
    if (activator == nullptr) {
        POA_TRACE("servantActivator=NULL, CORBA::StExcep::OBJ_ADAPTER");
        obj_adapter(_ev);
    }
    POA_TRACE("  ServantActivator->etherealize call");
    activator->etherealize(*id, poa_object, servant, cleanup_in_progress, remaining_activations,
                           _ev);
    POA_TRACE("POAInfo::etherealize end...");
}

PortableServer::ServantBase* POAInfo::preinvoke(CORBA::Object* reference, const char* operation,
                                                PortableServer::ServantLocator::Cookie& cookie,
                                                CORBA::Environment& _ev) {
    TargetReferenceData data(reference);
    return preinvoke(reference, data, nullptr, operation, cookie, _ev);
}

// The NON_RETAIN counterpart of incarnate: the servant is obtained for a single request and is not
// entered in the active object map, so each call asks the locator again.
PortableServer::ServantBase* POAInfo::preinvoke(CORBA::Object* reference,
                                                const TargetReferenceData& data,
                                                POAInfo* resolved, const char* operation,
                                                PortableServer::ServantLocator::Cookie& cookie,
                                                CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::preinvoke called...");
    if (servant_retention_policy != servantRetentionPolicy_NON_RETAIN_tag) {
        POA_TRACE("retain.. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::preinvoke [wrong policy.]");
        wrong_policy(_ev);
    }
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("not use_servant_manager.. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::preinvoke [wrong policy.]");
        wrong_policy(_ev);
    }
    POA_TRACE("  POAInfo::reference_to_id call");
    PortableServer::ObjectId_var id = reference_to_id(reference, data, resolved, _ev);
    PortableServer::ServantManager* manager = get_servant_manager(_ev);
    if (manager == nullptr) {
        POA_TRACE("servantManager_ptr = NULL, throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::preinvoke [servant manager is nil.]");
        obj_adapter(_ev);
    }
    PortableServer::ServantLocator* locator =
        static_cast<PortableServer::ServantLocator*>(manager->get_servant_locator());
    if (locator == nullptr) {
        POA_TRACE("servantlocator=NULL, throw CORBA::StExcep::OBJ_ADAPTER");
        obj_adapter(_ev);
    }
    POA_TRACE("  ServantLocator->preinvoke call");
    // The locator can set cookie through the reference; the caller has to keep it and give it to
    // postinvoke together with the servant. Unlike in incarnate, a null servant is returned as it
    // is, so the caller must test for it.
    PortableServer::ServantBase* servant = locator->preinvoke(*id, poa_object, operation, cookie, _ev);
    POA_TRACE("POAInfo::preinvoke end...");
    return servant;
}

void POAInfo::postinvoke(CORBA::Object* reference, const char* operation,
                         PortableServer::ServantLocator::Cookie cookie,
                         PortableServer::ServantBase* servant, CORBA::Environment& _ev) {
    TargetReferenceData data(reference);
    postinvoke(reference, data, operation, cookie, servant, _ev);
}

// Closes the request that preinvoke opened. Nothing is remembered between the two, so id, manager
// and locator are worked out again, and the caller supplies the operation, cookie and servant.
void POAInfo::postinvoke(CORBA::Object* reference, const TargetReferenceData& data,
                         const char* operation, PortableServer::ServantLocator::Cookie cookie,
                         PortableServer::ServantBase* servant, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::postinvoke called...");
    if (servant_retention_policy != servantRetentionPolicy_NON_RETAIN_tag) {
        POA_TRACE("retain.. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::postinvoke [wrong policy.]");
        wrong_policy(_ev);
    }
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("not use_servernt_manager.. throw PortableServer::POA::WrongPolicy");
        POA_TRACE("POAInfo::postinvoke [wrong policy.]");
        wrong_policy(_ev);
    }
    POA_TRACE("  POAInfo::reference_to_id call");
    // No resolved POA can be passed in here, unlike in preinvoke, so reference_to_id has only the
    // reference and its data to work from.
    PortableServer::ObjectId_var id = reference_to_id(reference, data, nullptr, _ev);
    PortableServer::ServantManager* manager = get_servant_manager(_ev);
    if (manager == nullptr) {
        POA_TRACE("servantManager_ptr=NULL, throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::postinvoke [servant manager is nil.]");
        obj_adapter(_ev);
    }
    PortableServer::ServantLocator* locator =
        static_cast<PortableServer::ServantLocator*>(manager->get_servant_locator());
    if (locator == nullptr) {
        POA_TRACE("servantlocator=NULL, throw CORBA::StExcep::OBJ_ADAPTER");
        POA_TRACE("POAInfo::postinvoke [servant locator is null.]");
        obj_adapter(_ev);
    }
    POA_TRACE("  ServantLocator->postinvoke call");
    // cookie is this function's own copy, so the caller's variable keeps its value whatever the
    // locator does.
    locator->postinvoke(*id, poa_object, operation, cookie, servant, _ev);
    POA_TRACE("POAInfo::postinvoke end...");
}
