// The six translations of a POA between servants, ObjectIds and object
// references, with implicit activation and reference registration.
//
// Locks: the map is read and changed under the map lock (core POA semaphore
// 0, rank 2 of the order in poainfo.h); the lookup and the insertion of an
// implicit activation are one step under it. System ids (poa_mutex, rank 1)
// are generated before the map lock is taken. The core bind of a newly
// registered reference is made under the map lock as well.
#include <cstring>

#include "activeobjectmap.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {

// Zeroed because register_reference reads `_major` after the bind and takes a value other than 0
// as failure; left unset, stack rubbish could pass for an exception.
CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    return env;
}

}  // namespace

// Activates `p_servant` under a new system id and returns that id (the
// caller's), or null when no id can be made. In a UNIQUE_ID POA a servant
// that another thread activated meanwhile is not entered twice: a copy of
// its existing id is returned instead.
PortableServer::ObjectId* POAInfo::implicit_activate_for_id(PortableServer::ServantBase* p_servant,
                                                            CORBA::Boolean for_reference,
                                                            CORBA::Environment& _ev) {
    // Nothing has been entered when this gives null, so the plain return leaves the map as it was.
    // Both callers test for the null.
    PortableServer::ObjectId* id = genSystemId();
    if (id == nullptr) return nullptr;
    // Two ids with the same bytes are needed: `copy` goes into the map and is not touched here
    // again after the insertion, while `id` goes to the caller, who deletes it.
    PortableServer::ObjectId* copy = PortableServer_ObjectId_duplicate(id, _ev);
    if (copy == nullptr) {
        delete id;
        return nullptr;
    }
    {
        // Search and insertion share this one hold. With two holds, threads A and B could both
        // find no id for the servant and both insert, leaving a UNIQUE_ID servant with two ids.
        PoaMapLock map_lock(__LINE__);
        // A MULTIPLE_ID POA skips the search, so two calls with the same servant enter it twice,
        // under two different system ids.
        if (object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag &&
            active_object_map != nullptr) {
            PortableServer::ObjectId* existing = active_object_map->findOidByServant(p_servant);
            if (existing != nullptr) {
                // Neither new id has reached the map, so both are freed here and the generated
                // system id goes unused. The duplicate of `existing` is made before the map lock
                // is given back, while the map's own id cannot be removed.
                delete copy;
                delete id;
                return PortableServer_ObjectId_duplicate(existing, _ev);
            }
        }
        // The map pointer may still be null here, as the test above allows; the insertion below
        // follows it without a check.
        ensure_active_object_map();
        if (for_reference)
            POA_TRACE("  ActiveObjectMap::insertActiveObjectMap call [aom = 0x%p, serv = 0x%p, "
                      "this = 0x%p]",
                      (void*)active_object_map, (void*)p_servant, (void*)this);
        else
            POA_TRACE("  ActiveObjectMap::insertActiveObjectMap call [insert servant = 0x%p ,this "
                      "= 0x%p]",
                      (void*)p_servant, (void*)this);
        active_object_map->insertActiveObjectMap(copy, p_servant);
    }
    // Runs after the map lock has been given back, with the servant already findable in the map.
    try {
        POA_TRACE("  POA_impl_is_ready call");
        POA_impl_is_ready(p_servant, id, _ev);
    } catch (...) {
        // The caller never receives the id when this call throws, so it has to be freed before the
        // exception goes on.
        delete id;
        throw;
    }
    return id;
}

