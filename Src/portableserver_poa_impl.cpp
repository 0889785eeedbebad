// The POA facade: every operation finds the POAInfo record from the address
// in the facade's core reference (read once, then remembered) and the set of
// linked records (a facade of a destroyed POA finds none and raises BAD_PARAM
// 0x5A580007), forwards to the record's operation of the same name, and
// checks what the record handed back. The facade takes no lock itself; the
// lookup takes poa_mutex.
// The record is held for the whole call (the lookup hands it over held), so a
// destroy on another thread cannot delete it under the call; such a call
// either sees the POA as it was or, once it is unlinked, BAD_PARAM.
#include "portableserver_poa_impl.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "poa_requests_util.h"
#include "poa_trace.h"
#include "poainfo.h"

namespace {

const CORBA::ULong MINOR_BAD_PARAM = 0x5A580007;

[[noreturn]] void bad_param(CORBA::Environment& _ev, const char* operation, const char* why) {
    CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
    POA_TRACE("PortableServer_POA_impl::%s %s", operation, why);
    ex->minor(MINOR_BAD_PARAM);
    poa_raise(_ev, ex);
}

POAInfoHold record_of(PortableServer_POA_impl* self, const char* operation,
                      CORBA::Environment& _ev) {
    POAInfoHold info = self->find_record(_ev);
    if (info == nullptr) bad_param(_ev, operation, "[poa_info is null.]");
    return info;
}

// A null pointer or a nil object is a missing result.
template <class T>
T* require(T* result, const char* operation, const char* why, CORBA::Environment& _ev) {
    if (result == nullptr) bad_param(_ev, operation, why);
    return result;
}

// Records whose destroy is running. Its lock is taken by nothing else and
// never held while another lock is taken.
std::mutex& destroying_mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::unordered_set<POAInfo*>& destroying() {
    static auto* s = new std::unordered_set<POAInfo*>;
    return *s;
}
bool begin_destroy(POAInfo* info) {
    std::lock_guard<std::mutex> g(destroying_mutex());
    return destroying().insert(info).second;
}
void end_destroy(POAInfo* info) {
    std::lock_guard<std::mutex> g(destroying_mutex());
    destroying().erase(info);
}

}  // namespace

PortableServer_POA_impl::PortableServer_POA_impl() {}
PortableServer_POA_impl::~PortableServer_POA_impl() {}

POAInfoHold PortableServer_POA_impl::find_record(CORBA::Environment& _ev) {
    void* ref = get_ref();
    if (WZ_sys_params.logging || ref == nullptr) return POAInfo::findPOAInfo(this, _ev);
    if (known_ref_.load(std::memory_order_acquire) == ref)
        return POAInfo::hold_if_existent(known_record_.load(std::memory_order_relaxed));
    POAInfo* address = nullptr;
    if (!POAInfo::record_address_of(this, &address)) return nullptr;
    if (WZ_server_request_record(ref) == nullptr) {
        known_record_.store(address, std::memory_order_relaxed);
        known_ref_.store(ref, std::memory_order_release);
    }
    return POAInfo::hold_if_existent(address);
}

char* PortableServer_POA_impl::the_name(CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "the_name", _ev);
    const char* name = info->the_name(_ev);
    size_t len = name ? std::strlen(name) : 0;
    char* copy = CORBA::string_alloc((CORBA::ULong)len);
    if (copy == nullptr) bad_param(_ev, "the_name", "[the_name is invalid.]");
    if (name) std::memcpy(copy, name, len + 1);
    return copy;
}

PortableServer::POA* PortableServer_POA_impl::the_parent(CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "the_parent", _ev);
    return PortableServer::POA::_duplicate(info->the_parent(_ev));
}

PortableServer::POAList* PortableServer_POA_impl::the_children(CORBA::Environment& _ev) {
    return record_of(this, "the_children", _ev)->the_children(_ev);
}

PortableServer::POAManager* PortableServer_POA_impl::the_POAManager(CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "the_POAManager", _ev);
    PortableServer::POAManager* m =
        require(info->the_POAManager(_ev), "the_POAManager", "[poa manager is null.]", _ev);
    return PortableServer::POAManager::_duplicate(m);
}

