// Marshalling of strings, wide strings and references for generated code
// (orbpoa_idl.h). No locks.
#include "orbpoa_idl.h"

#include <vector>

namespace orbpoa {

void bad_sequence_index() { throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO); }

// A stream with room for the string (or holding all of it) is done inline
// (orbcore_cdr_fast.h); the binding's marshalling takes every other case.
bool put_string(CDR* c, const char* s, CORBA::ULong bound) {
  if (!s) return failed(c);
  const std::size_t n = std::strlen(s);
  if (bound && n > bound) return failed(c);
  if (c && ::orbcore::cdr_write_string_at(c, WZ_cdr_origin(c), s, n)) return true;
  char* text = const_cast<char*>(s);
  return cdr_CORBA_string_cpp(c, &text) != 0;
}

bool get_string(CDR* c, CORBA::String_var& v, CORBA::ULong bound) {
  char* s = nullptr;
  if (!(c && ::orbcore::cdr_read_string_at(c, WZ_cdr_origin(c), &s)) && !cdr_CORBA_string_cpp(c, &s))
    return false;
  if (bound && std::strlen(s) > bound) {
    CORBA::string_free(s);
    return failed(c);
  }
  v = s;
  return true;
}

// A wide string travels as its length in octets and its UTF-16 code units
// (CORBA::WZ_wstring_to_utf16), with no terminating NUL. A character that
// UTF-16 cannot carry, or a surrogate without its partner, fails the stream.
// A bound counts characters.
bool put_wstring(CDR* c, const CORBA::WChar* s, CORBA::ULong bound) {
  std::vector<unsigned char> data;
  CORBA::ULong n = 0;
  if (!CORBA::WZ_wstring_to_utf16(s, data, &n) || (bound && n > bound)) return failed(c);
  CORBA::ULong octets = static_cast<CORBA::ULong>(data.size());
  if (!WZ_cdr_unsigned_long(c, &octets)) return false;
  return octets == 0 || cdr_bytes(c, data.data(), octets) != 0;
}

bool get_wstring(CDR* c, CORBA::WString_var& v, CORBA::ULong bound) {
  CORBA::ULong octets = 0;
  if (!WZ_cdr_unsigned_long(c, &octets)) return false;
  if (octets % 2 || octets > c->avail) return failed(c);
  std::vector<unsigned char> data(octets);
  if (octets && !cdr_bytes(c, data.data(), octets)) return false;
  CORBA::ULong n = 0;
  CORBA::WChar* w = CORBA::WZ_wstring_from_utf16(data.data(), octets, &n);
  if (!w) return failed(c);
  if (bound && n > bound) {
    CORBA::wstring_free(w);
    return failed(c);
  }
  v = w;
  return true;
}

bool put_object(CDR* c, CORBA::Object* obj) {
  CORBA::Object* o = obj;
  return WZ_cdr_object(c, o) != 0;
}

}  // namespace orbpoa
