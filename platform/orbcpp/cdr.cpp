// Marshalling of the binding's types over the core's CDR primitives.
#include "orbcpp.h"

namespace {

// The smallest encoding of one object reference: an empty type id (ulong
// length) and a profile count.
constexpr uint32_t kMinObjectReferenceBytes = 8;

// Decodes one reference into a new wrapper of class T adopting it; nil for
// the null reference. False when the primitive fails or no memory is left
// (the decoded reference is then given back).
template <class T>
bool decode_wrapper(CDR* cdrs, T*& out) {
  void* ref = nullptr;
  if (!WZ_cdr_object(cdrs, &ref)) return false;
  if (!ref) {
    out = nullptr;
    return true;
  }
  T* wrapper = new T;
  if (!wrapper) {
    CORBA_Environment local{};
    CORBA_object_release(ref, &local);
    return false;
  }
  wrapper->set_ref(ref);
  out = wrapper;
  return true;
}

unsigned char encode_reference(CDR* cdrs, const CORBA::Object* obj) {
  void* ref = CORBA::is_nil(obj) ? nullptr : obj->get_ref();
  return WZ_cdr_object(cdrs, &ref);
}

}  // namespace

unsigned char cdr_CORBA_string_cpp(CDR* cdrs, char** p) {
  if (!cdrs || !p) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE:
      if (!*p) return 0;
      return WZ_cdr_string(cdrs, p);
    case CDR_DECODE: {
      char* s = nullptr;
      if (!WZ_cdr_string(cdrs, &s)) return 0;
      *p = s;
      return 1;
    }
    case CDR_FREE:
      CORBA::string_free(*p);
      *p = nullptr;
      return 1;
    default:
      return 0;
  }
}

unsigned char WZ_cdr_object(CDR* cdrs, CORBA::Object*& obj) {
  if (!cdrs) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE:
      return encode_reference(cdrs, obj);
    case CDR_DECODE:
      return decode_wrapper<CORBA::Object>(cdrs, obj) ? 1 : 0;
    case CDR_FREE:
      CORBA::release(obj);
      obj = CORBA::Object::_nil();
      return 1;
    default:
      return 0;
  }
}

unsigned char cdr_CORBA_InterfaceDef(CDR* cdrs, CORBA::InterfaceDef*& p) {
  if (!cdrs) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE:
      return encode_reference(cdrs, p);
    case CDR_DECODE:
      return decode_wrapper<CORBA::InterfaceDef>(cdrs, p) ? 1 : 0;
    case CDR_FREE:
      CORBA::release(p);
      p = CORBA::InterfaceDef::_nil();
      return 1;
    default:
      return 0;
  }
}

unsigned char cdr_CORBA_PolicyList(CDR* cdrs, CORBA::PolicyList* p) {
  if (!cdrs || !p) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE: {
      CORBA::ULong n = p->length();
      if (!WZ_cdr_unsigned_long(cdrs, &n)) return 0;
      for (CORBA::ULong i = 0; i < n; ++i) {
        if (!encode_reference(cdrs, (*p)[i].in())) return 0;
      }
      return 1;
    }
    case CDR_DECODE: {
      CORBA::ULong n = 0;
      if (!WZ_cdr_unsigned_long(cdrs, &n)) return 0;
      // A count that cannot fit in what is left is a lie: fail before
      // making room for it.
      if (n > cdrs->avail / kMinObjectReferenceBytes) {
        cdrs->cdrerr = 1;
        return 0;
      }
      p->length(n);
      if (p->length() != n) return 0;  // no memory
      for (CORBA::ULong i = 0; i < n; ++i) {
        _st_CORBA_Policy* policy = nullptr;
        if (!decode_wrapper<_st_CORBA_Policy>(cdrs, policy)) return 0;
        (*p)[i] = policy;
      }
      return 1;
    }
    case CDR_FREE:
      p->length(0);
      return 1;
    default:
      return 0;
  }
}
