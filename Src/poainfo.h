// POAInfo: the record behind one POA. The records form the POA tree under the
// root POA; each owns its name, its active object map and its facade, and
// carries the POA's seven policies as policy tags.
//
// Lock order of the POA layer (one order for every path). A thread that holds
// a lock takes only locks further down this list (re-entrant locks may be
// taken again by their holder):
//   1. poa_mutex                      the POA tree and the system-id counter
//   2. map lock (core POA semaphore 0) every active object map, each core
//                                      bind/unbind of a reference, and the
//                                      check-and-insert step of an activation
//   3. poa_svt_objref_mutex           servants' reference lists
//   4. poa_svt_lifespan_mutex         the lifespan list and timers
//   5. poa_svt_ref_counter_mutex      condemnation (servant_delete) and the
//                                      count changes of add/remove_ref_counter;
//                                      a request takes and gives back its count
//                                      without it, by one atomic step on the
//                                      servant's word of count and mark
//   6. poa_svt_delete_mutex           the delete list
//   7. poa_default_servant_ref_mutex  default-servant use counts (changes)
// Leaf locks, under which no other lock of the layer is taken:
//   - the lifespan pass's marks (common_poa.cpp): taken under
//     poa_svt_lifespan_mutex or alone; a servant's destructor waits on it
//     until the pass is done with the servant;
//   - the disconnect callbacks in use (poainfo_lifespan.cpp): taken alone;
//     setDisconnect waits on it until the callback it replaced is let go;
//   - the policy singleton lock (poainfo_init.cpp): taken alone or under
//     poa_mutex; only the core is called under it;
//   - a deferred dynamic request's pending lock (one of a fixed set)
//     (platform/orbcpp/request_send.cpp): taken alone; under it the core
//     is asked whether the reply came (its client locks, which are leaves)
//     and the deferred list's lock below is taken;
//   - the binding's list of dynamic requests sent deferred
//     (platform/orbcpp/request_deferred.cpp): taken alone or under a
//     deferred request's lock; only the list and the requests' counts are
//     touched under it;
//   - a dynamic servant's kept interface ids (dynamic_skeleton.cpp): taken
//     alone or under any lock of the list, for a lookup and an insertion;
//   - the portable interceptors' registry lock (interceptor_registry.cpp):
//     taken alone; no interceptor or initializer runs under it.
// A request's count on a servant found in an active object map is taken
// under the map lock (rank 2), in the same hold that found it, or, for a
// servant an activator has just incarnated, in the hold that inserted it,
// or, for a direct call that reuses its thread's binding (direct_binding.h),
// without a lock between the binding's check and a change's wait: an object
// leaving a map (under the map lock) and a record leaving the tree (under
// the tree lock) wait there for calls still between the two, which hold no
// lock and never wait.
// An activation's checks and its insertion are one hold of the map lock (one
// reservation, no re-entry); its system id is counted under poa_mutex before.
// A servant's note of its first map slot (its map home) belongs to the map
// lock like the maps themselves.
// The per-interface readiness step takes poa_mutex unless the key is one that
// the thread found in the implementation cache before (a filled cache record
// never changes, so it is recognised without the lock). A POA facade reads
// its record's address from its core reference once and keeps it; each call
// still takes the hold under poa_mutex.
// Application code (servant managers, adapter activators, the disconnect
// callback) never runs while a layer lock is held.
// Outside the list: the SINGLE_THREAD_MODEL lock of a POA is taken around
// the servant call only, before any layer lock; its table's lock is taken
// once per record (the record then keeps its lock's address) and nothing is
// taken under it. The six layer locks are made on first use and found with
// one atomic load afterwards; a thread's re-entry into a layer lock or the
// map lock it holds is counted per thread and takes no mutex. A
// default-servant count is read without its lock (one atomic load), only
// its changes take poa_default_servant_ref_mutex. A servant's reference list
// has a version, changed under poa_svt_objref_mutex with every change of the
// list: a request for the pair its thread found listed last, at the version
// the list still has, stores nothing and takes no lock (one atomic load).
// The core's connection engine holds none of its locks while it runs a
// request in the layer. The disconnect report of a connection that its
// reader closes runs with that connection's reader lock held (the layer
// never takes it; a second thread with an event for the connection leaves
// a mark instead of waiting on it; a ring thread that waits in recv for the
// next request of a connection alone on its ring holds it for at most that
// wait's short timeout, and a close from outside ends the wait with a
// shutdown of the socket, never a close). Inside the engine the order is a server
// connection's reader lock, the listener's table lock, the connection's
// state lock, the write watch's lock (see server_connection.h); the reader
// and state locks and the map lock are futex locks (the core's quick_lock.h;
// std::mutex under ThreadSanitizer), their order unchanged; a ring's
// lock of closed connections kept alive (event_loop.cpp) is taken with at
// most the reader lock held, and nothing under it. The dispatcher's lock
// (dispatcher.cpp: each connection's waiting requests, the turns, the
// queue groups) is taken with at most a connection's reader lock held (a
// CancelRequest, a close by the reader) and nothing under it; a request
// takes and gives back its place in its connection's share of running
// requests with atomic steps, and takes the dispatcher's lock at its end
// only when requests of its connection wait. The lock of the extra request
// threads (extra_threads.cpp) is taken alone. A request
// counts itself in and out of its connection's running requests with atomic
// steps; it takes the connection record's lock only on a closed connection,
// to wake whoever waits for the running requests (core_internal.h). On the
// client side the lock of the calling threads' connection slots
// (client_connection.cpp) is taken alone, at a thread's first request and
// at its end. The core's memory takes leaf locks only, under whatever its
// caller holds and with nothing taken under them: a registry shard's lock
// (memory.cpp), and a size class's lock of the small-block heap
// (small_blocks.cpp) when a thread's own free blocks of the class run out
// or overflow (its range lock once, when the heap is first used).
//
// Lifetime of the records: a record is deleted only once nothing refers to
// it. Whoever uses a record found in the tree (a facade call, a request in
// dispatch, a walk of the tree) keeps a hold on it (POAInfoHold), taken
// under poa_mutex while the record is still linked; a linked record also
// holds its parent. destroy unlinks the record and marks it dying; the last
// hold given back after that deletes it, with no layer lock held.
#ifndef ORBPOA_POAINFO_H
#define ORBPOA_POAINFO_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "orbcore.h"
#include "poa.h"

