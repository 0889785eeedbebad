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
// no terminating NUL; a character past the 16-bit range is a surrogate
// pair. One that comes in may start with a byte order mark. A character
// that UTF-16 cannot carry (a surrogate of its own, or past U+10FFFF)
// fails the stream either way. A bound counts characters.
namespace {

bool is_surrogate(CORBA::ULong c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

bool put_wstring(CDR* c, const CORBA::WChar* s, CORBA::ULong bound) {
  if (!s) return failed(c);
  std::vector<unsigned char> data;
  CORBA::ULong n = 0;
  auto unit = [&](CORBA::ULong u) {
    data.push_back(static_cast<unsigned char>(u >> 8));
    data.push_back(static_cast<unsigned char>(u & 0xff));
  };
  for (; s[n]; ++n) {
    const CORBA::ULong ch = static_cast<CORBA::ULong>(s[n]);
    if (is_surrogate(ch) || ch > 0x10FFFF) return failed(c);
    if (ch < 0x10000) {
      unit(ch);
    } else {
      unit(0xD800 + ((ch - 0x10000) >> 10));
      unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
    }
    if (data.size() > 0x7ffffffeu) return failed(c);
  }
  if (bound && n > bound) return failed(c);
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
  // A leading byte order mark says the order of the units (and is no
  // character); without one they are big-endian.
  CORBA::ULong first = 0;
  bool little = false;
  if (octets >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) {
    little = data[0] == 0xFF;
    first = 2;
  }
  const CORBA::ULong units = (octets - first) / 2;
  auto unit = [&](CORBA::ULong i) -> CORBA::ULong {
    const unsigned char* u = &data[first + 2 * i];
    return little ? (u[1] << 8) | u[0] : (u[0] << 8) | u[1];
  };
  // At most one character per unit.
  CORBA::WChar* w = CORBA::wstring_alloc(units);
  if (!w) return failed(c);
  CORBA::ULong n = 0;
  for (CORBA::ULong i = 0; i < units; ++i, ++n) {
    CORBA::ULong ch = unit(i);
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < units) {
      const CORBA::ULong low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ch = 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (is_surrogate(ch)) {  // a surrogate without its partner
      CORBA::wstring_free(w);
      return failed(c);
    }
    w[n] = static_cast<CORBA::WChar>(ch);
  }
  w[n] = 0;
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
