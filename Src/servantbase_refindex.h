// The index behind a servant's reference list: (POA facade, ObjectId bytes)
// to the entry, so that the list operations find an entry without walking
// the list. The list itself is unchanged: entries in the order they were
// appended, cleared entries kept in place. The index holds only live entries
// (POA and id set); an entry's position is its place in the list.
//
// Guarded by poa_svt_objref_mutex, like the list.
#ifndef ORBPOA_SERVANTBASE_REFINDEX_H
#define ORBPOA_SERVANTBASE_REFINDEX_H

#include <cstdint>
#include <vector>

#include "activeobjectmap_index.h"
#include "poa.h"

namespace PortableServer {

class ObjectRefIndex {
public:
    // Brings the index up to the list that starts at `head`: rebuilt when the
    // list is not the one it was built for (the head is a public field).
    void sync(ObjectRefList* head);

    // Position of the first live entry for (poa, oid), or AOM_POSITION_NONE.
    uint32_t find(POA* poa, ObjectId* oid) const;
    ObjectRefList* at(uint32_t position) const { return _nodes[position]; }
    // The last entry of the list, or null for an empty list.
    ObjectRefList* tail() const { return _nodes.empty() ? nullptr : _nodes.back(); }
    size_t size() const { return _nodes.size(); }

    // Enters a live entry that the caller has just linked after the tail.
    void append(ObjectRefList* entry);
    // Takes the live entry at `position` out of the index; call it before
    // the entry is cleared.
    void forget(uint32_t position);

private:
    static uint32_t hash(POA* poa, ObjectId* oid);
    bool holds(uint32_t position, POA* poa, ObjectId* oid) const;
    void enter(uint32_t position);

    std::vector<ObjectRefList*> _nodes;  // every entry of the list, in order
    AomPositionIndex _by_object;         // live entries by (poa, id)
};

}  // namespace PortableServer

#endif
