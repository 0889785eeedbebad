// The active object map of a RETAIN POA: a chain of blocks of 1024 slots,
// each slot pairing an ObjectId with its servant and the client connection
// the core reported when the object was activated or last looked up.
//
// All blocks of all maps are also linked into one process-wide chain from
// _root_aom, which the client-disconnect handling visits.
//
// Locks. Every map operation holds the map lock (core POA semaphore 0) for
// its whole walk; one lock serves all maps. The process-wide chain has a
// small lock of its own, the last in the layer's order: it is taken only to
// link or unlink a block and for walks of the chain (which take the map lock
// first). The map lock stands below poa_mutex and above every servant lock:
// clear_servants holds it while it calls the servants' reference lists, and
// no path takes it while holding a servant's reference-list lock.
// Application code (the servant activator) is never called under it.
//
// Slots are reached only through the operations below. Behind them each map
// keeps indexes (Src/activeobjectmap_index.h): ObjectId bytes to the slots
// holding that id, servant to its slots (a servant's first slot is noted in
// the servant itself, under the map lock), and the free slots. They only find
// slots; every result is the one a walk of the slots in chain order gives
// (the first entry in chain order, the lowest free slot). All blocks of a map
// share its indexes, which its first block owns; the operations below are
// called on the first block (searchServantByClientData on any block).
#ifndef ORBPOA_ACTIVEOBJECTMAP_H
#define ORBPOA_ACTIVEOBJECTMAP_H

#include <cstdint>
#include <vector>

#include "poa.h"

struct AomIndex;

const int AOM_BLOCK_SIZE = 1024;

// One slot. A null oid marks a free slot; nothing else does.
struct _ActiveObjectEntry {
    PortableServer::ObjectId* oid;           // owned by the map
    PortableServer::ServantBase* p_servant;  // not owned, no count taken
    unsigned char deactivated;               // 1 once deactivateByOid marked it
    int32_t fd;                              // client connection; 0 when unknown
    int32_t host_ipv4;                       // first 4 address bytes of an IPv4 client
    unsigned char host_ipv6[16];             // address of an IPv6 client
};

class ActiveObjectMap {
public:
    ActiveObjectMap* _next_aom;  // next block of the process-wide chain
    ActiveObjectMap* _pre_aom;   // previous block of the process-wide chain

private:
    _ActiveObjectEntry entries[AOM_BLOCK_SIZE];
    ActiveObjectMap* next;       // next block of the same map
    AomIndex* _index;            // the map's indexes, shared by its blocks

    // A block added to the map whose indexes are `index`: appended to the
    // process-wide chain and to the map's list of blocks.
    explicit ActiveObjectMap(AomIndex* index);

public:
    // An empty block, appended to the process-wide chain.
    ActiveObjectMap();
    // Unlinks the block, releases the ids it holds and destroys the rest of
    // this map's overflow chain.
    ~ActiveObjectMap();

    // Fills the lowest free slot in chain order (adding a block when all are
    // full) and takes ownership of `oid`. Returns this block.
    ActiveObjectMap* insertActiveObjectMap(PortableServer::ObjectId* oid,
                                           PortableServer::ServantBase* p_servant);
    // What insertChecked did.
    enum InsertOutcome { INSERTED, SERVANT_ACTIVE, ID_ACTIVE, NO_MEMORY };
    // The check-and-insert step of an activation in one hold of the map
    // lock, with the answers of the separate steps: with `unique`, a servant
    // that findOidByServant finds gives SERVANT_ACTIVE, else an id that
    // findServantById finds a servant for gives ID_ACTIVE (the entry found
    // takes the client of the running request, as there). Otherwise the map
    // enters a copy of `oid` of its own as insertActiveObjectMap does
    // (INSERTED), or NO_MEMORY when no copy can be made. Writes no trace
    // line. Call it holding the map lock.
    InsertOutcome insertChecked(const PortableServer::ObjectId& oid,
                                PortableServer::ServantBase* p_servant, bool unique);
    // Servant of the first entry whose id is equivalent; null if none.
    PortableServer::ServantBase* findServantById(PortableServer::ObjectId* oid);
    // The same for a caller that holds the map lock already.
    PortableServer::ServantBase* findServantByIdHeld(PortableServer::ObjectId* oid);
    // The map's own id of the first entry holding this servant; null if none.
    PortableServer::ObjectId* findOidByServant(PortableServer::ServantBase* p_servant);
    // Marks the first entry with an equivalent id.
    void deactivateByOid(PortableServer::ObjectId* oid);
    // Empties the first entry with an equivalent id in each block.
    void removeById(PortableServer::ObjectId* oid);
    // Empties every entry with an equivalent id whose servant is condemned
    // (servant_delete) or on the delete list, so that a new incarnation of
    // the id becomes its entry. Returns the number of entries emptied.
    CORBA::ULong removeCondemnedById(PortableServer::ObjectId* oid);
    // Marks and empties every entry with an equivalent id that holds this
    // very servant; entries of other servants under the id stay. Returns the
    // number of entries emptied.
    CORBA::ULong removeByIdAndServant(PortableServer::ObjectId* oid,
                                      PortableServer::ServantBase* p_servant);
    // Withdraws every entry's reference from the core and from its servant's
    // reference list; the entries stay.
    void clear_servants(PortableServer::POA* poa);
    // clear_servants, then hands every entry's servant to the activator (with
    // no layer lock held); the entries stay.
    void etherealize(PortableServer::POA* poa_ptr, unsigned char etherealize_objects,
                     unsigned char wait_for_completion_,
                     PortableServer::ServantActivator* servantActivator_ptr,
                     CORBA::Environment& _ev);
    // Servant of the first entry recorded for the client connection, from
    // this block along the map's own chain; null if none.
    PortableServer::ServantBase* searchServantByClientData(int32_t fd, void* host_addr,
                                                           unsigned char is_ipv6);

