// The POA tree: creating and finding children (with the adapter activator),
// listing them, destroying a POA with its subtree, finding the record behind
// a facade, and the walks of a POA manager.
//
// Locks: poa_mutex (rank 1 of the order in poainfo.h) guards the child lists
// and the parent links. It is never held while application code runs: the
// adapter activator, the servant activator of a POA being destroyed or
// deactivated, and the servants' reference lists are reached after it has
// been given back.
//
// Lifetime: a record found in the tree is used under a hold (POAInfoHold),
// taken under poa_mutex while the record is linked; a linked record holds
// its parent. destroy unlinks a record and retires its own hold on it; the
// last hold given back deletes the record, never under poa_mutex (the holds
// given back with poa_mutex held are those of records known to be linked).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "activeobjectmap.h"
#include "direct_binding.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"

namespace {

CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    return env;
}

// The records linked into the tree below the root, under poa_mutex. A record
// enters when create_POA links it and leaves when remove_from_list unlinks
// it, before it is deleted; so an address that a new record reuses is found
// again only once that record is linked.
std::unordered_set<const POAInfo*>& linked_records() {
    static auto* records = new std::unordered_set<const POAInfo*>;
    return *records;
}

// The same records by their own facade.
std::unordered_map<const PortableServer::POA*, POAInfo*>& linked_facades() {
    static auto* facades = new std::unordered_map<const PortableServer::POA*, POAInfo*>;
    return *facades;
}

// Whether `target` is the root or linked into the tree; poa_mutex held. With
// tracing on, the walk writes its lines; the set answers the same.
bool linked_or_root(POAInfo* target) {
    if (WZ_sys_params.logging) return POAInfo::is_existent_sub(root_poa_info, target) != 0;
    return target == root_poa_info || linked_records().count(target) != 0;
}

}  // namespace

// ---- Holds -----------------------------------------------------------------------

POAInfoHold POAInfoHold::another() const {
    if (info_ != nullptr && info_ != root_poa_info)
        info_->holds.fetch_add(1, std::memory_order_relaxed);
    return POAInfoHold(info_);
}

void POAInfoHold::retire() const noexcept {
    if (info_ != nullptr) info_->holds.fetch_or(POAInfo::DYING, std::memory_order_acq_rel);
}

std::ostream& operator<<(std::ostream& out, const POAInfoHold& hold) {
    return out << static_cast<const void*>(hold.get());
}

void POAInfo::give_back(POAInfo* info) noexcept {
    // The count and the mark are one word: exactly one give-back sees the
    // mark with the last hold, however the holders and destroy interleave.
    while (info != nullptr && info != root_poa_info) {
        const uint32_t before = info->holds.fetch_sub(1, std::memory_order_acq_rel);
        if (before != (DYING | 1u)) return;
        POAInfo* parent = info->held_parent;
        info->held_parent = nullptr;
        delete info;
        info = parent;  // its hold on the parent goes with it
    }
}

void POAInfo::delete_retired(POAInfo* info) noexcept {
    POAInfo* parent = info->held_parent;
    info->held_parent = nullptr;
    delete info;
    give_back(parent);  // its hold on the parent goes with it
}

POAInfo* POAInfo::child_named(std::string_view name) const {
    auto it = children_by_name.find(name);
    return it == children_by_name.end() ? nullptr : it->second;
}

void POAInfo::link_child(POAInfo* child) {
    child->parent = this;
    if (this != root_poa_info) holds.fetch_add(1, std::memory_order_relaxed);  // linked: not dying
    child->held_parent = this;
    child->siblings = first_child;
    first_child = child;
    children_by_name.emplace(std::string_view(child->adapter_name), child);
    linked_records().insert(child);
    if (!CORBA::is_nil(child->poa_object)) linked_facades()[child->poa_object] = child;
}

POAInfo* POAInfo::linked_record_of_facade(const PortableServer::POA* facade) {
    if (facade == nullptr || root_poa_info == nullptr) return nullptr;
    if (facade == root_poa_info->poa_object) return root_poa_info;
    auto it = linked_facades().find(facade);
    return it == linked_facades().end() ? nullptr : it->second;
}

// ---- Creating and finding ------------------------------------------------------

