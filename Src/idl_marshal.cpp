// Marshalling of strings, wide strings and references for generated code
// (orbpoa_idl.h). No locks.
#include "orbpoa_idl.h"

#include <vector>

namespace orbpoa {

void bad_sequence_index() { throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO); }

bool put_string(CDR* c, const char* s, CORBA::ULong bound) {
  if (!s || (bound && std::strlen(s) > bound)) return failed(c);
  char* text = const_cast<char*>(s);
  return cdr_CORBA_string_cpp(c, &text) != 0;
}

bool get_string(CDR* c, CORBA::String_var& v, CORBA::ULong bound) {
  char* s = nullptr;
  if (!cdr_CORBA_string_cpp(c, &s)) return false;
  if (bound && std::strlen(s) > bound) {
    CORBA::string_free(s);
    return failed(c);
  }
  v = s;
  return true;
}

// A wide string travels as its length in octets and its UTF-16 code
// units, most significant octet first (the order of a single wchar), with
// no terminating NUL. One that comes in may start with a byte order mark.
bool put_wstring(CDR* c, const CORBA::WChar* s, CORBA::ULong bound) {
  if (!s) return failed(c);
  CORBA::ULong n = 0;
  while (s[n]) ++n;
  if ((bound && n > bound) || n > 0x7fffffffu) return failed(c);
  CORBA::ULong octets = n * 2;
  if (!WZ_cdr_unsigned_long(c, &octets)) return false;
  std::vector<unsigned char> data(octets);
  for (CORBA::ULong i = 0; i < n; ++i) {
    data[2 * i] = static_cast<unsigned char>(s[i] >> 8);
    data[2 * i + 1] = static_cast<unsigned char>(s[i] & 0xff);
  }
  return octets == 0 || cdr_bytes(c, data.data(), octets) != 0;
}

bool get_wstring(CDR* c, CORBA::WString_var& v, CORBA::ULong bound) {
  CORBA::ULong octets = 0;
  if (!WZ_cdr_unsigned_long(c, &octets)) return false;
  if (octets % 2 || octets > c->avail) return failed(c);
  std::vector<unsigned char> data(octets);
  if (octets && !cdr_bytes(c, data.data(), octets)) return false;
  // A leading byte order mark says the order of the units (and is no
  // character); without one they are big-endian.
  CORBA::ULong first = 0;
  bool little = false;
  if (octets >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) {
    little = data[0] == 0xFF;
    first = 2;
  }
  const CORBA::ULong n = (octets - first) / 2;
  if (bound && n > bound) return failed(c);
  CORBA::WChar* w = CORBA::wstring_alloc(n);
  if (!w) return failed(c);
  for (CORBA::ULong i = 0; i < n; ++i) {
    const unsigned char* unit = &data[first + 2 * i];
    w[i] = static_cast<CORBA::WChar>(little ? (unit[1] << 8) | unit[0] : (unit[0] << 8) | unit[1]);
  }
  w[n] = 0;
  v = w;
  return true;
}

bool put_object(CDR* c, CORBA::Object* obj) {
  CORBA::Object* o = obj;
  return WZ_cdr_object(c, o) != 0;
}

}  // namespace orbpoa
