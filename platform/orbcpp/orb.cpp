// CORBA::ORB over the core's start, run and initial-reference entries.
#include <cstring>

#include "bind_duplicate.h"
#include "client_request.h"
#include "orbcpp.h"

namespace CORBA {

// Puts the C++ ORB interface over the core's functions. A wrapper only borrows the core's ORB
// handle, so several can share it and deleting one leaves the core running. Most operations follow
// one pattern: call the core with a local C environment, release whatever came back beside a
// failure, then let raise_from turn the failure into a C++ exception. Three optional hooks let
// other code act after start, on an unknown initial reference and after destruction.
ORB::ORB() {}

// The ORB handle is the core's own, not a counted reference: it is not
// given back when the wrapper goes.
ORB::~ORB() { set_ref(nullptr); }

// The hooks are plain pointers without synchronisation, so they must be set before other threads
// use the ORB.
void (*orb_initialized_hook)(ORB* orb, int argc, char** argv, const char* orb_id) = nullptr;
Object* (*missing_initial_reference_hook)(ORB* orb, const char* identifier) = nullptr;
void (*orb_destroyed_hook)() = nullptr;

ORB* ORB_init(int& argc, char** argv, const char* orb_id, Environment& env) {
  CORBA_Environment local{};
  void* handle = WZ_orb_init(&argc, argv, &local);
  if (!handle) {
    // A null handle without an exception still has to fail with something, so INITIALIZE is filled
    // in; a reason the core gave is kept.
    if (local._major == NO_EXCEPTION)
      CORBA_BOA_set_standard_exception(&local, StExcep::INITIALIZE::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  ORB* orb = new ORB;
  if (!orb) {
    CORBA_Environment local{};
    CORBA_BOA_set_standard_exception(&local, StExcep::NO_MEMORY::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  // Set before the hook runs, so the hook gets a usable ORB.
  orb->set_ref(handle);
  if (orb_initialized_hook) {
    try {
      orb_initialized_hook(orb, argc, argv, orb_id ? orb_id : "");
    } catch (...) {
      // Only the wrapper is undone when the hook throws; the core stays initialised.
      delete orb;
      throw;
    }
  }
  return orb;
}

// Copies the handle without taking a count, which matches the destructor's giving none back.
ORB* ORB::_duplicate(ORB* orb) {
  if (is_nil(orb)) return _nil();
  ORB* copy = new ORB;
  if (copy) copy->set_ref(orb->get_ref());
  return copy;
}

Object* ORB::resolve_initial_references(const char* identifier, Environment& env) {
  CORBA_Environment local{};
  void* ref = CORBA_ORB_resolve_initial_references(get_ref(), identifier ? identifier : "", &local);
  // The hook is asked only when the core reports InvalidName. Other failures skip it and are
  // raised below, as is InvalidName itself when the hook returns null.
  if (local._major == USER_EXCEPTION && missing_initial_reference_hook &&
      std::strcmp(local._id, ORB::InvalidName::_repository_id) == 0) {
    if (Object* made = missing_initial_reference_hook(this, identifier ? identifier : "")) {
      if (ref) { CORBA_Environment ignored{}; CORBA_object_release(ref, &ignored); }
      return made;
    }
  }
  if (local._major != NO_EXCEPTION) {
    if (ref) { CORBA_Environment ignored{}; CORBA_object_release(ref, &ignored); }
    orbcpp_internal::raise_from(local, env);
  }
  if (!ref) return Object::_nil();
  // The new wrapper takes over the count the core returned, so ref is not released on this path.
  Object* obj = new Object(ref);
  if (!obj) {
    // Released before the exception is stored, since both use local and the release could
    // overwrite it.
    CORBA_object_release(ref, &local);
    CORBA_BOA_set_standard_exception(&local, StExcep::NO_MEMORY::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  return obj;
}

void ORB::register_initial_reference(const char* identifier, Object* obj, Environment& env) {
  CORBA_Environment local{};
  WZ_add_initial_reference(identifier, is_nil(obj) ? nullptr : obj->get_ref(), &local);
  if (local._major != NO_EXCEPTION) orbcpp_internal::raise_from(local, env);
}

// The caller owns the returned list. A null array from the core is taken as out of memory,
// whatever the count.
ORB::ObjectIdList* ORB::list_initial_services(Environment& env) {
  uint32_t count = 0;
  char** names = WZ_list_initial_services(&count);
  ObjectIdList* list = new ObjectIdList;
  if (!names || !list) {
    // Either allocation may be the one that failed, so the names are walked only if the array
    // exists.
    for (uint32_t i = 0; names && i < count; ++i) CORBA_free(names[i]);
    CORBA_free(names);
    delete list;
    CORBA_Environment local{};
    CORBA_BOA_set_standard_exception(&local, StExcep::NO_MEMORY::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  list->length(count);
  // The cast to const char* makes the sequence element copy the text, where a plain char* would be
  // adopted. That is why each core string can be freed right after.
  for (uint32_t i = 0; i < count; ++i) {
    (*list)[i] = static_cast<const char*>(names[i]);
    CORBA_free(names[i]);
  }
  CORBA_free(names);
  return list;
}

void ORB::register_object_key(const char* key, Object* obj, Environment& env) {
  CORBA_Environment local{};
  // A null reference must not reach the core here: unregister_object_key passes null to the same
  // function to remove a key, so registering nil would act as a removal.
  if (is_nil(obj) || !obj->get_ref())
    CORBA_BOA_set_standard_exception(&local, StExcep::BAD_PARAM::_repository_id, WZ_MINOR_BAD_ARGUMENT,
                                     COMPLETED_NO);
  else
    WZ_register_object_key(key, obj->get_ref(), &local);
  if (local._major != NO_EXCEPTION) orbcpp_internal::raise_from(local, env);
}

void ORB::unregister_object_key(const char* key, Environment& env) {
  CORBA_Environment local{};
  WZ_register_object_key(key, nullptr, &local);
  if (local._major != NO_EXCEPTION) orbcpp_internal::raise_from(local, env);
}

void ORB::run(Environment& env) {
  CORBA_Environment local{};
  // A failure to listen is raised before the loop is entered.
  if (!WZ_orb_listen(&local)) orbcpp_internal::raise_from(local, env);
  WZ_orb_run();
}

void ORB::shutdown(Boolean wait_for_completion, Environment&) { WZ_orb_shutdown(wait_for_completion); }

void ORB::destroy(Environment&) {
  WZ_orb_destroy();
  // Called after the core's own destruction, so the hook must not count on a live ORB.
  if (orb_destroyed_hook) orb_destroyed_hook();
}

namespace {
// BAD_INV_ORDER for the work loop of an ORB that has been shut down.
void refuse_when_shut_down(Environment& env) {
  if (!WZ_orb_is_shut_down()) return;
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, StExcep::BAD_INV_ORDER::_repository_id,
                                   WZ_MINOR_ORB_SHUT_DOWN, COMPLETED_NO);
  orbcpp_internal::raise_from(local, env);
}
}  // namespace

Boolean ORB::work_pending(Environment& env) {
  refuse_when_shut_down(env);
  return 0;
}

// Listens on every call, as a program may drive the ORB through this alone without ever calling
// run.
void ORB::perform_work(Environment& env) {
  refuse_when_shut_down(env);
  CORBA_Environment local{};
  if (!WZ_orb_listen(&local)) orbcpp_internal::raise_from(local, env);
  WZ_orb_serve();
}

char* ORB::object_to_string(Object* obj, Environment& env) {
  CORBA_Environment local{};
  char* text = WZ_object_to_string(is_nil(obj) ? nullptr : obj->get_ref(), &local);
  // Null text without an exception counts as out of memory; an exception the core did set is kept
  // as the cause. On success the text passes to the caller.
  if (local._major != NO_EXCEPTION || !text) {
    CORBA_free(text);
    if (local._major == NO_EXCEPTION)
      CORBA_BOA_set_standard_exception(&local, StExcep::NO_MEMORY::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  return text;
}

Object* ORB::string_to_object(const char* str, Environment& env) {
  CORBA_Environment local{};
  if (!str) {
    CORBA_BOA_set_standard_exception(&local, StExcep::BAD_PARAM::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  void* ref = WZ_string_to_object(str, &local);
  if (local._major != NO_EXCEPTION) {
    if (ref) { CORBA_Environment ignored{}; CORBA_object_release(ref, &ignored); }
    orbcpp_internal::raise_from(local, env);
  }
  // Null without an exception is a valid outcome, the nil reference, and not an error.
  if (!ref) return Object::_nil();
  Object* obj = new Object(ref);
  if (!obj) {
    CORBA_object_release(ref, &local);
    CORBA_BOA_set_standard_exception(&local, StExcep::NO_MEMORY::_repository_id, 0, COMPLETED_NO);
    orbcpp_internal::raise_from(local, env);
  }
  return obj;
}

}  // namespace CORBA