PortableServer::POA* POAInfo::create_POA(const char* adapter_name,
                                         PortableServer::POAManager* a_POAManager,
                                         const CORBA::PolicyList& policies,
                                         CORBA::Environment& _ev) {
    return create_child(adapter_name, a_POAManager, policies, _ev)->poa_object;
}

POAInfoHold POAInfo::create_child(const char* adapter_name, PortableServer::POAManager* a_POAManager,
                                  const CORBA::PolicyList& policies, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::create_POA called...");
    if (adapter_name == nullptr) {
        POA_TRACE("name=NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_POA [adapter_name is nil.]");
    }
    if (adapter_name[0] == 0) {
        POA_TRACE("name=\"\", throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::create_POA [adapter_name[0] is 0.]");
    }
    PoaTreeLock tree;
    for (POAInfo* p = this; p != nullptr; p = p->parent)
        if (p->destroying) poainfo_bad_param(_ev, "POAInfo::create_POA [poa is being destroyed.]");
    if (child_named(adapter_name) != nullptr) {
        POA_TRACE("name=%s exists, throw PortableServer::POA::AdapterAlreadyExists", adapter_name);
        poainfo_raise<PortableServer::POA::AdapterAlreadyExists>(
            _ev, "POAInfo::create_POA [adapter already exists.]");
    }
    POAInfo* child = new POAInfo(adapter_name, a_POAManager, policies, _ev);
    try {
        child->createObject(_ev);
    } catch (...) {
        delete child;
        throw;
    }
    link_child(child);
    POAInfoHold held = POAInfoHold::take_linked(child);
    tree.release();
    POA_TRACE("POAInfo::create_POA end...");
    return held;
}

POAInfoHold POAInfo::findChildByName(const char* _adapter_name, CORBA::Environment& _ev,
                                     CORBA::Boolean act) {
    if (_adapter_name == nullptr) {
        POA_TRACE("POAInfo::findChildByName called...");
        POA_TRACE("name=NULL,throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::findChildByName [adapter_name is nil.]");
    }
    return find_child(_adapter_name, std::strlen(_adapter_name), _ev, act);
}

POAInfoHold POAInfo::find_child(const char* name, size_t length, CORBA::Environment& _ev,
                                CORBA::Boolean act) {
    POA_TRACE("POAInfo::findChildByName called...");
    const std::string_view key(name, length);
    const int width = (int)length;
    {
        PoaTreeLock tree;
        POAInfo* child = child_named(key);
        if (child != nullptr) {
            POA_TRACE("POAInfo::findChildByName end...[found name = %.*s : return 0x%lx]", width,
                      name, (unsigned long)child);
            return POAInfoHold::take_linked(child);
        }
    }
    POA_TRACE("  not found name = %.*s", width, name);
    PortableServer::AdapterActivator* activator = adapter_activator;
    if (!act || CORBA::is_nil(activator)) {
        POA_TRACE("not found name,non adapter_act,throw AdapterNonExistent");
        poainfo_raise<PortableServer::POA::AdapterNonExistent>(
            _ev, "POAInfo::findChildByName [adapter_activator is nil.]");
    }
    POA_TRACE("call adapter_activator->unknown_adapter..");
    const std::string terminated(key);  // the activator is given a string
    if (!activator->unknown_adapter(poa_object, terminated.c_str(), _ev)) {
        POA_TRACE("adapter_act returns NULL,throw AdapterNonExistent");
        poainfo_raise<PortableServer::POA::AdapterNonExistent>(
            _ev, "POAInfo::findChildByName [adapter_activator->unknown_adapter.]");
    }
    {
        PoaTreeLock tree;
        POAInfo* child = child_named(key);
        if (child != nullptr) return POAInfoHold::take_linked(child);
    }
    POA_TRACE("adapter_act returns NULL,  throw AdapterNonExistent");
    poainfo_raise<PortableServer::POA::AdapterNonExistent>(
        _ev, "POAInfo::findChildByName [adapter_act returns null.]");
}

PortableServer::POA* POAInfo::find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                       CORBA::Environment& _ev) {
    POAInfoHold found;
    return find_POA(adapter_name, activate_it, found, _ev);
}

