// Binding a new wrapper to a duplicate of another wrapper's reference.
#ifndef ORBCPP_BIND_DUPLICATE_H
#define ORBCPP_BIND_DUPLICATE_H

#include "orbcpp.h"

namespace orbcpp_internal {

// Binds `fresh` (a new wrapper without a reference) to a duplicate of
// source's reference and returns it. Deletes `fresh` and returns null when
// the core cannot duplicate; a source without a reference leaves fresh
// without one. A null fresh (no memory) gives null.
template <class T>
T* bind_duplicate(T* fresh, const CORBA::Object* source) {
  if (!fresh) return nullptr;
  void* ref = source ? source->get_ref() : nullptr;
  if (ref) {
    CORBA_Environment local{};
    void* copy = CORBA_object_duplicate(ref, &local);
    if (!copy || local._major != CORBA::NO_EXCEPTION) {
      delete static_cast<CORBA::Object*>(fresh);
      return nullptr;
    }
    fresh->set_ref(copy);
  }
  return fresh;
}

}  // namespace orbcpp_internal

#endif
