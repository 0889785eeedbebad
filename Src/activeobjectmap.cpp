// The active object map: blocks of 1024 slots, searched linearly in chain
// order (blocks in the order they were added, slots 0 to 1023).
//
// Lock order kept here: the map lock (core POA semaphore 0) is taken first;
// the servants' reference-list lock may be taken under it (clear_servants);
// the chain lock comes last and is held only around chain changes and chain
// walks. The servant activator is called with no lock held.
#include "activeobjectmap.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "orbcore.h"
#include "orbsock.h"
#include "poa_trace.h"
#include "poainfo.h"

ActiveObjectMap* _root_aom = nullptr;

namespace {

// Guards _root_aom, _next_aom and _pre_aom of every block.
std::mutex& chain_lock()
{
    static std::mutex m;
    return m;
}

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
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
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
    POA_TRACE("oid_is_equivalent called...");
    CORBA::ULong len1 = a->length();
    CORBA::ULong len2 = b->length();
    POA_TRACE("  len1 = %d, len2 = %d", static_cast<int>(len1), static_cast<int>(len2));
    if (len1 != len2)
        return 0;
    const CORBA::Octet* p = a->get_buffer();
    const CORBA::Octet* q = b->get_buffer();
    for (CORBA::ULong i = 0; i < len1; ++i)
        if (p[i] != q[i])
            return 0;
    POA_TRACE("oid_is_equivalent end...");
    return 1;
}

ActiveObjectMap::ActiveObjectMap() : _next_aom(nullptr), _pre_aom(nullptr), next(nullptr)
{
    std::memset(static_cast<void*>(entries), 0, sizeof entries);
    std::lock_guard<std::mutex> g(chain_lock());
    if (!_root_aom) {
        _root_aom = this;
        return;
    }
    ActiveObjectMap* last = _root_aom;
    while (last->_next_aom)
        last = last->_next_aom;
    last->_next_aom = this;
    _pre_aom = last;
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

        ActiveObjectMap* last = this;
        for (ActiveObjectMap* m = this; m && index < 0; m = m->next) {
            last = m;
            for (int i = 0; i < AOM_BLOCK_SIZE; ++i)
                if (!m->entries[i].oid) {
                    _ActiveObjectEntry& e = m->entries[i];
                    e.oid = oid;
                    e.p_servant = p_servant;
                    e.deactivated = 0;
                    store_client(e, cd);
                    trace_address(cd.fd, cd.is_ipv6, cd.addr);
                    POA_TRACE("  insert aom = 0x%lx oid = 0x%lx servant = 0x%lx", ptr_value(this),
                              ptr_value(oid), ptr_value(p_servant));
                    index = i;
                    break;
                }
        }
        if (index < 0) {
            ActiveObjectMap* block = new ActiveObjectMap();
            _ActiveObjectEntry& e = block->entries[0];
            e.oid = oid;
            e.p_servant = p_servant;
            e.deactivated = 0;
            store_client(e, cd);
            trace_address(cd.fd, cd.is_ipv6, cd.addr);
            last->next = block;
        }
    }
    if (index >= 0)
        POA_TRACE("ActiveObjectMap::insertActiveObjectMap end...[insert ActiveObjectMap[%d]]",
                  index);
    else
        POA_TRACE("ActiveObjectMap::insertActiveObjectMap end...[allocate new ActiveObjectMap]");
    return this;
}

PortableServer::ServantBase* ActiveObjectMap::findServantById(PortableServer::ObjectId* oid)
{
    POA_TRACE("ActiveObjectMap::findServantById called...");
    PortableServer::ServantBase* found = nullptr;
    bool hit = false;
    {
        MapLock lock(__LINE__);
        for (ActiveObjectMap* m = this; m && !hit; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (e.oid && oid_is_equivalent(e.oid, oid)) {
                    refresh_client(e);
                    found = e.p_servant;
                    hit = true;
                    break;
                }
    }
    if (hit)
        POA_TRACE("ActiveObjectMap::findServantById end...[return Servant]");
    else
        POA_TRACE("ActiveObjectMap::findServantById end...[return NULL]");
    return found;
}

PortableServer::ObjectId* ActiveObjectMap::findOidByServant(PortableServer::ServantBase* p_servant)
{
    POA_TRACE("ActiveObjectMap::findOidByServant called...[p_servant = 0x%lx]",
              ptr_value(p_servant));
    PortableServer::ObjectId* found = nullptr;
    {
        MapLock lock(__LINE__);
        for (ActiveObjectMap* m = this; m && !found; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (e.oid && e.p_servant == p_servant) {
                    POA_TRACE("  found oid. svt = 0x%lx", ptr_value(p_servant));
                    refresh_client(e);
                    found = e.oid;
                    break;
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
        for (ActiveObjectMap* m = this; m && !hit; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (e.oid && oid_is_equivalent(e.oid, oid)) {
                    e.deactivated = 1;
                    hit = true;
                    break;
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
        for (ActiveObjectMap* m = this; m; m = m->next)
            for (_ActiveObjectEntry& e : m->entries)
                if (e.oid && oid_is_equivalent(e.oid, oid)) {
                    empty_slot(e);
                    POA_TRACE("  data is removed.");
                    break;  // at most one slot per block
                }
    }
    POA_TRACE("ActiveObjectMap::removeByOid end...");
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
        MapLock lock(__LINE__);
        std::lock_guard<std::mutex> g(chain_lock());
        for (ActiveObjectMap* block = _root_aom; block; block = block->_next_aom)
            for (_ActiveObjectEntry& e : block->entries)
                if (e.oid && e.p_servant == p_servant) {
                    empty_slot(e);
                    ++removed;
                }
    }
    POA_TRACE("ActiveObjectMap::removeServant end...[%u entries removed]",
              static_cast<unsigned>(removed));
    return removed;
}