    // For the client-disconnect handling: searchServantByClientData on every
    // block of the process-wide chain, in chain order, under the chain lock;
    // the non-null results in that order (one per block at most).
    static std::vector<PortableServer::ServantBase*> servantsByClientData(int32_t fd,
                                                                          void* host_addr,
                                                                          unsigned char is_ipv6);
    // Empties every slot of every map that holds `p_servant` (before the
    // servant is deleted). Returns the number of slots emptied.
    static CORBA::ULong removeServant(PortableServer::ServantBase* p_servant);

private:
    // A slot by its position in chain order (block number * 1024 + index).
    _ActiveObjectEntry& slot_at(uint32_t position);
    // The lookup of findServantById, under the map lock held by the caller.
    PortableServer::ServantBase* servant_by_id(PortableServer::ObjectId* oid, bool* hit);
    bool slot_holds_id(uint32_t position, PortableServer::ObjectId* oid);
    bool slot_holds_servant(uint32_t position, PortableServer::ServantBase* p_servant);
    // Fills the free slot at `position` with the pair and enters it in the
    // indexes; the caller stores the client data. `id_hash` and
    // `servant_hash` are the keys' hashes; `id_new` and `servant_new` say
    // that the index holds no entry of that id or servant yet.
    _ActiveObjectEntry& fill_slot(uint32_t position, PortableServer::ObjectId* oid,
                                  PortableServer::ServantBase* p_servant, uint32_t id_hash,
                                  uint32_t servant_hash, bool id_new, bool servant_new);
    // The lowest free position, a new block added when every slot is used
    // (then *grew, when given, is set).
    uint32_t free_position(bool* grew = nullptr);
    // The servant's slots in this map: its map home when the home names this
    // map, and what the servant index lists (see AomIndex).
    uint32_t first_servant_position(PortableServer::ServantBase* p_servant, uint32_t hash);
    std::vector<uint32_t> servant_positions(PortableServer::ServantBase* p_servant);
    // Records the filled slot at `position` as one of the servant's: as its
    // home when it has none, else in the servant index (`index_new`: the
    // index lists no slot of the servant yet).
    void add_servant_position(PortableServer::ServantBase* p_servant, uint32_t position,
                              uint32_t hash, bool index_new);
    // Forgets the slot at `position` (still filled) as one of the servant's.
    void remove_servant_position(PortableServer::ServantBase* p_servant, uint32_t position);
    // Takes the filled slot at `position` out of the indexes and empties it.
    void empty_slot_at(uint32_t position);
    ActiveObjectMap(const ActiveObjectMap&) = delete;
    ActiveObjectMap& operator=(const ActiveObjectMap&) = delete;
};

// First block of the process-wide chain; null while no block exists.
extern ActiveObjectMap* _root_aom;

// 1 when both ids have the same length and bytes.
unsigned char oid_is_equivalent(PortableServer::ObjectId* a, PortableServer::ObjectId* b);

#endif
