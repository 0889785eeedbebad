// The values of the interop test and their comparisons, shared by the client
// and the server and compiled against either ORB: standard-mapping code only.
//
// Every Tester operation moves five values of its type, numbered by slot:
// the in argument (IN), the inout argument as the client sends it (SENT) and
// as the server gives it back (BACK), the out argument (OUT) and the result
// (RESULT). Each side fills what it sends from here and checks what it gets.
#ifndef INTEROP_VALUES_H
#define INTEROP_VALUES_H

#ifdef INTEROP_OMNIORB
#include "interop.hh"
#else
#include "interop.h"
#endif

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace interop_values {

// Derives each test value from its type and a slot number k alone, so that a client and a server
// built separately arrive at the same data. Scalars and strings come from the v_ tables; the fill
// overloads build structs, sequences, arrays and unions from them and from each other, and the
// same functions compare two such values member by member. The tables and the length arrays have
// five entries and are indexed without a check, so k must stay within 0 to 4.
enum Slot { IN = 0, SENT = 1, BACK = 2, OUT = 3, RESULT = 4 };
inline const char* slot_name(int k) {
  static const char* const names[] = {"in", "inout sent", "inout back", "out", "result"};
  return names[k];
}

// Basic types, one row per type, one column per slot.
inline CORBA::Short v_short(int k) {
  static const CORBA::Short t[] = {-32768, 32767, 0, -1, 12345};
  return t[k];
}
inline CORBA::UShort v_ushort(int k) {
  static const CORBA::UShort t[] = {65535, 0, 1, 40000, 2};
  return t[k];
}
inline CORBA::Long v_long(int k) {
  static const CORBA::Long t[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0,
                                  -1, 123456789};
  return t[k];
}
inline CORBA::ULong v_ulong(int k) {
  static const CORBA::ULong t[] = {4294967295u, 0, 1, 3000000000u, 7};
  return t[k];
}
inline CORBA::LongLong v_llong(int k) {
  // The minimum cannot be written as a plain literal: the minus sign applies to
  // 9223372036854775808, which no signed 64-bit type holds.
  static const CORBA::LongLong t[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                      0, -1, 1234567890123LL};
  return t[k];
}
inline CORBA::ULongLong v_ullong(int k) {
  static const CORBA::ULongLong t[] = {18446744073709551615ULL, 0, 1, 1ULL << 63, 99};
  return t[k];
}
inline CORBA::Float v_float(int k) {
  static const CORBA::Float t[] = {1.5f, -3.25f, 0.0f, 1e30f, -1e-30f};
  return t[k];
}
inline CORBA::Double v_double(int k) {
  // 2.5e-310 lies below the smallest normal double, about 2.2e-308, so it arrives as 0 and fails
  // the comparison if subnormals are flushed on the way.
  static const CORBA::Double t[] = {0.1, -1e300, 0.0, 2.5e-310, 3.141592653589793};
  return t[k];
}
// True for IN, BACK and RESULT, false for SENT and OUT, so the inout argument changes on its way
// back.
inline CORBA::Boolean v_boolean(int k) { return k % 2 == 0; }
inline CORBA::Char v_char(int k) {
  static const CORBA::Char t[] = {'a', 'Z', '0', '~', ' '};
  return t[k];
}
inline CORBA::WChar v_wchar(int k) {
  static const CORBA::WChar t[] = {0x41, 0x20AC, 0x3B1, 0xFF, 0x7A};
  return t[k];
}
inline CORBA::Octet v_octet(int k) {
  static const CORBA::Octet t[] = {0, 255, 128, 1, 0x5A};
  return t[k];
}
inline Interop::Color v_color(int k) {
  static const Interop::Color t[] = {Interop::blue, Interop::red, Interop::green, Interop::blue, Interop::green};
  return t[k];
}
inline Interop::Count v_count(int k) {
  static const Interop::Count t[] = {7, -7, 0, 1 << 20, 42};
  return t[k];
}

inline const char* v_string(int k) {
  // The inout string goes out empty and comes back with 43 characters, so the server has to
  // replace the string rather than write into it.
  static const char* const t[] = {"alpha", "", "a longer string on the way back: 0123456789", "out", "result"};
  return t[k];
}
// Wide strings as code points (CORBA::WChar is wchar_t on both ORBs), all
// within U+FFFF: the peer refuses characters past it.
inline const CORBA::WChar* v_wstring(int k) {
  static const CORBA::WChar w0[] = {'w', 'i', 'd', 'e', 0};
  static const CORBA::WChar w1[] = {0};
  static const CORBA::WChar w2[] = {0x20AC, ' ', 0x3B1, 0x3B2, 0x3B3, ' ', 0x4E2D, 0};
  static const CORBA::WChar w3[] = {'o', 'u', 't', 0xE9, 0};
  static const CORBA::WChar w4[] = {0x1F, 0xFFFD, 0};
  static const CORBA::WChar* const t[] = {w0, w1, w2, w3, w4};
  return t[k];
}

// Within the bounds of ShortText (12) and ShortWide (4).
inline const char* v_short_text(int k) {
  // The first entry has exactly 12 characters, the full bound; the terminating zero does not
  // count.
  static const char* const t[] = {"twelve chars", "", "x", "bounded", "end"};
  return t[k];
}
inline const CORBA::WChar* v_short_wide(int k) {
  // Four letters fill the bound of 4 exactly.
  static const CORBA::WChar w0[] = {0x3B1, 0x3B2, 0x3B3, 0x3B4, 0};
  static const CORBA::WChar w1[] = {0};
  static const CORBA::WChar w2[] = {'w', 0};
  static const CORBA::WChar w3[] = {0x20AC, '4', 0};
  static const CORBA::WChar w4[] = {'e', 'n', 'd', 0};
  static const CORBA::WChar* const t[] = {w0, w1, w2, w3, w4};
  return t[k];
}

// A null pointer equals nothing here, not even another null.
inline bool same_string(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
inline bool same_wstring(const CORBA::WChar* a, const CORBA::WChar* b) {
  if (!a || !b) return false;
  // Stops at the first difference or at the end of a. The final comparison is then true only if
  // both strings ended together: for "ab" and "abc" it compares 0 with 'c'.
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

inline void fill(int k, Interop::Point& p) {
  // Slot 0 gives (-1, 0), slot 3 gives (29, -60).
  p.x = 10 * k - 1;
  p.y = -20 * k;
}
inline bool same(const Interop::Point& a, const Interop::Point& b) { return a.x == b.x && a.y == b.y; }

inline void fill(int k, Interop::Basics& v) {
  v.s = v_short(k);
  v.us = v_ushort(k);
  v.l = v_long(k);
  v.ul = v_ulong(k);
  v.ll = v_llong(k);
  v.ull = v_ullong(k);
  v.f = v_float(k);
  v.d = v_double(k);
  v.b = v_boolean(k);
  v.c = v_char(k);
  v.o = v_octet(k);
  v.col = v_color(k);
  fill(k, v.pt);
}
// Floating-point members are compared exactly, since a value that is only transported must not
// change. A NaN in the tables would break this, as it never equals itself.
inline bool same(const Interop::Basics& a, const Interop::Basics& b) {
  return a.s == b.s && a.us == b.us && a.l == b.l && a.ul == b.ul && a.ll == b.ll && a.ull == b.ull &&
         a.f == b.f && a.d == b.d && a.b == b.b && a.c == b.c && a.o == b.o && a.col == b.col &&
         same(a.pt, b.pt);
}

// Sequences: empty in some slots, large in others (both directions).
inline void fill(int k, Interop::LongSeq& s) {
  // The inout sequence grows from empty to three elements, and the result is empty.
  static const CORBA::ULong lengths[] = {Interop::LARGE, 0, 3, Interop::LARGE + 1, 0};
  s.length(lengths[k]);
  // The cast comes before the subtraction because i is unsigned and a negative result would wrap.
  // Slot 3, element 2 is 6 - 3000 = -2994.
  for (CORBA::ULong i = 0; i < s.length(); ++i) s[i] = static_cast<CORBA::Long>(i * 3) - k * 1000;
}
inline void fill(int k, Interop::OctetSeq& s) {
  static const CORBA::ULong lengths[] = {300000, 0, 3, 200001, 1};
  s.length(lengths[k]);
  // The cast keeps the low eight bits: in slot 0, element 37 is 259 and is stored as 3.
  for (CORBA::ULong i = 0; i < s.length(); ++i) s[i] = static_cast<CORBA::Octet>(i * 7 + k);
}
inline void fill(int k, Interop::ShortOctets& s) {
  // Slot 0 fills the bound exactly; the fixed lengths must not exceed SMALL_BOUND either.
  static const CORBA::ULong lengths[] = {Interop::SMALL_BOUND, 0, 1, 15, 8};
  s.length(lengths[k]);
  for (CORBA::ULong i = 0; i < s.length(); ++i) s[i] = static_cast<CORBA::Octet>(200 + i + k);
}
inline void fill(int k, Interop::StringSeq& s) {
  static const CORBA::ULong lengths[] = {3, 0, 1, 3, 1};
  s.length(lengths[k]);
  for (CORBA::ULong i = 0; i < s.length(); ++i) {
    // Slot 2 holds one string of 1000 characters; the others are short, such as "s3.1".
    std::string text = k == 2 ? std::string(1000, 'x') : "s" + std::to_string(k) + "." + std::to_string(i);
    // Puts an empty string between two others, so slot 0 is "s0.0", "", "s0.2".
    if (k == 0 && i == 1) text.clear();
    // The element takes over the copy and frees it later, so it must come from string_dup and not
    // point into text.
    s[i] = CORBA::string_dup(text.c_str());
  }
}
template <class Seq>
bool same_seq(const Seq& a, const Seq& b) {
  // Lengths are compared first, which keeps b[i] below within range.
  if (a.length() != b.length()) return false;
  for (CORBA::ULong i = 0; i < a.length(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}
inline bool same(const Interop::LongSeq& a, const Interop::LongSeq& b) { return same_seq(a, b); }
inline bool same(const Interop::OctetSeq& a, const Interop::OctetSeq& b) { return same_seq(a, b); }
inline bool same(const Interop::ShortOctets& a, const Interop::ShortOctets& b) {
  // The maximum of a bounded sequence is its bound, so this also checks that a kept the bound of
  // its type.
  return a.maximum() == Interop::SMALL_BOUND && same_seq(a, b);
}
// same_seq does not serve here: == on string elements would compare pointers, not text.
inline bool same(const Interop::StringSeq& a, const Interop::StringSeq& b) {
  if (a.length() != b.length()) return false;
  for (CORBA::ULong i = 0; i < a.length(); ++i)
    if (!same_string(a[i], b[i])) return false;
  return true;
}

inline void fill(int k, Interop::Person& p) {
  p.name = CORBA::string_dup(("person " + std::to_string(k)).c_str());
  fill(k, p.address);
  // The length is the slot number, so slot 0 has no scores and slot 4 has 40, 41, 42 and 43.
  p.scores.length(k);
  for (CORBA::ULong i = 0; i < p.scores.length(); ++i) p.scores[i] = static_cast<CORBA::Long>(k * 10 + i);
  fill(k, p.tags);
}
inline bool same(const Interop::Person& a, const Interop::Person& b) {
  return same_string(a.name, b.name) && same(a.address, b.address) && same(a.scores, b.scores) &&
         same(a.tags, b.tags);
}
inline void fill(int k, Interop::People& s) {
  static const CORBA::ULong lengths[] = {3, 0, 1, 200, 2};
  s.length(lengths[k]);
  // The persons run through the slots in a circle starting at k, and the modulo keeps the slot
  // valid: in slot 4 the two persons are those of slots 4 and 0.
  for (CORBA::ULong i = 0; i < s.length(); ++i) fill(static_cast<int>((k + i) % 5), s[i]);
}
inline bool same(const Interop::People& a, const Interop::People& b) {
  if (a.length() != b.length()) return false;
  for (CORBA::ULong i = 0; i < a.length(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

// A slice pointer does not carry the number of rows, so the loops repeat the 2 by 3 of the array.
// Slot 3 ends with 300 + 10 + 2 - 50 = 262.
inline void fill(int k, Interop::Grid_slice* g) {
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) g[i][j] = k * 100 + i * 10 + j - 50;
}
inline bool same_grid(const Interop::Grid_slice* a, const Interop::Grid_slice* b) {
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      if (a[i][j] != b[i][j]) return false;
  return true;
}
inline void fill(int k, Interop::Names_slice* n) {
  // The temporary string lives to the end of the whole expression, so string_dup copies it while
  // c_str() is still valid.
  for (int i = 0; i < 3; ++i)
    n[i] = CORBA::string_dup(k == 1 && i == 0 ? "" : ("name " + std::to_string(k) + "." + std::to_string(i)).c_str());
}
inline bool same_names(const Interop::Names_slice* a, const Interop::Names_slice* b) {
  for (int i = 0; i < 3; ++i)
    if (!same_string(a[i], b[i])) return false;
  return true;
}

// Setting a member also sets the discriminator to match, so no slot needs a call of _d. Slots 0
// and 3 select red, 1 and 4 green.
inline void fill(int k, Interop::Shape& s) {
  Interop::Point p;
  switch (k) {
    case 0: s.radius(-5); break;
    case 1: fill(k, p); s.corner(p); break;
    case 2: s.label("blue label"); break;  // the default branch
    case 3: s.radius(9); break;
    default: fill(k, p); s.corner(p); break;
  }
}
inline bool same(const Interop::Shape& a, const Interop::Shape& b) {
  // Must come first: reading a member that the discriminator does not select is undefined.
  if (a._d() != b._d()) return false;
  switch (a._d()) {
    case Interop::red: return a.radius() == b.radius();
    case Interop::green: return same(a.corner(), b.corner());
    default: return same_string(a.label(), b.label());
  }
}

inline void fill(int k, Interop::Value& v) {
  Interop::LongSeq seq;
  switch (k) {
    case 0: v.l(77); break;
    case 1: v.s("text"); break;
    // The setter selects the branch, and _d(4) then only moves to its other label. The order
    // matters, because _d may not switch to a different branch.
    case 2: fill(2, seq); v.seq(seq); v._d(4); break;  // the second label of the branch
    // The setter may pick any value that is no label; fixing 42 afterwards makes the
    // discriminators equal whichever ORB filled the union.
    case 3: v.flag(1); v._d(42); break;                // a chosen default discriminator
    default: fill(0, seq); v.seq(seq); break;          // large
  }
}
inline bool same(const Interop::Value& a, const Interop::Value& b) {
  if (a._d() != b._d()) return false;
  switch (a._d()) {
    case 1: return a.l() == b.l();
    case 2: return same_string(a.s(), b.s());
    case 3:
    case 4: return same(a.seq(), b.seq());
    default: return a.flag() == b.flag();
  }
}

inline void fill(int k, Interop::Number& n) {
  switch (k) {
    case 0: n.l(5); break;
    case 1: n.d(2.5); break;
    // _default() leaves the union without a member and with a discriminator of the ORB's choice; 7
    // replaces it by one both sides agree on.
    case 2: n._default(); n._d(7); break;  // no branch selected
    case 3: n.d(-1e10); break;
    default: n.l(-1); break;
  }
}
inline bool same(const Interop::Number& a, const Interop::Number& b) {
  if (a._d() != b._d()) return false;
  switch (a._d()) {
    case 1: return a.l() == b.l();
    case 2: return a.d() == b.d();
    // Without a branch there is no member to read, and the discriminators have already been found
    // equal.
    default: return true;
  }
}

// The members of the Failed exception the server raises.
inline void fill_failed_data(Interop::LongSeq& data) {
  // The length is set first because an element may be written only below the current length.
  data.length(3);
  data[0] = 1;
  data[1] = -2;
  data[2] = 3;
}

}  // namespace interop_values

#endif  // INTEROP_VALUES_H
