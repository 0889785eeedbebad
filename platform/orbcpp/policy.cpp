// Policies: CORBA::Policy, PolicyList, the implementation base and the
// client side.
#include <cstring>
#include <new>

#include "bind_duplicate.h"
#include "client_request.h"
#include "orbcpp.h"

using orbcpp_internal::bind_duplicate;

namespace CORBA {

// Implements policies as in-process objects (CORBA_Policy_impl) and as client-side ones
// (_st_CORBA_Policy), plus the list that holds them. Duplicating a policy goes through the virtual
// copy(), so it yields a new object instead of raising a count. PolicyList relies on this for
// copying and growing, and owns its buffer only while _release is 1. Client-side methods go
// through orbcpp_internal::call, which takes one callback to decode a reply and one to call a
// method of this process directly.
Policy::Policy() {}
Policy::~Policy() {}

// An exception from copy() is swallowed and becomes nil, so a nil result for a non-nil p means
// that the copy failed. List copies inherit this: such an element turns nil.
Policy* Policy::_duplicate(Policy* p) {
  if (is_nil(p)) return _nil();
  Environment env;
  try {
    return p->copy(env);
  } catch (const Exception&) {
    return _nil();
  }
}

Policy* Policy::_narrow(Object* obj) {
  if (is_nil(obj)) return _nil();
  // A policy object of this process answers for itself: its copy keeps
  // its type and value. Any other object becomes a client-side policy.
  if (Policy* local = dynamic_cast<Policy*>(obj)) return _duplicate(local);
  return bind_duplicate<Policy>(new _st_CORBA_Policy, obj);
}

// ---------------------------------------------------------------- PolicyList

Policy_var* PolicyList::allocbuf(ULong n) {
  if (n == 0) return nullptr;
  return new Policy_var[n];
}

void PolicyList::freebuf(Policy_var* buf) { delete[] buf; }

PolicyList::PolicyList() : _maximum(0), _length(0), _buffer(nullptr), _release(0) {}

// After a failed allocation the maximum drops to 0, so a later length(n) sees that it has to
// allocate.
PolicyList::PolicyList(ULong max) : _maximum(max), _length(0), _buffer(allocbuf(max)), _release(1) {
  if (!_buffer) _maximum = 0;
}

// A length above max leaves the list empty and data is not taken over. With release 0 the buffer
// stays the caller's, and the list uses it without freeing it.
PolicyList::PolicyList(ULong max, ULong len, Policy_var* data, Boolean release)
    : _maximum(0), _length(0), _buffer(nullptr), _release(0) {
  if (len <= max) {
    _maximum = max;
    _length = len;
    _buffer = data;
    _release = release;
  }
}

PolicyList::PolicyList(const PolicyList& other)
    : _maximum(0), _length(0), _buffer(nullptr), _release(1) {
  *this = other;
}

PolicyList& PolicyList::operator=(const PolicyList& other) {
  if (this == &other) return *this;
  // The copies are made before the old buffer is freed. A null fresh buffer, from a zero maximum
  // or a failed allocation, leaves this list empty. With other at maximum 4 and length 2, four
  // slots are allocated and two are filled.
  Policy_var* fresh = allocbuf(other._maximum);
  ULong max = fresh ? other._maximum : 0;
  ULong len = fresh ? other._length : 0;
  for (ULong i = 0; i < len; ++i) fresh[i] = Policy::_duplicate(other._buffer[i].in());
  if (_release == 1) freebuf(_buffer);
  _buffer = fresh;
  _maximum = max;
  _length = len;
  _release = 1;
  return *this;
}

PolicyList::~PolicyList() {
  if (_release == 1) freebuf(_buffer);
}

void PolicyList::length(ULong n) {
  // Growth allocates exactly n slots, so growing one element at a time copies the whole list at
  // each step.
  if (n > _maximum) {
    Policy_var* fresh = allocbuf(n);
    if (!fresh) return;  // no memory: the sequence stays as it was
    for (ULong i = 0; i < _length; ++i) fresh[i] = Policy::_duplicate(_buffer[i].in());
    if (_release == 1) freebuf(_buffer);
    _buffer = fresh;
    _maximum = n;
    // The new buffer belongs to the list even if the old one was the caller's, which was left
    // unfreed above.
    _release = 1;
  }
  // Elements past the new length are released, so that growing again
  // shows nil there and no policy is kept alive by a shorter list.
  for (ULong i = n; i < _length; ++i) _buffer[i] = Policy::_nil();
  _length = n;
}

// An index at or past the length yields wkrtn, which is not an element: a policy stored through it
// does not enter the list.
Policy_var& PolicyList::operator[](ULong i) {
  if (i < _length) return _buffer[i];
  return wkrtn;
}

const Policy_var& PolicyList::operator[](ULong i) const {
  if (i < _length) return _buffer[i];
  return wkrtn;
}

}  // namespace CORBA

