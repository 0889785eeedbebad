// The index of a servant's reference list.
#include "servantbase_refindex.h"

#include "activeobjectmap.h"

namespace PortableServer {

// Both halves of the key are mixed in, so one id used under two POAs normally gives two hashes.
// Equal hashes prove nothing; holds() decides. oid is dereferenced and must not be null.
uint32_t ObjectRefIndex::hash(POA* poa, ObjectId* oid)
{
    return aom_hash_bytes(oid->get_buffer(), oid->length()) ^
           (aom_hash_pointer(poa) * 0x9e3779b1u);
}

// The pair test of the list: same facade address, equivalent ids.
bool ObjectRefIndex::holds(uint32_t position, POA* poa, ObjectId* oid) const
{
    ObjectRefList* e = _nodes[position];
    // The null tests come first so that a cleared entry never matches and its missing id is never
    // compared.
    return e->_m_poa && e->_m_oid && e->_m_poa == poa && oid_is_equivalent(e->_m_oid, oid);
}

void ObjectRefIndex::enter(uint32_t position)
{
    ObjectRefList* e = _nodes[position];
    POA* poa = e->_m_poa;
    ObjectId* oid = e->_m_oid;
    _by_object.add(hash(poa, oid), position, [&](uint32_t p) { return holds(p, poa, oid); });
}

void ObjectRefIndex::sync(ObjectRefList* head)
{
    // Compares only the two ends: with A, B indexed, a C linked behind B without append() makes
    // B's next non-null and forces a rebuild.
    const bool current = _nodes.empty() ? head == nullptr
                                        : head == _nodes.front() && _nodes.back()->next == nullptr;
    if (current)
        return;
    _nodes.clear();
    _by_object.clear();
    for (ObjectRefList* e = head; e; e = e->next) {
        _nodes.push_back(e);
        // A cleared entry still takes a position, so in A, cleared, C the last one stays at 2.
        if (e->_m_poa && e->_m_oid)
            enter(static_cast<uint32_t>(_nodes.size() - 1));
    }
}

uint32_t ObjectRefIndex::find(POA* poa, ObjectId* oid) const
{
    return _by_object.first(hash(poa, oid), [&](uint32_t p) { return holds(p, poa, oid); });
}

void ObjectRefIndex::append(ObjectRefList* entry)
{
    _nodes.push_back(entry);
    enter(static_cast<uint32_t>(_nodes.size() - 1));
}

void ObjectRefIndex::forget(uint32_t position)
{
    ObjectRefList* e = _nodes[position];
    POA* poa = e->_m_poa;
    ObjectId* oid = e->_m_oid;
    // Hash and match are both computed from the entry's own POA and id, hence the removal before
    // clearing. _nodes keeps the pointer, so later positions do not shift.
    _by_object.remove(hash(poa, oid), position, [&](uint32_t p) { return holds(p, poa, oid); });
}

}  // namespace PortableServer