class ActiveObjectMap;
class POAManagerInfo;
class CurrentInfo;

// Policy tags: one numbering for the seven policy fields of a POAInfo and for
// the reference data of the policy objects.
const CORBA::ULong threadPolicy_ORB_CTRL_MODEL_tag = 0;
const CORBA::ULong threadPolicy_SINGLE_THREAD_MODEL_tag = 1;
const CORBA::ULong lifespanPolicy_TRANSIENT_tag = 2;
const CORBA::ULong lifespanPolicy_PERSISTENT_tag = 3;
const CORBA::ULong idUniquenessPolicy_UNIQUE_ID_tag = 4;
const CORBA::ULong idUniquenessPolicy_MULTIPLE_ID_tag = 5;
const CORBA::ULong idAssignmentPolicy_USER_ID_tag = 6;
const CORBA::ULong idAssignmentPolicy_SYSTEM_ID_tag = 7;
const CORBA::ULong implicitActivationPolicy_IMPLICIT_ACTIVATION_tag = 8;
const CORBA::ULong implicitActivationPolicy_NO_IMPLICIT_ACTIVATION_tag = 9;
const CORBA::ULong servantRetentionPolicy_RETAIN_tag = 10;
const CORBA::ULong servantRetentionPolicy_NON_RETAIN_tag = 11;
const CORBA::ULong requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY_tag = 12;
const CORBA::ULong requestProcessingPolicy_USE_DEFAULT_SERVANT_tag = 13;
const CORBA::ULong requestProcessingPolicy_USE_SERVANT_MANAGER_tag = 14;
const CORBA::ULong policy_tag_max = 14;

// Name of the root POA.
extern const char* const ROOT_POA_NAME;  // "rootPOA"
// Gives the core the packed form of POA reference data for its object keys
// (poainfo_reference_packing.cpp); done at load and again at ORB start.
void register_reference_data_codec();

// Capacities of the reference data a POA makes.
const CORBA::ULong POA_NAME_REFDATA_MAX = 1024;
const CORBA::ULong POA_REFDATA_MAX = 2056;

// The reference data of one object reference, read once from the core and
// shared by the steps of one request (dispatch, the servant lookup and the
// request's object id) instead of being read again by each of them. They are
// a view of the bytes inside the core's reference, valid while the caller
// holds the reference (a reference's data never change).
class TargetReferenceData {
public:
    // Reads the data of `reference`; a nil reference reads nothing.
    explicit TargetReferenceData(CORBA::Object* reference);
    // The data of the target of the core's server request `core_request`,
    // which `reference` wraps (read as above when it wraps another one).
    TargetReferenceData(CORBA::Object* reference, void* core_request);
    // A view of data the caller keeps while this lives (the core's record
    // of a local call's target): nothing is read. `names_serial` is the
    // core's value of the record's names at this time (see names_serial()).
    TargetReferenceData(unsigned char* bytes, CORBA::ULong length, uint64_t names_serial)
        : view_{length, length, bytes},
          data_(&view_),
          readable_(true),
          refused_(false),
          names_serial_(names_serial) {}
    ~TargetReferenceData() = default;
    TargetReferenceData(const TargetReferenceData&) = delete;
    TargetReferenceData& operator=(const TargetReferenceData&) = delete;