PortableServer::POA* POAInfo::find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                       POAInfoHold& found, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::find_POA called...");
    if (adapter_name == nullptr) {
        POA_TRACE("name=NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::find_POA [adapter_name is null.]");
    }
    if (adapter_name[0] == 0) {
        POA_TRACE("name=\"\", throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::find_POA [adapter_name[0] is 0.]");
    }
    POA_TRACE("call findChildByName %s activate_it=%d", adapter_name, (int)activate_it);
    found = findChildByName(adapter_name, _ev, activate_it);
    POA_TRACE("POAInfo::find_POA end...[return poa_object]");
    return found->poa_object;
}

// ---- Attributes ----------------------------------------------------------------

char* POAInfo::the_name(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_name called...");
    return adapter_name;
}

PortableServer::POA* POAInfo::the_parent(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_parent called...");
    if (parent == nullptr) {
        POA_TRACE("poa_info=NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::the_parent [poa_info is null.]");
    }
    return parent->poa_object;
}

PortableServer::POAList* POAInfo::the_children(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_children called...");
    PoaTreeLock tree;
    CORBA::ULong n = 0;
    for (POAInfo* c = first_child; c != nullptr; c = c->siblings) ++n;
    PortableServer::POAList* list =
        n == 0 ? new PortableServer::POAList : new PortableServer::POAList(n);
    if (list == nullptr) poainfo_bad_param(_ev, "POAInfo::the_children [list is null.]");
    list->length(n);
    CORBA::ULong i = 0;
    for (POAInfo* c = first_child; c != nullptr; c = c->siblings)
        (*list)[i++] = PortableServer::POA::_duplicate(c->poa_object);
    return list;
}

PortableServer::POAManager* POAInfo::the_POAManager(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_POAManager called...");
    return poa_manager;
}

PortableServer::AdapterActivator* POAInfo::the_activator(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_activator[get] called...");
    return adapter_activator;
}

void POAInfo::the_activator(PortableServer::AdapterActivator* adapterActivator_ptr,
                            CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::the_activator[set] called...");
    adapter_activator = adapterActivator_ptr;
}

// ---- Destruction -----------------------------------------------------------------
//
// destroy marks the POA, then removes its descendants one at a time, deepest
// first in list order (grandchildren before children): under the tree lock it
// picks the first leaf and marks it, gives the lock back, withdraws the leaf's
// objects (its servant activator may call back into any POA), and unlinks it
// under the lock and retires its hold on it: the leaf is deleted then, or by
// the request that gives back the last hold on it. Last it withdraws the
// POA's own objects; the facade then unlinks the record and retires its own
// hold likewise. A descendant that another
// thread is destroying is waited for; a POA already being destroyed, or
// below one, is refused with BAD_PARAM so that no record is deleted twice.

void POAInfo::destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                      CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::destroy called...");
    if (this == root_poa_info) {
        // A common clean-up step elsewhere; here the root lives as long as
        // the process, so the refusal says so where it is seen.
        std::fprintf(stderr,
                     "POA::destroy: the root POA lives as long as the process and is not destroyed "
                     "(BAD_PARAM, minor 0x5A580007); destroy its child POAs instead\n");
    }
    {
        PoaTreeLock tree;
        if (this == root_poa_info) {
            POA_TRACE("pos is root, throw CORBA::StExcep::BAD_PARAM");
            poainfo_bad_param(_ev, "POAInfo::_destroy [this is root_poa_info.]");
        }
        // The caller found this record before taking the lock; another
        // destroy may have deleted it since. Only its address is used until
        // the tree is found to hold it.
        // (With tracing on, the walk, which writes its lines.)
        if (root_poa_info == nullptr ||
            !(WZ_sys_params.logging ? is_existent_sub(root_poa_info, this)
                                    : linked_records().count(this) != 0))
            poainfo_bad_param(_ev, "POAInfo::destroy [poa_info is null.]");
        for (POAInfo* p = this; p != nullptr; p = p->parent)
            if (p->destroying) poainfo_bad_param(_ev, "POAInfo::destroy [poa is being destroyed.]");
        destroying = 1;
        destroyer = std::this_thread::get_id();
    }
    try {
        _destroy(etherealize_objects, wait_for_completion_, _ev);
    } catch (...) {
        PoaTreeLock tree;
        destroying = 0;
        throw;
    }
    POA_TRACE("POAInfo::destroy end...");
}

