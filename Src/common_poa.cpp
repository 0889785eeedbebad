// A servant's reference list, its lifespan timer, its condemnation, and the
// process-wide delete and lifespan lists with the two passes of the tick.
//
// Lock order kept here (the layer's one order):
//   poa_mutex > map lock > poa_svt_objref_mutex > poa_svt_lifespan_mutex >
//   poa_svt_ref_counter_mutex > poa_svt_delete_mutex >
//   poa_default_servant_ref_mutex
// - The reference-list lock is never held while poa_mutex or the map lock is
//   taken: deactivate_ObjectReference copies the live entries under it, gives
//   it back, finds the POA records and removes map entries and core binds,
//   then takes it again to clear the entries.
// - servant_delete clears the timer (lifespan lock) before it takes the
//   request-count lock, and touches the servant no more once it has given
//   that lock back (the tick may delete it from then on).
// - The tick passes take each list lock only to detach or pick servants, and
//   do all other work with no list lock held. The passes run one at a time.
// - The lifespan pass marks the servants it works on under its own small
//   lock (taken after the lifespan lock, or alone; nothing under it), so that
//   a servant's destructor waits until the pass is done with it.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/time.h>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore.h"
#include "poa.h"
#include "poa_trace.h"
#include "poainfo.h"
#include "servantbase_refindex.h"

POA_ServantList* servant_delete_list = nullptr;
POA_ServantList* servant_lifespan_list = nullptr;

