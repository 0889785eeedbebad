// Object wrappers: CORBA::Object, ServerRequest, InterfaceDef, Current.
#include <atomic>
#include <cstring>

#include "bind_duplicate.h"
#include "client_request.h"
#include "orbcpp.h"

namespace CORBA {
namespace {

// Wraps the core's object references in C++ objects. A wrapper holds one reference, taken over at
// construction or bound through bind_duplicate, and its destructor gives it back, so releasing a
// wrapper is a plain delete. Base operations such as _is_a first ask one process-wide local answer
// and go out through orbcpp_internal::call only when it gives none. LocalObject differs: it lives
// by its own atomic count, and its release drops one count instead of deleting.
bool is_object_id(const char* intf) {
  return intf && (std::strcmp(intf, "IDL:CORBA/Object:1.0") == 0 ||
                  std::strcmp(intf, "IDL:omg.org/CORBA/Object:1.0") == 0);
}

// Null means that no base operation is answered locally. WZ_set_local_base_operation swaps it
// while other threads may be calling.
std::atomic<WZ_local_base_operation> local_base_operation{nullptr};

// Asks the adapter's local answer of a base operation; true when it gave
// one, which is then taken as its reply is taken: the result, a user
// exception left in env (result 0), or a system exception stored in env
// and thrown.
bool answered_locally(void* reference, const char* operation, const char* type_id,
                      Boolean& result, Environment& env) {
  // Loaded once, so the null test and the call below use the same function even if another is
  // installed in between.
  WZ_local_base_operation answer = local_base_operation.load(std::memory_order_acquire);
  if (!answer || !reference) return false;
  CORBA_Environment outcome;
  // Preset so that an answer which stores no exception reads as success.
  outcome._major = NO_EXCEPTION;
  unsigned char value = 0;
  // Neither result nor env has been touched yet, so the caller can still make the ordinary call.
  if (!answer(reference, operation, type_id, &value, &outcome)) return false;
  if (outcome._major == NO_EXCEPTION) {
    result = value;
    return true;
  }
  result = 0;
  if (outcome._major == USER_EXCEPTION) {
    env.set_ref(&outcome);
    return true;
  }
  orbcpp_internal::raise_from(outcome, env);
}

}  // namespace

using orbcpp_internal::bind_duplicate;

Object::Object() : _ref(nullptr) {}
// Takes over the caller's count without duplicating it; the destructor releases it.
Object::Object(void* ref) : _ref(ref) {}

Object::~Object() {
  if (_ref) {
    // A destructor has no caller to report to, so a failed release stays in this local
    // environment.
    CORBA_Environment local{};
    CORBA_object_release(_ref, &local);
    _ref = nullptr;
  }
}

Object* Object::_duplicate(Object* obj) {
  if (is_nil(obj)) return _nil();
  return bind_duplicate(new Object, obj);
}

// The end of the chain for derived _cast overrides: they try their own ids first, then come here,
// and an id unknown here too gives null.
void* Object::_cast(const char* intf) {
  return is_object_id(intf) ? static_cast<void*>(this) : nullptr;
}

Boolean Object::_is_a(const char* logical_type_id, Environment& env) {
  Boolean result = 0;
  char* id = const_cast<char*>(logical_type_id ? logical_type_id : "");
  if (answered_locally(get_ref(), "_is_a", id, result, env)) return result;
  // The callbacks are the three parts of a call: encode the argument, decode the result, or call
  // an in-process method directly. The function pointer type in the last must match that method's
  // real signature.
  orbcpp_internal::call(
      get_ref(), "_is_a", [&](CDR* cdr) { return cdr_CORBA_string_cpp(cdr, &id) != 0; },
      [&](CDR* cdr) { return WZ_cdr_boolean(cdr, &result) != 0; },
      [&](void* method) {
        result = reinterpret_cast<Boolean (*)(const char*, Environment&)>(method)(id, env);
      },
      env);
  return result;
}

Boolean Object::_non_existent(Environment& env) {
  Boolean result = 0;
  if (answered_locally(get_ref(), "_non_existent", nullptr, result, env)) return result;
  orbcpp_internal::call(
      get_ref(), "_non_existent", nullptr,
      [&](CDR* cdr) { return WZ_cdr_boolean(cdr, &result) != 0; },
      [&](void* method) { result = reinterpret_cast<Boolean (*)(Environment&)>(method)(env); },
      env);
  return result;
}

// Only OBJECT_NOT_EXIST becomes a yes. Other exceptions, such as a failure to reach the server,
// pass to the caller, since they don't prove the object is gone.
Boolean Object::_non_existent() {
  Environment env;
  try {
    return _non_existent(env);
  } catch (const StExcep::OBJECT_NOT_EXIST&) {
    return 1;
  }
}

Boolean Object::_is_equivalent(const Object* other) const {
  void* mine = get_ref();
  void* theirs = is_nil(other) ? nullptr : other->get_ref();
  // With a nil on either side the core is not asked: nil and nil give 1, nil and an object give 0.
  if (!mine || !theirs) return mine == theirs;
  if (mine == theirs) return 1;
  CORBA_Environment local{};
  return CORBA_object_is_equivalent(mine, theirs, &local) ? 1 : 0;
}

ULong Object::_hash(ULong maximum) const {
  if (!get_ref()) return 0;
  CORBA_Environment local{};
  return CORBA_object_hash(get_ref(), maximum, &local);
}

void release(Object* obj) { delete obj; }
void release(Policy* obj) { delete static_cast<Object*>(obj); }
void release(Current* obj) { delete static_cast<Object*>(obj); }
void release(InterfaceDef* obj) { delete static_cast<Object*>(obj); }
void release(ServerRequest* obj) { delete static_cast<Object*>(obj); }
void release(ORB* obj) { delete static_cast<Object*>(obj); }

ServerRequest::ServerRequest() {}
ServerRequest::~ServerRequest() {}

ServerRequest* ServerRequest::_narrow(Object* obj) {
  if (is_nil(obj)) return _nil();
  return bind_duplicate(new ServerRequest, obj);
}

InterfaceDef::InterfaceDef() {}
InterfaceDef::~InterfaceDef() {}

InterfaceDef* InterfaceDef::_duplicate(InterfaceDef* obj) {
  if (is_nil(obj)) return _nil();
  return bind_duplicate(new InterfaceDef, obj);
}

InterfaceDef* InterfaceDef::_narrow(Object* obj) {
  if (is_nil(obj)) return _nil();
  return bind_duplicate(new InterfaceDef, obj);
}

Current::Current() {}
Current::~Current() {}

Current* Current::_duplicate(Current* obj) {
  if (is_nil(obj)) return _nil();
  // The object made is a CORBA_Current_impl, whose _cast knows the Current ids, while the caller
  // sees a Current.
  return bind_duplicate<Current>(new CORBA_Current_impl, obj);
}

Current* Current::_narrow(Object* obj) {
  if (is_nil(obj)) return _nil();
  return bind_duplicate<Current>(new CORBA_Current_impl, obj);
}

}  // namespace CORBA

