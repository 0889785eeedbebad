// The POA record: policy evaluation, the process-wide values and locks of the
// layer, the policy factories, the POA facade, and _poa_init, through which
// the core obtains the root POA.
#include <cstring>
#include <mutex>

#include "activeobjectmap.h"
#include "currentinfo.h"
#include "interceptor_registry.h"
#include "poa_system_id.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "poainfo_raise.h"
#include "poamanagerinfo.h"
#include "portableserver_idassignmentpolicy_impl.h"
#include "portableserver_iduniquenesspolicy_impl.h"
#include "portableserver_implicitactivationpolicy_impl.h"
#include "portableserver_lifespanpolicy_impl.h"
#include "portableserver_poa_impl.h"
#include "portableserver_poamanager_impl.h"
#include "portableserver_requestprocessingpolicy_impl.h"
#include "portableserver_servantretentionpolicy_impl.h"
#include "portableserver_threadpolicy_impl.h"

// ---- Process-wide values -------------------------------------------------

const char* const ROOT_POA_NAME = "rootPOA";

// Both handles are set by _poa_init on each call. findPolicyTag reads policies through _boa, so a
// policy list can be evaluated only after _poa_init has stored it.
void* POAInfo::_orb = nullptr;
void* POAInfo::_boa = nullptr;
// Set once the root record has its facade; _poa_init hands out duplicates of this facade's core
// reference.
PortableServer::POA* POAInfo::root_poa = nullptr;
CORBA::ULong POAInfo::system_id = 0;

// Each policy pointer stays null until its factory is first asked for that value. Later requests
// return the same pointer without a duplicate, so a caller that wants to own a reference must
// duplicate it, as _poa_init does for the root policy list.
PortableServer::ThreadPolicy* POAInfo::threadPolicy_ORB_CTRL_MODEL = nullptr;
PortableServer::ThreadPolicy* POAInfo::threadPolicy_SINGLE_THREAD_MODEL = nullptr;
PortableServer::LifespanPolicy* POAInfo::lifespanPolicy_TRANSIENT = nullptr;
PortableServer::LifespanPolicy* POAInfo::lifespanPolicy_PERSISTENT = nullptr;
PortableServer::IdUniquenessPolicy* POAInfo::idUniquenessPolicy_UNIQUE_ID = nullptr;
PortableServer::IdUniquenessPolicy* POAInfo::idUniquenessPolicy_MULTIPLE_ID = nullptr;
PortableServer::IdAssignmentPolicy* POAInfo::idAssignmentPolicy_USER_ID = nullptr;
PortableServer::IdAssignmentPolicy* POAInfo::idAssignmentPolicy_SYSTEM_ID = nullptr;
PortableServer::ImplicitActivationPolicy* POAInfo::implicitActivationPolicy_IMPLICIT_ACTIVATION =
    nullptr;
PortableServer::ImplicitActivationPolicy*
    POAInfo::implicitActivationPolicy_NO_IMPLICIT_ACTIVATION = nullptr;
PortableServer::ServantRetentionPolicy* POAInfo::servantRetentionPolicy_RETAIN = nullptr;
PortableServer::ServantRetentionPolicy* POAInfo::servantRetentionPolicy_NON_RETAIN = nullptr;
PortableServer::RequestProcessingPolicy*
    POAInfo::requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY = nullptr;
PortableServer::RequestProcessingPolicy* POAInfo::requestProcessingPolicy_USE_DEFAULT_SERVANT =
    nullptr;
PortableServer::RequestProcessingPolicy* POAInfo::requestProcessingPolicy_USE_SERVANT_MANAGER =
    nullptr;

POAInfo* root_poa_info = nullptr;
// Read and written under the tree lock in _poa_init. It is set as the last step, so an attempt
// that fails leaves it 0 and the next call runs the whole initialisation again.
CORBA::Octet initialised = 0;
// The fallback record for POAs created with a nil manager. _poa_init must create it before the
// root record, because the POAInfo constructor refuses a null manager record.
POAManagerInfo* default_poa_manager_info = nullptr;
// The facade over default_poa_manager_info, made by the first POAInfo constructed with a nil
// manager and shared by later ones.
PortableServer::POAManager* default_poa_manager = nullptr;
void* _intfRep = nullptr;
void* _implRep = nullptr;
CurrentInfo* current_info = nullptr;
PortableServer::Current* poa_current = nullptr;

