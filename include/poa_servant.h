// Servants of the PortableServer mapping: the servant base with the POA
// runtime's per-servant bookkeeping (request count, condemnation, default
// servant use, lifespan timer, reference list), the reference-counted servant
// base, the servant holder, the dynamic skeleton base, the reference-list
// entry and the servant list node of the delete and lifespan lists.
//
// This header is included at the end of poa.h, after ObjectId, POA and the
// servant manager interfaces are declared.
//
// Locks (process-wide, re-entrant) and what they guard:
//   poa_svt_objref_mutex            a servant's reference list (_object_ref)
//   poa_svt_lifespan_mutex          _timer together with servant_lifespan_list
//   poa_svt_ref_counter_mutex       _counter and the setting of _to_be_deleted
//   poa_svt_delete_mutex            _deleted together with servant_delete_list
//   poa_default_servant_ref_mutex   changes of _default_servant (read with one atomic load)
// They are taken in the layer's one order (poa_mutex, map lock, objref,
// lifespan, ref_counter, delete, default_servant_ref); a thread holding one
// takes only locks further down. In particular the reference-list lock is
// never held while poa_mutex or the map lock is taken, and the lifespan lock
// is never taken while the request-count lock is held.
#ifndef ORBPOA_POA_SERVANT_H
#define ORBPOA_POA_SERVANT_H

#include "poa.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

class ActiveObjectMap;

namespace PortableServer {

class ObjectRefList;
class ObjectRefIndex;

// One live entry of a servant's reference list, copied out of the list.
struct ObjectRefEntry {
    POA* poa;      // the POA's facade, live when the copy was made
    ObjectId oid;  // own copy of the entry's id
};

// Function slot of the skeleton calling convention; passed as null, unused.
typedef void (*SkeletonFunction)(void);

class ServantBase {
    friend class ::ActiveObjectMap;

public:
    // Target reference of the request running in the servant (nil after
    // construction; set by dispatch just before invoke, null afterwards).
    // Several requests may run at once: it holds the one set last.
    std::atomic<CORBA::Object*> _obj_ref;
    // Head of the reference list; null while empty. Owned by the servant.
    ObjectRefList* _object_ref;

protected:
    char* _intf;  // primary repository id; set by derived classes, not freed here
    // 1 in servants of a generated skeleton class (set by its constructor):
    // their invoke leaves _is_a and _non_existent to this base, so that a
    // caller of this process may have them answered without a request.
    unsigned char _generated_skeleton = 0;

public:
    bool generated_skeleton() const { return _generated_skeleton != 0; }

private:
    std::atomic<CORBA::ULong> _counter;          // requests running, top bit: condemned
    std::atomic<unsigned char> _to_be_deleted;   // 1 once condemned (the top bit's mirror)
    std::atomic<unsigned char> _deleted;         // 1 once on the delete list
    std::atomic<CORBA::Long> _timer;             // end of life, seconds of time(); 0 = none
    std::atomic<bool> _lifespan_listed{false};   // was ever on the lifespan list
    std::atomic<CORBA::ULong> _default_servant;  // POAs using it as default servant
    // Finds the reference list's entries by (POA, id); made on first use,
    // guarded by poa_svt_objref_mutex like the list.
    ObjectRefIndex* _object_ref_index;
    // The index, made or brought up to the list; call with the list's lock held.
    ObjectRefIndex& reference_index();
    // Changes with every change of the reference list, to a value no list
    // of any servant had before (0: never changed). Written under
    // poa_svt_objref_mutex, read without it by the request path, which
    // remembers per thread a pair it found listed at a given value.
    std::atomic<unsigned long long> _object_ref_version{0};
    // Sets the condemnation mark; true when no request ran in the servant
    // as it was set (the count that decides who lists the servant).
    bool mark_condemned();
    // Gives the list a new version; call with the list's lock held.
    void reference_list_changed();
    // Remembers that (poa, id) is listed at the current version.
    void remember_listed(POA* poa, const CORBA::Octet* id, CORBA::ULong length);
    // Whether (poa, id) was found listed at the list's current version.
    bool known_listed(POA* poa, const CORBA::Octet* id, CORBA::ULong length) const;
    // One active object map slot holding this servant, kept here instead of
    // in that map's servant index: the map's serial number (0: none) and the
    // slot's position. Read and written by the maps under the map lock.
    uint64_t _map_home_serial = 0;
    uint32_t _map_home_position = 0;

protected:
    ServantBase();
    // Starts fresh: nothing of the source's bookkeeping is copied.
    ServantBase(const ServantBase&);
    ServantBase& operator=(const ServantBase&);

public:
    // Deletes the reference-list nodes with the ids and references they still
    // hold (the core binds of those references are not touched), and takes
    // the servant off the lifespan and delete lists.
    virtual ~ServantBase();