void PortableServer_POA_impl::the_activator(PortableServer::AdapterActivator* adapterActivator_ptr,
                                            CORBA::Environment& _ev) {
    record_of(this, "the_activator", _ev)->the_activator(adapterActivator_ptr, _ev);
}

PortableServer::AdapterActivator* PortableServer_POA_impl::the_activator(CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "the_activator", _ev);
    PortableServer::AdapterActivator* a =
        require(info->the_activator(_ev), "the_activator", "[activator is null.]", _ev);
    return PortableServer::AdapterActivator::_duplicate(a);
}

PortableServer::POA* PortableServer_POA_impl::create_POA(const char* adapter_name,
                                                         PortableServer::POAManager* a_POAManager,
                                                         const CORBA::PolicyList& policies,
                                                         CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "create_POA", _ev);
    // The new child is held until its facade is duplicated.
    POAInfoHold child = info->create_child(adapter_name, a_POAManager, policies, _ev);
    PortableServer::POA* poa = require(child->poa_object, "create_POA", "[poa is nil.]", _ev);
    return PortableServer::POA::_duplicate(poa);
}

PortableServer::POA* PortableServer_POA_impl::find_POA(const char* adapter_name,
                                                       CORBA::Boolean activate_it,
                                                       CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "find_POA", _ev);
    POAInfoHold found;  // the child, held until its facade is duplicated
    PortableServer::POA* poa = require(info->find_POA(adapter_name, activate_it, found, _ev),
                                       "find_POA", "[poa is nil.]", _ev);
    return PortableServer::POA::_duplicate(poa);
}

void PortableServer_POA_impl::destroy(CORBA::Boolean etherealize_objects,
                                      CORBA::Boolean wait_for_completion,
                                      CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "destroy", _ev);
    // Two threads destroying one POA through two facades: the second finds it
    // being destroyed and fails as if it were gone, instead of deleting the
    // record a second time.
    if (!begin_destroy(info)) bad_param(_ev, "destroy", "[poa_info is null.]");
    if (!POAInfo::is_existent(info)) {  // finished by the other thread meanwhile
        end_destroy(info);
        bad_param(_ev, "destroy", "[poa_info is null.]");
    }
    try {
        info->destroy(etherealize_objects, wait_for_completion, _ev);
    } catch (...) {
        end_destroy(info);
        throw;
    }
    // The record leaves the tree (the lookup no longer finds it) before it is
    // deleted; this facade stays a valid object whose calls fail from now on.
    // The mark goes before the record: a later destroy through a stale facade
    // finds the record gone from the tree and fails. The record is deleted
    // with the last hold on it: here, unless a request or another facade call
    // still holds it, and then when that one ends.
    POAInfo::remove_from_list(info);
    info.retire();
    end_destroy(info);
    info.reset();
}

#define ORBPOA_FACADE_POLICY(Op, Type, ValueType, Why)                                        \
    PortableServer::Type* PortableServer_POA_impl::Op(PortableServer::ValueType value,        \
                                                      CORBA::Environment& _ev) {              \
        record_of(this, #Op, _ev);                                                            \
        PortableServer::Type* p = require(POAInfo::Op(value, _ev), #Op, Why, _ev);            \
        return PortableServer::Type::_duplicate(p);                                           \
    }

ORBPOA_FACADE_POLICY(create_thread_policy, ThreadPolicy, ThreadPolicyValue,
                     "[thread policy is nil.]")
ORBPOA_FACADE_POLICY(create_lifespan_policy, LifespanPolicy, LifespanPolicyValue,
                     "[lifespan policy is nil.]")
ORBPOA_FACADE_POLICY(create_id_uniqueness_policy, IdUniquenessPolicy, IdUniquenessPolicyValue,
                     "[id_uniqueness policy is nil.]")
ORBPOA_FACADE_POLICY(create_id_assignment_policy, IdAssignmentPolicy, IdAssignmentPolicyValue,
                     "[id_assignment policy is nil.]")
ORBPOA_FACADE_POLICY(create_implicit_activation_policy, ImplicitActivationPolicy,
                     ImplicitActivationPolicyValue, "[implicit_activation policy is nil.]")
ORBPOA_FACADE_POLICY(create_servant_retention_policy, ServantRetentionPolicy,
                     ServantRetentionPolicyValue, "[servant_retention policy is nil.]")
ORBPOA_FACADE_POLICY(create_request_processing_policy, RequestProcessingPolicy,
                     RequestProcessingPolicyValue, "[request_processing policy is nil.]")

#undef ORBPOA_FACADE_POLICY

PortableServer::ServantManager* PortableServer_POA_impl::get_servant_manager(
    CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "get_servant_manager", _ev);
    return require(info->get_servant_manager(_ev), "get_servant_manager",
                   "[servant manager is nil.]", _ev);
}

void PortableServer_POA_impl::set_servant_manager(PortableServer::ServantManager* servantManager_ptr,
                                                  CORBA::Environment& _ev) {
    record_of(this, "set_servant_manager", _ev)->set_servant_manager(servantManager_ptr, _ev);
}

PortableServer::ServantBase* PortableServer_POA_impl::get_servant(CORBA::Environment& _ev) {
    return record_of(this, "get_servant", _ev)->get_servant(_ev);
}

void PortableServer_POA_impl::set_servant(PortableServer::ServantBase* p_servant,
                                          CORBA::Environment& _ev) {
    POA_TRACE("PortableServer_POA_impl::set_servant servant=0x%lx", (unsigned long)p_servant);
    record_of(this, "set_servant", _ev)->set_servant(p_servant, _ev);
}

PortableServer::ObjectId* PortableServer_POA_impl::activate_object(
    PortableServer::ServantBase* p_servant, CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "activate_object", _ev);
    return require(info->activate_object(p_servant, _ev), "activate_object", "[objectId is null.]",
                   _ev);
}