    // Null when the core refused (readable() false) or nothing was read.
    const CORBA_sequence_octet* data() const { return data_; }
    // The core gave data (possibly empty) without an exception.
    bool readable() const { return readable_; }
    // The core answered the read with an exception.
    bool refused() const { return refused_; }
    // What checkEmptyReferenceData answers for the reference: 1 when it is
    // nil, unreadable or carries no reference data.
    bool empty() const { return !readable_ || data_->_length == 0; }
    // Where the object id lies in the data, as POAInfo::locate_oid finds it
    // (false when they hold no whole id); looked for once.
    bool locate_id(const CORBA::Octet** bytes, CORBA::ULong* length) const {
        if (id_found_ < 0) find_id();
        if (id_found_ == 0) return false;
        *bytes = id_bytes_;
        *length = id_length_;
        return true;
    }
    // 0 when not known; else a value that only data of these very bytes
    // carry: equal values, equal bytes.
    uint64_t names_serial() const { return names_serial_; }
    // Tells where the id lies (offset and length in the data), as it was
    // found in other data of the same bytes; offset < 0: they hold none.
    void known_id(long offset, CORBA::ULong length) const {
        id_found_ = offset < 0 ? 0 : 1;
        id_bytes_ = offset < 0 ? nullptr : data_->_buffer + offset;
        id_length_ = offset < 0 ? 0 : length;
    }

private:
    void find_id() const;
    void take(bool read, const unsigned char* bytes, uint32_t length, const CORBA_Environment& env);

    CORBA_sequence_octet view_;  // the bytes inside the reference, not owned
    CORBA_sequence_octet* data_;
    bool readable_;
    bool refused_;
    uint64_t names_serial_ = 0;
    mutable signed char id_found_ = -1;  // -1 not looked for yet, 0 no id, 1 id
    mutable const CORBA::Octet* id_bytes_ = nullptr;
    mutable CORBA::ULong id_length_ = 0;
};

class POAInfo;

// One hold on a POA record, given back when the holder goes. Holds come from
// the lookups of the tree (findPOAInfo, findPOAInfoByReference,
// findChildByName, ...), which take them under poa_mutex on a record that is
// still linked. Moving passes the hold on. The raw pointer (get(), or the
// conversion) stays valid only while the hold is kept: a pointer taken from
// a temporary hold is only good for comparing addresses, or for a record
// kept otherwise (the root, or a linked record while poa_mutex is held).
class POAInfoHold {
public:
    POAInfoHold() noexcept : info_(nullptr) {}
    POAInfoHold(std::nullptr_t) noexcept : info_(nullptr) {}
    POAInfoHold(POAInfoHold&& other) noexcept : info_(other.info_) { other.info_ = nullptr; }
    inline POAInfoHold& operator=(POAInfoHold&& other) noexcept;
    POAInfoHold(const POAInfoHold&) = delete;
    POAInfoHold& operator=(const POAInfoHold&) = delete;
    ~POAInfoHold() { reset(); }

    // A new hold on a linked record (or the root); call it holding poa_mutex.
    static inline POAInfoHold take_linked(POAInfo* info);
    // One more hold on the record this one holds (no lock needed).
    POAInfoHold another() const;

    POAInfo* get() const noexcept { return info_; }
    POAInfo* operator->() const noexcept { return info_; }
    operator POAInfo*() const noexcept { return info_; }
    // Gives the hold back now (may delete the record: call it without
    // holding poa_mutex unless the record is known to be linked).
    inline void reset() noexcept;
    // Marks the held record dying once destroy has unlinked it: the last
    // hold given back deletes it.
    void retire() const noexcept;

private:
    explicit POAInfoHold(POAInfo* info) noexcept : info_(info) {}
    POAInfo* info_;
};

std::ostream& operator<<(std::ostream& out, const POAInfoHold& hold);

class POAInfo {
public:
    // ---- Fields, in this order ------------------------------------------
    PortableServer::POA* poa_object;          // the POA's own facade; nil until createObject
    ActiveObjectMap* active_object_map;       // first block; null until the first activation
    POAInfo* first_child;                     // newest child; the list runs newest to oldest
    POAInfo* siblings;                        // next (older) child of the same parent
    POAInfo* parent;                          // null for the root POA only
    PortableServer::POAManager* poa_manager;  // its own duplicate of the manager's facade
    POAManagerInfo* poa_managerInfo_ptr;      // the manager's record
    PortableServer::AdapterActivator* adapter_activator;  // nil until set; not owned
    char* adapter_name;                       // own copy (CORBA::string_alloc)
    CORBA::ULong thread_policy;
    CORBA::ULong lifespan_policy;
    CORBA::ULong object_id_uniqeness_policy;
    CORBA::ULong id_assignment_policy;
    CORBA::ULong implicit_activation_policy;
    CORBA::ULong servant_retention_policy;
    CORBA::ULong request_processing_policy;
    PortableServer::ServantManager* servantManager_ptr;  // nil until set; not owned
    PortableServer::ServantBase* servant_default;        // the default servant, or null
    PortableServer::ObjectId* oid_default;               // its system id, owned; or null

    // ---- Process-wide values ------------------------------------------
    static void* _orb;                         // the core ORB given to _poa_init
    static void* _boa;                         // the core object adapter given to _poa_init
    static PortableServer::POA* root_poa;      // the root POA's facade
    static CORBA::ULong system_id;             // system-id counter, under poa_mutex