    virtual POA* _default_POA();
    virtual CORBA::InterfaceDef* _get_interface(CORBA::Environment& _ev);
    // _intf compared; without _intf, a DynamicImplementation answers by the
    // primary interface of the running request's object (and Object).
    virtual CORBA::Boolean _is_a(const char* logical_type_id, CORBA::Environment& _ev);
    virtual CORBA::Boolean _non_existent(CORBA::Environment& _ev);
    virtual void _add_ref();
    virtual void _remove_ref();
    // Serves _get_interface, _is_a and _non_existent; 0 for any other operation.
    virtual CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& _ev);
    // Returns _intf itself, not a copy; without _intf, a DynamicImplementation's
    // kept answer of its standard form (null for any other servant).
    virtual char* _primary_interface(const ObjectId& oid, POA* poa, CORBA::Environment& _ev);
    // Standard skeletons: 1 when handled (reply built or none needed), 0 when
    // the arguments failed to decode or the reply failed to encode.
    virtual CORBA::Boolean _skel__get_interface_(void* request, void* unused,
                                                 CORBA::ULong request_type,
                                                 CORBA::Boolean response_expected,
                                                 SkeletonFunction* unused_function);
    virtual CORBA::Boolean _skel_is_a(void* request, void* unused, CORBA::ULong request_type,
                                      CORBA::Boolean response_expected,
                                      SkeletonFunction* unused_function);
    virtual CORBA::Boolean _skel_non_exitent(void* request, void* unused,
                                             CORBA::ULong request_type,
                                             CORBA::Boolean response_expected,
                                             SkeletonFunction* unused_function);

    // ---- Request count and condemnation --------------------------------
    // The count and the condemnation mark share one atomic word, so that a
    // request takes and gives back its count without a lock: a condemned
    // servant takes no new request, and exactly one party sees the count of
    // a condemned servant reach 0 (servant_delete, or the last request).
    // Takes a count unless the servant is condemned or on the delete list.
    bool take_request();
    // Gives a count back: true when it was the last one of a condemned
    // servant, which the caller then puts on the delete list.
    bool give_request();
    void add_ref_counter();     // under poa_svt_ref_counter_mutex
    void remove_ref_counter();  // under poa_svt_ref_counter_mutex; matches an add
    // No lock: callers that act on the value hold poa_svt_ref_counter_mutex.
    CORBA::ULong get_ref_counter();
    unsigned char get_to_be_deleted();
    void set_to_be_deleted(unsigned char value);
    unsigned char get_deleted();
    void set_deleted(unsigned char value);

    // ---- Default servant use -------------------------------------------
    void add_default_servant_ref();
    void rem_default_servant_ref();  // stays at 0 when already 0
    // One atomic read: the lock would order it with nothing that a caller
    // could rely on, since the count may change as soon as it is read.
    CORBA::ULong get_default_servant_ref() {
        return _default_servant.load(std::memory_order_acquire);
    }

    // ---- Condemnation, delete list, lifespan ---------------------------
    // Condemns the servant: listed for deletion at once when no request runs
    // in it, otherwise by the last running request. No effect on a default
    // servant. Clears a running lifespan timer.
    void servant_delete();
    // Puts the servant on servant_delete_list once.
    void add_delete_list();
    int get_timer();
    // timer > 0: lifespan ends `timer` seconds from now (on the lifespan list
    // once); 0: cleared; < 0: BAD_PARAM minor 0x5A580007, nothing changes.
    void set_timer(int timer, CORBA::Environment& _ev);