// ---------------------------------------------------------------- implementation base

namespace {
bool is_policy_id(const char* intf) {
  return intf && (std::strcmp(intf, CORBA::Policy::_repository_id) == 0 ||
                  std::strcmp(intf, "IDL:CORBA/Policy:1.0") == 0);
}
}  // namespace

CORBA_Policy_impl::CORBA_Policy_impl() : __policy_type(0) {}
CORBA_Policy_impl::CORBA_Policy_impl(CORBA::ULong policy_type) : __policy_type(policy_type) {}
CORBA_Policy_impl::~CORBA_Policy_impl() {}

CORBA::ULong CORBA_Policy_impl::policy_type(CORBA::Environment&) { return __policy_type; }

// Only the policy type is carried over. A derived class with a value of its own must override
// this, or its copies become plain CORBA_Policy_impl objects.
CORBA::Policy* CORBA_Policy_impl::copy(CORBA::Environment&) {
  return bind_duplicate<CORBA::Policy>(new CORBA_Policy_impl(__policy_type), this);
}

void CORBA_Policy_impl::destroy(CORBA::Environment&) {}

void* CORBA_Policy_impl::_cast(const char* intf) {
  // The cast to Policy* comes before the conversion to void*, so that the caller can turn the
  // pointer back into a Policy*.
  if (is_policy_id(intf)) return static_cast<CORBA::Policy*>(this);
  return CORBA::Object::_cast(intf);
}

// ---------------------------------------------------------------- client side

_st_CORBA_Policy::_st_CORBA_Policy() {}
_st_CORBA_Policy::~_st_CORBA_Policy() {}

CORBA::ULong _st_CORBA_Policy::policy_type(CORBA::Environment& env) {
  // Stays 0 if neither callback stores a value.
  CORBA::ULong result = 0;
  orbcpp_internal::call(
      get_ref(), "_get_policy_type", nullptr,
      [&](CDR* cdr) { return WZ_cdr_unsigned_long(cdr, &result) != 0; },
      [&](void* method) {
        result = reinterpret_cast<CORBA::ULong (*)(CORBA::Environment&)>(method)(env);
      },
      env);
  return result;
}

CORBA::Policy* _st_CORBA_Policy::copy(CORBA::Environment& env) {
  CORBA::Object* result = nullptr;
  CORBA::Policy* in_process_result = nullptr;
  bool in_process = false;
  orbcpp_internal::Outcome outcome = orbcpp_internal::call(
      get_ref(), "copy", nullptr, [&](CDR* cdr) { return WZ_cdr_object(cdr, result) != 0; },
      [&](void* method) {
        // The flag is needed because nil is a possible in-process result and must not be taken for
        // a missing reply.
        in_process = true;
        in_process_result = reinterpret_cast<CORBA::Policy* (*)(CORBA::Environment&)>(method)(env);
      },
      env);
  if (in_process) return in_process_result;
  if (outcome != orbcpp_internal::Outcome::kNormal || CORBA::is_nil(result)) {
    CORBA::release(result);
    return CORBA::Policy::_nil();
  }
  // The decoded reference moves into a client-side policy object.
  _st_CORBA_Policy* policy = new _st_CORBA_Policy;
  if (policy) {
    policy->set_ref(result->get_ref());
    // The wrapper has to let go of the reference before it is released below, or the new policy
    // would be left with a reference already given back. If the policy could not be allocated,
    // result keeps the reference and the release frees it.
    result->set_ref(nullptr);
  }
  CORBA::release(result);
  return policy;
}

void _st_CORBA_Policy::destroy(CORBA::Environment& env) {
  orbcpp_internal::call(
      get_ref(), "destroy", nullptr, nullptr,
      [&](void* method) { reinterpret_cast<void (*)(CORBA::Environment&)>(method)(env); }, env);
}

void* _st_CORBA_Policy::_cast(const char* intf) {
  if (is_policy_id(intf)) return static_cast<CORBA::Policy*>(this);
  return CORBA::Object::_cast(intf);
}
