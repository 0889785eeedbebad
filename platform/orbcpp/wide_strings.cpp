// Wide strings in UTF-16, the form they travel in: a CORBA::WChar (wchar_t,
// a code point) past U+FFFF is a surrogate pair on the wire. No locks.
#include "orbcpp.h"

namespace {

bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

}  // namespace

namespace CORBA {

bool WZ_wstring_to_utf16(const CORBA::WChar* s, std::vector<unsigned char>& out,
                         CORBA::ULong* chars) {
  if (!s) return false;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<unsigned char>(u >> 8));
    out.push_back(static_cast<unsigned char>(u & 0xff));
  };
  CORBA::ULong n = 0;
  for (; s[n]; ++n) {
    const uint32_t ch = static_cast<uint32_t>(s[n]);
    if (is_surrogate(ch) || ch > 0x10FFFF) return false;
    if (ch < 0x10000) {
      unit(ch);
    } else {
      unit(0xD800 + ((ch - 0x10000) >> 10));
      unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
    }
    if (out.size() > 0x7ffffffcu) return false;  // its length must fit the wire's
  }
  if (chars) *chars = n;
  return true;
}

CORBA::WChar* WZ_wstring_from_utf16(const unsigned char* data, CORBA::ULong octets,
                                    CORBA::ULong* chars) {
  if (octets % 2 || (octets && !data)) return nullptr;
  // A leading byte order mark says the order of the units (and is no
  // character); without one they are big-endian.
  bool little = false;
  if (octets >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) {
    little = data[0] == 0xFF;
    data += 2;
    octets -= 2;
  }
  const CORBA::ULong units = octets / 2;
  auto unit = [&](CORBA::ULong i) -> uint32_t {
    const unsigned char* u = data + 2 * i;
    return little ? (u[1] << 8) | u[0] : (u[0] << 8) | u[1];
  };
  CORBA::WChar* w = CORBA::wstring_alloc(units);  // at most one character per unit
  if (!w) return nullptr;
  CORBA::ULong n = 0;
  for (CORBA::ULong i = 0; i < units; ++i, ++n) {
    uint32_t ch = unit(i);
    if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < units) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ch = 0x10000 + ((ch - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (is_surrogate(ch)) {  // a surrogate without its partner
      CORBA::wstring_free(w);
      return nullptr;
    }
    w[n] = static_cast<CORBA::WChar>(ch);
  }
  w[n] = 0;
  if (chars) *chars = n;
  return w;
}

}  // namespace CORBA