namespace {

unsigned long ptr_value(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Holds one of the layer's locks for a scope.
class Hold {
public:
    Hold(void (*reserve)(), void (*release)()) : _release(release) { reserve(); }
    ~Hold() { _release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    void (*_release)();
};

// Serialises the two passes of the tick: a servant picked by one pass cannot
// be deleted by the other meanwhile. Taken before any other lock.
std::mutex& tick_lock()
{
    static std::mutex m;
    return m;
}

CORBA_Environment fresh_core_env()
{
    CORBA_Environment e;
    std::memset(&e, 0, sizeof e);
    return e;
}

bool same_object(PortableServer::ObjectRefList* e, PortableServer::POA* poa,
                 PortableServer::ObjectId* oid)
{
    return e->_m_poa && e->_m_oid && e->_m_poa == poa && oid_is_equivalent(e->_m_oid, oid);
}

// The record of a POA whose facade is `facade`, found by address among the
// records of the tree without following the address; null when no record of
// the tree has that facade (its POA was destroyed). Call with poa_mutex held.
POAInfo* record_of_live_facade(PortableServer::POA* facade)
{
    if (!facade || !root_poa_info)
        return nullptr;
    std::vector<POAInfo*> pending{root_poa_info};
    while (!pending.empty()) {
        POAInfo* r = pending.back();
        pending.pop_back();
        if (r->poa_object == facade)
            return r;
        for (POAInfo* c = r->first_child; c; c = c->siblings)
            pending.push_back(c);
    }
    return nullptr;
}

bool facade_is_live(PortableServer::POA* facade)
{
    Hold tree(poa_mutex_reserve, poa_mutex_release);
    return record_of_live_facade(facade) != nullptr;
}

}  // namespace

namespace PortableServer {

// ---------------------------------------------------------------------------
// ObjectRefList

ObjectRefList::ObjectRefList()
    : _m_poa(nullptr), _m_oid(nullptr), _m_object_ref(nullptr), next(nullptr)
{
}

ObjectRefList::~ObjectRefList()
{
    // The rest of the chain, one entry at a time (no recursion down a long list).
    ObjectRefList* rest = next;
    next = nullptr;
    while (rest) {
        ObjectRefList* following = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = following;
    }
}

POA* ObjectRefList::get_poa() { return _m_poa; }
void ObjectRefList::set_poa(POA* poa) { _m_poa = poa; }
ObjectId* ObjectRefList::get_oid() { return _m_oid; }
void ObjectRefList::set_oid(ObjectId* oid) { _m_oid = oid; }
CORBA::Object* ObjectRefList::get_object_ref() { return _m_object_ref; }
void ObjectRefList::set_object_ref(CORBA::Object* ref) { _m_object_ref = ref; }
ObjectRefList* ObjectRefList::get_next() { return next; }
void ObjectRefList::set_next(ObjectRefList* n) { next = n; }

// ---------------------------------------------------------------------------
// Reference list

namespace {

// Versions of reference lists: one counter for the process, so that a
// version never repeats, not even for a new servant at a freed one's address.
std::atomic<unsigned long long> reference_list_versions{0};

// The pair that this thread found listed last: servant, facade, the list's
// version then, and the id's bytes (ids up to kListedIdMax bytes).
constexpr CORBA::ULong kListedIdMax = 48;
struct ListedPair {
    const ServantBase* servant = nullptr;
    POA* poa = nullptr;
    unsigned long long version = 0;
    CORBA::ULong length = 0;
    CORBA::Octet id[kListedIdMax];
};
thread_local ListedPair listed_pair;

}  // namespace

void ServantBase::reference_list_changed()
{
    _object_ref_version.store(reference_list_versions.fetch_add(1, std::memory_order_relaxed) + 1,
                              std::memory_order_release);
}

void ServantBase::remember_listed(POA* poa, const CORBA::Octet* id, CORBA::ULong length)
{
    const unsigned long long version = _object_ref_version.load(std::memory_order_relaxed);
    ListedPair& p = listed_pair;
    if (version == 0 || length > kListedIdMax) {
        p.servant = nullptr;
        return;
    }
    p.servant = this;
    p.poa = poa;
    p.version = version;
    p.length = length;
    if (length)
        std::memcpy(p.id, id, length);
}

bool ServantBase::known_listed(POA* poa, const CORBA::Octet* id, CORBA::ULong length) const
{
    const ListedPair& p = listed_pair;
    return p.servant == this && p.poa == poa && p.length == length &&
           p.version == _object_ref_version.load(std::memory_order_acquire) &&
           (length == 0 || std::memcmp(p.id, id, length) == 0);
}

unsigned long long ServantBase::listed_at(POA* poa, const CORBA::Octet* id,
                                          CORBA::ULong length) const
{
    return known_listed(poa, id, length) ? listed_pair.version : 0;
}

ObjectRefIndex& ServantBase::reference_index()
{
    if (!_object_ref_index)
        _object_ref_index = new ObjectRefIndex;
    _object_ref_index->sync(_object_ref);
    return *_object_ref_index;
}

CORBA::Object* ServantBase::get_ObjectReference(POA* poa, ObjectId* oid)
{
    POA_TRACE("ServantBase::get_ObjectReference called...[poa = 0x%lx]", ptr_value(poa));
    Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
    if (!poa || !oid || !_object_ref) {
        POA_TRACE("ServantBase::get_ObjectReference end...[poa or oid or _object_ref is NULL]");
        return nullptr;
    }
    ObjectRefIndex& index = reference_index();
    const uint32_t position = index.find(poa, oid);
    if (position != AOM_POSITION_NONE) {
        ObjectRefList* e = index.at(position);
        POA_TRACE("ServantBase::get_ObjectReference end...[return obj_ref : obj_ref = 0x%lx]",
                  ptr_value(e->_m_object_ref));
        return e->_m_object_ref;
    }
    POA_TRACE("ServantBase::get_ObjectReference end...[return NULL]");
    return nullptr;
}

CORBA::Object* ServantBase::duplicate_ObjectReference(POA* poa, ObjectId* oid)
{
    Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
    CORBA::Object* ref = get_ObjectReference(poa, oid);
    return CORBA::is_nil(ref) ? nullptr : CORBA::Object::_duplicate(ref);
}

CORBA::Object* ServantBase::set_ObjectReference(POA* poa, CORBA::Object* ior,
                                                unsigned char _dsi_routine, void* boa,
                                                ObjectId* oid,
                                                const CORBA_sequence_octet* reference_data)
{
    const CORBA::Octet* data_id = nullptr;
    CORBA::ULong data_id_length = 0;
    const bool located = !WZ_sys_params.logging && reference_data &&
                         POAInfo::locate_oid(reference_data, &data_id, &data_id_length);
    return set_ObjectReference(poa, ior, _dsi_routine, boa, oid, reference_data, located, data_id,
                               data_id_length);
}

CORBA::Object* ServantBase::set_ObjectReference(POA* poa, CORBA::Object* ior,
                                                unsigned char _dsi_routine, void* boa,
                                                ObjectId* oid,
                                                const CORBA_sequence_octet* reference_data,
                                                bool located, const CORBA::Octet* data_id,
                                                CORBA::ULong data_id_length)
{
    POA_TRACE("ServantBase::set_ObjectReference called...[poa = 0x%lx, ior = 0x%lx]",
              ptr_value(poa), ptr_value(ior));
    // A request for the pair this thread found listed last, while the list
    // has not changed since: nothing to store, and no lock to take.
    const bool data_has_id = !WZ_sys_params.logging && reference_data && located;
    if (data_has_id && poa && ior && get_default_servant_ref() == 0 &&
        known_listed(poa, data_id, data_id_length))
        return nullptr;
    Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
    if (!poa || !ior) {
        POA_TRACE("ServantBase::set_ObjectReference end...[poa or ior is NULL]");
        return nullptr;
    }

    // The entry's id: a copy of the given one for a default servant, else
    // the id in the reference's data. A pair already in the list stores
    // nothing, so the id is looked up before the entry's copy is made: a
    // request for an object already listed allocates nothing here. With
    // tracing on the id is read with GetOid, whose lines belong to the trace.
    ObjectRefIndex& index = reference_index();
    ObjectId* entry_oid = nullptr;
    if (get_default_servant_ref() > 0) {
        if (!oid)
            return nullptr;
        if (index.find(poa, oid) != AOM_POSITION_NONE)
            return nullptr;
        entry_oid = new ObjectId(*oid);
    } else {
        // The caller's reference data when it has them (with tracing off),
        // else a copy read from the core here and freed below.
        CORBA_sequence_octet* read = nullptr;
        const CORBA_sequence_octet* data = WZ_sys_params.logging ? nullptr : reference_data;
        if (!data) {
            CORBA_Environment cenv = fresh_core_env();
            read = CORBA_BOA_get_id(boa, ior->get_ref(), &cenv);
            if (!read || cenv._major != CORBA::NO_EXCEPTION) {
                CORBA_free(read);
                return nullptr;
            }
            data = read;
        }
        if (WZ_sys_params.logging) {
            try {
                CORBA::Environment ev;
                POAInfo::GetOid(read, &entry_oid, ev);
            } catch (const CORBA::Exception&) {
                // Reference data that hold no whole id: nothing is stored.
                entry_oid = nullptr;
            }
            CORBA_free(read);
            if (entry_oid && index.find(poa, entry_oid) != AOM_POSITION_NONE) {
                delete entry_oid;
                return nullptr;
            }
        } else {
            // The caller's data were located above already.
            const CORBA::Octet* bytes = data_id;
            CORBA::ULong length = data_id_length;
            const bool located = read ? POAInfo::locate_oid(read, &bytes, &length) : data_has_id;
            if (located) {
                ObjectId view(length, length, const_cast<CORBA::Octet*>(bytes), 0);
                if (index.find(poa, &view) != AOM_POSITION_NONE) {
                    if (data_has_id)
                        remember_listed(poa, bytes, length);
                    CORBA_free(read);
                    return nullptr;
                }
                entry_oid = new ObjectId(view);
            }
            CORBA_free(read);
        }
    }
    if (!entry_oid)
        return nullptr;

    CORBA::Object* stored = ior;
    if (_dsi_routine == 1) {
        CORBA_Environment cenv = fresh_core_env();
        stored = new CORBA::Object();
        if (!stored) {
            delete entry_oid;
            return nullptr;
        }
        stored->set_ref(CORBA_object_duplicate(ior->get_ref(), &cenv));
    }
    ObjectRefList* entry = new ObjectRefList();
    entry->_m_poa = poa;
    entry->_m_oid = entry_oid;
    entry->_m_object_ref = stored;
    ObjectRefList* tail = index.tail();
    if (!tail)
        _object_ref = entry;
    else
        tail->next = entry;
    index.append(entry);
    reference_list_changed();
    if (data_has_id && !get_default_servant_ref())
        remember_listed(poa, data_id, data_id_length);
    if (!tail)
        POA_TRACE("ServantBase::set_ObjectReference end...[ior added in or_list top]");
    else
        POA_TRACE("ServantBase::set_ObjectReference end...[ior added in or_list]");
    return stored;
}

void ServantBase::clear_ObjectReference(POA* poa, ObjectId* oid)
{
    POA_TRACE("ServantBase::clear_ObjectReference called...[poa = 0x%lx]", ptr_value(poa));
    Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
    if (!poa || !oid || !_object_ref) {
        POA_TRACE("ServantBase::clear_ObjectReference end...[poa or oid or ior or _object_ref = NULL]");
        return;
    }
    ObjectRefIndex& index = reference_index();
    const uint32_t position = index.find(poa, oid);
    if (position != AOM_POSITION_NONE) {
        ObjectRefList* e = index.at(position);
        index.forget(position);
        reference_list_changed();
        delete e->_m_oid;
        e->_m_oid = nullptr;
        e->_m_poa = nullptr;
        CORBA::release(e->_m_object_ref);
        e->_m_object_ref = nullptr;
        POA_TRACE("ServantBase::clear_ObjectReference end...[poa_info is cleard and obj_ref is deleted]");
        return;
    }
    POA_TRACE("ServantBase::clear_ObjectReference end...[ior is not found in _object_ref]");
}

void ServantBase::deactivate_ObjectReference()
{
    POA_TRACE("ServantBase::dectivate_ObjectReference called...");

    // A live entry as copied under the reference-list lock.
    struct Pending {
        ObjectRefList* entry;  // nodes are never unlinked while the servant lives
        uint32_t position;     // its place in the list
        POA* poa;
        ObjectId oid;
        CORBA::Object* ref;    // own duplicate, or null
    };
    std::vector<Pending> pending;
    {
        Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
        if (!_object_ref) {
            POA_TRACE("ServantBase::deactivate_ObjectReference end...[_object_ref = NULL]");
            return;
        }
        ObjectRefIndex& index = reference_index();
        for (uint32_t position = 0; position < index.size(); ++position) {
            ObjectRefList* e = index.at(position);
            if (!e->_m_poa || !e->_m_oid)
                continue;
            if (e->_m_oid->length() == 0) {
                index.forget(position);
                reference_list_changed();
                delete e->_m_oid;
                e->_m_oid = nullptr;
                e->_m_poa = nullptr;
                continue;
            }
            CORBA::Object* dup =
                CORBA::is_nil(e->_m_object_ref) ? nullptr : CORBA::Object::_duplicate(e->_m_object_ref);
            pending.push_back(Pending{e, position, e->_m_poa, *e->_m_oid, dup});
        }
    }

    for (Pending& p : pending) {
        {
            // poa_mutex, then the map lock. The facade's address is compared
            // with the facades of the tree's records before it is followed,
            // so an entry whose POA was destroyed never reaches a dead facade;
            // holding poa_mutex keeps the record from being unlinked and
            // freed while its map is used.
            Hold tree(poa_mutex_reserve, poa_mutex_release);
            POAInfo* info = nullptr;
            if (record_of_live_facade(p.poa)) {
                CORBA::Environment ev;
                try {
                    info = POAInfo::findPOAInfo(p.poa, ev);
                } catch (const CORBA::Exception&) {
                    info = nullptr;
                }
            }
            // Only this servant's entries of the id go: the id may have a new
            // incarnation by now (incarnate replaces a condemned servant), or
            // concurrent incarnations may have entered several servants.
            if (info && info->servant_retention_policy == servantRetentionPolicy_RETAIN_tag &&
                info->active_object_map)
                info->active_object_map->removeByIdAndServant(&p.oid, this);
        }
        if (p.ref) {
            CORBA_Environment cenv = fresh_core_env();
            QJ_poa_sem_reserve(0, __LINE__);
            CORBA_ORB_unbind_object2(POAInfo::_orb, p.ref->get_ref(), nullptr, &cenv);
            QJ_poa_sem_release(0, __LINE__);
        }
    }

    {
        Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
        ObjectRefIndex& index = reference_index();
        for (Pending& p : pending) {
            ObjectRefList* e = p.entry;
            // Another thread may have cleared the entry meanwhile.
            if (!same_object(e, p.poa, &p.oid))
                continue;
            if (p.position < index.size() && index.at(p.position) == e)
                index.forget(p.position);
            reference_list_changed();
            delete e->_m_oid;
            e->_m_oid = nullptr;
            CORBA::release(e->_m_object_ref);
            e->_m_object_ref = nullptr;
            e->_m_poa = nullptr;
        }
    }
    for (Pending& p : pending)
        CORBA::release(p.ref);
}

std::vector<ObjectRefEntry> ServantBase::live_ObjectReferences()
{
    std::vector<ObjectRefEntry> entries;
    {
        Hold lock(poa_svt_objref_mutex_reserve, poa_svt_objref_mutex_release);
        for (ObjectRefList* e = _object_ref; e; e = e->next)
            if (e->_m_poa && e->_m_oid)
                entries.push_back(ObjectRefEntry{e->_m_poa, *e->_m_oid});
    }
    std::vector<ObjectRefEntry> live;
    for (ObjectRefEntry& e : entries)
        if (facade_is_live(e.poa))
            live.push_back(e);
    return live;
}

// ---------------------------------------------------------------------------
// Lifespan timer, condemnation, delete list

int ServantBase::get_timer()
{
    return _timer.load(std::memory_order_relaxed);
}

void ServantBase::set_timer(int timer, CORBA::Environment& _ev)
{
    POA_TRACE("ServantBase::set_timer called...[timer = %d]", get_timer());
    if (timer < 0) {
        // Refused before anything is looked at: timer and list stay as they are.
        CORBA::StExcep::BAD_PARAM* e = new CORBA::StExcep::BAD_PARAM();
        POA_TRACE("ServantBase::set_timer");
        e->minor(0x5A580007);
        CORBA::StExcep::BAD_PARAM copy(*e);
        _ev.exception(e);
        POA_TRACE("ServantBase::set_timer [timer is wrong .. throw BAD_PARAM]");
        throw copy;
    }
    {
        Hold lock(poa_svt_lifespan_mutex_reserve, poa_svt_lifespan_mutex_release);
        if (timer > 0) {
            struct timeval now;
            ::gettimeofday(&now, nullptr);
            // An end beyond the clock's 32-bit range stays at its last second
            // instead of wrapping into the past.
            long long end = static_cast<long long>(now.tv_sec) + timer;
            _timer.store(end > INT32_MAX ? INT32_MAX : static_cast<CORBA::Long>(end),
                         std::memory_order_relaxed);
            if (!POA_ServantList::search_servant(servant_lifespan_list, this)) {
                POA_ServantList::add_servant(servant_lifespan_list, this);
                _lifespan_listed.store(true, std::memory_order_relaxed);
                POA_TRACE("ServantBase::set_timer [timer of Servant = %d]", get_timer());
            } else {
                POA_TRACE("ServantBase::set_timer [timer is changed .. timer = %d]", get_timer());
            }
        } else if (POA_ServantList::search_servant(servant_lifespan_list, this)) {
            POA_ServantList::remove_servant(servant_lifespan_list, this);
            _timer.store(0, std::memory_order_relaxed);
            POA_TRACE("ServantBase::set_timer [timer is cleared .. timer = %d]", get_timer());
        }
    }
    POA_TRACE("ServantBase::set_timer end...");
}

void ServantBase::servant_delete()
{
    POA_TRACE("ServantBase::servant_delete called...");
    if (get_default_servant_ref() > 0)
        return;

    // The timer first: once the request-count step below has given its lock
    // back, the tick may delete the servant at any time.
    bool timer_set;
    {
        Hold lock(poa_svt_lifespan_mutex_reserve, poa_svt_lifespan_mutex_release);
        timer_set = get_timer() > 0;
        if (timer_set) {
            CORBA::Environment ev;
            set_timer(0, ev);
        }
    }
    if (timer_set)
        POA_TRACE("ServantBase::servant_delete [timer of Servant is cleared...]");

    {
        // The mark and the count are one word: the count seen as the mark is
        // set decides, and a request still running lists the servant when
        // it gives the last count back (give_request).
        Hold lock(poa_svt_ref_counter_mutex_reserve, poa_svt_ref_counter_mutex_release);
        if (mark_condemned()) {
            add_delete_list();
            POA_TRACE("ServantBase::servant_delete [ServantBase::add_delete_list invoke]");
        } else {
            POA_TRACE("ServantBase::servant_delete [Servant is to be deleted...]");
        }
    }
    POA_TRACE("ServantBase::servant_delete end...");
}

void ServantBase::add_delete_list()
{
    POA_TRACE("ServantBase::add_delete_list called...");
    {
        Hold lock(poa_svt_delete_mutex_reserve, poa_svt_delete_mutex_release);
        if (get_deleted() == 1) {
            POA_TRACE("ServantBase::add_delete_list [Servant is already added DeleteList]");
        } else {
            POA_ServantList::add_servant(servant_delete_list, this);
            set_deleted(1);
            POA_TRACE("ServantBase::add_delete_list [Servant is added on DeleteList]");
        }
    }
    POA_TRACE("ServantBase::add_delete_list end...");
}

}  // namespace PortableServer

// ---------------------------------------------------------------------------
// POA_ServantList

POA_ServantList::POA_ServantList() : _svt(nullptr), _next(nullptr) {}

POA_ServantList::POA_ServantList(PortableServer::ServantBase* svt) : _svt(svt), _next(nullptr) {}

POA_ServantList::~POA_ServantList() {}

PortableServer::ServantBase* POA_ServantList::get_servant() { return _svt; }
POA_ServantList* POA_ServantList::get_next() { return _next; }
void POA_ServantList::set_next(POA_ServantList* n) { _next = n; }

void POA_ServantList::add_servant(POA_ServantList*& root, PortableServer::ServantBase* svt)
{
    POA_ServantList* node = new (std::nothrow) POA_ServantList(svt);
    if (!node)
        return;
    if (!root) {
        root = node;
        return;
    }
    POA_ServantList* last = root;
    while (last->_next)
        last = last->_next;
    last->_next = node;
}

void POA_ServantList::remove_servant(POA_ServantList*& root, PortableServer::ServantBase* svt)
{
    if (!root || !svt)
        return;
    for (POA_ServantList** link = &root; *link; link = &(*link)->_next)
        if ((*link)->_svt == svt) {
            POA_ServantList* node = *link;
            *link = node->_next;
            delete node;
            return;
        }
}

unsigned char POA_ServantList::search_servant(POA_ServantList*& root,
                                              PortableServer::ServantBase* svt)
{
    if (!root || !svt)
        return 0;
    for (POA_ServantList* n = root; n; n = n->_next)
        if (n->_svt == svt)
            return 1;
    return 0;
}

CORBA::ULong POA_ServantList::delete_listed_servants()
{
    std::lock_guard<std::mutex> tick(tick_lock());
    POA_ServantList* listed;
    {
        Hold lock(poa_svt_delete_mutex_reserve, poa_svt_delete_mutex_release);
        listed = servant_delete_list;
        servant_delete_list = nullptr;
    }

    CORBA::ULong deleted = 0;
    POA_ServantList* kept = nullptr;
    while (listed) {
        POA_ServantList* node = listed;
        listed = node->_next;
        PortableServer::ServantBase* svt = node->_svt;
        delete node;
        if (!svt)
            continue;
        if (svt->get_default_servant_ref() > 0) {
            // A POA took it as its default servant after it was listed.
            add_servant(kept, svt);
            continue;
        }
        svt->deactivate_ObjectReference();
        // No map may keep an entry for a servant that no longer exists.
        ActiveObjectMap::removeServant(svt);
        {
            Hold lock(poa_svt_lifespan_mutex_reserve, poa_svt_lifespan_mutex_release);
            remove_servant(servant_lifespan_list, svt);
        }
        delete svt;
        ++deleted;
    }
    if (kept) {
        Hold lock(poa_svt_delete_mutex_reserve, poa_svt_delete_mutex_release);
        POA_ServantList** tail = &servant_delete_list;
        while (*tail)
            tail = &(*tail)->_next;
        *tail = kept;
    }
    return deleted;
}

namespace {

// The servants the lifespan pass works on with no layer lock held. A servant
// enters under poa_svt_lifespan_mutex, as it leaves the lifespan list, and
// leaves once the pass is done with it; the lock below is taken after the
// lifespan lock or alone, and nothing is taken under it.
struct LifespanPass {
    std::mutex lock;
    std::condition_variable done;
    std::vector<PortableServer::ServantBase*> working;
    bool has(PortableServer::ServantBase* svt) const
    {
        return std::find(working.begin(), working.end(), svt) != working.end();
    }
};

LifespanPass& lifespan_pass()
{
    static LifespanPass* pass = new LifespanPass;
    return *pass;
}

}  // namespace

CORBA::ULong POA_ServantList::end_expired_lifespans(std::time_t now)
{
    std::lock_guard<std::mutex> tick(tick_lock());
    LifespanPass& pass = lifespan_pass();
    std::vector<PortableServer::ServantBase*> expired;
    {
        Hold lock(poa_svt_lifespan_mutex_reserve, poa_svt_lifespan_mutex_release);
        std::lock_guard<std::mutex> marking(pass.lock);
        POA_ServantList** link = &servant_lifespan_list;
        while (*link) {
            POA_ServantList* node = *link;
            PortableServer::ServantBase* svt = node->_svt;
            if (svt && static_cast<long long>(now) >= svt->get_timer()) {
                expired.push_back(svt);
                pass.working.push_back(svt);
                *link = node->_next;  // off the list; _timer keeps its value
                delete node;
            } else {
                link = &node->_next;
            }
        }
    }
    for (PortableServer::ServantBase* svt : expired) {
        svt->deactivate_ObjectReference();
        svt->servant_delete();
        std::lock_guard<std::mutex> marking(pass.lock);
        pass.working.erase(std::find(pass.working.begin(), pass.working.end(), svt));
        pass.done.notify_all();
    }
    return static_cast<CORBA::ULong>(expired.size());
}

void POA_ServantList::withdraw_from_lifespans(PortableServer::ServantBase* svt)
{
    LifespanPass& pass = lifespan_pass();
    poa_svt_lifespan_mutex_reserve();
    remove_servant(servant_lifespan_list, svt);
    std::unique_lock<std::mutex> marking(pass.lock);
    poa_svt_lifespan_mutex_release();
    pass.done.wait(marking, [&] { return !pass.has(svt); });
}