namespace {

const char* const POA_REPOSITORY_ID = "IDL:org.omg/PortableServer/POA:1.0";
const char* const POAMANAGER_REPOSITORY_ID = "IDL:omg.org/PortableServer/POAManager:1.0";

// ---- The six locks ---------------------------------------------------------
// Each is one re-entrant core lock, created once for the process (the first
// initialiser call or reserve creates it; later calls find it with one
// atomic load). A thread's re-entries are counted in a thread-local depth
// per lock: only its first reserve takes the core lock and only its last
// release gives it back, so a nested reserve costs no lock operation.

enum LayerLockId { POA_MUTEX, DELETE_MUTEX, REF_COUNTER_MUTEX, LIFESPAN_MUTEX,
                   // The values index layer_lock_depth and LAYER_LOCK_COUNT gives its size, so a
                   // new lock id has to be added before LAYER_LOCK_COUNT, which stays last.
                   DEFAULT_SERVANT_REF_MUTEX, OBJREF_MUTEX, LAYER_LOCK_COUNT };

// Thread-local storage starts zeroed, so a new thread holds none of the locks. One thread never
// sees or changes another's depths.
thread_local unsigned layer_lock_depth[LAYER_LOCK_COUNT];

// Pairs one core lock with the calling thread's depth counter for it. The depth is above 0 exactly
// while the thread owns the core lock through this struct, and each id must belong to one
// LayerLock only, or two locks would share a counter.
struct LayerLock {
    const LayerLockId id;
    // Null until first use. The constexpr constructor lets the namespace-scope locks be
    // constant-initialised, so they can already be reserved from static initialisers in other
    // files.
    std::atomic<WZ_thread_synch_sem*> sem{nullptr};