    // ---- Reference list ------------------------------------------------
    // The stored reference for (poa, oid), still owned by the list, or null.
    CORBA::Object* get_ObjectReference(POA* poa, ObjectId* oid);
    // Records a reference for (poa, id) and returns the stored reference, or
    // null when nothing was stored (pair present, or null arguments).
    // _dsi_routine 1: `ior` belongs to a request and a duplicate is stored;
    // 0: `ior` itself is stored and the list owns it. The id is a copy of
    // `oid` for a default servant, else read from the reference's data:
    // `reference_data` when the caller has them (the reference's own, read
    // from the core), else read from the core here.
    CORBA::Object* set_ObjectReference(POA* poa, CORBA::Object* ior, unsigned char _dsi_routine,
                                       void* boa, ObjectId* oid,
                                       const CORBA_sequence_octet* reference_data = nullptr);
    // The version the reference list has now.
    unsigned long long reference_list_version() const {
        return _object_ref_version.load(std::memory_order_acquire);
    }
    // The list's version when this thread last found (poa, id[0, length))
    // listed, while the list still has it; 0 otherwise. The pair stays
    // listed as long as the list keeps that version.
    unsigned long long listed_at(POA* poa, const CORBA::Octet* id, CORBA::ULong length) const;
    // The same for a caller that has looked for the id in `reference_data`
    // already: `located` when they hold one, id[0, id_length).
    CORBA::Object* set_ObjectReference(POA* poa, CORBA::Object* ior, unsigned char _dsi_routine,
                                       void* boa, ObjectId* oid,
                                       const CORBA_sequence_octet* reference_data, bool located,
                                       const CORBA::Octet* id, CORBA::ULong id_length);
    // Clears the entry for (poa, oid): id freed, reference released. The
    // caller unbinds the reference from the core first.
    void clear_ObjectReference(POA* poa, ObjectId* oid);
    // Removes every reference of the servant: each live entry's object leaves
    // its POA's active object map (when that POA still exists), its reference
    // is unbound from the core and released, and the entry is cleared.
    void deactivate_ObjectReference();
    // Copies of the entries whose POA still exists, in list order.
    std::vector<ObjectRefEntry> live_ObjectReferences();
    // A new reference to the object stored for (poa, oid), which the caller
    // releases, or null. Made under the reference-list lock: unlike the
    // pointer get_ObjectReference returns, it stays valid when another thread
    // clears the entry meanwhile.
    CORBA::Object* duplicate_ObjectReference(POA* poa, ObjectId* oid);
};

class RefCountServantBase : public virtual ServantBase {
private:
    std::atomic<CORBA::ULong> _ref_count;  // standard reference count, starts at 1

protected:
    RefCountServantBase();
    RefCountServantBase(const RefCountServantBase&);
    RefCountServantBase& operator=(const RefCountServantBase&);

public:
    ~RefCountServantBase() override;
    void _add_ref() override;
    // The decrement that reaches 0 deletes the servant.
    void _remove_ref() override;
};

// Holds one _add_ref/_remove_ref count of a servant.
class ServantBase_var {
private:
    ServantBase* _ptr;

public:
    ServantBase_var();
    ServantBase_var(ServantBase* p);  // takes the pointer over, no _add_ref
    ServantBase_var(const ServantBase_var& other);
    ~ServantBase_var();
    ServantBase_var& operator=(ServantBase* p);
    ServantBase_var& operator=(const ServantBase_var& other);
    ServantBase* operator->() const;
    ServantBase* in() const;
    ServantBase*& inout();
    ServantBase*& out();
    ServantBase* _retn();
};

// Base of servants that answer requests through the dynamic skeleton
// interface, written in either of two forms:
//  - the standard form overrides invoke(CORBA::ServerRequest_ptr), which
//    serves the request through the ServerRequest's standard calls, and
//    _primary_interface(oid, poa), which returns a new string;
//  - the environment form overrides invoke(request, env), which reads the
//    request and writes its reply itself, and _primary_interface(oid, poa,
//    env), which returns a string the servant keeps.
// The layer calls the environment forms. The default of invoke here
// answers _is_a, _non_existent and _get_interface as the servant base does
// and hands every other request to invoke(ServerRequest_ptr), then writes
// the reply from what that set. The servant base's _primary_interface and
// _is_a, for a servant that sets no _intf, take the standard
// _primary_interface's answer (kept, one copy of each distinct id, freed
// with the servant; _is_a also knows "IDL:omg.org/CORBA/Object:1.0"). The
// standard invoke's default raises NO_IMPLEMENT, and so does the standard
// _primary_interface's when the environment form is not the servant's
// either (otherwise it gives a copy of that form's answer): a servant that
// overrides neither invoke answers every request with NO_IMPLEMENT, one
// that overrides neither _primary_interface cannot be activated (the
// NO_IMPLEMENT its primary interface raises fails the activation). Minor
// code 0x5A580308 for both.
//
// Lock: the kept ids have a lock of their own, a leaf taken for the lookup
// and insertion only.
class DynamicImplementation : public virtual ServantBase {
public:
    DynamicImplementation();
    DynamicImplementation(const DynamicImplementation&);
    DynamicImplementation& operator=(const DynamicImplementation&);
    ~DynamicImplementation() override;
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& _ev) override;
    virtual void invoke(CORBA::ServerRequest_ptr request);
    virtual char* _primary_interface(const ObjectId& oid, POA_ptr poa);
    using ServantBase::_primary_interface;
    // A null reference; neither activates the servant nor looks at a request.
    CORBA::Object* _this();

    // For the servant base: the kept copy of the standard form's answer.
    char* _kept_primary_interface(const ObjectId& oid, POA_ptr poa);