POAInfo* POAInfo::marked_on_path_to(POAInfo* leaf) {
    for (POAInfo* p = leaf; p != nullptr && p != this; p = p->parent)
        if (p->destroying) return p;
    return nullptr;
}

void POAInfo::_destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                       CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::_destroy called...");
    if (this == root_poa_info) {
        POA_TRACE("pos is root, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::_destroy [this is root_poa_info.]");
    }
    for (;;) {
        POAInfoHold leaf;
        {
            PoaTreeLock tree;
            if (first_child == nullptr) break;
            POAInfo* at = first_child;
            while (at->first_child != nullptr) at = at->first_child;
            POAInfo* marked = marked_on_path_to(at);
            if (marked != nullptr) {
                if (marked->destroyer == std::this_thread::get_id())
                    poainfo_bad_param(_ev, "POAInfo::destroy [poa is being destroyed.]");
                // another thread destroys that subtree: wait for it
            } else {
                at->destroying = 1;
                at->destroyer = std::this_thread::get_id();
                leaf = POAInfoHold::take_linked(at);
            }
        }
        if (leaf == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        try {
            leaf->withdraw_objects(etherealize_objects, wait_for_completion_, _ev);
        } catch (...) {
            PoaTreeLock tree;
            leaf->destroying = 0;
            throw;
        }
        {
            PoaTreeLock tree;
            if (leaf->first_child != nullptr) {
                leaf->destroying = 0;  // children arrived meanwhile: they go first
                continue;
            }
        }
        remove_from_list(leaf);
        leaf.retire();
        leaf.reset();  // deletes the leaf unless a request still holds it
    }
    withdraw_objects(etherealize_objects, wait_for_completion_, _ev);
}

void POAInfo::withdraw_objects(CORBA::Boolean etherealize_objects,
                               CORBA::Boolean wait_for_completion_, CORBA::Environment& _ev) {
    if (servant_default != nullptr) {
        PortableServer::ServantBase* servant = servant_default;
        CORBA::Object* ref = servant->duplicate_ObjectReference(poa_object, oid_default);
        if (!CORBA::is_nil(ref)) {
            {
                PoaMapLock map_lock(__LINE__);
                CORBA_Environment cenv = cleared_core_env();
                CORBA_ORB_unbind_object2(POAInfo::_orb, ref->get_ref(), nullptr, &cenv);
            }
            servant->clear_ObjectReference(poa_object, oid_default);
            CORBA::release(ref);
        }
        servant_default = nullptr;
        servant->rem_default_servant_ref();
    }
    const bool retain = servant_retention_policy == servantRetentionPolicy_RETAIN_tag;
    bool has_map;
    {
        PoaMapLock map_lock(__LINE__);
        has_map = active_object_map != nullptr;
    }
    if (retain && has_map) {
        POA_TRACE("call clear_servants");
        active_object_map->clear_servants(poa_object);
    }
    if (request_processing_policy == requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
        PortableServer::ServantManager* manager = nullptr;
        try {
            manager = get_servant_manager(_ev);
        } catch (CORBA::Exception&) {
            _ev.clear();
        }
        if (!CORBA::is_nil(manager)) {
            if (retain && has_map && etherealize_objects) {
                // The application's own activator object, as it was set.
                PortableServer::ServantActivator* activator =
                    static_cast<PortableServer::ServantActivator*>(manager->get_servant_activator());
                if (activator != nullptr) {
                    POA_TRACE(" active_object_map->ethrealize call");
                    active_object_map->etherealize(poa_object, etherealize_objects,
                                                   wait_for_completion_, activator, _ev);
                }
            }
            POA_TRACE("POAInfo::_destroy end...[Servant Manager is not NULL]");
            return;
        }
    }
    POA_TRACE("POAInfo::_destroy end...");
}