    constexpr explicit LayerLock(LayerLockId which) : id(which) {}
    WZ_thread_synch_sem* get() {
        // The acquire load pairs with the exchange in create(): a thread that sees the pointer
        // also sees the lock fully set up.
        WZ_thread_synch_sem* s = sem.load(std::memory_order_acquire);
        return s != nullptr ? s : create();
    }
    // Only the first caller's lock is kept; a racing one destroys its own.
    WZ_thread_synch_sem* create() {
        WZ_thread_synch_sem* made = WZ_thread_synch_sem_create();
        WZ_thread_synch_sem* expected = nullptr;
        // When another thread has stored its lock first, the exchange fails and writes that
        // thread's pointer into expected, which is why expected is what the loser returns.
        if (sem.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
        WZ_thread_synch_sem_destroy(made);
        return expected;
    }
    // Creates the lock ahead of the first reserve. It can be repeated at will, since get() returns
    // the lock that already exists, and the result is 1 on each call.
    int initialize() {
        get();
        return 1;
    }
    void reserve() {
        unsigned& depth = layer_lock_depth[id];
        // Example: two nested reserves take the depth 0 to 1 to 2 and lock the core once; two
        // releases take it 2 to 1 to 0 and unlock once. The depth is raised only after the core
        // lock has been obtained, so it never claims a lock the thread is still waiting for.
        if (depth == 0) WZ_thread_synch_sem_reserve(get());
        ++depth;
    }
    // A release without a matching reserve on this thread does nothing.
    void release() {
        unsigned& depth = layer_lock_depth[id];
        if (depth == 0) return;
        // A relaxed load is enough, because this thread already obtained the pointer through get()
        // when it took the lock, and the pointer does not change once set.
        if (--depth == 0) WZ_thread_synch_sem_release(sem.load(std::memory_order_relaxed));
    }
};

LayerLock poa_mutex(POA_MUTEX);
LayerLock poa_svt_delete_mutex(DELETE_MUTEX);
LayerLock poa_svt_ref_counter_mutex(REF_COUNTER_MUTEX);
LayerLock poa_svt_lifespan_mutex(LIFESPAN_MUTEX);
LayerLock poa_default_servant_ref_mutex(DEFAULT_SERVANT_REF_MUTEX);
LayerLock poa_svt_objref_mutex(OBJREF_MUTEX);

// Zeroing the structure makes _major 0, the value the callers here test for "no exception". Each
// group of core calls starts from a fresh one so that an earlier failure is not mistaken for a new
// one.
CORBA_Environment cleared_core_env() {
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    return env;
}

}  // namespace

// The lock objects have internal linkage, so these plain functions are how other source files
// reach them. Each trio forwards to one lock; a reserve must be matched by a release on the same
// thread, since the depth is counted per thread.
int poa_mutex_initialize() { return poa_mutex.initialize(); }
void poa_mutex_reserve() { poa_mutex.reserve(); }
void poa_mutex_release() { poa_mutex.release(); }
int poa_svt_delete_mutex_initialize() { return poa_svt_delete_mutex.initialize(); }
void poa_svt_delete_mutex_reserve() { poa_svt_delete_mutex.reserve(); }
void poa_svt_delete_mutex_release() { poa_svt_delete_mutex.release(); }
int poa_svt_ref_counter_mutex_initialize() { return poa_svt_ref_counter_mutex.initialize(); }
void poa_svt_ref_counter_mutex_reserve() { poa_svt_ref_counter_mutex.reserve(); }
void poa_svt_ref_counter_mutex_release() { poa_svt_ref_counter_mutex.release(); }
int poa_svt_lifespan_mutex_initialize() { return poa_svt_lifespan_mutex.initialize(); }
void poa_svt_lifespan_mutex_reserve() { poa_svt_lifespan_mutex.reserve(); }
void poa_svt_lifespan_mutex_release() { poa_svt_lifespan_mutex.release(); }
int poa_default_servant_ref_mutex_initialize() { return poa_default_servant_ref_mutex.initialize(); }
void poa_default_servant_ref_mutex_reserve() { poa_default_servant_ref_mutex.reserve(); }
void poa_default_servant_ref_mutex_release() { poa_default_servant_ref_mutex.release(); }
int poa_svt_objref_mutex_initialize() { return poa_svt_objref_mutex.initialize(); }
void poa_svt_objref_mutex_reserve() { poa_svt_objref_mutex.reserve(); }
void poa_svt_objref_mutex_release() { poa_svt_objref_mutex.release(); }

// Scoped hold on poa_mutex. It may be created while the thread already holds the tree lock, in
// which case it only adds one level of depth.
PoaTreeLock::PoaTreeLock() : held_(true) { poa_mutex_reserve(); }

void PoaTreeLock::release() {
    // held_ limits this object to giving back its own single level. Without it a second call would
    // drop a level that belongs to an enclosing holder on the same thread and could free the tree
    // too early.
    if (held_) {
        held_ = false;
        poa_mutex_release();
    }
}

// ---- Policy tags ---------------------------------------------------------

CORBA::ULong findPolicyTag(CORBA::Object* _this, CORBA::Environment& _ev) {
    POA_TRACE("findPolicyTag called...");
    // 0xFFFFFFFF stands for "no readable tag". No exception is raised for it; the POAInfo
    // constructor sends it to the default branch of its switch and the policy has no effect.
    if (CORBA::is_nil(_this)) return 0xFFFFFFFFu;
    CORBA_Environment cenv = cleared_core_env();
    // Reads back the octets that make_policy put into the policy's reference. The tag therefore
    // comes from the reference itself and not from the value member of the C++ policy object.
    CORBA_sequence_octet* data = CORBA_BOA_get_id(POAInfo::_boa, _this->get_ref(), &cenv);
    if (cenv._major != 0 || data == nullptr) {
        CORBA_free(data);
        return 0xFFFFFFFFu;
    }
    CORBA::ULong tag = 0;
    // The tag is copied in host byte order, matching how make_policy wrote it, and memcpy avoids
    // any demand on the buffer's alignment. With fewer than 4 octets the result stays 0.
    if (data->_length >= 4 && data->_buffer != nullptr) {
        std::memcpy(&tag, data->_buffer, 4);
        POA_TRACE("policy_tag end...[ret = %d]", (int)tag);
    }
    // The tag has been copied out by now, so the returned sequence can go.
    CORBA_free(data);
    return tag;
}

// ---- The record ------------------------------------------------------------

POAInfo::POAInfo(const char* _adapter_name, PortableServer::POAManager* a_POAManager,
                 const CORBA::PolicyList& policies, CORBA::Environment& _ev)
    : poa_object(PortableServer::POA::_nil()),
      active_object_map(nullptr),
      first_child(nullptr),
      siblings(nullptr),
      parent(nullptr),
      poa_manager(nullptr),
      poa_managerInfo_ptr(nullptr),
      adapter_activator(PortableServer::AdapterActivator::_nil()),
      adapter_name(nullptr),
      thread_policy(threadPolicy_ORB_CTRL_MODEL_tag),
      lifespan_policy(lifespanPolicy_TRANSIENT_tag),
      object_id_uniqeness_policy(idUniquenessPolicy_UNIQUE_ID_tag),
      id_assignment_policy(idAssignmentPolicy_SYSTEM_ID_tag),
      implicit_activation_policy(implicitActivationPolicy_NO_IMPLICIT_ACTIVATION_tag),
      servant_retention_policy(servantRetentionPolicy_RETAIN_tag),
      request_processing_policy(requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag),
      servantManager_ptr(PortableServer::ServantManager::_nil()),
      servant_default(nullptr),
      oid_default(nullptr),
      holds(0),
      held_parent(nullptr),
      destroying(0) {
    POA_TRACE("POAInfo::POAInfo(...) called...");

    // The members already hold the default policies, and each recognised tag replaces one of them;
    // if a kind occurs twice, the later entry wins. The root POA passes only IMPLICIT_ACTIVATION,
    // so its record keeps ORB_CTRL_MODEL, TRANSIENT, UNIQUE_ID, SYSTEM_ID, RETAIN and
    // USE_ACTIVE_OBJECT_MAP_ONLY.
    for (CORBA::ULong i = 0; i < policies.length(); ++i) {
        CORBA::ULong tag = findPolicyTag(policies[i].in(), _ev);
        switch (tag) {
        case threadPolicy_ORB_CTRL_MODEL_tag:
        case threadPolicy_SINGLE_THREAD_MODEL_tag: thread_policy = tag; break;
        case lifespanPolicy_TRANSIENT_tag:
        case lifespanPolicy_PERSISTENT_tag: lifespan_policy = tag; break;
        case idUniquenessPolicy_UNIQUE_ID_tag:
        case idUniquenessPolicy_MULTIPLE_ID_tag: object_id_uniqeness_policy = tag; break;
        case idAssignmentPolicy_USER_ID_tag:
        case idAssignmentPolicy_SYSTEM_ID_tag: id_assignment_policy = tag; break;
        case implicitActivationPolicy_IMPLICIT_ACTIVATION_tag:
        case implicitActivationPolicy_NO_IMPLICIT_ACTIVATION_tag:
            implicit_activation_policy = tag;
            break;
        case servantRetentionPolicy_RETAIN_tag:
        case servantRetentionPolicy_NON_RETAIN_tag: servant_retention_policy = tag; break;
        case requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag:
        case requestProcessingPolicy_USE_DEFAULT_SERVANT_tag:
        case requestProcessingPolicy_USE_SERVANT_MANAGER_tag:
            request_processing_policy = tag;
            break;
        default: break;  // unknown tags (and unreadable policies) are ignored
        }
    }

    // One forbidden combination: whether it applies to this record, and the names shown in the
    // trace.
    struct Refused {
        bool when;
        const char* pair;
    };
    // Checked after the whole list has been read, so the order of the policies does not matter and
    // defaults count too. A list with NON_RETAIN alone is refused, because request processing is
    // still USE_ACTIVE_OBJECT_MAP_ONLY; USE_DEFAULT_SERVANT alone is refused because uniqueness is
    // still UNIQUE_ID.
    const Refused refused[] = {
        {servant_retention_policy == servantRetentionPolicy_NON_RETAIN_tag &&
             request_processing_policy == requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag,
         "NON_RETAIN,USE_ACTIVE_OBJECT_MAP_ONLY"},
        {request_processing_policy == requestProcessingPolicy_USE_DEFAULT_SERVANT_tag &&
             object_id_uniqeness_policy == idUniquenessPolicy_UNIQUE_ID_tag,
         "USE_DEFAULT_SERVANT,UNIQUE_ID"},
        {implicit_activation_policy == implicitActivationPolicy_IMPLICIT_ACTIVATION_tag &&
             id_assignment_policy == idAssignmentPolicy_SYSTEM_ID_tag &&
             servant_retention_policy == servantRetentionPolicy_NON_RETAIN_tag,
         "IMPLICIT_ACTIVATION,SYSTEM_ID,NON_RETAIN"},
        {implicit_activation_policy == implicitActivationPolicy_IMPLICIT_ACTIVATION_tag &&
             id_assignment_policy == idAssignmentPolicy_USER_ID_tag,
         "IMPLICIT_ACTIVATION,USER_ID"},
    };
    // The first matching row decides what is traced; the exception type is the same for every row.
    for (const Refused& r : refused) {
        if (!r.when) continue;
        POA_TRACE("ERROR InvaridPolicy! %s", r.pair);
        PortableServer::POA::InvalidPolicy* ex = new PortableServer::POA::InvalidPolicy;
        POA_TRACE("POAInfo::POAInfo [ERROR InvaridPolicy! %s.]", r.pair);
        // Raised before the record owns any memory or reference. That matters because the
        // destructor does not run for an object whose constructor throws.
        poainfo_throw(_ev, ex);
    }

    // A null name ends up as a null adapter_name and takes the same BAD_PARAM exit as a failed
    // allocation. An empty name is not null, so it has length 0 and is copied as just its
    // terminator.
    size_t len = _adapter_name ? std::strlen(_adapter_name) : 0;
    adapter_name = _adapter_name ? CORBA::string_alloc((CORBA::ULong)len) : nullptr;
    if (adapter_name == nullptr) {
        POA_TRACE("NULL name.. throw CORBA::StExcep::BAD_PARAM.");
        poainfo_bad_param(_ev, "POAInfo::POAInfo [adapter_name is invalid.]");
    }
    // len + 1 includes the terminating zero, for which string_alloc reserves room beyond the
    // length it is given.
    std::memcpy(adapter_name, _adapter_name, len + 1);

    // A nil manager means the shared default one. Its facade is built on first need; the record
    // behind it must already exist, since its address goes into the facade's reference.
    if (CORBA::is_nil(a_POAManager)) {
        POA_TRACE("  a_POAManager is NULL");
        if (default_poa_manager == nullptr) {
            POA_TRACE("  default_poa_manager is NULL");
            POA_TRACE("  createObject call");
            CORBA_Environment cenv = cleared_core_env();
            void* ref =
                createRecordObject(default_poa_manager_info, POAMANAGER_REPOSITORY_ID, &cenv);
            PortableServer_POAManager_impl* manager = new PortableServer_POAManager_impl;
            manager->set_ref(ref);
            default_poa_manager = manager;
        }
        a_POAManager = default_poa_manager;
        poa_managerInfo_ptr = default_poa_manager_info;
    } else {
        POA_TRACE("  set this->poa_manager to a_POAManger");
        // A manager supplied by the caller is only a facade, so its record has to be looked up; a
        // null result is refused just below.
        poa_managerInfo_ptr = POAManagerInfo::findPOAManagerInfo(a_POAManager, _ev);
    }
    if (poa_managerInfo_ptr == nullptr) {
        // A POA needs a live manager record: request dispatch reads its state.
        CORBA::string_free(adapter_name);
        // The name is released by hand here because the throw that follows leaves the constructor,
        // and the destructor will not do it.
        adapter_name = nullptr;
        poainfo_bad_param(_ev, "POAInfo::POAInfo [poa manager is invalid.]");
    }
    // The caller keeps its own reference to the manager it passed in and may
    // release it at once; the record holds a duplicate until it is deleted.
    poa_manager = PortableServer::POAManager::_duplicate(a_POAManager);
    POA_TRACE("POAInfo::POAInfo(...) end...");
}

// Undoes what the record owns: the name, the object map, the default object id, its references to
// the facade and the manager, and finally the hold on its parent. Members that were never set are
// still null and are skipped or deleted harmlessly.
POAInfo::~POAInfo() {
    CORBA::string_free(adapter_name);
    adapter_name = nullptr;
    delete active_object_map;
    active_object_map = nullptr;
    if (oid_default != nullptr) {
        delete oid_default;
        oid_default = nullptr;
    }
    if (!CORBA::is_nil(poa_object)) CORBA::release(poa_object);
    poa_object = nullptr;
    if (!CORBA::is_nil(poa_manager)) CORBA::release(poa_manager);
    poa_manager = nullptr;
    // A record deleted directly (not by its last hold) still gives back its
    // hold on the parent.
    if (held_parent != nullptr) {
        // The field is cleared before the hold is given back, so it can be given back only once.
        // This comes last, when nothing else of this record is left to release.
        POAInfo* held = held_parent;
        held_parent = nullptr;
        give_back(held);
    }
}

// ---- Core references -------------------------------------------------------

void* POAInfo::createObject(CORBA_sequence_octet* referenceData, char* impl_name,
                            char* intf_name,
                            void (**register_methods)(void*, CORBA_Environment*, void*),
                            CORBA_Environment* _ev, bool this_run_only) {
    (void)register_methods;
    POA_TRACE("POAInfo::createObject called...");
    POA_TRACE("imple_name=%s intf_name=%s", impl_name ? impl_name : "", intf_name ? intf_name : "");
    // The flag picks the kind of core reference: a transient one for use in this run only, or one
    // made by the general creation call. Both take the same data and names and report through _ev.
    void* obj = this_run_only
                    ? WZ_create_transient_object_reference(referenceData, intf_name, impl_name, _ev)
                    : QJ_create_object_reference(referenceData, intf_name, impl_name, _ev);
    // On an exception the result is null, so callers need only test the pointer. An object
    // returned along with the exception is released using a separate environment, which leaves the
    // original failure in _ev for the caller to read.
    if (_ev->_major != 0) {
        if (obj != nullptr) {
            CORBA_Environment cenv = cleared_core_env();
            CORBA_object_release(obj, &cenv);
        }
        return nullptr;
    }
    POA_TRACE("POAInfo::createObject end...");
    return obj;
}

// Makes a core reference whose data is the address of the record, not its contents: sizeof record
// is the size of a pointer, 8 octets on a 64-bit platform. Such a reference leads to the record
// only while the record lives at that address. The same id serves as implementation and interface
// name.
void* POAInfo::createRecordObject(const void* record, const char* id, CORBA_Environment* _ev) {
    CORBA_sequence_octet data;
    data._maximum = sizeof record;
    data._length = sizeof record;
    data._buffer = reinterpret_cast<unsigned char*>(&record);
    return createObject(&data, const_cast<char*>(id), const_cast<char*>(id), nullptr, _ev);
}

// Builds the facade through which applications see this record. The reference carries the record's
// address, the facade carries the reference, and poa_object keeps the facade until the destructor
// releases it.
PortableServer::POA* POAInfo::createObject(CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::createObject called...");
    CORBA_Environment cenv = cleared_core_env();
    POA_TRACE("  POAInfo::createObject(...) call");
    void* ref = createRecordObject(this, POA_REPOSITORY_ID, &cenv);
    POA_TRACE("  POAInfo::createObject(...) end");
    // Covers a core exception as well, since the static createObject turns one into null. Nothing
    // has been stored yet, so poa_object is still unchanged when this throws.
    if (ref == nullptr) {
        POA_TRACE("obj = NULL, throw CORBA::StExcep::BAD_PARAM");
        poainfo_bad_param(_ev, "POAInfo::createObject [obj is nil.]");
    }
    PortableServer_POA_impl* facade = new PortableServer_POA_impl;
    facade->set_ref(ref);
    poa_object = facade;
    POA_TRACE("POAInfo::createObject end...");
    // This is the record's own pointer, returned without a duplicate; a caller that releases it
    // would take away the record's reference.
    return poa_object;
}

// ---- Policy factories --------------------------------------------------------

namespace {

// Guards the policy singletons: each is made once, by the first caller,
// while the others wait. The last lock of the layer's order: only the core is
// called under it.
std::mutex& policy_singleton_lock() {
    // Allocated once and never deleted, so the mutex stays usable while static objects are being
    // destroyed at exit. The function-local static makes its creation thread-safe.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// One policy kind: its factory's name, repository id, first tag and the
// singletons of its values (in value order).
template <class Intf, class Impl, class Value, int N>
Intf* make_policy(const char* factory, const char* repository_id, CORBA::ULong first_tag,
                  Intf** const (&singletons)[N], const char* const (&names)[N], Value value,
                  CORBA::Environment& _ev) {
    POA_TRACE("POAInfo::%s called...", factory);
    // The value indexes both tables, so it is range-checked first, as a signed int to catch
    // negatives as well. With two values, 0 and 1 pass while -1 and 2 raise BAD_PARAM, before the
    // lock is taken.
    int v = static_cast<int>(value);
    if (v < 0 || v >= N) {
        POA_TRACE("bad param, throw CORBA::StExcep::BAD_PARAM");
        CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
        ex->minor(POA_MINOR_BAD_PARAM);
        POA_TRACE("POAInfo::%s [bad param.]", factory);
        poainfo_throw(_ev, ex);
    }
    // Held across both the test and the creation; otherwise two first callers could each build a
    // policy and one would be lost. The guard also unlocks when the failure path throws.
    std::lock_guard<std::mutex> made_once(policy_singleton_lock());
    // A reference to the POAInfo static itself, so the assignment further down fills the
    // process-wide pointer.
    Intf*& singleton = *singletons[v];
    if (!CORBA::is_nil(singleton)) return singleton;

    // Relies on the tags of one kind being consecutive and in value order. USE_SERVANT_MANAGER has
    // index 2, so its tag must equal the USE_ACTIVE_OBJECT_MAP_ONLY tag plus 2 for the POAInfo
    // constructor to recognise it.
    CORBA::ULong tag = first_tag + (CORBA::ULong)v;
    CORBA_sequence_octet data;
    data._maximum = 4;
    data._length = 4;
    // The reference data is the 4 octets of the tag in host order, which is the form findPolicyTag
    // expects.
    data._buffer = reinterpret_cast<unsigned char*>(&tag);
    CORBA_Environment cenv = cleared_core_env();
    void* ref = POAInfo::createObject(&data, const_cast<char*>(repository_id),
                                      const_cast<char*>(repository_id), nullptr, &cenv);
    // The singleton is still null at this point, so a later request for the same value tries
    // again.
    if (ref == nullptr) {
        POA_TRACE("obj=NULL, throw CORBA::StExcep::BAD_PARAM");
        CORBA::StExcep::BAD_PARAM* ex = new CORBA::StExcep::BAD_PARAM;
        ex->minor(POA_MINOR_BAD_PARAM);
        POA_TRACE("POAInfo::%s [obj is nil.]", factory);
        poainfo_throw(_ev, ex);
    }
    Impl* impl = new Impl;
    impl->__value = value;
    impl->set_ref(ref);
    // Stored only after the value and the reference are in place, so a failed creation never
    // leaves a half-built policy behind.
    singleton = impl;
    POA_TRACE("POAInfo::%s end...[%s]", factory, names[v]);
    return singleton;
}

}  // namespace

PortableServer::ThreadPolicy* POAInfo::create_thread_policy(
    PortableServer::ThreadPolicyValue value, CORBA::Environment& _ev) {
    // Entries follow the order of the policy values, because make_policy uses the value as the
    // index. The same holds for the tables in the other factories.
    static PortableServer::ThreadPolicy** const s[] = {&threadPolicy_ORB_CTRL_MODEL,
                                                       &threadPolicy_SINGLE_THREAD_MODEL};
    // make_policy deduces N from both arrays, so a name table whose length differs from the
    // singleton table does not compile.
    static const char* const n[] = {"threadPolicy_ORB_CTRL_MODEL",
                                    "threadPolicy_SINGLE_THREAD_MODEL"};
    // The interface and implementation types are named explicitly because no argument reveals the
    // implementation; the value type and the table size are deduced.
    return make_policy<PortableServer::ThreadPolicy, PortableServer_ThreadPolicy_impl>(
        "create_thread_policy", "IDL:omg.org/PortableServer/ThreadPolicy:1.0",
        threadPolicy_ORB_CTRL_MODEL_tag, s, n, value, _ev);
}

PortableServer::LifespanPolicy* POAInfo::create_lifespan_policy(
    PortableServer::LifespanPolicyValue value, CORBA::Environment& _ev) {
    static PortableServer::LifespanPolicy** const s[] = {&lifespanPolicy_TRANSIENT,
                                                         &lifespanPolicy_PERSISTENT};
    static const char* const n[] = {"lifespanPolicy_TRANSIENT", "lifespanPolicy_PERSISTENT"};
    return make_policy<PortableServer::LifespanPolicy, PortableServer_LifespanPolicy_impl>(
        "create_lifespan_policy", "IDL:omg.org/PortableServer/LifespanPolicy:1.0",
        lifespanPolicy_TRANSIENT_tag, s, n, value, _ev);
}

PortableServer::IdUniquenessPolicy* POAInfo::create_id_uniqueness_policy(
    PortableServer::IdUniquenessPolicyValue value, CORBA::Environment& _ev) {
    static PortableServer::IdUniquenessPolicy** const s[] = {&idUniquenessPolicy_UNIQUE_ID,
                                                             &idUniquenessPolicy_MULTIPLE_ID};
    static const char* const n[] = {"idUniquenessPolicy_UNIQUE_ID",
                                    "idUniquenessPolicy_MULTIPLE_ID"};
    return make_policy<PortableServer::IdUniquenessPolicy,
                       PortableServer_IdUniquenessPolicy_impl>(
        "create_id_uniqueness_policy", "IDL:omg.org/PortableServer/IdUniquenessPolicy:1.0",
        idUniquenessPolicy_UNIQUE_ID_tag, s, n, value, _ev);
}

PortableServer::IdAssignmentPolicy* POAInfo::create_id_assignment_policy(
    PortableServer::IdAssignmentPolicyValue value, CORBA::Environment& _ev) {
    // USER_ID is the first value here, so its tag is the base one, although SYSTEM_ID is what a
    // record gets by default.
    static PortableServer::IdAssignmentPolicy** const s[] = {&idAssignmentPolicy_USER_ID,
                                                             &idAssignmentPolicy_SYSTEM_ID};
    static const char* const n[] = {"idAssignmentPolicy_USER_ID", "idAssignmentPolicy_SYSTEM_ID"};
    return make_policy<PortableServer::IdAssignmentPolicy,
                       PortableServer_IdAssignmentPolicy_impl>(
        "create_id_assignment_policy", "IDL:omg.org/PortableServer/IdAssignmentPolicy:1.0",
        idAssignmentPolicy_USER_ID_tag, s, n, value, _ev);
}

PortableServer::ImplicitActivationPolicy* POAInfo::create_implicit_activation_policy(
    PortableServer::ImplicitActivationPolicyValue value, CORBA::Environment& _ev) {
    // The table starts with IMPLICIT_ACTIVATION, while a record without this policy defaults to
    // NO_IMPLICIT_ACTIVATION. That is why _poa_init has to request index 0 explicitly for the root
    // POA.
    static PortableServer::ImplicitActivationPolicy** const s[] = {
        &implicitActivationPolicy_IMPLICIT_ACTIVATION,
        &implicitActivationPolicy_NO_IMPLICIT_ACTIVATION};
    static const char* const n[] = {"implicitActivationPolicy_IMPLICIT_ACTIVATION",
                                    "implicitActivationPolicy_NO_IMPLICIT_ACTIVATION"};
    return make_policy<PortableServer::ImplicitActivationPolicy,
                       PortableServer_ImplicitActivationPolicy_impl>(
        "create_implicit_activation_policy",
        "IDL:omg.org/PortableServer/ImplicitActivationPolicy:1.0",
        implicitActivationPolicy_IMPLICIT_ACTIVATION_tag, s, n, value, _ev);
}

PortableServer::ServantRetentionPolicy* POAInfo::create_servant_retention_policy(
    PortableServer::ServantRetentionPolicyValue value, CORBA::Environment& _ev) {
    static PortableServer::ServantRetentionPolicy** const s[] = {
        &servantRetentionPolicy_RETAIN, &servantRetentionPolicy_NON_RETAIN};
    static const char* const n[] = {"servantRetentionPolicy_RETAIN",
                                    "servantRetentionPolicy_NON_RETAIN"};
    return make_policy<PortableServer::ServantRetentionPolicy,
                       PortableServer_ServantRetentionPolicy_impl>(
        "create_servant_retention_policy",
        "IDL:omg.org/PortableServer/ServantRetentionPolicy:1.0", servantRetentionPolicy_RETAIN_tag,
        s, n, value, _ev);
}

PortableServer::RequestProcessingPolicy* POAInfo::create_request_processing_policy(
    PortableServer::RequestProcessingPolicyValue value, CORBA::Environment& _ev) {
    // The one kind with three values: N becomes 3 and indexes 0 to 2 are accepted.
    static PortableServer::RequestProcessingPolicy** const s[] = {
        &requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY,
        &requestProcessingPolicy_USE_DEFAULT_SERVANT,
        &requestProcessingPolicy_USE_SERVANT_MANAGER};
    static const char* const n[] = {"requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY",
                                    "requestProcessingPolicy_USE_DEFAULT_SERVANT",
                                    "requestProcessingPolicy_USE_SERVANT_MANAGER"};
    return make_policy<PortableServer::RequestProcessingPolicy,
                       PortableServer_RequestProcessingPolicy_impl>(
        "create_request_processing_policy",
        "IDL:omg.org/PortableServer/RequestProcessingPolicy:1.0",
        requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag, s, n, value, _ev);
}

// ---- Initialisation ----------------------------------------------------------

// Called by the core to obtain the root POA. Every successful call hands the
// caller a new duplicate of the root POA's core reference, which the caller
// releases; null when the layer cannot come up (a later call tries again).
extern "C" void* _poa_init(void* orb, void* boa) {
    POA_TRACE("_poa_init");

    // Creates the locks up front, before the tree lock is taken. On later calls each of these
    // costs one atomic load.
    poa_mutex_initialize();
    poa_svt_delete_mutex_initialize();
    poa_svt_ref_counter_mutex_initialize();
    poa_svt_lifespan_mutex_initialize();
    poa_default_servant_ref_mutex_initialize();
    poa_svt_objref_mutex_initialize();

    // Initialisation runs once, under the tree lock, so that two first calls
    // on different threads build one root POA.
    PoaTreeLock tree;
    POAInfo::_orb = orb;  // on every call
    POAInfo::_boa = boa;
    if (!initialised) {
        // The handler is chosen while initialising, so an interceptor has to be registered before
        // the initialisation that succeeds; later calls skip this block and leave _call_cpp_ as it
        // is.
        _call_cpp_ = orbpoa_interceptors::server_interceptors().empty() ? call_cpp_handler
                        : orbpoa_interceptors::call_cpp_handler_intercepted;
        _call_disconnect_cpp_ = call_disconnect_cpp_handler;
        _call_poa_inst_lifespan_ = call_poa_inst_lifespan;

        // Set back to the start value on each attempt, but not once initialisation has succeeded,
        // so the counter is not restarted by later calls.
        POAInfo::system_id = SYSTEM_ID_COUNTER_START;

        CORBA_Environment cenv = cleared_core_env();
        void* intf_rep = CORBA_ORB_resolve_initial_references(orb, "ZX_LightInterfaceRepository",
                                                              &cenv);
        if (cenv._major != 0) return nullptr;
        cenv = cleared_core_env();
        void* impl_rep = CORBA_ORB_resolve_initial_references(orb, "ImplementationRepository",
                                                              &cenv);
        // The first repository reference is still held only by the local variable, so it must be
        // released here before giving up.
        if (cenv._major != 0) {
            cenv = cleared_core_env();
            CORBA_object_release(intf_rep, &cenv);
            return nullptr;
        }
        if (_intfRep != nullptr || _implRep != nullptr) {
            // An earlier attempt that failed later on resolved them already.
            cenv = cleared_core_env();
            CORBA_object_release(_intfRep, &cenv);
            CORBA_object_release(_implRep, &cenv);
        }
        // Stored only when both lookups have succeeded, so the two globals are always replaced as
        // a pair.
        _intfRep = intf_rep;
        _implRep = impl_rep;

        // Starts with an empty cache on each attempt. The pointers are nulled after deletion, so a
        // retry that passes over the same entries again deletes only null.
        for (QJImplementationDef& d : implDef_cache) {
            delete[] d.impl_id;
            d.impl_id = nullptr;
            d.implDef = nullptr;
            d.is_ready = 0;
        }

        CORBA::Environment ev;
        try {
            // A Current left by an earlier failed attempt is used again rather than replaced; the
            // default manager record below is treated the same way.
            if (current_info == nullptr) current_info = new CurrentInfo(ev);
            poa_current = current_info->current_object;
            // Applications reach the Current as the initial reference "POACurrent".
            CORBA_Environment reg = cleared_core_env();
            if (!CORBA::is_nil(poa_current))
                WZ_register_initial_reference("POACurrent", poa_current->get_ref(), &reg);
            if (default_poa_manager_info == nullptr)
                default_poa_manager_info = new POAManagerInfo(ev);

            register_reference_data_codec();
            CORBA::PolicyList policies(1);
            policies.length(1);
            // The sequence releases its element when it is destroyed, so it gets a duplicate; the
            // singleton keeps its own reference and outlives this list.
            policies[0] = PortableServer::ImplicitActivationPolicy::_duplicate(
                POAInfo::create_implicit_activation_policy(PortableServer::IMPLICIT_ACTIVATION,
                                                           ev));
            // The nil manager makes the constructor fall back to default_poa_manager_info, created
            // just above, and build the default manager facade if there is none yet.
            POAInfo* root = new POAInfo(ROOT_POA_NAME, PortableServer::POAManager::_nil(),
                                        policies, ev);
            try {
                POAInfo::root_poa = root->createObject(ev);
            } catch (...) {
                // No global points to the record yet, so it is deleted here, which also frees its
                // name and its manager reference. The rethrown exception then reaches the outer
                // handler.
                delete root;
                throw;
            }
            // Published only after the facade exists, so root_poa_info and root_poa become valid
            // together, and initialised follows once both are set.
            root_poa_info = root;
            initialised = 1;
        } catch (CORBA::Exception&) {
            // A CORBA exception becomes a null result for the core. initialised is still 0, and
            // the repository references, the Current and the default manager record stay in their
            // globals for the next attempt.
            POA_TRACE("root_poa is nil!");
            return nullptr;
        }
    }
    CORBA_Environment cenv = cleared_core_env();
    // Reached by the initialising call and by later ones alike. The duplicate belongs to the
    // caller, so releasing it leaves the reference inside root_poa intact.
    return CORBA_object_duplicate(POAInfo::root_poa->get_ref(), &cenv);
}