private:
    // The kept copies, made on first use (dynamic_skeleton.cpp).
    struct PrimaryIds;
    std::atomic<PrimaryIds*> _primary_ids{nullptr};
};

// One entry of a servant's reference list: the object (poa, id) and its
// reference. A cleared entry keeps its place with all three null.
class ObjectRefList {
public:
    POA* _m_poa;                  // the POA's facade, compared by address; not owned
    ObjectId* _m_oid;             // owned
    CORBA::Object* _m_object_ref; // owned (one count)
    ObjectRefList* next;          // next entry, null at the end

    ObjectRefList();
    // Deletes the rest of the chain; releases neither ids nor references.
    ~ObjectRefList();

    POA* get_poa();
    void set_poa(POA* poa);
    ObjectId* get_oid();
    void set_oid(ObjectId* oid);
    CORBA::Object* get_object_ref();
    void set_object_ref(CORBA::Object* ref);
    ObjectRefList* get_next();
    void set_next(ObjectRefList* n);

private:
    ObjectRefList(const ObjectRefList&) = delete;
    ObjectRefList& operator=(const ObjectRefList&) = delete;
};

}  // namespace PortableServer

// Node of the delete list and of the lifespan list.
class POA_ServantList {
private:
    PortableServer::ServantBase* _svt;
    POA_ServantList* _next;

public:
    POA_ServantList();
    explicit POA_ServantList(PortableServer::ServantBase* svt);
    ~POA_ServantList();

    PortableServer::ServantBase* get_servant();
    POA_ServantList* get_next();
    void set_next(POA_ServantList* n);

    // Appends a node for `svt` at the tail; no duplicate test.
    static void add_servant(POA_ServantList*& root, PortableServer::ServantBase* svt);
    // Unlinks and deletes the first node holding `svt`.
    static void remove_servant(POA_ServantList*& root, PortableServer::ServantBase* svt);
    // 1 when some node holds `svt`.
    static unsigned char search_servant(POA_ServantList*& root, PortableServer::ServantBase* svt);

    // ---- The two passes of the periodic tick ----------------------------
    // Delete pass: takes the whole delete list under its lock, then, with no
    // lock held, for each listed servant removes its references and every
    // active object map entry that still holds it, and deletes it. A servant
    // that a POA took as its default servant after it was listed is kept and
    // listed again. Returns the number of servants deleted.
    static CORBA::ULong delete_listed_servants();
    // Lifespan pass: takes off the lifespan list every servant whose end
    // (_timer) is at or before `now`, then, with no lock held, removes its
    // references and condemns it (servant_delete). Returns the number ended.
    // The servants it works on are marked for that time: a servant deleted
    // meanwhile waits in its destructor (withdraw_from_lifespans) until the
    // pass is done with it.
    static CORBA::ULong end_expired_lifespans(std::time_t now);
    // Takes `svt` off the lifespan list; when the lifespan pass is working on
    // it, waits until the pass is done with it. Called by ~ServantBase.
    static void withdraw_from_lifespans(PortableServer::ServantBase* svt);
};

// Servants waiting to be deleted (guarded by poa_svt_delete_mutex).
extern POA_ServantList* servant_delete_list;
// Servants with a lifespan timer (guarded by poa_svt_lifespan_mutex).
extern POA_ServantList* servant_lifespan_list;

// Accessors of the core's server request (`req` is its core reference; `env`
// is never written).
extern "C" {
void* server_CORBA_ServerRequest_request(void* req, CORBA_Environment* env);
CORBA::ULong server_CORBA_ServerRequest_request_type(void* req, CORBA_Environment* env);
unsigned char server_CORBA_ServerRequest_response_expected(void* req, CORBA_Environment* env);
// A new copy of the operation name (CORBA_string_alloc; free with CORBA_free).
char* server_CORBA_ServerRequest_operation(void* req, CORBA_Environment* env);
}

#endif