void POAInfo::remove_from_list(POAInfo* target) {
    POA_TRACE("POAInfo::remove_from_list called...");
    if (target == nullptr || root_poa_info == nullptr) return;
    PoaTreeLock tree;
    POAInfo* parent = target->parent;
    bool removed = false;
    if (parent != nullptr) {
        if (parent->first_child == target) {
            parent->first_child = target->siblings;
            removed = true;
        } else {
            for (POAInfo* c = parent->first_child; c != nullptr; c = c->siblings) {
                if (c->siblings == target) {
                    c->siblings = target->siblings;
                    removed = true;
                    break;
                }
            }
        }
    }
    if (removed) {
        // A direct call's binding may name the record: stale from now on.
        direct_bindings_changed();
        target->siblings = nullptr;
        auto named = parent->children_by_name.find(std::string_view(target->adapter_name));
        if (named != parent->children_by_name.end() && named->second == target)
            parent->children_by_name.erase(named);
        // The target's subtree leaves the tree with it (destroy empties it
        // first, so this is normally the target alone).
        std::vector<POAInfo*> leaving{target};
        while (!leaving.empty()) {
            POAInfo* r = leaving.back();
            leaving.pop_back();
            linked_records().erase(r);
            auto facade = linked_facades().find(r->poa_object);
            if (facade != linked_facades().end() && facade->second == r)
                linked_facades().erase(facade);
            for (POAInfo* c = r->first_child; c != nullptr; c = c->siblings) leaving.push_back(c);
        }
        POA_TRACE("POAInfo::remove_from_list end...[removed. POAInfo=0x%lx]", (unsigned long)target);
    } else {
        POA_TRACE("POAInfo::remove_from_list end...[not removed]");
    }
}

// ---- Finding records ---------------------------------------------------------------

// The address is read from the first pointer-width bytes of the facade's
// reference data and is never followed before the tree has been found to
// hold it, so a facade of a destroyed POA, or forged data, give null.
CORBA::Boolean POAInfo::record_address_of(PortableServer::POA* _this, POAInfo** address) {
    CORBA_Environment cenv = cleared_core_env();
    CORBA_sequence_octet* data = CORBA_BOA_get_id(POAInfo::_boa, _this->get_ref(), &cenv);
    if (cenv._major != 0 || data == nullptr) {
        CORBA_free(data);
        POA_TRACE("POAInfo::findPOAInfo end... [return NULL : exeption]");
        return 0;
    }
    if (data->_length < sizeof(void*) || data->_buffer == nullptr) {
        CORBA_free(data);
        POA_TRACE("POAInfo::findPOAInfo end... [return NULL 1]");
        return 0;
    }
    std::memcpy(address, data->_buffer, sizeof *address);
    CORBA_free(data);
    return 1;
}

POAInfoHold POAInfo::findPOAInfo(PortableServer::POA* _this, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::findPOAInfo called...");
    if (CORBA::is_nil(_this)) {
        POA_TRACE("POAInfo::findPOAInfo end... [return NULL : exeption]");
        return nullptr;
    }
    POAInfo* address = nullptr;
    if (!record_address_of(_this, &address)) return nullptr;
    POAInfoHold held = hold_if_existent(address);
    if (held) {
        POA_TRACE("POAInfo::findPOAInfo end... [find POAInfo]");
        return held;
    }
    POA_TRACE("POAInfo::findPOAInfo end... [return NULL 2]");
    return nullptr;
}

CORBA::Boolean POAInfo::is_existent(POAInfo* target) {
    POA_TRACE("POAInfo::is_existent called...");
    if (target == nullptr) return 0;
    if (root_poa_info == nullptr) {
        POA_TRACE("not exist...");
        return 0;
    }
    CORBA::Boolean found;
    {
        PoaTreeLock tree;
        found = linked_or_root(target);
    }
    POA_TRACE("POAInfo::is_existent end...");
    return found;
}

POAInfoHold POAInfo::hold_if_existent(POAInfo* target) {
    POA_TRACE("POAInfo::is_existent called...");
    if (target == nullptr) return nullptr;
    if (root_poa_info == nullptr) {
        POA_TRACE("not exist...");
        return nullptr;
    }
    POAInfoHold held;
    {
        // The test and the hold are one step: a record still linked here is
        // not deleted before the hold is given back.
        PoaTreeLock tree;
        if (linked_or_root(target)) held = POAInfoHold::take_linked(target);
    }
    POA_TRACE("POAInfo::is_existent end...");
    return held;
}

