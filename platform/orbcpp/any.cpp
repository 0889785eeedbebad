// CORBA::Any: the TypeCode and the encoded value, the insertion and
// extraction of the basic types, strings, references, TypeCodes and
// nested anys, and the storage of extracted values. No locks.
#include <cstring>
#include <vector>

#include "typecode_internal.h"

namespace CORBA {
namespace {

using orbcpp_tc::unalias;

// One tag per kind of storage an extraction keeps.
const char kTagTypeCode = 0, kTagAny = 0, kTagWString = 0, kTagObject = 0;

// Deep copy of an encoded value: the octets go into a new encoder, which the caller then owns. A
// null value stays null, and an empty one gives an encoder with nothing in it.
CDR* copy_of(CDR* value) {
  if (!value) return nullptr;
  uint32_t len = 0;
  const unsigned char* data = WZ_cdr_data(value, &len);
  CDR* c = WZ_cdr_create_encoder(0);
  if (len && !cdr_bytes(c, const_cast<unsigned char*>(data), len)) {
    WZ_cdr_destroy(c);
    throw NO_MEMORY(0, COMPLETED_NO);
  }
  return c;
}

// The put functions share one signature so that _put can take them as its Put argument. IO takes a
// plain T*, so the const number is copied to a local before the call.
template <class T, unsigned char (*IO)(CDR*, T*)>
bool put_number(CDR* c, const void* v) {
  T x = *static_cast<const T*>(v);
  return IO(c, &x) != 0;
}

bool put_string(CDR* c, const void* v) {
  char* s = const_cast<char*>(static_cast<const char*>(v));
  return WZ_cdr_string(c, &s) != 0;
}

// The length written counts octets, not characters, and the units follow as raw octets with no
// swapping. An empty string is its length alone. A character that UTF-16 cannot carry gives false
// before anything is written.
bool put_wstring(CDR* c, const void* v) {
  std::vector<unsigned char> units;
  if (!WZ_wstring_to_utf16(static_cast<const WChar*>(v), units, nullptr)) return false;
  ULong octets = static_cast<ULong>(units.size());
  if (!WZ_cdr_unsigned_long(c, &octets)) return false;
  return octets == 0 || cdr_bytes(c, units.data(), octets);
}

bool put_any(CDR* c, const void* v) {
  return WZ_cdr_any(c, const_cast<Any*>(static_cast<const Any*>(v))) != 0;
}

bool put_typecode(CDR* c, const void* v) {
  TypeCode_ptr tc = const_cast<TypeCode_ptr>(static_cast<const TypeCode*>(v));
  return WZ_cdr_TypeCode(c, &tc) != 0;
}

// A nil object is encoded as a null reference, not refused.
bool put_object(CDR* c, const void* v) {
  const Object* o = static_cast<const Object*>(v);
  void* ref = o ? o->get_ref() : nullptr;
  return WZ_cdr_object(c, &ref) != 0;
}

void delete_any(void* p) { delete static_cast<Any*>(p); }
// TypeCode extraction compares a Held's del with the address of this function to tell an adopted
// TypeCode from a decoded one, so adopted TypeCodes must be held with exactly this deleter.
void release_typecode(void* p) { CORBA::release(static_cast<TypeCode*>(p)); }
void free_wstring(void* p) { wstring_free(static_cast<WChar*>(p)); }
void release_object(void* p) { CORBA::release(static_cast<Object*>(p)); }

ULong unaliased_kind(TypeCode_ptr tc) {
  const TypeCode* t = unalias(tc);
  return t ? t->kind_ : static_cast<ULong>(tk_null);
}

}  // namespace

// tc_ is never null: an empty any carries _tc_null, and _replace falls back to it too, so the
// other methods use tc_ without a check.
Any::Any() : tc_(_tc_null), value_(nullptr), held_(nullptr), skew_(0) {}

// The extracted values in held_ are not copied. They belong to the other any, and this one decodes
// its own when asked.
Any::Any(const Any& other)
    : tc_(TypeCode::_duplicate(other.tc_)), value_(copy_of(other.value_)), held_(nullptr),
      skew_(other.skew_) {}

// The copies are made before _replace drops the old state, so assigning from a nested any that
// this one holds works: other may be destroyed inside _replace, but by then its parts have been
// read.
Any& Any::operator=(const Any& other) {
  if (this != &other) _replace(TypeCode::_duplicate(other.tc_), copy_of(other.value_), other.skew_);
  return *this;
}

Any::~Any() {
  clear_held();
  CORBA::release(tc_);
  WZ_cdr_destroy(value_);
}

// Destroys the storage handed out by earlier extractions, so pointers obtained from them end here.
// The list head moves on before the deleter runs and so does not point at a node being deleted.
void Any::clear_held() const {
  while (Held* h = held_) {
    held_ = h->next;
    h->del(h->value);
    delete h;
  }
}

// Takes ownership of tc and value, so callers pass a duplicate and a fresh encoder. Held values go
// as well, because they were decoded from the value being replaced.
void Any::_replace(TypeCode_ptr tc, CDR* value, uint32_t skew) {
  clear_held();
  CORBA::release(tc_);
  WZ_cdr_destroy(value_);
  tc_ = tc ? tc : _tc_null;
  value_ = value;
  skew_ = skew;
}

TypeCode_ptr Any::type() const { return TypeCode::_duplicate(tc_); }

// Changes the TypeCode but keeps the value, which is why an equivalent type is required. The new
// one is duplicated before the old one is released, since both may be the same object.
void Any::type(TypeCode_ptr tc) {
  if (!tc || !tc_->equivalent(tc)) throw BAD_TYPECODE(0, COMPLETED_NO);
  TypeCode_ptr old = tc_;
  tc_ = TypeCode::_duplicate(tc);
  CORBA::release(old);
}

// Common path of the insertions. The value is encoded first and the any changed afterwards, so a
// failed encoding leaves the old contents, and the value may lie in storage this any holds. An
// adopted pointer is given up by the caller in both cases: it is deleted on failure and held on
// success.
bool Any::_put(TypeCode_ptr tc, Put put, const void* value, void* adopted, Delete del,
               const void* tag) {
  CDR* c = WZ_cdr_create_encoder(0);
  if (!put(c, value)) {
    WZ_cdr_destroy(c);
    if (adopted && del) del(adopted);
    return false;
  }
  _replace(TypeCode::_duplicate(tc), c);
  // _replace has just emptied the list, so this node has no successor. An adopted null, such as a
  // nil object, is not held.
  if (adopted && del) held_ = new Held{adopted, del, tag, nullptr};
  return true;
}

bool Any::_holds(TypeCode_ptr tc) const { return tc && (tc == tc_ || tc_->equivalent(tc)); }

// Gives the encoded octets without the skew_ filler octets in front. A missing value or one with
// nothing after the filler yields null and length 0; the pointer stays owned by value_.
const unsigned char* Any::_value(uint32_t* len, uint32_t* skew) const {
  if (skew) *skew = skew_;
  uint32_t all = 0;
  const unsigned char* data = value_ ? WZ_cdr_data(value_, &all) : nullptr;
  if (!data || all <= skew_) {
    *len = 0;
    return nullptr;
  }
  *len = all - skew_;
  return data + skew_;
}

// Opens a decoder over value_ without copying it; the caller destroys the decoder. It starts at
// the buffer's first octet and reads past the filler, so alignment counts from there: with skew 4,
// a double is read at octet 8, where it was stored.
CDR* Any::_open() const {
  uint32_t all = 0;
  const unsigned char* data = value_ ? WZ_cdr_data(value_, &all) : nullptr;
  CDR* in = WZ_cdr_create_view_decoder(data, all, 0);
  for (uint32_t i = 0; i < skew_ && i < all; ++i) {
    unsigned char pad;
    WZ_cdr_octet(in, &pad);
  }
  return in;
}

// Extraction through a cache. A value already held under this tag is returned again, so repeated
// extractions give the same pointer; otherwise one is made, decoded and kept. The any owns the
// result, which lasts until the next _replace or the destructor. Tags are compared by address, so
// their equal contents do not matter.
void* Any::_get(TypeCode_ptr tc, Make make, Get get, Delete del, const void* tag) const {
  if (!_holds(tc)) return nullptr;
  for (Held* h = held_; h; h = h->next)
    if (h->tag == tag) return h->value;
  void* v = make();
  if (!v) return nullptr;
  CDR* in = _open();
  const bool ok = get(in, v);
  WZ_cdr_destroy(in);
  if (!ok) {
    del(v);
    return nullptr;
  }
  held_ = new Held{v, del, tag, held_};
  return v;
}

// Reads a number straight from the encoded octets without opening a decoder. The kind must match
// exactly once aliases are removed; a short is not widened to a long.
template <class T>
bool Any::get_number(TCKind kind, T& v) const {
  uint32_t len = 0, skew = 0;
  const unsigned char* data = _value(&len, &skew);
  if (unaliased_kind(tc_) != static_cast<ULong>(kind) || len < sizeof(T)) return false;
  // This machine's order; the number is at the start when the value starts
  // at its alignment.
  const uint32_t pad = static_cast<uint32_t>(-skew) & (sizeof(T) - 1);
  // With skew 4 and a double, pad is 4 and at least 12 octets are needed; with skew 4 and a long,
  // pad is 0 and 4 are enough.
  if (len < pad + sizeof(T)) return false;
  // Copied with memcpy because the octets need not be aligned in memory for a T.
  std::memcpy(&v, data + pad, sizeof(T));
  return true;
}

// Defines the insertion and extraction of one numeric type together, so that the TypeCode constant
// and the kind tested on the way out come from the same name.
#define WZ_ANY_NUMBER(T, KIND, IO)                                                   \
  void Any::operator<<=(T v) { _put(_tc_##KIND, put_number<T, IO>, &v); }          \
  Boolean Any::operator>>=(T& v) const { return get_number(tk_##KIND, v); }
WZ_ANY_NUMBER(Short, short, WZ_cdr_short)
WZ_ANY_NUMBER(UShort, ushort, WZ_cdr_unsigned_short)
WZ_ANY_NUMBER(Long, long, WZ_cdr_long)
WZ_ANY_NUMBER(ULong, ulong, WZ_cdr_unsigned_long)
WZ_ANY_NUMBER(LongLong, longlong, WZ_cdr_long_long)
WZ_ANY_NUMBER(ULongLong, ulonglong, WZ_cdr_unsigned_long_long)
WZ_ANY_NUMBER(Float, float, WZ_cdr_float)
WZ_ANY_NUMBER(Double, double, WZ_cdr_double)
#undef WZ_ANY_NUMBER

void Any::operator<<=(from_boolean v) { _put(_tc_boolean, put_number<Octet, WZ_cdr_octet>, &v.val); }
void Any::operator<<=(from_octet v) { _put(_tc_octet, put_number<Octet, WZ_cdr_octet>, &v.val); }
void Any::operator<<=(from_char v) { _put(_tc_char, put_number<char, WZ_cdr_char>, &v.val); }
void Any::operator<<=(from_wchar v) {
  // One UTF-16 unit.
  if (static_cast<uint32_t>(v.val) > 0xFFFF) throw MARSHAL(0, COMPLETED_NO);
  uint16_t w = static_cast<uint16_t>(v.val);
  _put(_tc_wchar, put_number<uint16_t, WZ_cdr_wchar>, &w);
}

Boolean Any::operator>>=(to_boolean v) const {
  Octet o = 0;
  if (!get_number(tk_boolean, o)) return 0;
  v.ref = o;
  return 1;
}
Boolean Any::operator>>=(to_octet v) const { return get_number(tk_octet, v.ref); }
Boolean Any::operator>>=(to_char v) const { return get_number(tk_char, v.ref); }
// The first octet is passed over and the next two are the high and low halves of the unit,
// whatever the machine's order: 0x20 and 0xAC give 0x20AC. Single octets need no alignment, so the
// skew is not asked for.
Boolean Any::operator>>=(to_wchar v) const {
  uint32_t len = 0;
  const unsigned char* data = _value(&len);
  if (unaliased_kind(tc_) != tk_wchar || len < 3) return 0;
  v.ref = static_cast<WChar>((data[1] << 8) | data[2]);
  return 1;
}

void Any::operator<<=(const char* v) { *this <<= from_string(v, 0); }

// Bound 0 means unbounded. With nocopy the string belongs to the any from the call on, so it is
// freed when the bound is exceeded as well as after encoding.
void Any::operator<<=(from_string v) {
  if (!v.val) throw BAD_PARAM(0, COMPLETED_NO);
  if (v.bound && std::strlen(v.val) > v.bound) {
    if (v.nocopy) string_free(v.val);
    throw BAD_PARAM(0, COMPLETED_NO);
  }
  // The bound is written into a newly made TypeCode, never into the shared _tc_string.
  TypeCode_var tc = v.bound ? orbcpp_tc::make(tk_string) : _tc_string;
  if (v.bound) tc->length_ = v.bound;
  _put(tc, put_string, v.val);
  if (v.nocopy) string_free(v.val);
}

Boolean Any::operator>>=(const char*& v) const { return *this >>= to_string(v, 0); }

// The bounds must be equal: a string inserted with bound 10 is not extracted with bound 0. The
// result points into value_ and is not held separately, so it ends when the value is replaced.
Boolean Any::operator>>=(to_string v) const {
  const TypeCode* t = unalias(tc_);
  if (!t || t->kind_ != tk_string || t->length_ != v.bound) return 0;
  CDR* in = _open();
  ULong n = 0;
  // The length counts the NUL, so even an empty string has length 1.
  const bool ok = WZ_cdr_unsigned_long(in, &n) && n >= 1 && n <= in->avail;
  // The characters stay in the encoded value, NUL included.
  const char* text = in->current;
  WZ_cdr_destroy(in);
  if (!ok) return 0;
  v.val = text;
  return 1;
}

void Any::operator<<=(const WChar* v) { *this <<= from_wstring(v, 0); }

// Same ownership rule as for strings, but the encoding can fail on the characters themselves, so
// the result of _put is kept until a nocopy string has been freed and is thrown on after that.
void Any::operator<<=(from_wstring v) {
  if (!v.val) throw BAD_PARAM(0, COMPLETED_NO);
  ULong n = 0;
  while (v.val[n]) ++n;
  if (v.bound && n > v.bound) {
    if (v.nocopy) wstring_free(v.val);
    throw BAD_PARAM(0, COMPLETED_NO);
  }
  TypeCode_var tc = v.bound ? orbcpp_tc::make(tk_wstring) : _tc_wstring;
  if (v.bound) tc->length_ = v.bound;
  const bool ok = _put(tc, put_wstring, v.val);
  if (v.nocopy) wstring_free(v.val);
  if (!ok) throw MARSHAL(0, COMPLETED_NO);  // a character UTF-16 cannot carry
}

Boolean Any::operator>>=(const WChar*& v) const { return *this >>= to_wstring(v, 0); }

// Unlike a string, the encoded UTF-16 cannot be handed out as WChar, so it is converted once and
// the result kept in held_ for later calls.
Boolean Any::operator>>=(to_wstring v) const {
  const TypeCode* t = unalias(tc_);
  if (!t || t->kind_ != tk_wstring || t->length_ != v.bound) return 0;
  for (Held* h = held_; h; h = h->next)
    if (h->tag == &kTagWString) {
      v.val = static_cast<const WChar*>(h->value);
      return 1;
    }
  CDR* in = _open();
  ULong n = 0;
  WChar* w = nullptr;
  if (WZ_cdr_unsigned_long(in, &n) && n <= in->avail)
    w = WZ_wstring_from_utf16(reinterpret_cast<const unsigned char*>(in->current), n, nullptr);
  WZ_cdr_destroy(in);
  if (!w) return 0;
  held_ = new Held{w, free_wstring, &kTagWString, held_};
  v.val = w;
  return 1;
}

void Any::operator<<=(const Any& v) { _put(_tc_any, put_any, &v); }

// The any takes ownership of v, and a later extraction returns this same object. Its contents are
// encoded now, so changes made to it afterwards do not reach the encoded value.
void Any::operator<<=(Any* v) {
  if (!v) throw BAD_PARAM(0, COMPLETED_NO);
  _put(_tc_any, put_any, v, v, delete_any, &kTagAny);
}

Boolean Any::operator>>=(const Any*& v) const {
  const Any* a = static_cast<const Any*>(_get(
      _tc_any, []() -> void* { return new Any; },
      [](CDR* c, void* p) { return WZ_cdr_any(c, static_cast<Any*>(p)) != 0; }, delete_any,
      &kTagAny));
  if (!a) return 0;
  v = a;
  return 1;
}

void Any::operator<<=(TypeCode_ptr v) {
  TypeCode_ptr tc = v ? v : _tc_null;
  _put(_tc_TypeCode, put_typecode, tc);
}

// Takes over the caller's reference and sets the caller's pointer to null, whether or not the
// encoding succeeds.
void Any::operator<<=(TypeCode_ptr* v) {
  if (!v) throw BAD_PARAM(0, COMPLETED_NO);
  TypeCode_ptr tc = *v ? *v : _tc_null;
  *v = nullptr;
  _put(_tc_TypeCode, put_typecode, tc, tc, release_typecode, &kTagTypeCode);
}

// The TypeCode returned stays owned by the any; a caller that wants to keep it must duplicate it.
Boolean Any::operator>>=(TypeCode_ptr& v) const {
  void* t = _get(
      _tc_TypeCode, []() -> void* { return new TypeCode_ptr(nullptr); },
      [](CDR* c, void* p) { return WZ_cdr_TypeCode(c, static_cast<TypeCode_ptr*>(p)) != 0; },
      [](void* p) {
        TypeCode_ptr* h = static_cast<TypeCode_ptr*>(p);
        CORBA::release(*h);
        delete h;
      },
      &kTagTypeCode);
  if (!t) return 0;
  // An adopted TypeCode is held as itself, a decoded one through a holder.
  for (Held* h = held_; h; h = h->next)
    if (h->tag == &kTagTypeCode) {
      v = h->del == release_typecode ? static_cast<TypeCode_ptr>(h->value)
                                     : *static_cast<TypeCode_ptr*>(h->value);
      return 1;
    }
  return 0;
}

void Any::operator<<=(Object_ptr v) { _put(_tc_Object, put_object, v); }

void Any::operator<<=(Object_ptr* v) {
  if (!v) throw BAD_PARAM(0, COMPLETED_NO);
  Object_ptr o = *v;
  *v = nullptr;
  _put(_tc_Object, put_object, o, o, release_object, &kTagObject);
}

// Tests the kind alone, so a reference of any interface type is accepted. Nothing is put in held_:
// the reference is decoded anew on each call and passed to the caller.
Boolean Any::operator>>=(to_object v) const {
  const ULong k = unaliased_kind(tc_);
  if (k != tk_objref) return 0;
  CDR* in = _open();
  Object_ptr obj = nullptr;
  const bool ok = WZ_cdr_object(in, obj) != 0;
  WZ_cdr_destroy(in);
  if (!ok) return 0;
  v.ref = obj;
  return 1;
}

}  // namespace CORBA

// Handles the value without its TypeCode. tc is used when decoding and ignored otherwise; the
// caller keeps its reference, as the any takes a duplicate.
unsigned char WZ_cdr_any_value(CDR* cdrs, CORBA::Any* any, CORBA::TypeCode_ptr tc) {
  if (!cdrs || !any) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE: {
      uint32_t len = 0, skew = 0;
      const unsigned char* data = any->_value(&len, &skew);
      // Types such as tk_null have no octets, so there being nothing to write is a success.
      if (!data || !len) return 1;
      // The value is in this machine's order, written at alignment `skew`:
      // where the stream stands at the same alignment in the same order,
      // its octets are the same.
      if (cdrs->byte_swap == 0 && WZ_cdr_position(cdrs) % 8 == skew)
        return cdr_bytes(cdrs, const_cast<unsigned char*>(data), len);
      // Otherwise padding or byte order would differ, and the value is rewritten item by item for
      // the target stream.
      CORBA::TypeCode_var type = any->type();
      CDR* in = any->_open();
      const bool ok = orbcpp_tc::copy_value(type.in(), in, cdrs);
      WZ_cdr_destroy(in);
      return ok ? 1 : 0;
    }
    case CDR_DECODE: {
      if (!tc) return 0;
      // The value is kept at the alignment it has in the stream: in this
      // machine's order its octets are taken as they are once checked.
      const uint32_t skew = WZ_cdr_position(cdrs) % 8;
      // The new buffer starts with skew filler octets so that its offsets agree with the stream's
      // modulo 8. At stream position 12 the skew is 4, and a double at stream position 16 lands at
      // octet 8.
      CDR* value = WZ_cdr_create_encoder(0);
      unsigned char pad[8] = {};
      bool ok = skew == 0 || cdr_bytes(value, pad, skew);
      if (ok && cdrs->byte_swap == 0) {
        char* start = cdrs->current;
        // skip_value checks the value and moves the stream past it; the octets between start and
        // the new position are then taken in one block.
        ok = orbcpp_tc::skip_value(tc, cdrs) &&
             (cdrs->current == start ||
              cdr_bytes(value, reinterpret_cast<unsigned char*>(start),
                        static_cast<uint32_t>(cdrs->current - start)));
      } else if (ok) {
        ok = orbcpp_tc::copy_value(tc, cdrs, value);
      }
      // The any is touched only after the whole value has been accepted, so a bad stream leaves
      // its former contents.
      if (!ok) {
        cdrs->cdrerr = 1;
        WZ_cdr_destroy(value);
        return 0;
      }
      any->_replace(CORBA::TypeCode::_duplicate(tc), value, skew);
      return 1;
    }
    case CDR_FREE:
      any->_replace(nullptr, nullptr);
      return 1;
    default:
      return 0;
  }
}

// The TypeCode goes first because the value cannot be decoded without it. Freeing needs no type
// and falls to the default case.
unsigned char WZ_cdr_any(CDR* cdrs, CORBA::Any* any) {
  if (!cdrs || !any) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE: {
      CORBA::TypeCode_var tc = any->type();
      if (!orbcpp_tc::encode(cdrs, tc.in())) return 0;
      return WZ_cdr_any_value(cdrs, any, nullptr);
    }
    case CDR_DECODE: {
      CORBA::TypeCode_var tc = orbcpp_tc::decode(cdrs);
      if (!tc.in()) return 0;
      return WZ_cdr_any_value(cdrs, any, tc.in());
    }
    default:
      return WZ_cdr_any_value(cdrs, any, nullptr);
  }
}
