// The indexes behind one active object map. They only find slots; the slots
// stay where they are in the map's blocks.
//
// A slot's position is its place in chain order: block number (the block's
// place in the map's own chain) times the block size, plus its index in the
// block. Comparing positions therefore compares chain order.
//
//   AomPositionIndex  key -> the positions holding that key, lowest first.
//                     Used once with the ObjectId bytes as key and once with
//                     the servant's address.
//   AomFreeSlots      the lowest free position (lowest block, lowest index).
//
// Nothing here takes a lock: the map calls them under the map lock.
#ifndef ORBPOA_ACTIVEOBJECTMAP_INDEX_H
#define ORBPOA_ACTIVEOBJECTMAP_INDEX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class ActiveObjectMap;

const uint32_t AOM_POSITION_NONE = 0xFFFFFFFFu;
const uint32_t AOM_BLOCK_SHIFT = 10;  // 1024 slots per block

// Hashes of the two kinds of key.
uint32_t aom_hash_bytes(const unsigned char* bytes, uint32_t length);
uint32_t aom_hash_pointer(const void* p);

// An open-addressing table (linear probing) from keys to ordered sets of
// positions. The keys are not stored: a bucket keeps the key's hash and a
// handle, and the key is read from a slot that holds it. Every operation
// takes a predicate `holds(position)` that says whether the slot at that
// position holds the key asked for.
//
// A handle is position + 1 while the key sits in one slot, or MANY plus the
// number of a position set while it sits in several (MULTIPLE_ID ids, a
// servant under several ids). Positions stay below 2^31 - 1.
class AomPositionIndex {
public:
    AomPositionIndex() = default;
    AomPositionIndex(const AomPositionIndex&) = delete;
    AomPositionIndex& operator=(const AomPositionIndex&) = delete;

    // The lowest position holding the key, or AOM_POSITION_NONE.
    template <class Holds>
    uint32_t first(uint32_t hash, Holds holds) const
    {
        const long i = find(hash, holds);
        return i < 0 ? AOM_POSITION_NONE : representative(_buckets[i].handle);
    }

    // Every position holding the key, lowest first.
    template <class Holds>
    std::vector<uint32_t> positions(uint32_t hash, Holds holds) const
    {
        std::vector<uint32_t> out;
        const long i = find(hash, holds);
        if (i < 0)
            return out;
        const uint32_t handle = _buckets[i].handle;
        if (handle & MANY) {
            const std::set<uint32_t>& s = *_sets[handle & ~MANY];
            out.assign(s.begin(), s.end());
        } else {
            out.push_back(handle - 1);
        }
        return out;
    }

    // Records that the slot at `position` (already filled) holds the key.
    template <class Holds>
    void add(uint32_t hash, uint32_t position, Holds holds)
    {
        const long i = find(hash, holds);
        if (i < 0) {
            insert_new(hash, position + 1);
            return;
        }
        Bucket& b = _buckets[i];
        if (b.handle & MANY) {
            _sets[b.handle & ~MANY]->insert(position);
            return;
        }
        const uint32_t set = new_set();
        _sets[set]->insert(b.handle - 1);
        _sets[set]->insert(position);
        b.handle = MANY | set;
    }

    // Starts loading the bucket where a lookup of `hash` begins, so that the
    // loads of several lookups overlap.
    void prefetch(uint32_t hash) const
    {
        if (!_buckets.empty())
            __builtin_prefetch(&_buckets[hash & (_buckets.size() - 1)]);
    }

    // add for a key that no slot held so far.
    void add_new(uint32_t hash, uint32_t position) { insert_new(hash, position + 1); }

    // Forgets that the slot at `position` holds the key. Call it while the
    // slot still holds the key.
    template <class Holds>
    void remove(uint32_t hash, uint32_t position, Holds holds)
    {
        const long i = find(hash, holds);
        if (i < 0)
            return;
        Bucket& b = _buckets[i];
        if (!(b.handle & MANY)) {
            if (b.handle - 1 == position)
                erase_bucket(static_cast<size_t>(i));
            return;
        }
        const uint32_t set = b.handle & ~MANY;
        _sets[set]->erase(position);
        if (_sets[set]->size() == 1) {
            b.handle = *_sets[set]->begin() + 1;
            free_set(set);
        }
    }

    // Number of keys.
    size_t size() const { return _used; }
    // Forgets every key.
    void clear();

private:
    struct Bucket {
        uint32_t hash;
        uint32_t handle;  // 0: empty
    };
    static const uint32_t MANY = 0x80000000u;

    template <class Holds>
    long find(uint32_t hash, Holds& holds) const
    {
        if (_buckets.empty())
            return -1;
        const size_t mask = _buckets.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Bucket& b = _buckets[i];
            if (b.handle == 0)
                return -1;
            if (b.hash == hash && holds(representative(b.handle)))
                return static_cast<long>(i);
        }
    }

    uint32_t representative(uint32_t handle) const
    {
        return (handle & MANY) ? *_sets[handle & ~MANY]->begin() : handle - 1;
    }

    void insert_new(uint32_t hash, uint32_t handle);
    void erase_bucket(size_t i);
    void grow();
    uint32_t new_set();
    void free_set(uint32_t set);

    std::vector<Bucket> _buckets;  // a power of two, or empty
    size_t _used = 0;
    std::vector<std::unique_ptr<std::set<uint32_t>>> _sets;
    std::vector<uint32_t> _free_sets;
};

// Which slots of a map are free: a bit per slot in each block, and a bit per
// block that has a free slot. The lowest free position is found from the
// lowest block with a free slot, then the lowest free bit in that block.
class AomFreeSlots {
public:
    // Appends a block whose slots are all free.
    void add_block();
    // The lowest free position, or AOM_POSITION_NONE when every slot is used.
    uint32_t lowest();
    void take(uint32_t position);
    void give(uint32_t position);

private:
    static const size_t WORDS = (size_t(1) << AOM_BLOCK_SHIFT) / 64;
    std::vector<std::array<uint64_t, WORDS>> _free;  // per block; bit set: slot free
    std::vector<uint64_t> _open;                     // bit set: block has a free slot
    size_t _first_open = 0;                          // no word of _open below is non-zero
};

// Everything a map keeps beside its blocks; owned by the map's first block.
// A servant's first slot in a map goes to the servant itself (its map home:
// the map's serial number and the position) while the servant has no home
// yet; its other slots go to by_servant. The slots of a servant in a map are
// therefore its home, when the home names this map, and those by_servant
// lists. Serial numbers are never used twice, so a home naming a map that
// is gone names no other map.
struct AomIndex {
    AomIndex();
    const uint64_t serial;                 // this map's number, from 1
    std::vector<ActiveObjectMap*> blocks;  // the map's blocks in chain order
    AomFreeSlots free_slots;
    AomPositionIndex by_id;                // ObjectId bytes -> positions
    AomPositionIndex by_servant;           // servant address -> positions but homes
};

#endif