// Returns the previous answer so that the caller can restore it. A thread that loaded the old
// pointer just before the swap may still be calling it, so the old function must stay callable.
WZ_local_base_operation WZ_set_local_base_operation(WZ_local_base_operation answer) {
  return CORBA::local_base_operation.exchange(answer, std::memory_order_acq_rel);
}

namespace {
bool is_current_id(const char* intf) {
  return intf && (std::strcmp(intf, CORBA::Current::_repository_id) == 0 ||
                  std::strcmp(intf, "IDL:omg.org/CORBA/Current:1.0") == 0);
}
}  // namespace

CORBA_Current_impl::CORBA_Current_impl() {}
CORBA_Current_impl::~CORBA_Current_impl() {}
void* CORBA_Current_impl::_cast(const char* intf) {
  // Converted to Current before it becomes void*, because the receiver casts the void* back to
  // Current and a base can lie at another address than the whole object.
  if (is_current_id(intf)) return static_cast<CORBA::Current*>(this);
  return CORBA::Object::_cast(intf);
}

_st_CORBA_Current::_st_CORBA_Current() {}
_st_CORBA_Current::~_st_CORBA_Current() {}
void* _st_CORBA_Current::_cast(const char* intf) {
  if (is_current_id(intf)) return static_cast<CORBA::Current*>(this);
  return CORBA::Object::_cast(intf);
}

namespace CORBA {

// The first count belongs to the creator.
LocalObject::LocalObject() : _local_count(1) {}
LocalObject::~LocalObject() {}

// Relaxed is enough: the caller already holds a count, so the object can't go away meanwhile.
void LocalObject::_add_ref() { _local_count.fetch_add(1, std::memory_order_relaxed); }

void LocalObject::_remove_ref() {
  // fetch_sub gives the value before the subtraction. With a count of 2 and two threads releasing,
  // one sees 2 and the other 1, and only the latter deletes. The acquire and release order lets
  // the destructor see the other thread's writes.
  if (_local_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void release(LocalObject* obj) {
  if (obj) obj->_remove_ref();
}

}  // namespace CORBA
