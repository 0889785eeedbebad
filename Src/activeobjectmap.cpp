// The active object map: blocks of 1024 slots in chain order (blocks in the
// order they were added, slots 0 to 1023). Lookups, insertions and removals
// go through the map's indexes (activeobjectmap_index.h), which give the
// slot a walk in chain order would reach: the first entry of an id or a
// servant is its lowest position, the slot an insertion fills is the lowest
// free position. The walks that visit every slot anyway (clear_servants,
// etherealize, the client-data search) still walk the blocks.
//
// Lock order kept here: the map lock (core POA semaphore 0) is taken first;
// the servants' reference-list lock may be taken under it (clear_servants);
// the chain lock comes last and is held only around chain changes and chain
// walks. The servant activator is called with no lock held.
#include "activeobjectmap.h"
#include "activeobjectmap_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "orbcore.h"
#include "orbsock.h"
#include "direct_binding.h"
#include "poa_trace.h"
#include "poainfo.h"

ActiveObjectMap* _root_aom = nullptr;

namespace {

// Guards _root_aom, _next_aom and _pre_aom of every block, and last_aom.
std::mutex& chain_lock()
{
    static std::mutex m;
    return m;
}

// Last block of the process-wide chain (null while the chain is empty), so
// that a new block is appended without a walk of the chain.
ActiveObjectMap* last_aom = nullptr;

// Appends `block` at the end of the process-wide chain.
void append_to_chain(ActiveObjectMap* block)
{
    std::lock_guard<std::mutex> g(chain_lock());
    block->_next_aom = nullptr;
    block->_pre_aom = last_aom;
    if (last_aom)
        last_aom->_next_aom = block;
    else
        _root_aom = block;
    last_aom = block;
}

uint32_t id_hash(PortableServer::ObjectId* oid)
{
    return aom_hash_bytes(oid->get_buffer(), oid->length());
}

const uint32_t SLOT_MASK = (1u << AOM_BLOCK_SHIFT) - 1;
static_assert((1 << AOM_BLOCK_SHIFT) == AOM_BLOCK_SIZE, "positions assume 1024 slots per block");

// Holds the map lock for one scope.
class MapLock {
public:
    explicit MapLock(int line) : _line(line) { QJ_poa_sem_reserve(0, line); }
    ~MapLock() { QJ_poa_sem_release(0, _line); }
    MapLock(const MapLock&) = delete;
    MapLock& operator=(const MapLock&) = delete;

private:
    int _line;
};

unsigned long ptr_value(const void* p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// What the core reported about the client of the running request.
struct ClientData {
    int32_t fd = 0;
    unsigned char is_ipv6 = 0;
    unsigned char addr[16] = {0};
};

void trace_address(int32_t fd, unsigned char is_ipv6, const void* addr)
{
    if (!WZ_sys_params.logging)
        return;
    if (is_ipv6) {
        char text[65];
        const char* s = WZ_inet_ntop(QJ_af_inet6, addr, text, sizeof text);
        POA_TRACE("  fd = %d, host_ipv6 = %s", fd, s ? s : "NULL");
    } else {
        char text[22];
        const char* s = WZ_inet_ntop(QJ_af_inet, addr, text, sizeof text);
        POA_TRACE("  fd = %d, host_ipv4 = %s", fd, s ? s : "NULL");
    }
}

// Asks the core for the client of the running request. False when client
// information is switched off or the core knows no client.
bool capture_client(ClientData& cd)
{
    if (WZ_boa_lib_get_iswitch() != 1)
        return false;
    POA_TRACE("  WZ_ext_get_client_info_ip6 call");
    CORBA_Environment env;  // the core does not write it for this call
    env._major = 0;
    if (!WZ_ext_get_client_info_ip6(&cd.fd, &cd.is_ipv6, cd.addr, nullptr, nullptr, &env)) {
        POA_TRACE("  No client data!!!");
        cd = ClientData();
        return false;
    }
    return true;
}

void store_client(_ActiveObjectEntry& e, const ClientData& cd)
{
    e.fd = cd.fd;
    if (cd.is_ipv6) {
        e.host_ipv4 = 0;
        std::memcpy(e.host_ipv6, cd.addr, 16);
    } else {
        std::memcpy(&e.host_ipv4, cd.addr, 4);
        std::memset(e.host_ipv6, 0, 16);
    }
}

// On a lookup hit: the entry takes the client of the running request.
void refresh_client(_ActiveObjectEntry& e)
{
    ClientData cd;
    if (!capture_client(cd))
        return;
    store_client(e, cd);
    trace_address(cd.fd, cd.is_ipv6, cd.addr);
}

bool client_matches(const _ActiveObjectEntry& e, int32_t fd, const void* host_addr,
                    unsigned char is_ipv6)
{
    if (e.fd != fd)
        return false;
    if (!is_ipv6)
        return std::memcmp(&e.host_ipv4, host_addr, 4) == 0;
    return std::memcmp(e.host_ipv6, host_addr, 16) == 0;
}

// The map's own copy of an id: the sequence and its octets in one block of
// the binding's heap, so that deleting the sequence frees both (the sequence
// does not own its buffer as a separate array). Null when no memory is left.
PortableServer::ObjectId* map_copy(const PortableServer::ObjectId& id)
{
    const CORBA::ULong n = id.length();
    void* block = PortableServer::ObjectId::operator new(sizeof(PortableServer::ObjectId) + n);
    if (!block)
        return nullptr;
    CORBA::Octet* bytes = n ? static_cast<CORBA::Octet*>(block) + sizeof(PortableServer::ObjectId)
                            : nullptr;
    if (n)
        std::memcpy(bytes, id.get_buffer(), n);
    return new (block) PortableServer::ObjectId(n, n, bytes, 0);
}

void empty_slot(_ActiveObjectEntry& e)
{
    delete e.oid;  // ObjectId's class-level delete is wz_delete
    e.oid = nullptr;
    e.p_servant = nullptr;
    e.fd = 0;
    e.host_ipv4 = 0;
    std::memset(e.host_ipv6, 0, 16);
}

}  // namespace

unsigned char oid_is_equivalent(PortableServer::ObjectId* a, PortableServer::ObjectId* b)
{
    const bool tracing = WZ_sys_params.logging != 0;
    POA_TRACE_IF(tracing, "oid_is_equivalent called...");
    CORBA::ULong len1 = a->length();
    CORBA::ULong len2 = b->length();
    POA_TRACE_IF(tracing, "  len1 = %d, len2 = %d", static_cast<int>(len1), static_cast<int>(len2));
    if (len1 != len2)
        return 0;
    // Raw octets, no normalisation.
    if (len1 != 0 && std::memcmp(a->get_buffer(), b->get_buffer(), len1) != 0)
        return 0;
    POA_TRACE_IF(tracing, "oid_is_equivalent end...");
    return 1;
}

ActiveObjectMap::ActiveObjectMap()
    : _next_aom(nullptr), _pre_aom(nullptr), next(nullptr), _index(new AomIndex)
{
    std::memset(static_cast<void*>(entries), 0, sizeof entries);
    _index->blocks.push_back(this);
    _index->free_slots.add_block();
    append_to_chain(this);
}

ActiveObjectMap::ActiveObjectMap(AomIndex* index)
    : _next_aom(nullptr), _pre_aom(nullptr), next(nullptr), _index(index)
{
    std::memset(static_cast<void*>(entries), 0, sizeof entries);
    _index->blocks.push_back(this);
    _index->free_slots.add_block();
    append_to_chain(this);
}

ActiveObjectMap::~ActiveObjectMap()
{
    {
        std::lock_guard<std::mutex> g(chain_lock());
        if (_pre_aom)
            _pre_aom->_next_aom = _next_aom;
        else if (_root_aom == this)
            _root_aom = _next_aom;
        if (_next_aom)
            _next_aom->_pre_aom = _pre_aom;
        else if (last_aom == this)
            last_aom = _pre_aom;
        _next_aom = _pre_aom = nullptr;
    }
    for (_ActiveObjectEntry& e : entries)
        if (e.oid) {
            delete e.oid;
            e.oid = nullptr;
        }
    // The rest of the overflow chain, one block at a time (each block's own
    // destructor would otherwise recurse down the chain).
    ActiveObjectMap* rest = next;
    next = nullptr;
    while (rest) {
        ActiveObjectMap* following = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = following;
    }
    // The first block owns the indexes; it goes last.
    if (_index && !_index->blocks.empty() && _index->blocks[0] == this)
        delete _index;
    _index = nullptr;
}

_ActiveObjectEntry& ActiveObjectMap::slot_at(uint32_t position)
{
    return _index->blocks[position >> AOM_BLOCK_SHIFT]->entries[position & SLOT_MASK];
}

bool ActiveObjectMap::slot_holds_id(uint32_t position, PortableServer::ObjectId* oid)
{
    _ActiveObjectEntry& e = slot_at(position);
    return e.oid && oid_is_equivalent(e.oid, oid);
}

bool ActiveObjectMap::slot_holds_servant(uint32_t position, PortableServer::ServantBase* p_servant)
{
    _ActiveObjectEntry& e = slot_at(position);
    return e.oid && e.p_servant == p_servant;
}

_ActiveObjectEntry& ActiveObjectMap::fill_slot(uint32_t position, PortableServer::ObjectId* oid,
                                               PortableServer::ServantBase* p_servant,
                                               uint32_t id_hash, uint32_t servant_hash,
                                               bool id_new, bool servant_new)
{
    _ActiveObjectEntry& e = slot_at(position);
    e.oid = oid;
    e.p_servant = p_servant;
    e.deactivated = 0;
    _index->free_slots.take(position);
    if (id_new)
        _index->by_id.add_new(id_hash, position);
    else
        _index->by_id.add(id_hash, position, [&](uint32_t p) { return slot_holds_id(p, oid); });
    add_servant_position(p_servant, position, servant_hash, servant_new);
    return e;
}

uint32_t ActiveObjectMap::first_servant_position(PortableServer::ServantBase* p_servant,
                                                 uint32_t hash)
{
    uint32_t first = AOM_POSITION_NONE;
    if (p_servant && p_servant->_map_home_serial == _index->serial &&
        slot_holds_servant(p_servant->_map_home_position, p_servant))
        first = p_servant->_map_home_position;
    if (_index->by_servant.size() != 0) {
        const uint32_t listed = _index->by_servant.first(
            hash, [&](uint32_t p) { return slot_holds_servant(p, p_servant); });
        if (listed < first)
            first = listed;
    }
    return first;
}

std::vector<uint32_t> ActiveObjectMap::servant_positions(PortableServer::ServantBase* p_servant)
{
    std::vector<uint32_t> positions;
    if (_index->by_servant.size() != 0)
        positions = _index->by_servant.positions(
            aom_hash_pointer(p_servant), [&](uint32_t p) { return slot_holds_servant(p, p_servant); });
    if (p_servant && p_servant->_map_home_serial == _index->serial &&
        slot_holds_servant(p_servant->_map_home_position, p_servant)) {
        const uint32_t home = p_servant->_map_home_position;
        positions.insert(std::lower_bound(positions.begin(), positions.end(), home), home);
    }
    return positions;
}

void ActiveObjectMap::add_servant_position(PortableServer::ServantBase* p_servant,
                                           uint32_t position, uint32_t hash, bool index_new)
{
    if (p_servant && p_servant->_map_home_serial == 0) {
        p_servant->_map_home_serial = _index->serial;
        p_servant->_map_home_position = position;
    } else if (index_new) {
        _index->by_servant.add_new(hash, position);
    } else {
        _index->by_servant.add(hash, position,
                               [&](uint32_t p) { return slot_holds_servant(p, p_servant); });
    }
}

void ActiveObjectMap::remove_servant_position(PortableServer::ServantBase* p_servant,
                                              uint32_t position)
{
    if (p_servant && p_servant->_map_home_serial == _index->serial &&
        p_servant->_map_home_position == position) {
        p_servant->_map_home_serial = 0;
        p_servant->_map_home_position = 0;
        return;
    }
    _index->by_servant.remove(aom_hash_pointer(p_servant), position,
                              [&](uint32_t p) { return slot_holds_servant(p, p_servant); });
}

uint32_t ActiveObjectMap::free_position(bool* grew)
{
    uint32_t position = _index->free_slots.lowest();
    if (grew)
        *grew = position == AOM_POSITION_NONE;
    if (position != AOM_POSITION_NONE)
        return position;
    ActiveObjectMap* last = _index->blocks.back();
    ActiveObjectMap* block = new ActiveObjectMap(_index);
    last->next = block;
    return static_cast<uint32_t>(_index->blocks.size() - 1) << AOM_BLOCK_SHIFT;
}

void ActiveObjectMap::empty_slot_at(uint32_t position)
{
    // A direct call's binding may name this servant: stale from now on.
    direct_bindings_changed();
    _ActiveObjectEntry& e = slot_at(position);
    PortableServer::ObjectId* oid = e.oid;
    PortableServer::ServantBase* p_servant = e.p_servant;
    // Out of the indexes while the slot still holds its pair.
    _index->by_id.remove(id_hash(oid), position,
                         [&](uint32_t p) { return slot_holds_id(p, oid); });
    remove_servant_position(p_servant, position);
    _index->free_slots.give(position);
    empty_slot(e);
}

ActiveObjectMap* ActiveObjectMap::insertActiveObjectMap(PortableServer::ObjectId* oid,
                                                        PortableServer::ServantBase* p_servant)
{
    POA_TRACE("ActiveObjectMap::insertActiveObjectMap called...");
    int index = -1;
    {
        MapLock lock(__LINE__);
        ClientData cd;
        capture_client(cd);

        // Positions stay below 2^31 - 1 (two thousand million slots), far
        // beyond what memory holds.
        bool grew = false;
        const uint32_t position = free_position(&grew);
        _ActiveObjectEntry& e = fill_slot(position, oid, p_servant, id_hash(oid),
                                          aom_hash_pointer(p_servant), false, false);
        store_client(e, cd);
        trace_address(cd.fd, cd.is_ipv6, cd.addr);
        if (!grew) {
            POA_TRACE("  insert aom = 0x%lx oid = 0x%lx servant = 0x%lx", ptr_value(this),
                      ptr_value(oid), ptr_value(p_servant));
            index = static_cast<int>(position & SLOT_MASK);
        }
    }
    if (index >= 0)
        POA_TRACE("ActiveObjectMap::insertActiveObjectMap end...[insert ActiveObjectMap[%d]]",
                  index);
    else
        POA_TRACE("ActiveObjectMap::insertActiveObjectMap end...[allocate new ActiveObjectMap]");
    return this;
}

ActiveObjectMap::InsertOutcome ActiveObjectMap::insertChecked(const PortableServer::ObjectId& oid,
                                                              PortableServer::ServantBase* p_servant,
                                                              bool unique)
{
    PortableServer::ObjectId* key = const_cast<PortableServer::ObjectId*>(&oid);
    const uint32_t key_hash = id_hash(key);
    _index->by_id.prefetch(key_hash);
    const uint32_t servant_hash = aom_hash_pointer(p_servant);
    if (unique && _index->by_servant.size() != 0)
        _index->by_servant.prefetch(servant_hash);
    // The copy and the client are made while the buckets load; a check that
    // fails drops the copy, and a copy that failed counts only once both
    // checks have passed.
    std::unique_ptr<PortableServer::ObjectId> copy(map_copy(oid));
    ClientData cd;
    capture_client(cd);
    bool servant_new = false;
    bool id_new = false;
    if (unique) {
        const uint32_t held = first_servant_position(p_servant, servant_hash);
        if (held != AOM_POSITION_NONE) {
            refresh_client(slot_at(held));
            return SERVANT_ACTIVE;
        }
        servant_new = true;
        const uint32_t named =
            _index->by_id.first(key_hash, [&](uint32_t p) { return slot_holds_id(p, key); });
        if (named != AOM_POSITION_NONE) {
            _ActiveObjectEntry& e = slot_at(named);
            refresh_client(e);
            if (e.p_servant)
                return ID_ACTIVE;
        } else {
            id_new = true;
        }
    }
    if (!copy)
        return NO_MEMORY;
    const uint32_t position = free_position();
    _ActiveObjectEntry& e = fill_slot(position, copy.release(), p_servant, key_hash, servant_hash,
                                      id_new, servant_new);
    store_client(e, cd);
    return INSERTED;
}

PortableServer::ServantBase* ActiveObjectMap::servant_by_id(PortableServer::ObjectId* oid, bool* hit)
{
    const uint32_t position =
        _index->by_id.first(id_hash(oid), [&](uint32_t p) { return slot_holds_id(p, oid); });
    *hit = position != AOM_POSITION_NONE;
    if (!*hit)
        return nullptr;
    _ActiveObjectEntry& e = slot_at(position);
    refresh_client(e);
    return e.p_servant;
}

PortableServer::ServantBase* ActiveObjectMap::findServantById(PortableServer::ObjectId* oid)
{
    POA_TRACE("ActiveObjectMap::findServantById called...");
    PortableServer::ServantBase* found;
    bool hit;
    {
        MapLock lock(__LINE__);
        found = servant_by_id(oid, &hit);
    }
    if (hit)
        POA_TRACE("ActiveObjectMap::findServantById end...[return Servant]");
    else
        POA_TRACE("ActiveObjectMap::findServantById end...[return NULL]");
    return found;
}

PortableServer::ServantBase* ActiveObjectMap::findServantByIdHeld(PortableServer::ObjectId* oid)
{
    const bool tracing = WZ_sys_params.logging != 0;
    POA_TRACE_IF(tracing, "ActiveObjectMap::findServantById called...");
    bool hit;
    PortableServer::ServantBase* found = servant_by_id(oid, &hit);
    POA_TRACE_IF(tracing, hit ? "ActiveObjectMap::findServantById end...[return Servant]"
                              : "ActiveObjectMap::findServantById end...[return NULL]");
    return found;
}

PortableServer::ObjectId* ActiveObjectMap::findOidByServant(PortableServer::ServantBase* p_servant)
{
    POA_TRACE("ActiveObjectMap::findOidByServant called...[p_servant = 0x%lx]",
              ptr_value(p_servant));
    PortableServer::ObjectId* found = nullptr;
    {
        MapLock lock(__LINE__);
        const uint32_t position = first_servant_position(p_servant, aom_hash_pointer(p_servant));
        if (position != AOM_POSITION_NONE) {
            _ActiveObjectEntry& e = slot_at(position);
            POA_TRACE("  found oid. svt = 0x%lx", ptr_value(p_servant));
            refresh_client(e);
            found = e.oid;
        }
    }
    if (found)
        POA_TRACE("ActiveObjectMap::findOidByServant end...[return oid]");
    else
        POA_TRACE("ActiveObjectMap::findOidByServant end...[return NULL]");
    return found;
}

void ActiveObjectMap::deactivateByOid(PortableServer::ObjectId* oid)
{
    POA_TRACE("ActiveObjectMap::deactivateByOid called...");
    bool hit = false;
    {
        MapLock lock(__LINE__);
        const uint32_t position =
            _index->by_id.first(id_hash(oid), [&](uint32_t p) { return slot_holds_id(p, oid); });
        if (position != AOM_POSITION_NONE) {
            slot_at(position).deactivated = 1;
            hit = true;
        }
    }
    if (hit)
        POA_TRACE("ActiveObjectMap::deactivateByOid end...[servant is deactivated.]");
    else
        POA_TRACE("ActiveObjectMap::deactivateByOid end...");
}

void ActiveObjectMap::removeById(PortableServer::ObjectId* oid)
{
    POA_TRACE("ActiveObjectMap::removeById called...");
    {
        MapLock lock(__LINE__);
        const std::vector<uint32_t> positions = _index->by_id.positions(
            id_hash(oid), [&](uint32_t p) { return slot_holds_id(p, oid); });
        // The first entry of each block (positions come lowest first).
        uint32_t last_block = AOM_POSITION_NONE;
        for (uint32_t position : positions) {
            const uint32_t block = position >> AOM_BLOCK_SHIFT;
            if (block == last_block)
                continue;
            last_block = block;
            empty_slot_at(position);
            POA_TRACE("  data is removed.");
        }
    }
    POA_TRACE("ActiveObjectMap::removeByOid end...");
}

CORBA::ULong ActiveObjectMap::removeCondemnedById(PortableServer::ObjectId* oid)
{
    POA_TRACE("ActiveObjectMap::removeCondemnedById called...");
    CORBA::ULong removed = 0;
    {
        // The map lock keeps every servant of the map alive: the tick deletes
        // a servant only after it has been taken out of every map.
        MapLock lock(__LINE__);
        const std::vector<uint32_t> positions = _index->by_id.positions(
            id_hash(oid), [&](uint32_t p) { return slot_holds_id(p, oid); });
        for (uint32_t position : positions) {
            PortableServer::ServantBase* s = slot_at(position).p_servant;
            if (!s || (!s->get_to_be_deleted() && !s->get_deleted()))
                continue;
            empty_slot_at(position);
            ++removed;
            POA_TRACE("  data is removed.");
        }
    }
    POA_TRACE("ActiveObjectMap::removeCondemnedById end...[%u entries removed]",
              static_cast<unsigned>(removed));
    return removed;
}

CORBA::ULong ActiveObjectMap::removeByIdAndServant(PortableServer::ObjectId* oid,
                                                  PortableServer::ServantBase* p_servant)
{
    POA_TRACE("ActiveObjectMap::removeByIdAndServant called...[p_servant = 0x%lx]",
              ptr_value(p_servant));
    CORBA::ULong removed = 0;
    {
        MapLock lock(__LINE__);
        const std::vector<uint32_t> positions = _index->by_id.positions(
            id_hash(oid), [&](uint32_t p) { return slot_holds_id(p, oid); });
        for (uint32_t position : positions) {
            _ActiveObjectEntry& e = slot_at(position);
            if (e.p_servant != p_servant)
                continue;
            e.deactivated = 1;
            empty_slot_at(position);
            ++removed;
            POA_TRACE("  data is removed.");
        }
    }
    POA_TRACE("ActiveObjectMap::removeByIdAndServant end...[%u entries removed]",
              static_cast<unsigned>(removed));
    return removed;
}

void ActiveObjectMap::clear_servants(PortableServer::POA* poa)
{
    POA_TRACE("ActiveObjectMap::clear_servants called...[POA_ptr = 0x%lx]", ptr_value(poa));
    {
        // Map lock, then each servant's reference-list lock (the layer's
        // order). Holding the map lock keeps every servant of the map alive:
        // a servant is deleted only after it has been taken out of every map.
        MapLock lock(__LINE__);
        for (ActiveObjectMap* m = this; m; m = m->next)
            for (_ActiveObjectEntry& e : m->entries) {
                if (!e.p_servant || !e.oid)
                    continue;
                CORBA::Object* ref = e.p_servant->duplicate_ObjectReference(poa, e.oid);
                if (CORBA::is_nil(ref))
                    continue;
                CORBA_Environment cenv;
                std::memset(&cenv, 0, sizeof cenv);
                CORBA_ORB_unbind_object2(nullptr, ref->get_ref(), nullptr, &cenv);
                e.p_servant->clear_ObjectReference(poa, e.oid);
                CORBA::release(ref);
            }
    }
    POA_TRACE("ActiveObjectMap::clear_servants end...");
}

void ActiveObjectMap::etherealize(PortableServer::POA* poa_ptr, unsigned char etherealize_objects,
                                  unsigned char wait_for_completion_,
                                  PortableServer::ServantActivator* servantActivator_ptr,
                                  CORBA::Environment& _ev)
{
    POA_TRACE("ActiveObjectMap::etherealize called...[POA_ptr = 0x%lx, ServantActivator_ptr = 0x%lx]",
              ptr_value(poa_ptr), ptr_value(servantActivator_ptr));
    clear_servants(poa_ptr);

    // Note the entries under the map lock; the activator is application code
    // and runs with no layer lock held.
    std::vector<std::pair<PortableServer::ObjectId, PortableServer::ServantBase*>> objects;
    {
        MapLock lock(__LINE__);
        for (ActiveObjectMap* m = this; m; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (e.p_servant && e.oid)
                    objects.emplace_back(*e.oid, e.p_servant);
    }
    if (servantActivator_ptr)
        for (auto& object : objects)
            servantActivator_ptr->etherealize(object.first, poa_ptr, object.second,
                                              etherealize_objects, wait_for_completion_, _ev);
    POA_TRACE("ActiveObjectMap::etherealize end...");
}

PortableServer::ServantBase* ActiveObjectMap::searchServantByClientData(int32_t fd, void* host_addr,
                                                                       unsigned char is_ipv6)
{
    POA_TRACE("ActiveObjectMap::searchServantByClient called...");
    trace_address(fd, is_ipv6, host_addr);
    PortableServer::ServantBase* servant = nullptr;
    bool found = false;
    {
        MapLock lock(__LINE__);
        // Only this block and those after it in its own map; oid and the
        // mark are not consulted, so a free slot matches connection 0.
        for (ActiveObjectMap* m = this; m && !found; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (client_matches(e, fd, host_addr, is_ipv6)) {
                    servant = e.p_servant;
                    found = true;
                    break;
                }
    }
    if (found)
        POA_TRACE(is_ipv6 ? "ActiveObjectMap::searchServantByClientData end...[return Servant : ipv6]"
                          : "ActiveObjectMap::searchServantByClientData end...[return Servant : ipv4]");
    else
        POA_TRACE("ActiveObjectMap::searchServantByClientData end...[return NULL]");
    return servant;
}

std::vector<PortableServer::ServantBase*> ActiveObjectMap::servantsByClientData(
    int32_t fd, void* host_addr, unsigned char is_ipv6)
{
    std::vector<PortableServer::ServantBase*> servants;
    if (!host_addr)
        return servants;
    // Map lock, then chain lock: no block is linked, unlinked or freed while
    // the walk visits the chain.
    MapLock lock(__LINE__);
    std::lock_guard<std::mutex> g(chain_lock());
    for (ActiveObjectMap* block = _root_aom; block; block = block->_next_aom) {
        PortableServer::ServantBase* s = block->searchServantByClientData(fd, host_addr, is_ipv6);
        if (s)
            servants.push_back(s);
    }
    return servants;
}

CORBA::ULong ActiveObjectMap::removeServant(PortableServer::ServantBase* p_servant)
{
    POA_TRACE("ActiveObjectMap::removeServant called...[p_servant = 0x%lx]", ptr_value(p_servant));
    CORBA::ULong removed = 0;
    if (p_servant) {
        // The chain lists every block; each map is visited once, through its
        // first block, and its servant index names the slots.
        MapLock lock(__LINE__);
        std::lock_guard<std::mutex> g(chain_lock());
        for (ActiveObjectMap* block = _root_aom; block; block = block->_next_aom) {
            if (block->_index->blocks[0] != block)
                continue;
            const std::vector<uint32_t> positions = block->servant_positions(p_servant);
            for (uint32_t position : positions) {
                block->empty_slot_at(position);
                ++removed;
            }
        }
    }
    POA_TRACE("ActiveObjectMap::removeServant end...[%u entries removed]",
              static_cast<unsigned>(removed));
    return removed;
}