// Makes, records and binds the reference of (servant, oid) in this POA and
// returns one count of it for the caller. When another thread recorded one
// first, that reference is returned (duplicated) and nothing is bound again.
CORBA::Object* POAInfo::register_reference(PortableServer::ServantBase* servant,
                                           PortableServer::ObjectId* oid,
                                           CORBA::Environment& _ev) {
    // The interface name comes from the servant itself, asked with this id and POA, and goes into
    // the reference made next.
    const char* intf = servant->_primary_interface(*oid, poa_object, _ev);
    CORBA::Object* ref = POACreateReference(oid, intf, _ev);
    // Two counts are held from here on: `dup` is meant for the servant's list, `ref` for the
    // caller. Each path below must release or hand over both.
    CORBA::Object* dup = CORBA::Object::_duplicate(ref);
    // The result decides who owns `dup`: non-null means the list has taken it, null means it was
    // not recorded and the count is still ours.
    CORBA::Object* stored = servant->set_ObjectReference(poa_object, dup, 0, POAInfo::_boa, nullptr);
    if (stored == nullptr) {
        CORBA::release(dup);
        // Looks up the reference that was recorded first, so that callers racing for the same
        // servant and id end up with the same one. It comes with a count of its own, which is why
        // `ref` can be dropped.
        CORBA::Object* held = servant->duplicate_ObjectReference(poa_object, oid);
        if (!CORBA::is_nil(held)) {
            CORBA::release(ref);
            return held;
        }
        return ref;
    }
    // `stored` belongs to the list, which another thread may clear as soon
    // as its lock is given back; `ref` is ours and names the same core
    // reference.
    CORBA_Environment cenv = cleared_core_env();
    {
        PoaMapLock map_lock(__LINE__);
        // The C call reports failure through `cenv`, not through `_ev`, so the result has to be
        // tested and translated by hand below.
        CORBA_ORB_bind_object2(POAInfo::_orb, ref->get_ref(), nullptr, &cenv);
    }
    // The caller's count is released first because both raises below leave the function by
    // exception. BAD_INV_ORDER keeps its kind; every other failure of the bind becomes
    // NO_RESOURCES. The calling translations then turn either into their own "not active"
    // exception.
    if (cenv._major != 0) {
        CORBA::release(ref);
        if (std::strcmp(cenv._id, "IDL:CORBA/StExcep/BAD_INV_ORDER:1.0") == 0)
            poainfo_raise_minor<CORBA::StExcep::BAD_INV_ORDER>(_ev, POA_MINOR_BAD_INV_ORDER,
                                                               nullptr);
        poainfo_raise_minor<CORBA::StExcep::NO_RESOURCES>(_ev, POA_MINOR_NO_RESOURCES, nullptr);
    }
    return ref;
}

