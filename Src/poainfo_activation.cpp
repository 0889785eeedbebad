// Explicit activation and deactivation of objects, and the POA's default
// servant and servant manager settings.
//
// Locks: the uniqueness checks and the insertion of an activation are made
// while holding the map lock (core POA semaphore 0, rank 2 of the order in
// poainfo.h), so two activations of the same id or servant in a UNIQUE_ID
// POA cannot both succeed. System ids are generated (poa_mutex, rank 1)
// before the map lock is taken. The servant activator is called with no
// layer lock held.
#include <cstring>

#include "activeobjectmap.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {

// Registers servants under object ids in a POA's active object map, takes them out again, and
// keeps the POA's default servant and servant manager. The operations test the POA's policies
// before they change its state and report a refusal by raising. activate_object only adds a
// generated id and then goes through activate_object_with_id, which makes the map entry.
// deactivate_object runs the other way: it removes the entry, unbinds the object reference and
// then hands the servant to the activator of the manager stored by set_servant_manager, if there
// is one.
CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    // The core's C environment is a plain struct, so it is zeroed here; otherwise a core call
    // could start with a leftover exception state.
    std::memset(&env, 0, sizeof env);
    return env;
}

// Traces the first four bytes of an id, with zeros in place of bytes that a shorter id lacks: an
// id of the two bytes 41 07 is written as 0x41070000. The id must not be null.
void trace_oid4(const PortableServer::ObjectId* id) {
    if (!WZ_sys_params.logging) return;
    unsigned b[4] = {0, 0, 0, 0};
    for (CORBA::ULong i = 0; i < 4 && i < id->_length; ++i) b[i] = id->_buffer[i];
    WZ_trace_select(1, "  oid = 0x%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Creates the map on first need. The test and the assignment are two steps without a lock of their
// own, so the caller must hold the map lock, as activate_object_with_id does; otherwise two first
// activations could each create a map and one would be lost.
void POAInfo::ensure_active_object_map() {
    if (active_object_map == nullptr) active_object_map = new ActiveObjectMap;
}

// Enters the servant in the map under the given id and then reports it ready. The argument and
// policy checks stand before the try block, so their BAD_PARAM and WrongPolicy reach the caller
// unchanged, while failures inside it are narrowed by the handlers at the end. The caller keeps
// its id.
void POAInfo::activate_object_with_id(const PortableServer::ObjectId& id,
                                      PortableServer::ServantBase* p_servant,
                                      CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::activate_object_with_id called...");
    if (id.length() < 1) {
        POA_TRACE("id.length()<1 throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::activate_object_with_id [id length is invalid.]");
    }
    if (p_servant == nullptr) {
        POA_TRACE("p_servant=NULL throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::activate_object_with_id [servant is null.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain...  PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::activate_object_with_id [wrong policy.]");
    }
    // Only removes the const for calls that take a non-const pointer. The id remains the caller's
    // and must never be given to the map itself.
    PortableServer::ObjectId* key = const_cast<PortableServer::ObjectId*>(&id);
    try {
        {
            // The hold covers the checks and the insertion. The inner block ends it before
            // POA_impl_is_ready is called.
            PoaMapLock map_lock(__LINE__);
            const bool unique = object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag;
            // Tracing off, a map that exists takes the checks and the insertion
            // as one step; tracing on, the steps run one by one for their lines.
            if (!WZ_sys_params.logging && active_object_map != nullptr) {
                // Only INSERTED goes on to the readiness call. The other cases need no break
                // because each of them leaves by an exception, which also ends the hold on the map
                // lock.
                switch (active_object_map->insertChecked(id, p_servant, unique)) {
                    case ActiveObjectMap::INSERTED:
                        break;
                    case ActiveObjectMap::SERVANT_ACTIVE:
                        poainfo_raise<PortableServer::POA::ServantAlreadyActive>(
                            _ev, "POAInfo::activate_object_with_id [already activate.]");
                    case ActiveObjectMap::ID_ACTIVE:
                        poainfo_raise<PortableServer::POA::ObjectAlreadyActive>(
                            _ev, "POAInfo::activate_object_with_id [already activate.]");
                    // Answered with the same BAD_PARAM as a failed copy of the id in the
                    // step-by-step branch.
                    case ActiveObjectMap::NO_MEMORY:
                        poainfo_bad_param(
                            _ev, "POAInfo::activate_object_with_id [id length is invalid.]");
                }
            } else if (unique && active_object_map != nullptr &&
                active_object_map->findOidByServant(p_servant) != nullptr) {
                // The servant is looked up before the id, so activating the same servant again
                // under the same id is reported here as ServantAlreadyActive, not as
                // ObjectAlreadyActive.
                poainfo_raise<PortableServer::POA::ServantAlreadyActive>(
                    _ev, "POAInfo::activate_object_with_id [already activate.]");
            } else if (unique && active_object_map != nullptr &&
                       active_object_map->findServantById(key) != nullptr) {
                POA_TRACE("already activated. throw PortableServer::POA::ObjectAlreadyActive");
                poainfo_raise<PortableServer::POA::ObjectAlreadyActive>(
                    _ev, "POAInfo::activate_object_with_id [already activate.]");
            } else {
                // Copied before the map is created or changed, so a failed copy leaves both as
                // they were. The insertion below passes the copy to the map.
                PortableServer::ObjectId* copy = PortableServer_ObjectId_duplicate(key, _ev);
                if (copy == nullptr)
                    poainfo_bad_param(_ev,
                                      "POAInfo::activate_object_with_id [id length is invalid.]");
                // The POA's first activation comes through here even with tracing off, because the
                // one-step branch requires an existing map.
                ensure_active_object_map();
                POA_TRACE(
                    "  ActiveObjectMap::insertActiveObjectMap call [servant = 0x%lx this = 0x%lx "
                    "into AOM]",
                    (unsigned long)p_servant, (unsigned long)this);
                active_object_map->insertActiveObjectMap(copy, p_servant);
            }
        }
        // The map owns its copy and another thread may deactivate it at once:
        // readiness reads the caller's id.
        POA_TRACE("  POA_impl_is_ready call");
        POA_impl_is_ready(p_servant, key, _ev);
        POA_TRACE("POAInfo::activate_object_with_id end...");
    } catch (PortableServer::POA::ServantAlreadyActive&) {
        throw;
    } catch (PortableServer::POA::ObjectAlreadyActive&) {
        throw;
    } catch (PortableServer::POA::WrongPolicy&) {
        throw;
    } catch (CORBA::Exception&) {
        // Any other CORBA exception from inside the try, for example the BAD_PARAM for a copy that
        // could not be made, leaves as ServantAlreadyActive.
        POA_TRACE("other ex. throw PortableServer::POA::ServantAlreadyActive");
        poainfo_raise<PortableServer::POA::ServantAlreadyActive>(
            _ev, "POAInfo::activate_object_with_id [already activate.]");
    }
}

// Activates the servant under a newly generated id and returns that id. The caller owns the
// returned object; the map works with its own copy, so deleting the id does not affect the
// activation.
PortableServer::ObjectId* POAInfo::activate_object(PortableServer::ServantBase* p_servant,
                                                   CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::activate_object called...");
    if (p_servant == nullptr) {
        POA_TRACE("throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::activate_object [servant is null.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev,
                                                        "POAInfo::activate_object [wrong policy.]");
    }
    // With user-assigned ids the POA may not invent one: such callers must use
    // activate_object_with_id.
    if (id_assignment_policy != idAssignmentPolicy_SYSTEM_ID_tag) {
        POA_TRACE("user_id.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev,
                                                        "POAInfo::activate_object [wrong policy.]");
    }
    PortableServer::ObjectId* id = genSystemId();
    if (id == nullptr) {
        POA_TRACE("system_id=NULL.. throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::activate_object [systemId is null.]");
    }
    trace_oid4(id);
    POA_TRACE("  POAInfo::activate_object_with_id call");
    try {
        activate_object_with_id(*id, p_servant, _ev);
    } catch (PortableServer::POA::WrongPolicy&) {
        // Nobody else knows this id object yet, so both handlers must delete it before they leave.
        delete id;
        throw;
    } catch (CORBA::Exception&) {
        delete id;
        POA_TRACE("throw PortableServer::POA::ServantAlreadyActive");
        // Whatever else went wrong is reported under this one exception, including an
        // ObjectAlreadyActive for the generated id.
        poainfo_raise<PortableServer::POA::ServantAlreadyActive>(
            _ev, "POAInfo::activate_object [already activate.]");
    }
    POA_TRACE("POAInfo::activate_object end...");
    return id;
}

// Ends the activation of one id. Only the removal from the map decides success: once the entry is
// gone, a missing reference, manager or activator just shortens the remaining work.
void POAInfo::deactivate_object(const PortableServer::ObjectId& oid, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::deactivate_object called...");
    if (oid.length() < 1) {
        POA_TRACE("oid.length() < 1, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::deactivate_object [oid invalid.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain, throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::deactivate_object [wrong policy.]");
    }
    PortableServer::ObjectId* key = const_cast<PortableServer::ObjectId*>(&oid);
    PortableServer::ServantBase* servant = nullptr;
    {
        // Finding and removing the entry is one step: two deactivations of
        // one id cannot both remove it.
        PoaMapLock map_lock(__LINE__);
        POA_TRACE("  aom = 0x%p, this = 0x%p, oid = 0x%lx", (void*)active_object_map, (void*)this,
                  (unsigned long)&oid);
        if (active_object_map == nullptr) {
            POA_TRACE("active_object_map = NULL, throw PortableServer::POA::ObjectNotActive");
            poainfo_raise<PortableServer::POA::ObjectNotActive>(
                _ev, "POAInfo::deactivate_object [activate_object_map is null.]");
        }
        // Fetched before the entry is removed, because the reference cleanup and etherealize below
        // still need the servant and could no longer find it by id.
        servant = active_object_map->findServantById(key);
        if (servant == nullptr) {
            POA_TRACE("servant == NULL, throw PortableServer::POA::ObjectNotActive");
            poainfo_raise<PortableServer::POA::ObjectNotActive>(
                _ev, "POAInfo::deactivate_object [servant is null.]");
        }
        POA_TRACE("  ActiveObjectMap::deactivateByOid call");
        active_object_map->deactivateByOid(key);
        POA_TRACE("  ActiveObjectMap::removeById call");
        active_object_map->removeById(key);
    }

    // The _var frees this copy on every return below and also when an exception passes through.
    PortableServer::ObjectId_var copy = PortableServer_ObjectId_duplicate(key, _ev);
    // A reference of our own: another thread may clear the list's entry
    // while we unbind it.
    CORBA::Object* ref = servant->duplicate_ObjectReference(poa_object, copy);
    // Nil means that the servant has no reference to unbind for this POA and id.
    if (!CORBA::is_nil(ref)) {
        {
            // A second, separate hold of the map lock, for the core's unbind only. The servant's
            // list is cleared and our reference released after it has ended.
            PoaMapLock map_lock(__LINE__);
            CORBA_Environment cenv = cleared_core_env();
            CORBA_ORB_unbind_object2(POAInfo::_orb, ref->get_ref(), nullptr, &cenv);
        }
        servant->clear_ObjectReference(poa_object, copy);
        CORBA::release(ref);
    }

    PortableServer::ServantManager* manager = nullptr;
    try {
        // RETAIN was established above, so the OBJ_ADAPTER refusal cannot arise from this call;
        // only the request processing policy can refuse it.
        manager = get_servant_manager(_ev);
    } catch (PortableServer::POA::WrongPolicy&) {
        _ev.clear();  // a POA without servant managers: nothing more to do
        return;
    }
    if (CORBA::is_nil(manager)) {
        POA_TRACE("  ServantManager_ptr is NULL, return...");
        return;
    }
    PortableServer::ServantActivator* activator =
        static_cast<PortableServer::ServantActivator*>(manager->get_servant_activator());
    if (activator == nullptr) {
        POA_TRACE("  ServantActivator is NULL, return...");
        return;
    }
    POA_TRACE("  ServantActivator->etherealiize call [servant = 0x%p]", (void*)servant);
    try {
        // Runs after the entry has been removed, so an exception other than WrongPolicy reaches
        // the caller although the object is already inactive.
        activator->etherealize(oid, poa_object, servant, 1, 1, _ev);
    } catch (PortableServer::POA::WrongPolicy&) {
        _ev.clear();
    }
}

// Returns the record's own pointer and takes no reference for the caller.
PortableServer::ServantBase* POAInfo::get_servant(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::get_servant called...");
    if (request_processing_policy != requestProcessingPolicy_USE_DEFAULT_SERVANT_tag)
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev, "POAInfo::get_servant [wrong policy.]");
    if (servant_default == nullptr)
        poainfo_raise<PortableServer::POA::NoServant>(
            _ev, "POAInfo::get_servant [default servant is null.]");
    POA_TRACE("POAInfo::get_servant end...");
    return servant_default;
}

// Replaces or, with null, removes the default servant. The old servant's id and reference are
// given up first, then the new servant gets a fresh system id and a reference, so each stored
// default servant accounts for one add_default_servant_ref.
void POAInfo::set_servant(PortableServer::ServantBase* p_servant, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::set_servant called...[POAInfo = 0x%lx, servant = 0x%lx]",
              (unsigned long)this, (unsigned long)p_servant);
    if (request_processing_policy != requestProcessingPolicy_USE_DEFAULT_SERVANT_tag) {
        POA_TRACE("throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev, "POAInfo::set_servant [wrong policy.]");
    }
    PortableServer::ServantBase* current = servant_default;
    // Setting the same servant again must change nothing: it keeps its id and its single
    // reference.
    if (current != nullptr && current == p_servant) return;
    if (current != nullptr) {
        // The record forgets the servant before giving up its reference, so servant_default does
        // not point to a servant that this POA no longer holds.
        delete oid_default;
        oid_default = nullptr;
        servant_default = nullptr;
        current->rem_default_servant_ref();
    }
    if (p_servant != nullptr) {
        PortableServer::ObjectId* id = genSystemId();
        if (id == nullptr) {
            POA_TRACE("throw CORBA::StExcep::BAD_PARAM");
            poainfo_bad_param(_ev, "POAInfo::set_servant [BAD_PARAM.]");
        }
        // The record owns this id and deletes it when the default servant is replaced. Request
        // dispatch passes it on as the id of the default servant.
        oid_default = id;
        servant_default = p_servant;
        p_servant->add_default_servant_ref();
    } else {
        servant_default = nullptr;
    }
    POA_TRACE("POAInfo::set_servant end...");
}

// Returns the stored manager without taking a reference. The result is nil until one has been set,
// so callers must test it as deactivate_object does.
PortableServer::ServantManager* POAInfo::get_servant_manager(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::get_servant_manager called...");
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::get_servant_manager [wrong policy.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag &&
        servant_retention_policy != servantRetentionPolicy_NON_RETAIN_tag) {
        POA_TRACE("throw CORBA::StExcep::OBJ_ADAPTER");
        poainfo_raise_minor<CORBA::StExcep::OBJ_ADAPTER>(_ev, POA_MINOR_OBJ_ADAPTER,
                                                         "POAInfo::get_servant_manager [OBJ_ADAPTER.]");
    }
    POA_TRACE("POAInfo::get_servant_manager end...[return ServantManager");
    return servantManager_ptr;
}

// Stores the manager once its kind fits the retention policy: an activator needs RETAIN, any other
// manager needs NON_RETAIN. An activator offered to a NON_RETAIN POA, for example, gets BAD_PARAM.
// Null skips both kind tests.
void POAInfo::set_servant_manager(PortableServer::ServantManager* imgr, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::set_servant_manager called...");
    if (request_processing_policy != requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        POA_TRACE("throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::set_servant_manager [wrong policy.]");
    }
    // A manager can be set only once: after that every further call is refused, even with null or
    // the same manager.
    if (servantManager_ptr != PortableServer::ServantManager::_nil())
        poainfo_raise_minor<CORBA::StExcep::BAD_INV_ORDER>(
            _ev, POA_MINOR_BAD_INV_ORDER, "POAInfo::set_servant_manager [BAD_INV_ORDER.]");
    if (imgr != nullptr && imgr->is_activator() &&
        servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain. throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::set_servant_manager [BAD_PARAM.]");
    }
    if (imgr != nullptr && !imgr->is_activator() &&
        servant_retention_policy != servantRetentionPolicy_NON_RETAIN_tag) {
        POA_TRACE("retain. throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::set_servant_manager [BAD_PARAM.]");
    }
    POA_TRACE("POAInfo::set_servant_manager end...");
    // Assigned after all the checks, so a refused call leaves the setting untouched.
    servantManager_ptr = imgr;
}