void PortableServer_POA_impl::activate_object_with_id(const PortableServer::ObjectId& id,
                                                      PortableServer::ServantBase* p_servant,
                                                      CORBA::Environment& _ev) {
    record_of(this, "activate_object_with_id", _ev)->activate_object_with_id(id, p_servant, _ev);
}

void PortableServer_POA_impl::deactivate_object(const PortableServer::ObjectId& oid,
                                                CORBA::Environment& _ev) {
    record_of(this, "deactivate_object", _ev)->deactivate_object(oid, _ev);
}

CORBA::Object* PortableServer_POA_impl::create_reference(const char* intf,
                                                         CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "create_reference", _ev);
    return require(info->create_reference(intf, _ev), "create_reference", "[object is null.]",
                   _ev);
}

CORBA::Object* PortableServer_POA_impl::create_reference_with_id(
    const PortableServer::ObjectId& oid, const char* intf, CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "create_reference_with_id", _ev);
    return require(info->create_reference_with_id(oid, intf, _ev), "create_reference_with_id",
                   "[object is null.]", _ev);
}

PortableServer::ObjectId* PortableServer_POA_impl::servant_to_id(
    PortableServer::ServantBase* p_servant, CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "servant_to_id", _ev);
    return require(info->servant_to_id(p_servant, _ev), "servant_to_id", "[objectId is null.]",
                   _ev);
}

CORBA::Object* PortableServer_POA_impl::servant_to_reference(PortableServer::ServantBase* p_servant,
                                                             CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "servant_to_reference", _ev);
    return require(info->servant_to_reference(p_servant, _ev), "servant_to_reference",
                   "[object is null.]", _ev);
}

PortableServer::ServantBase* PortableServer_POA_impl::reference_to_servant(
    CORBA::Object* reference, CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "reference_to_servant", _ev);
    return require(info->reference_to_servant(reference, _ev), "reference_to_servant",
                   "[servant is null.]", _ev);
}

PortableServer::ObjectId* PortableServer_POA_impl::reference_to_id(CORBA::Object* reference,
                                                                   CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "reference_to_id", _ev);
    return require(info->reference_to_id(reference, _ev), "reference_to_id", "[objectId is null.]",
                   _ev);
}

PortableServer::ServantBase* PortableServer_POA_impl::id_to_servant(
    const PortableServer::ObjectId& oid, CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "id_to_servant", _ev);
    return require(info->id_to_servant(oid, _ev), "id_to_servant", "[servant is null.]", _ev);
}

CORBA::Object* PortableServer_POA_impl::id_to_reference(const PortableServer::ObjectId& oid,
                                                        CORBA::Environment& _ev) {
    POAInfoHold info = record_of(this, "id_to_reference", _ev);
    return require(info->id_to_reference(oid, _ev), "id_to_reference", "[object is null.]", _ev);
}