    // Policy singletons, one per tag; null until first requested, never released.
    static PortableServer::ThreadPolicy* threadPolicy_ORB_CTRL_MODEL;
    static PortableServer::ThreadPolicy* threadPolicy_SINGLE_THREAD_MODEL;
    static PortableServer::LifespanPolicy* lifespanPolicy_TRANSIENT;
    static PortableServer::LifespanPolicy* lifespanPolicy_PERSISTENT;
    static PortableServer::IdUniquenessPolicy* idUniquenessPolicy_UNIQUE_ID;
    static PortableServer::IdUniquenessPolicy* idUniquenessPolicy_MULTIPLE_ID;
    static PortableServer::IdAssignmentPolicy* idAssignmentPolicy_USER_ID;
    static PortableServer::IdAssignmentPolicy* idAssignmentPolicy_SYSTEM_ID;
    static PortableServer::ImplicitActivationPolicy* implicitActivationPolicy_IMPLICIT_ACTIVATION;
    static PortableServer::ImplicitActivationPolicy* implicitActivationPolicy_NO_IMPLICIT_ACTIVATION;
    static PortableServer::ServantRetentionPolicy* servantRetentionPolicy_RETAIN;
    static PortableServer::ServantRetentionPolicy* servantRetentionPolicy_NON_RETAIN;
    static PortableServer::RequestProcessingPolicy* requestProcessingPolicy_USE_ACTIVE_OBJECT_MAP_ONLY;
    static PortableServer::RequestProcessingPolicy* requestProcessingPolicy_USE_DEFAULT_SERVANT;
    static PortableServer::RequestProcessingPolicy* requestProcessingPolicy_USE_SERVANT_MANAGER;

    // ---- Record, policies, facade (poainfo_init.cpp) -------------------
    // Evaluates `policies` (InvalidPolicy for the four refused combinations),
    // copies the name and binds the manager (the default manager when nil).
    POAInfo(const char* _adapter_name, PortableServer::POAManager* a_POAManager,
            const CORBA::PolicyList& policies, CORBA::Environment& _ev);
    // Frees the name and the active object map and releases the facade.
    ~POAInfo();