CORBA::Boolean POAInfo::is_existent_sub(POAInfo* parent, POAInfo* target) {
    POA_TRACE("POAInfo::is_existent_sub called...");
    if (parent == target) return 1;
    for (POAInfo* c = parent->first_child; c != nullptr; c = c->siblings) {
        if (c == target) {
            POA_TRACE("POAInfo::is_existent_sub end...[exist]");
            return 1;
        }
        if (is_existent_sub(c, target)) return 1;
    }
    POA_TRACE("POAInfo::is_existent_sub end...[not exist]");
    return 0;
}

// ---- POA manager walks -----------------------------------------------------------

void POAInfo::activate(POAManagerInfo* poaManagerInfo_ptr, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::activate called...");
    _POA_impl_is_ready(POAInfo::_boa, _ev);
    POA_TRACE("POAInfo::activate end...");
}

namespace {

[[noreturn]] void adapter_inactive(CORBA::Environment& _ev) {
    POA_TRACE("throw PortableServer::POAManager::AdapterInactive");
    poainfo_raise<PortableServer::POAManager::AdapterInactive>(
        _ev, "POAInfo::deactivate [PortableServer::POAManager::AdapterInactive.]");
}

}  // namespace

void POAInfo::deactivate(POAManagerInfo* poaManagerInfo_ptr, CORBA::Boolean etherealize_objects,
                         CORBA::Boolean wait_for_completion_, CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::deactivate[POAManger] called...");
    try {
        if (poa_managerInfo_ptr == poaManagerInfo_ptr) {
            POA_TRACE("  POAInfo::deactivate call");
            deactivate(etherealize_objects, wait_for_completion_, _ev);
        }
        // The children are noted under the tree lock and walked after it is
        // given back (servant activators run in the walk); a child destroyed
        // meanwhile is skipped.
        // Each is held meanwhile, so that one destroyed by another thread is
        // still there to be found gone.
        std::vector<POAInfoHold> children;
        {
            PoaTreeLock tree;
            for (POAInfo* c = first_child; c != nullptr; c = c->siblings)
                children.push_back(POAInfoHold::take_linked(c));
        }
        for (POAInfoHold& c : children)
            if (is_existent(c))
                c->deactivate(poaManagerInfo_ptr, etherealize_objects, wait_for_completion_, _ev);
    } catch (CORBA::Exception&) {
        adapter_inactive(_ev);
    }
    POA_TRACE("POAInfo::deactivate[POAManager] end...");
}

void POAInfo::deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                         CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::deactivate called...");
    try {
        if (etherealize_objects) {
            POA_TRACE("  POAInfo::deactivate [etherealize_objects is TRUE]");
            if (servant_retention_policy == servantRetentionPolicy_RETAIN_tag &&
                request_processing_policy == requestProcessingPolicy_USE_SERVANT_MANAGER_tag) {
                PortableServer::ServantManager* manager = get_servant_manager(_ev);
                if (CORBA::is_nil(manager)) {
                    POA_TRACE("throw CORBA::StExcep::OBJ_ADAPTER");
                    poainfo_raise_minor<CORBA::StExcep::OBJ_ADAPTER>(
                        _ev, POA_MINOR_OBJ_ADAPTER, "POAInfo::deactivate [servant manager is nil.]");
                }
                if (!manager->is_activator())
                    poainfo_raise_minor<CORBA::StExcep::OBJ_ADAPTER>(_ev, POA_MINOR_OBJ_ADAPTER,
                                                                     nullptr);
                bool has_map;
                {
                    PoaMapLock map_lock(__LINE__);
                    has_map = active_object_map != nullptr;
                }
                if (has_map) {
                    POA_TRACE("  AOM->etherealize call");
                    active_object_map->etherealize(
                        poa_object, etherealize_objects, wait_for_completion_,
                        static_cast<PortableServer::ServantActivator*>(
                            manager->get_servant_activator()),
                        _ev);
                }
            }
        }
    } catch (CORBA::Exception&) {
        adapter_inactive(_ev);
    }
    POA_TRACE("POAInfo::deactivate end...");
}
