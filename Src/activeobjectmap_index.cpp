// The position index and the free-slot bitmaps of an active object map.
#include "activeobjectmap_index.h"

#include <atomic>
#include <cstring>

namespace {

uint64_t mix64(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

int lowest_bit(uint64_t word)
{
    return __builtin_ctzll(word);
}

}  // namespace

uint32_t aom_hash_bytes(const unsigned char* bytes, uint32_t length)
{
    // A multiply and a shift per 8 bytes, one full mix at the end: ids that
    // differ in a counter or a time field spread over the whole table.
    const uint64_t k = 0x9e3779b97f4a7c15ULL;
    uint64_t h = k ^ length;
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    if (i < length) {
        // The last 1 to 7 octets, first in the low bits: from the 8 octets
        // that end the id when it has them, else one by one.
        uint64_t w = 0;
        const uint32_t rest = length - i;
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && length >= 8) {
            std::memcpy(&w, bytes + length - 8, 8);
            w >>= 8 * (8 - rest);
        } else {
            for (uint32_t j = 0; j < rest; ++j)
                w |= uint64_t(bytes[i + j]) << (8 * j);
        }
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    return static_cast<uint32_t>(mix64(h) >> 32);
}

uint32_t aom_hash_pointer(const void* p)
{
    return static_cast<uint32_t>(mix64(reinterpret_cast<uintptr_t>(p)) >> 32);
}

// ---------------------------------------------------------------------------
// AomIndex

namespace {
std::atomic<uint64_t> last_map_serial{0};
}  // namespace

AomIndex::AomIndex() : serial(last_map_serial.fetch_add(1, std::memory_order_relaxed) + 1) {}

// ---------------------------------------------------------------------------
// AomPositionIndex

void AomPositionIndex::insert_new(uint32_t hash, uint32_t handle)
{
    // At most 7 buckets in 10 used, so that a probe always meets an empty one.
    if ((_used + 1) * 10 > _buckets.size() * 7)
        grow();
    const size_t mask = _buckets.size() - 1;
    size_t i = hash & mask;
    while (_buckets[i].handle != 0)
        i = (i + 1) & mask;
    _buckets[i].hash = hash;
    _buckets[i].handle = handle;
    ++_used;
}

void AomPositionIndex::erase_bucket(size_t i)
{
    // Backward shift: later buckets of the same run move up, so that no
    // probe is cut short by the hole.
    const size_t mask = _buckets.size() - 1;
    size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (_buckets[j].handle == 0)
            break;
        const size_t home = _buckets[j].hash & mask;
        // The bucket at j may move to i unless its home lies in (i, j].
        const bool home_between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
        if (!home_between) {
            _buckets[i] = _buckets[j];
            i = j;
        }
    }
    _buckets[i].hash = 0;
    _buckets[i].handle = 0;
    --_used;
}

void AomPositionIndex::grow()
{
    std::vector<Bucket> old;
    old.swap(_buckets);
    _buckets.assign(old.empty() ? 16 : old.size() * 2, Bucket{0, 0});
    const size_t mask = _buckets.size() - 1;
    for (const Bucket& b : old) {
        if (b.handle == 0)
            continue;
        size_t i = b.hash & mask;
        while (_buckets[i].handle != 0)
            i = (i + 1) & mask;
        _buckets[i] = b;
    }
}

void AomPositionIndex::clear()
{
    _buckets.clear();
    _used = 0;
    _sets.clear();
    _free_sets.clear();
}

uint32_t AomPositionIndex::new_set()
{
    if (!_free_sets.empty()) {
        const uint32_t set = _free_sets.back();
        _free_sets.pop_back();
        _sets[set].reset(new std::set<uint32_t>);
        return set;
    }
    _sets.emplace_back(new std::set<uint32_t>);
    return static_cast<uint32_t>(_sets.size() - 1);
}

void AomPositionIndex::free_set(uint32_t set)
{
    _sets[set].reset();
    _free_sets.push_back(set);
}

// ---------------------------------------------------------------------------
// AomFreeSlots

void AomFreeSlots::add_block()
{
    std::array<uint64_t, WORDS> all;
    all.fill(~uint64_t(0));
    _free.push_back(all);
    const size_t block = _free.size() - 1;
    if (block / 64 >= _open.size())
        _open.push_back(0);
    _open[block / 64] |= uint64_t(1) << (block % 64);
    if (block / 64 < _first_open)
        _first_open = block / 64;
}

uint32_t AomFreeSlots::lowest()
{
    while (_first_open < _open.size() && _open[_first_open] == 0)
        ++_first_open;
    if (_first_open == _open.size())
        return AOM_POSITION_NONE;
    const size_t block = _first_open * 64 + lowest_bit(_open[_first_open]);
    const std::array<uint64_t, WORDS>& bits = _free[block];
    for (size_t w = 0; w < WORDS; ++w)
        if (bits[w])
            return static_cast<uint32_t>((block << AOM_BLOCK_SHIFT) + w * 64 + lowest_bit(bits[w]));
    return AOM_POSITION_NONE;  // not reached: an open block has a free bit
}

void AomFreeSlots::take(uint32_t position)
{
    const size_t block = position >> AOM_BLOCK_SHIFT;
    const size_t slot = position & ((1u << AOM_BLOCK_SHIFT) - 1);
    std::array<uint64_t, WORDS>& bits = _free[block];
    bits[slot / 64] &= ~(uint64_t(1) << (slot % 64));
    if (bits[slot / 64])
        return;
    for (uint64_t w : bits)
        if (w)
            return;
    _open[block / 64] &= ~(uint64_t(1) << (block % 64));
}

void AomFreeSlots::give(uint32_t position)
{
    const size_t block = position >> AOM_BLOCK_SHIFT;
    const size_t slot = position & ((1u << AOM_BLOCK_SHIFT) - 1);
    _free[block][slot / 64] |= uint64_t(1) << (slot % 64);
    _open[block / 64] |= uint64_t(1) << (block % 64);
    if (block / 64 < _first_open)
        _first_open = block / 64;
}