    static PortableServer::ThreadPolicy* create_thread_policy(
        PortableServer::ThreadPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::LifespanPolicy* create_lifespan_policy(
        PortableServer::LifespanPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::IdUniquenessPolicy* create_id_uniqueness_policy(
        PortableServer::IdUniquenessPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::IdAssignmentPolicy* create_id_assignment_policy(
        PortableServer::IdAssignmentPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::ImplicitActivationPolicy* create_implicit_activation_policy(
        PortableServer::ImplicitActivationPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::ServantRetentionPolicy* create_servant_retention_policy(
        PortableServer::ServantRetentionPolicyValue value, CORBA::Environment& _ev);
    static PortableServer::RequestProcessingPolicy* create_request_processing_policy(
        PortableServer::RequestProcessingPolicyValue value, CORBA::Environment& _ev);

    // One core object reference from reference data and the two names; null
    // when the core refuses (its exception stays in `_ev`). `register_methods`
    // is not used. With `this_run_only` (the references of a TRANSIENT POA)
    // the core answers requests on the reference in this process only.
    static void* createObject(CORBA_sequence_octet* referenceData, char* impl_name,
                              char* intf_name,
                              void (**register_methods)(void*, CORBA_Environment*, void*),
                              CORBA_Environment* _ev, bool this_run_only = false);
    // The core reference of one of the layer's own records (a POA, a POA
    // manager, the Current): its reference data are the record's address in
    // pointer width, `id` is both its interface and implementation name.
    static void* createRecordObject(const void* record, const char* id, CORBA_Environment* _ev);
    // This POA's facade, bound to a reference whose data hold the record's address.
    PortableServer::POA* createObject(CORBA::Environment& _ev);

    POAManagerInfo* get_poa_manager_info() { return poa_managerInfo_ptr; }
    POAInfo* the_first_child() { return first_child; }
    char* the_adapter_name() { return adapter_name; }

    // ---- Tree (poainfo_tree.cpp) ----------------------------------------
    PortableServer::POA* create_POA(const char* adapter_name, PortableServer::POAManager* a_POAManager,
                                    const CORBA::PolicyList& policies, CORBA::Environment& _ev);
    // The same, with a hold on the new child for the caller.
    POAInfoHold create_child(const char* adapter_name, PortableServer::POAManager* a_POAManager,
                             const CORBA::PolicyList& policies, CORBA::Environment& _ev);
    // `act` non-zero lets the adapter activator make a missing child.
    POAInfoHold findChildByName(const char* _adapter_name, CORBA::Environment& _ev,
                                CORBA::Boolean act);
    PortableServer::POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                  CORBA::Environment& _ev);
    // The same; `found` keeps a hold on the child, so that its facade stays
    // while the caller duplicates it.
    PortableServer::POA* find_POA(const char* adapter_name, CORBA::Boolean activate_it,
                                  POAInfoHold& found, CORBA::Environment& _ev);
    char* the_name(CORBA::Environment& _ev);
    PortableServer::POA* the_parent(CORBA::Environment& _ev);
    PortableServer::POAList* the_children(CORBA::Environment& _ev);
    PortableServer::POAManager* the_POAManager(CORBA::Environment& _ev);
    PortableServer::AdapterActivator* the_activator(CORBA::Environment& _ev);
    void the_activator(PortableServer::AdapterActivator* adapterActivator_ptr,
                       CORBA::Environment& _ev);
    // Destroys this POA's subtree and withdraws its objects. The facade then
    // unlinks the record with remove_from_list and retires its hold; the
    // record goes with the last hold. The tree lock
    // is held only for the tree changes: servant activators run without it
    // and may call back into any POA.
    void destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                 CORBA::Environment& _ev);
    // The work of destroy on a record marked by it; call it without holding
    // poa_mutex.
    void _destroy(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                  CORBA::Environment& _ev);
    // Unlinks the record (and what is below it) from the tree; it is not
    // deleted here.
    static void remove_from_list(POAInfo* target);
    // The record behind a POA facade, held, or null when it is no longer in
    // the tree.
    static POAInfoHold findPOAInfo(PortableServer::POA* _this, CORBA::Environment& _ev);
    // The record address a non-nil POA facade's core reference carries (the
    // read of findPOAInfo, its failure lines included); 0 when the core
    // refuses the read or the data hold no address.
    static CORBA::Boolean record_address_of(PortableServer::POA* _this, POAInfo** address);
    // A hold on `target` when it is in the tree (the lookup of is_existent,
    // its trace lines included), else null.
    static POAInfoHold hold_if_existent(POAInfo* target);
    // Whether the record is in the tree: a lookup in the set of linked
    // records (with tracing on, the walk of is_existent_sub, for its lines).
    static CORBA::Boolean is_existent(POAInfo* target);
    // The record in the tree whose own facade is `facade` (the address is
    // only compared, never followed), or null; call it holding poa_mutex.
    static POAInfo* linked_record_of_facade(const PortableServer::POA* facade);
    static CORBA::Boolean is_existent_sub(POAInfo* parent, POAInfo* target);
    // The readiness step of a POA manager's state change (root record).
    void activate(POAManagerInfo* poaManagerInfo_ptr, CORBA::Environment& _ev);
    // A POA manager's deactivation walk over the subtree.
    void deactivate(POAManagerInfo* poaManagerInfo_ptr, CORBA::Boolean etherealize_objects,
                    CORBA::Boolean wait_for_completion_, CORBA::Environment& _ev);
    // One POA's step of that walk.
    void deactivate(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                    CORBA::Environment& _ev);

    // ---- Activation and servant settings (poainfo_activation.cpp) -------
    PortableServer::ObjectId* activate_object(PortableServer::ServantBase* p_servant,
                                              CORBA::Environment& _ev);
    void activate_object_with_id(const PortableServer::ObjectId& id,
                                 PortableServer::ServantBase* p_servant, CORBA::Environment& _ev);
    void deactivate_object(const PortableServer::ObjectId& oid, CORBA::Environment& _ev);
    PortableServer::ServantBase* get_servant(CORBA::Environment& _ev);
    void set_servant(PortableServer::ServantBase* p_servant, CORBA::Environment& _ev);
    PortableServer::ServantManager* get_servant_manager(CORBA::Environment& _ev);
    void set_servant_manager(PortableServer::ServantManager* imgr, CORBA::Environment& _ev);

    // ---- References and reference data (poainfo_references.cpp) --------
    // A new system id (long or short form after POA_UNIQUE_SYSID), or null.
    PortableServer::ObjectId* genSystemId();
    // Name reference data of this POA into the caller's buffer; 0 on overflow.
    CORBA::Boolean createNameReferenceData(CORBA_sequence_octet* referenceData);
    // POA reference data (name data, pad, id policy, id) into the caller's buffer.
    CORBA::Boolean createPOAReferenceData(CORBA_sequence_octet* referenceData,
                                          CORBA_sequence_octet* nameReferenceData,
                                          PortableServer::ObjectId* oid);
    // A new object reference for `oid` in this POA; BAD_PARAM 0x5A580007 on failure.
    CORBA::Object* POACreateReference(PortableServer::ObjectId* oid, const char* intf,
                                      CORBA::Environment& _ev);
    CORBA::Object* create_reference(const char* intf, CORBA::Environment& _ev);
    CORBA::Object* create_reference_with_id(const PortableServer::ObjectId& oid, const char* intf,
                                            CORBA::Environment& _ev);
    // Reads the id out of POA reference data into a new ObjectId; data that do
    // not hold a whole id raise BAD_PARAM 0x5A580007 (never read past _length).
    static void GetOid(CORBA_sequence_octet* referenceData, PortableServer::ObjectId** oid,
                       CORBA::Environment& _ev);
    // Where the id lies in POA reference data: 1 with its bytes and length
    // when the data hold a whole id, else 0 (what GetOid refuses).
    static CORBA::Boolean locate_oid(const CORBA_sequence_octet* referenceData,
                                     const CORBA::Octet** bytes, CORBA::ULong* length);
    // Deep copy; null for null.
    static PortableServer::ObjectId* PortableServer_ObjectId_duplicate(
        PortableServer::ObjectId* oid, CORBA::Environment& _ev);

    // ---- Dispatch and servant managers (requests) ----------------------
    // The POA named by a reference's reference data, held (poainfo_dispatch.cpp).
    static POAInfoHold findPOAInfoByReference(CORBA::Object* reference, CORBA::Environment& _ev);
    // The same with the reference's data already read.
    static POAInfoHold findPOAInfoByReference(CORBA::Object* reference,
                                              const TargetReferenceData& data,
                                              CORBA::Environment& _ev);
    // Servant manager calls (poainfo_servantmanager.cpp).
    PortableServer::ServantBase* incarnate(CORBA::Object* reference, CORBA::Environment& _ev);
    void etherealize(CORBA::Object* reference, PortableServer::ServantBase* servant,
                     CORBA::Boolean cleanup_in_progress, CORBA::Boolean remaining_activations,
                     CORBA::Environment& _ev);
    PortableServer::ServantBase* preinvoke(CORBA::Object* reference, const char* operation,
                                           PortableServer::ServantLocator::Cookie& cookie,
                                           CORBA::Environment& _ev);
    void postinvoke(CORBA::Object* reference, const char* operation,
                    PortableServer::ServantLocator::Cookie cookie,
                    PortableServer::ServantBase* servant, CORBA::Environment& _ev);
    // The three above for the target of a request, with its reference data
    // already read; `resolved` as for reference_to_servant. postinvoke runs
    // after the servant, which may have changed the tree: it finds the POA
    // from the names again. With `counted`, incarnate takes the request's
    // count on the new servant in the map-lock hold that inserts it (so no
    // deactivation can etherealize and the tick delete it in between) and
    // tells whether it could (false: the servant was handed back condemned).
    PortableServer::ServantBase* incarnate(CORBA::Object* reference,
                                           const TargetReferenceData& data, POAInfo* resolved,
                                           CORBA::Environment& _ev, bool* counted = nullptr);
    PortableServer::ServantBase* preinvoke(CORBA::Object* reference,
                                           const TargetReferenceData& data, POAInfo* resolved,
                                           const char* operation,
                                           PortableServer::ServantLocator::Cookie& cookie,
                                           CORBA::Environment& _ev);
    void postinvoke(CORBA::Object* reference, const TargetReferenceData& data,
                    const char* operation, PortableServer::ServantLocator::Cookie cookie,
                    PortableServer::ServantBase* servant, CORBA::Environment& _ev);

    // ---- Mappings (poainfo_mappings.cpp) -------------------------------
    PortableServer::ObjectId* servant_to_id(PortableServer::ServantBase* p_servant,
                                            CORBA::Environment& _ev);
    CORBA::Object* servant_to_reference(PortableServer::ServantBase* p_servant,
                                        CORBA::Environment& _ev);
    PortableServer::ServantBase* reference_to_servant(CORBA::Object* reference,
                                                      CORBA::Environment& _ev);
    PortableServer::ObjectId* reference_to_id(CORBA::Object* reference, CORBA::Environment& _ev);
    // The two above for the target of a request: `data` are the target's
    // reference data, and `resolved` (may be null) the POA that this request
    // already found from them. With tracing off that POA is taken as found
    // instead of walking the names again; with tracing on the walk runs, so
    // that its lines are written as before.
    //
    // For a request (`count` not null) the request count of a servant found
    // in the map is taken in the same hold of the map lock that found it, so
    // that the tick cannot delete it in between (it takes a servant out of
    // the maps under that lock before deleting it); *count tells the
    // outcome. A default servant comes back with *count left as it was.
    enum class RequestCount { NotTaken, Taken, Refused };
    PortableServer::ServantBase* reference_to_servant(CORBA::Object* reference,
                                                      const TargetReferenceData& data,
                                                      POAInfo* resolved, CORBA::Environment& _ev,
                                                      RequestCount* count = nullptr);
    PortableServer::ObjectId* reference_to_id(CORBA::Object* reference,
                                              const TargetReferenceData& data, POAInfo* resolved,
                                              CORBA::Environment& _ev);
    PortableServer::ServantBase* id_to_servant(const PortableServer::ObjectId& oid,
                                               CORBA::Environment& _ev);
    CORBA::Object* id_to_reference(const PortableServer::ObjectId& oid, CORBA::Environment& _ev);

    // ---- Readiness (poainfo_readiness.cpp) -----------------------------
    // Announces the server for the servant's primary interface, once per interface.
    static void POA_impl_is_ready(PortableServer::ServantBase* servant,
                                  PortableServer::ObjectId* oid, CORBA::Environment& _ev);

    // Reference registration of the mappings: makes the reference of
    // (servant, oid), records it in the servant's list and binds it in the
    // core under the map lock (BAD_INV_ORDER 0x5A580303 / NO_RESOURCES
    // 0x5A580304 when the core refuses); one count goes to the caller.
    CORBA::Object* register_reference(PortableServer::ServantBase* servant,
                                      PortableServer::ObjectId* oid, CORBA::Environment& _ev);

    // Makes the first block of the map when there is none. Call it holding the
    // map lock (QJ_poa_sem_reserve(0, ...)), together with the checks and the
    // insertion of the activation, so that the three form one step.
    void ensure_active_object_map();

    // The serialising lock of a SINGLE_THREAD_MODEL POA (poainfo_dispatch.cpp
    // owns it): found in its process-wide table on the first request and
    // kept here, so that later requests take no table lock.
    std::atomic<std::recursive_mutex*> single_thread_serial{nullptr};

private:
    friend class POAInfoHold;
    POAInfo(const POAInfo&) = delete;
    POAInfo& operator=(const POAInfo&) = delete;

    // Holds on the record (low bits) and the dying mark: set by destroy,
    // with a hold of its own, once the record is unlinked. The give-back
    // that finds exactly the mark and one hold deletes the record.
    static const uint32_t DYING = 0x80000000u;
    std::atomic<uint32_t> holds;
    // The parent this record holds while it has one (taken by link_child,
    // given back when the record is deleted).
    POAInfo* held_parent;
    // Gives one hold on `info` back; deletes the record (and then gives
    // back its hold on its parent) when that was the last of a dying one.
    static void give_back(POAInfo* info) noexcept;
    // The end of a dying record whose last hold was just given back: deletes
    // it, then gives back its hold on its parent.
    static void delete_retired(POAInfo* info) noexcept;

    // Implicit activation and reference registration of the mappings.
    PortableServer::ObjectId* implicit_activate_for_id(PortableServer::ServantBase* p_servant,
                                                       CORBA::Boolean for_reference,
                                                       CORBA::Environment& _ev);
    // The withdrawal of one POA's objects at its destruction: default servant,
    // references of the active objects, etherealization. No layer lock held.
    void withdraw_objects(CORBA::Boolean etherealize_objects, CORBA::Boolean wait_for_completion_,
                          CORBA::Environment& _ev);
    // The marked record on the path from this record down to `leaf`'s
    // ancestors (this excluded), or null; poa_mutex held.
    POAInfo* marked_on_path_to(POAInfo* leaf);

    // findChildByName for a name of `length` bytes that need not be ended by
    // a NUL (a component of reference data).
    POAInfoHold find_child(const char* name, size_t length, CORBA::Environment& _ev,
                           CORBA::Boolean act);
    // The child named `name`, or null; poa_mutex held.
    POAInfo* child_named(std::string_view name) const;
    // Links `child` in as the newest child; poa_mutex held.
    void link_child(POAInfo* child);
    // The walk of findPOAInfoByReference down the names of POA name
    // reference data (`length` bytes, no NUL among them), root side last.
    static POAInfoHold walk_names(const char* names, size_t length, CORBA::Environment& _ev);

    // The children by name, under poa_mutex. The keys are the children's own
    // adapter_name, which lives as long as the child is linked; the
    // newest-first list of first_child/siblings stays the order of the
    // children.
    std::unordered_map<std::string_view, POAInfo*> children_by_name;

    // Destruction in progress, under poa_mutex: set by destroy for the POA it
    // destroys and for each descendant while its objects are withdrawn, with
    // the thread that does it. A marked POA takes no new children and is not
    // destroyed a second time.
    CORBA::Boolean destroying;
    std::thread::id destroyer;
};

// Tag of a policy object (first 4 bytes of its reference data); 0xFFFFFFFF when
// the core cannot read them, 0 when they are shorter than 4 bytes.
CORBA::ULong findPolicyTag(CORBA::Object* _this, CORBA::Environment& _ev);

// 1 when the reference is nil or carries no reference data, else 0.
CORBA::Long checkEmptyReferenceData(CORBA::Object* reference);
// The same for reference data already read; with tracing on it writes its
// lines.
CORBA::Long checkEmptyReferenceData_traced(const TargetReferenceData& data);
inline CORBA::Long checkEmptyReferenceData(const TargetReferenceData& data) {
    if (WZ_sys_params.logging) return checkEmptyReferenceData_traced(data);
    return data.empty() ? 1 : 0;
}

// ---- Process-wide values of the layer ----------------------------------
extern POAInfo* root_poa_info;                        // the root record

// Inline: every request moves and gives back several holds.
inline void POAInfoHold::reset() noexcept {
    POAInfo* info = info_;
    info_ = nullptr;
    // As POAInfo::give_back, its first step inline.
    if (info != nullptr && info != root_poa_info &&
        info->holds.fetch_sub(1, std::memory_order_acq_rel) == (POAInfo::DYING | 1u))
        POAInfo::delete_retired(info);
}

inline POAInfoHold& POAInfoHold::operator=(POAInfoHold&& other) noexcept {
    if (this != &other) {
        reset();
        info_ = other.info_;
        other.info_ = nullptr;
    }
    return *this;
}

// The root record is never unlinked nor deleted while the layer runs: its
// holds are not counted, which spares every request a shared count.
inline POAInfoHold POAInfoHold::take_linked(POAInfo* info) {
    // The record is linked, so it is not dying and its count cannot reach
    // zero under this increment.
    if (info != nullptr && info != root_poa_info)
        info->holds.fetch_add(1, std::memory_order_relaxed);
    return POAInfoHold(info);
}

extern CORBA::Octet initialised;                      // set once the root POA exists
extern POAManagerInfo* default_poa_manager_info;      // manager of POAs made with a nil manager
extern PortableServer::POAManager* default_poa_manager;  // its facade, made on first use
extern void* _intfRep;                                // the light interface repository
extern void* _implRep;                                // the implementation repository
extern CurrentInfo* current_info;                     // the Current record
extern PortableServer::Current* poa_current;          // its facade

// ---- Implementation cache and readiness --------------------------------
struct QJImplementationDef {
    char* impl_id;           // key: own copy of a primary repository id; null marks a free record
    void* implDef;           // the core's implementation definition
    unsigned char is_ready;  // 1 once announced to the core
};
const int IMPLDEF_CACHE_SIZE = 1024;
extern QJImplementationDef implDef_cache[IMPLDEF_CACHE_SIZE];
extern char* POA_impl_name;        // implementation name first used; set once
extern long POA_impl_is_ready_fl;  // 1 once the server is announced process-wide

QJImplementationDef* FindImplementationDef(const char* impl_id);
// NO_MEMORY minor 0x5A580001 (thrown only) when the cache is full.
QJImplementationDef* InsertImplementationDef(const char* impl_id, void* implDef);
// Process-wide readiness: announces the server once.
void _POA_impl_is_ready(void* _boa, CORBA::Environment& _ev);

// ---- The six re-entrant locks of the layer (see the order above) -------
int poa_mutex_initialize();
void poa_mutex_reserve();
void poa_mutex_release();
int poa_svt_delete_mutex_initialize();
void poa_svt_delete_mutex_reserve();
void poa_svt_delete_mutex_release();
int poa_svt_ref_counter_mutex_initialize();
void poa_svt_ref_counter_mutex_reserve();
void poa_svt_ref_counter_mutex_release();
int poa_svt_lifespan_mutex_initialize();
void poa_svt_lifespan_mutex_reserve();
void poa_svt_lifespan_mutex_release();
int poa_default_servant_ref_mutex_initialize();
void poa_default_servant_ref_mutex_reserve();
void poa_default_servant_ref_mutex_release();
int poa_svt_objref_mutex_initialize();
void poa_svt_objref_mutex_reserve();
void poa_svt_objref_mutex_release();

// ---- Entry points the core calls (plain-function linkage) --------------
extern "C" {
void* _poa_init(void* orb, void* boa);
void call_cpp_handler(void* target, void* request, CORBA_Environment* env);
void call_disconnect_cpp_handler(long fd, void* host_addr, unsigned char is_ipv6);
void call_poa_inst_lifespan();
}

// Takes a request count on `servant` unless it is null, condemned or listed
// for deletion; the test and the increment are one step under
// poa_svt_ref_counter_mutex (poainfo_dispatch.cpp).
bool poa_take_request_count(PortableServer::ServantBase* servant);

// The servant call of one request, as dispatch_request runs it: the
// servant's invoke for a request that came as a message, or a generated
// stub's direct call of the servant's method (direct_call.cpp).
class ServantInvocation {
public:
    // The operation, read once the POA manager has let the request in.
    virtual const char* operation() = 0;
    // True for a call that may go as a message instead: dispatch then
    // declines it (before anything that a message would do differently)
    // when the manager holds requests or a servant manager would be asked.
    bool declines() const { return declines_; }
    // Whether the servant found can serve the call; only asked of calls
    // that decline, after a lookup that ran no application code.
    // `binding`: the request reused or made its thread's binding of direct
    // calls (direct_binding.h), which is then for this servant.
    virtual bool accepts(PortableServer::ServantBase* servant, bool binding) = 0;
    // Whether the core reports a client for the call (a lookup in an active
    // object map stores it in the entry it finds); only asked of calls that
    // decline.
    bool client_reported() const { return client_reported_; }
    // Runs the servant with the request's context set; 0 answers
    // BAD_OPERATION.
    virtual CORBA::Boolean invoke(PortableServer::ServantBase* servant,
                                  CORBA::Environment& _ev) = 0;

protected:
    // Plain values rather than virtual calls: dispatch asks them several
    // times on every call.
    ServantInvocation(bool declines, bool client_reported)
        : declines_(declines), client_reported_(client_reported) {}
    ~ServantInvocation() = default;

private:
    bool declines_;
    bool client_reported_;
};

// Request dispatch proper (poainfo_dispatch.cpp): finds the target's POA
// and servant, applies the manager's state, runs `call` in the request's
// context and gives everything back. False only for a call that declines
// (see there), with nothing run and nothing held; exceptions as for
// dsi_routine_cpp_poa.
// `target_data` are the target's reference data.
bool dispatch_request(CORBA::Object* target, const TargetReferenceData& target_data,
                      ServantInvocation& call, CORBA::Environment& _ev);
// Told of the servant of a message request that the server interceptors
// see, in the request's context, just before the servant's invoke.
class ServantLocatedWatch {
public:
    virtual void located(PortableServer::ServantBase* servant) = 0;

protected:
    ~ServantLocatedWatch() = default;
};
// A request that came as a message; `watch` (when not null) is told of its
// servant.
void dsi_routine_cpp_poa(CORBA::Object* target, CORBA::ServerRequest* request,
                         CORBA::Environment& _ev, ServantLocatedWatch* watch = nullptr);
// The request handler's work (call_cpp_handler) with `watch` told of the
// servant; what escapes dispatch is answered as the handler answers it.
void serve_watched_message(void* target, void* request, ServantLocatedWatch& watch);
// Answers the request (a core server request reference) with `e`.
void answer_system_exception(void* request, const CORBA::SystemException& e);

#endif
