// Bindings of direct calls: for each thread, the POA record and the servant
// that its last direct call found in an active object map for given
// reference data, used again by its next direct call on the same data while
// nothing has happened since that could change what the lookup would find.
//
// What could change it is an object leaving an active object map (the only
// way a servant leaves a map while its POA lives) and a POA record leaving
// the tree (its name and its map go with it). Both call
// direct_bindings_changed(), which makes every binding made before it stale
// and returns only once no call is still between checking a binding and
// taking its holds: a call that took them did so before the change, as if
// its lookup had run under the lock of the change.
//
// Data are recognised by their bytes, or at once by the core's serial of
// them when a local call's target carries one (equal serials, equal bytes).
//
// A binding also keeps where the id lies in the data and, once a call has
// found its (POA, id) pair in the servant's reference list, the list's
// version then: while the list keeps it, the pair is still listed.
//
// Locks: none. direct_bindings_changed is called under the map lock or the
// tree lock; the calls it waits for hold no lock and never wait, so the wait
// is short and cannot deadlock.
#ifndef ORBPOA_DIRECT_BINDING_H
#define ORBPOA_DIRECT_BINDING_H

#include <cstdint>

#include "poainfo.h"

namespace direct_binding {

// The generation a lookup is remembered under: read before the lookup.
uint64_t generation_now() noexcept;

// When this thread's binding is for the bytes of `data` and still valid:
// takes a hold on its POA record and a request count on its servant, sets
// both, tells `data` where its id lies, and answers true. False when there
// is none, it is stale, or the servant takes no new request (nothing taken
// then).
bool reuse(const TargetReferenceData& data, POAInfoHold& poa,
           PortableServer::ServantBase*& servant);

// Whether this thread's binding, for `servant`, knows its (POA, id) pair to
// be in the servant's reference list: listed at the version the list still
// has, and the servant no default servant (a request's set_ObjectReference
// would store nothing then).
bool listed(const PortableServer::ServantBase* servant) noexcept;
// Notes for this thread's binding, when it is for `servant`, the version
// at which its pair was found listed (0: not known). Call it only in the
// request that reused or made the binding.
void note_listed(const PortableServer::ServantBase* servant, unsigned long long version) noexcept;

// The servant as `narrow` gave it before for this thread's binding, when
// the binding is for `servant` (a direct stub call narrows the same servant
// with the same function again and again); null when not known.
void* narrowed(const PortableServer::ServantBase* servant,
               void* (*narrow)(PortableServer::ServantBase*)) noexcept;
// Notes for this thread's binding, when it is for `servant`, what `narrow`
// gave for it. Call it only in the request that reused or made the binding.
void note_narrowed(const PortableServer::ServantBase* servant,
                   void* (*narrow)(PortableServer::ServantBase*), void* result) noexcept;

// Remembers what a lookup that began at `generation` found for `data`.
void remember(uint64_t generation, const TargetReferenceData& data, POAInfo* poa,
              PortableServer::ServantBase* servant) noexcept;

}  // namespace direct_binding

// Every binding made before is stale once this returns (see above).
void direct_bindings_changed() noexcept;

#endif