// Tries the sources of an id in a fixed order: the id already in the map (RETAIN with UNIQUE_ID),
// a new implicit activation (RETAIN with IMPLICIT_ACTIVATION), then the id of the default servant.
// The first that applies wins, and the caller owns the returned copy.
PortableServer::ObjectId* POAInfo::servant_to_id(PortableServer::ServantBase* p_servant,
                                                 CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::servant_to_id called...");
    const bool retain = servant_retention_policy == servantRetentionPolicy_RETAIN_tag;
    const bool unique = object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag;
    const bool implicit =
        implicit_activation_policy == implicitActivationPolicy_IMPLICIT_ACTIVATION_tag;
    const bool use_default =
        request_processing_policy == requestProcessingPolicy_USE_DEFAULT_SERVANT_tag;
    // This test and the policy tests stand before the try block, so BAD_PARAM reaches the caller
    // as it is. Raised inside the block, it would be turned into ServantNotActive.
    if (p_servant == nullptr) {
        POA_TRACE("p_servant = NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::servant_to_id [servant is null.]");
    }
    // With neither a map to search nor a default servant, there is no source an id could come
    // from.
    if (!use_default && !retain) {
        POA_TRACE("non_retain,no use_def_servant, throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev, "POAInfo::servant_to_id [wrong policy.]");
    }
    // RETAIN is certain here. Without unique ids the map is not searched by servant, and without
    // implicit activation no entry can be made, so no branch below could answer. RETAIN with
    // UNIQUE_ID alone passes, and fails later only if the servant is not active.
    if (!use_default && !unique && !implicit) {
        POA_TRACE("implicit,multiple_id,no use_def_serv, throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev, "POAInfo::servant_to_id [wrong policy.]");
    }
    try {
        // The search by servant is limited to UNIQUE_ID because under MULTIPLE_ID one servant may
        // have several ids and none of them is the answer.
        if (retain && unique) {
            PortableServer::ObjectId* found = nullptr;
            {
                PoaMapLock map_lock(__LINE__);
                if (active_object_map != nullptr) {
                    PortableServer::ObjectId* oid = active_object_map->findOidByServant(p_servant);
                    // Copied under the lock, since the map's own id may be removed by another
                    // thread once the lock is given back.
                    if (oid != nullptr) found = PortableServer_ObjectId_duplicate(oid, _ev);
                }
            }
            if (found != nullptr) {
                POA_TRACE("POAInfo::servant_to_id end...[return oid : UNIQUE_ID]");
                return found;
            }
        }
        // The map lock was free between the search above and this step; implicit_activate_for_id
        // therefore searches again in a UNIQUE_ID POA. Its second argument changes nothing but the
        // trace text.
        if (retain && implicit) {
            PortableServer::ObjectId* id = implicit_activate_for_id(p_servant, 0, _ev);
            if (id == nullptr) {
                POA_TRACE("system_id create failed. throw CORBA::StExcep::BAD_PARAM");
                // Raised inside the try block, so the last handler catches this BAD_PARAM and the
                // caller sees ServantNotActive.
                poainfo_bad_param(_ev, "POAInfo::servant_to_id [systemId is null.]");
            }
            POA_TRACE("POAInfo::servant_to_id end...[return oid : MULTIPLE_ID or make oid]");
            return id;
        }
        // Reached with NON_RETAIN, or with RETAIN when implicit activation is off and the search
        // above gave nothing.
        if (use_default) {
            // Called for its exception alone; the servant it returns is not used. The last handler
            // turns NoServant into ServantNotActive.
            get_servant(_ev);  // NoServant when there is no default servant
            if (oid_default == nullptr) {
                POA_TRACE("oid_default=NULL,throw PortableServer::POA::ServantNotActive");
                poainfo_raise<PortableServer::POA::ServantNotActive>(
                    _ev, "POAInfo::servant_to_id [oid_default is null.]");
            }
            // The POA keeps `oid_default`; the caller gets a copy it may delete.
            PortableServer::ObjectId* copy = PortableServer_ObjectId_duplicate(oid_default, _ev);
            POA_TRACE("POAInfo::servant_to_id end...[return oid : USE_DEFAULT_SERVANT]");
            return copy;
        }
        // One combination leads here: RETAIN, UNIQUE_ID, no implicit activation and no default
        // servant, with a servant that is not in the map.
        POA_TRACE("failed.  throw PortableServer::POA::ServantNotActive");
        poainfo_raise<PortableServer::POA::ServantNotActive>(
            _ev, "POAInfo::servant_to_id [ServantNotActive.]");
    } catch (PortableServer::POA::WrongPolicy&) {
        // This handler must stay ahead of the general one, which would otherwise change
        // WrongPolicy into ServantNotActive.
        throw;
    } catch (CORBA::Exception&) {
        POA_TRACE("other ex, throw\tPortableServer::POA::ServantNotActive");
        poainfo_raise<PortableServer::POA::ServantNotActive>(
            _ev, "POAInfo::servant_to_id [ServantNotActive.]");
    }
}

// Finds or makes the servant's id first, then the reference for that id. In a UNIQUE_ID POA with
// implicit activation, a first call activates the servant and registers a reference; a second call
// finds the id in the map and returns the recorded reference with one more count. Default servants
// play no part, unlike in servant_to_id.
CORBA::Object* POAInfo::servant_to_reference(PortableServer::ServantBase* p_servant,
                                             CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::servant_to_reference called...");
    const bool unique = object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag;
    const bool implicit =
        implicit_activation_policy == implicitActivationPolicy_IMPLICIT_ACTIVATION_tag;
    if (p_servant == nullptr) {
        POA_TRACE("p_servant==NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::servant_to_reference [servant is null.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain, throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::servant_to_reference [wrong policy.]");
    }
    // A USER_ID POA is refused even when the servant is already active and has an id in the map.
    if (id_assignment_policy != idAssignmentPolicy_SYSTEM_ID_tag) {
        POA_TRACE("retain,user_id.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::servant_to_reference [wrong policy.]");
    }
    // Same reasoning as in servant_to_id: with neither policy, the id can be neither looked up by
    // servant nor created.
    if (!unique && !implicit) {
        POA_TRACE("multiple,no_implicit.. throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::servant_to_reference [wrong policy.]");
    }
    try {
        if (unique) {
            // The _var frees the copied id on every way out of this block, including an exception
            // from register_reference. The cast selects the pointer constructor for the null.
            PortableServer::ObjectId_var found(static_cast<PortableServer::ObjectId*>(nullptr));
            {
                PoaMapLock map_lock(__LINE__);
                if (active_object_map != nullptr) {
                    PortableServer::ObjectId* oid = active_object_map->findOidByServant(p_servant);
                    POA_TRACE("oid = 0x%lx", (unsigned long)oid);
                    if (oid != nullptr) found = PortableServer_ObjectId_duplicate(oid, _ev);
                }
            }
            if (static_cast<PortableServer::ObjectId*>(found) != nullptr) {
                // Done after the map lock is given back, on the copied id. An active servant need
                // not have a reference yet, for instance when servant_to_id activated it; then one
                // is registered below.
                CORBA::Object* held = p_servant->duplicate_ObjectReference(poa_object, found);
                if (!CORBA::is_nil(held)) {
                    POA_TRACE(
                        "POAInfo::servant_to_reference end...[return registerd object reference : "
                        "UNIQUE_ID]");
                    return held;
                }
                CORBA::Object* ref = register_reference(p_servant, found, _ev);
                POA_TRACE(
                    "POAInfo::servant_to_reference end...[return duplicated object reference : "
                    "UNIQUE_ID]");
                return ref;
            }
        }
        // A UNIQUE_ID servant that was not found in the map also arrives here, if the policy
        // allows implicit activation.
        if (implicit) {
            PortableServer::ObjectId_var id = implicit_activate_for_id(p_servant, 1, _ev);
            if (static_cast<PortableServer::ObjectId*>(id) == nullptr) {
                POA_TRACE("oid create failed. throw CORBA::StExcep::BAD_PARAM");
                poainfo_bad_param(_ev, "POAInfo::servant_to_reference [systemId is null.]");
            }
            // The id may be one that another thread entered meanwhile, and that thread may have
            // registered its reference too. Looking first avoids making a second one; if the other
            // thread is still busy, register_reference settles the race.
            CORBA::Object* held = p_servant->duplicate_ObjectReference(poa_object, id);
            CORBA::Object* ref =
                !CORBA::is_nil(held) ? held : register_reference(p_servant, id, _ev);
            POA_TRACE(
                "POAInfo::servant_to_reference end...[return duplicated object reference : "
                "IMPLICIT_ACTIVATION]");
            return ref;
        }
        // Left for UNIQUE_ID without implicit activation, when the servant is not in the map.
        POA_TRACE("throw PortableServer::POA::ServantNotActive");
        poainfo_raise<PortableServer::POA::ServantNotActive>(
            _ev, "POAInfo::servant_to_reference [ServantNotActive.]");
    } catch (PortableServer::POA::WrongPolicy&) {
        POA_TRACE("throw PortableServer::POA::WrongPolicy");
        throw;
    } catch (CORBA::Exception&) {
        // Failures of the bind in register_reference end here as well, so the caller cannot tell
        // NO_RESOURCES from a servant that is not active.
        POA_TRACE("other ex.. throw PortableServer::POA::ServantNotActive");
        poainfo_raise<PortableServer::POA::ServantNotActive>(
            _ev, "POAInfo::servant_to_reference [ServantNotActive.]");
    }
}

// Reads the reference data once and passes null for the record, so that the full version has to
// find the POA itself.
PortableServer::ServantBase* POAInfo::reference_to_servant(CORBA::Object* reference,
                                                           CORBA::Environment& _ev) {
    TargetReferenceData data(reference);  // a nil reference is refused by the walk
    return reference_to_servant(reference, data, nullptr, _ev);
}

// `resolved` may carry a record the caller has already found, which saves the search. `count` is
// written only when a servant is found in the map; for a default servant or an exception it keeps
// the caller's value, so the caller must set it beforehand. Taken means that the servant cannot be
// deleted until the count is given back.
PortableServer::ServantBase* POAInfo::reference_to_servant(CORBA::Object* reference,
                                                           const TargetReferenceData& data,
                                                           POAInfo* resolved,
                                                           CORBA::Environment& _ev,
                                                           RequestCount* count) {
    POA_TRACE("POAInfo::reference_to_servant");
    // Read once, so that a change of the setting during the call cannot mix the two ways of
    // searching below.
    const bool tracing = WZ_sys_params.logging != 0;
    POAInfoHold found;  // keeps a record found here while it is looked at
    // With tracing on, the record is searched for even when the caller supplied one. Assigning the
    // result to `found` keeps the record held until the function ends; a temporary would let it go
    // after this statement.
    POAInfo* info = resolved != nullptr && !tracing
                        ? resolved
                        : (found = findPOAInfoByReference(reference, data, _ev)).get();
    // `info` may be null here, when no POA matches the reference. The comparison with `this`
    // further down then raises WrongAdapter, so it needs no null test.
    if (tracing) {
        void* aom = nullptr;
        if (info != nullptr) {
            PoaMapLock map_lock(__LINE__);
            aom = info->active_object_map;
        }
        WZ_trace_select(1, "POAInfo::reference_to_servant poa_info=0x%lx aom=0x%lx",
                        (unsigned long)info, (unsigned long)aom);
    }
    if (info != this)
        poainfo_raise<PortableServer::POA::WrongAdapter>(
            _ev, "POAInfo::reference_to_servant [wrong adapter.]");
    const bool retain = servant_retention_policy == servantRetentionPolicy_RETAIN_tag;
    const bool use_default =
        request_processing_policy == requestProcessingPolicy_USE_DEFAULT_SERVANT_tag;
    if (!retain && !use_default) {
        POA_TRACE("not use_default_servant_policy,throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(
            _ev, "POAInfo::reference_to_servant [wrong policy.]");
    }
    try {
        // Unless checkEmptyReferenceData gives 0, the map is passed over and the call goes on to
        // the default servant or to ObjectNotActive.
        if (retain && checkEmptyReferenceData(data) == 0) {
            PortableServer::ServantBase* servant = nullptr;
            if (tracing) {
                // While tracing, reference_to_id takes the map lock itself, so it is called
                // between two holds: one to see whether there is a map, one to search it.
                bool has_map;
                {
                    PoaMapLock map_lock(__LINE__);
                    has_map = active_object_map != nullptr;
                }
                if (has_map) {
                    PortableServer::ObjectId_var id = reference_to_id(reference, data, info, _ev);
                    PoaMapLock map_lock(__LINE__);
                    servant = active_object_map->findServantById(id);
                    // The count is taken in the same hold as the search. After the lock is given
                    // back, another thread could delete the servant before it was counted.
                    if (servant != nullptr && count != nullptr)
                        *count = poa_take_request_count(servant) ? RequestCount::Taken
                                                                 : RequestCount::Refused;
                }
            } else {
                // The id is looked up where it lies in the reference data
                // (data that hold no whole id fail as reference_to_id does),
                // under one hold of the map lock.
                PoaMapLock map_lock(__LINE__);
                if (active_object_map != nullptr) {
                    const CORBA::Octet* bytes = nullptr;
                    CORBA::ULong length = 0;
                    // WrongAdapter passes through the handlers below unchanged, so unreadable data
                    // give the same exception whether tracing is on or off.
                    if (!data.locate_id(&bytes, &length))
                        poainfo_raise<PortableServer::POA::WrongAdapter>(
                            _ev, "POAInfo::reference_to_id [wrong adapter.]");
                    // Wraps the bytes without copying them: maximum and length are both `length`,
                    // and the final 0 tells the sequence not to free the buffer, which belongs to
                    // `data`. The view must not be used after this block.
                    PortableServer::ObjectId view(length, length, const_cast<CORBA::Octet*>(bytes),
                                                  0);
                    servant = active_object_map->findServantByIdHeld(&view);
                    if (servant != nullptr && count != nullptr)
                        *count = poa_take_request_count(servant) ? RequestCount::Taken
                                                                 : RequestCount::Refused;
                }
            }
            // With both RETAIN and USE_DEFAULT_SERVANT, a servant in the map goes before the
            // default one.
            if (servant != nullptr) return servant;
        }
        // No request count is taken on this path. If there is no default servant, the last handler
        // reports ObjectNotActive.
        if (use_default) return get_servant(_ev);
        POA_TRACE("throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::reference_to_servant [PortableServer::POA::ObjectNotActive.]");
    } catch (PortableServer::POA::WrongAdapter&) {
        throw;
    } catch (PortableServer::POA::WrongPolicy&) {
        throw;
    } catch (PortableServer::POA::ObjectNotActive&) {
        throw;
    } catch (CORBA::Exception&) {
        // Whatever else failed, such as a missing default servant, is reported as an object that
        // is not active.
        POA_TRACE("throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::reference_to_servant [PortableServer::POA::ObjectNotActive.]");
    }
}

PortableServer::ObjectId* POAInfo::reference_to_id(CORBA::Object* reference,
                                                   CORBA::Environment& _ev) {
    TargetReferenceData data(reference);  // a nil reference is refused by the walk
    return reference_to_id(reference, data, nullptr, _ev);
}

// Only decodes the id held in the reference: no policy is tested and the map is not searched, so
// an id can come back for an object that is no longer active. The caller owns the result.
PortableServer::ObjectId* POAInfo::reference_to_id(CORBA::Object* reference,
                                                   const TargetReferenceData& data,
                                                   POAInfo* resolved, CORBA::Environment& _ev) {
    const bool tracing = WZ_sys_params.logging != 0;
    if (tracing) {
        void* aom;
        {
            // The pointer is read under the lock but traced after it is given back, which is
            // enough because the trace prints the address and does not follow it.
            PoaMapLock map_lock(__LINE__);
            aom = active_object_map;
        }
        WZ_trace_select(1, "POAInfo::reference_to_id called...[aom = 0x%p, this = 0x%p]", aom,
                        (void*)this);
    }
    POAInfoHold found;  // keeps a record found here while it is looked at
    POAInfo* info = resolved != nullptr && !tracing
                        ? resolved
                        : (found = findPOAInfoByReference(reference, data, _ev)).get();
    // Also catches a null record, that is, a reference no POA was found for. The test comes before
    // the data are decoded, so an id of another POA is never returned.
    if (info != this) {
        POA_TRACE("poa_info != this,throw PortableServer::POA::WrongAdapter");
        poainfo_raise<PortableServer::POA::WrongAdapter>(_ev,
                                                         "POAInfo::reference_to_id [wrong adapter.]");
    }
    try {
        // Tested before data() is used: a refused reference has its own message, and the test
        // below deals with data that are null or have length 0.
        if (data.refused())
            poainfo_raise<PortableServer::POA::WrongAdapter>(
                _ev, "POAInfo::reference_to_id [CORBA_BOA_get_id.]");
        if (data.data() == nullptr || data.data()->_length == 0) {
            POA_TRACE("referenceData is empty,throw PortableServer::POA::WrongAdapter");
            poainfo_raise<PortableServer::POA::WrongAdapter>(
                _ev, "POAInfo::reference_to_id [wrong adapter.]");
        }
        PortableServer::ObjectId* id = nullptr;
        GetOid(const_cast<CORBA_sequence_octet*>(data.data()), &id, _ev);
        POA_TRACE("POAInfo::reference_to_id end...[return oid]");
        return id;
    } catch (PortableServer::POA::WrongAdapter&) {
        throw;
    } catch (PortableServer::POA::WrongPolicy&) {
        throw;
    } catch (CORBA::Exception&) {
        // Failures inside GetOid count as a reference that does not belong here, so the caller has
        // one exception to expect for bad reference data.
        POA_TRACE("other excep. throw PortableServer::POA::WrongAdapter");
        poainfo_raise<PortableServer::POA::WrongAdapter>(_ev,
                                                         "POAInfo::reference_to_id [wrong adapter.]");
    }
}

// Searches the map first and falls back to the default servant. The result carries no request
// count, unlike that of reference_to_servant when a count is asked for.
PortableServer::ServantBase* POAInfo::id_to_servant(const PortableServer::ObjectId& oid,
                                                    CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::id_to_servant called...");
    const bool retain = servant_retention_policy == servantRetentionPolicy_RETAIN_tag;
    const bool use_default =
        request_processing_policy == requestProcessingPolicy_USE_DEFAULT_SERVANT_tag;
    // Comes before the policy test, so an empty id gives BAD_PARAM even in a POA whose policies
    // would be refused next.
    if (oid.length() < 1) {
        POA_TRACE("oid is empty, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::id_to_servant [oid is invalid.]");
    }
    if (!retain && !use_default) {
        POA_TRACE("non_retain, throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev, "POAInfo::id_to_servant [wrong policy.]");
    }
    // This search stands outside the try block, so an exception from it would reach the caller
    // untranslated.
    if (retain) {
        PoaMapLock map_lock(__LINE__);
        if (active_object_map != nullptr) {
            PortableServer::ServantBase* servant =
                active_object_map->findServantById(const_cast<PortableServer::ObjectId*>(&oid));
            if (servant != nullptr) return servant;
        }
    }
    try {
        // The default servant answers for whatever id was not found; the id itself plays no
        // further part.
        if (use_default) {
            PortableServer::ServantBase* servant = get_servant(_ev);
            POA_TRACE("POAInfo::id_to_servant end...[return servant]");
            return servant;
        }
        // RETAIN without a default servant is the one combination left here, and the id was not in
        // the map.
        POA_TRACE("not use_default_servant_policy,throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::id_to_servant [PortableServer::POA::ObjectNotActive.]");
    } catch (PortableServer::POA::WrongPolicy&) {
        throw;
    } catch (PortableServer::POA::ObjectNotActive&) {
        throw;
    } catch (CORBA::Exception&) {
        POA_TRACE("other ex, throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::id_to_servant [PortableServer::POA::ObjectNotActive.]");
    }
}

// Works for active ids only: there is no implicit activation and no default servant to fall back
// on. A recorded reference is returned if there is one; otherwise one is made and recorded.
CORBA::Object* POAInfo::id_to_reference(const PortableServer::ObjectId& oid,
                                        CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::id_to_reference called...");
    if (oid.length() < 1) {
        POA_TRACE("oid is empty, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::id_to_reference [oid is invalid.]");
    }
    if (servant_retention_policy != servantRetentionPolicy_RETAIN_tag) {
        POA_TRACE("non_retain.., throw PortableServer::POA::WrongPolicy");
        poainfo_raise<PortableServer::POA::WrongPolicy>(_ev,
                                                        "POAInfo::id_to_reference [wrong policy.]");
    }
    try {
        PortableServer::ServantBase* servant = nullptr;
        {
            PoaMapLock map_lock(__LINE__);
            if (active_object_map != nullptr)
                servant =
                    active_object_map->findServantById(const_cast<PortableServer::ObjectId*>(&oid));
        }
        if (servant != nullptr) {
            // The helpers below take a non-const id, while `oid` is the caller's constant. They
            // get a copy, which the _var frees on return or exception.
            PortableServer::ObjectId_var copy =
                PortableServer_ObjectId_duplicate(const_cast<PortableServer::ObjectId*>(&oid), _ev);
            // The lookup needs the id as well as the POA: a MULTIPLE_ID servant active under ids 1
            // and 2 has a separate reference for each.
            CORBA::Object* held = servant->duplicate_ObjectReference(poa_object, copy);
            if (!CORBA::is_nil(held)) {
                POA_TRACE("POAInfo::id_to_reference end... [return duplicated object reference]");
                return held;
            }
            CORBA::Object* ref = register_reference(servant, copy, _ev);
            POA_TRACE("POAInfo::id_to_reference end... [return registerd object reference]");
            return ref;
        }
        POA_TRACE("no servant, throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::id_to_reference [PortableServer::POA::ObjectNotActive.]");
    } catch (PortableServer::POA::WrongPolicy&) {
        throw;
    } catch (PortableServer::POA::ObjectNotActive&) {
        throw;
    } catch (CORBA::Exception&) {
        // A failed bind in register_reference arrives here too, and is reported as ObjectNotActive
        // although the servant was found.
        POA_TRACE("other ex, throw PortableServer::POA::ObjectNotActive");
        poainfo_raise<PortableServer::POA::ObjectNotActive>(
            _ev, "POAInfo::id_to_reference [PortableServer::POA::ObjectNotActive.]");
    }
}
