// The CDR of anys: a TypeCode, then a value of that type. A value is
// copied from one stream to another by walking its TypeCode (the byte
// order and the alignment may differ on each side), checking it on the
// way: lengths against the data left, bounds, enum values, booleans,
// strings ended by their NUL, nesting against WZ_VALUE_DEPTH_MAX. No locks.
#include <cstring>

#include "typecode_internal.h"

namespace orbcpp_tc {
namespace {

using namespace CORBA;

// Marks the input stream as bad and returns false, so a check can end with a single return.
// Failures to write to the output do not come through here.
bool fail(CDR* in) {
  in->cdrerr = 1;
  return false;
}

// Octets as they are (no alignment, no order).
bool copy_bytes(CDR* in, CDR* out, ULong n) {
  if (n > in->avail) return fail(in);
  if (n == 0) return true;
  if (!cdr_bytes(out, reinterpret_cast<unsigned char*>(in->current), n)) return false;
  in->current += n;
  in->offset += n;
  in->avail -= n;
  return true;
}

// Leaves the number in v as well as copying it.
bool copy_ulong(CDR* in, CDR* out, ULong& v) {
  return WZ_cdr_unsigned_long(in, &v) && WZ_cdr_unsigned_long(out, &v);
}

// The length includes the NUL, so the bound is compared with n - 1: with bound 5, "hello" has n =
// 6 and passes, while n = 7 fails. The last octet is looked at only once n is known to lie within
// the data left.
bool copy_string(CDR* in, CDR* out, ULong bound) {
  ULong n = 0;
  if (!WZ_cdr_unsigned_long(in, &n)) return false;
  if (n < 1 || n > in->avail || in->current[n - 1] != 0) return fail(in);
  if (bound && n - 1 > bound) return fail(in);
  return WZ_cdr_unsigned_long(out, &n) && copy_bytes(in, out, n);
}

// The conversion serves to check the units and count the characters; its result is freed and the
// original octets are copied unchanged. A surrogate pair has n = 4 but counts as one character, so
// it fits bound 1.
bool copy_wstring(CDR* in, CDR* out, ULong bound) {
  ULong n = 0;
  if (!WZ_cdr_unsigned_long(in, &n)) return false;
  if (n % 2 || n > in->avail) return fail(in);
  // Characters, not units: a surrogate pair is one (and one alone is none).
  ULong chars = 0;
  CORBA::WChar* w = WZ_wstring_from_utf16(reinterpret_cast<const unsigned char*>(in->current), n, &chars);
  if (!w) return fail(in);
  CORBA::wstring_free(w);
  if (bound && chars > bound) return fail(in);
  return WZ_cdr_unsigned_long(out, &n) && copy_bytes(in, out, n);
}

// The reference is decoded and encoded again, then released whether or not the writing succeeded.
// A nil reference is copied too and has nothing to release.
bool copy_reference(CDR* in, CDR* out) {
  void* ref = nullptr;
  if (!WZ_cdr_object(in, &ref)) return false;
  const bool ok = WZ_cdr_object(out, &ref) != 0;
  if (ref) {
    CORBA_Environment local{};
    CORBA_object_release(ref, &local);
  }
  return ok;
}

// Rebuilt through a TypeCode object, not copied as octets, so that it is written in the order and
// at the alignment of the output.
bool copy_typecode(CDR* in, CDR* out) {
  TypeCode* t = decode(in);
  if (!t) return false;
  const bool ok = encode(out, t);
  CORBA::release(t);
  return ok;
}

// Copies the discriminator, then the member it selects. labels_ and member_types_ run in parallel:
// label i belongs to member type i.
bool copy_union(const TypeCode* t, CDR* in, CDR* out, int depth) {
  const TypeCode* d = unalias(t->discriminator_);
  LongLong label = 0;
  if (!d || !read_label(in, d->kind_, label)) return fail(in);
  // The cast to unsigned makes a negative label fail this test as well.
  if (d->kind_ == tk_enum && static_cast<ULongLong>(label) >= d->member_names_.size()) return fail(in);
  if (!write_label(out, d->kind_, label)) return false;
  const TypeCode* branch = nullptr;
  // The default entry is skipped here, since its stored value is not a real label and could equal
  // one by chance.
  for (size_t i = 0; i < t->labels_.size() && !branch; ++i)
    if (!t->labels_[i].is_default && t->labels_[i].value == label) branch = t->member_types_[i];
  if (!branch && t->default_index_ >= 0) branch = t->member_types_[t->default_index_];
  // A label that selects no member, in a union without a default, is valid: the discriminator is
  // then the whole value.
  return !branch || copy_value(branch, in, out, depth + 1);
}

}  // namespace

// Moves both streams past one value. On failure the output may already hold part of it, so the
// caller must discard what was written. Skipper::value applies the same checks without an output;
// a change to the rules here belongs there too, because decoding an any picks one or the other by
// byte order.
bool copy_value(const TypeCode* tc, CDR* in, CDR* out, int depth) {
  // Each nested level adds one to depth, so deeply nested data ends in an error before the
  // recursion can exhaust the stack.
  if (depth > WZ_VALUE_DEPTH_MAX) return fail(in);
  const TypeCode* t = tc ? tc->resolved() : nullptr;
  if (!t) return fail(in);
  switch (t->kind_) {
    case tk_null:
    case tk_void:
      return true;
    case tk_short: { int16_t v; return WZ_cdr_short(in, &v) && WZ_cdr_short(out, &v); }
    case tk_ushort: { uint16_t v; return WZ_cdr_unsigned_short(in, &v) && WZ_cdr_unsigned_short(out, &v); }
    case tk_long:
    case tk_ulong:
    // The float travels as its 32 bits in an integer: only the octet order can change, and no
    // floating-point conversion takes place. The double below is treated likewise with 64 bits.
    case tk_float: { ULong v; return copy_ulong(in, out, v); }
    case tk_longlong:
    case tk_ulonglong:
    case tk_double: {
      uint64_t v;
      return WZ_cdr_unsigned_long_long(in, &v) && WZ_cdr_unsigned_long_long(out, &v);
    }
    case tk_longdouble: {
      uint64_t a, b;  // two halves, the order of the stream
      if (!WZ_cdr_unsigned_long_long(in, &a) || !WZ_cdr_unsigned_long_long(in, &b)) return false;
      // Each half is put in order by its own read and write; when the two streams differ in order,
      // the halves must change places too.
      if (in->byte_swap != out->byte_swap) std::swap(a, b);
      return WZ_cdr_unsigned_long_long(out, &a) && WZ_cdr_unsigned_long_long(out, &b);
    }
    case tk_boolean: {
      unsigned char v;
      if (!WZ_cdr_octet(in, &v)) return false;
      // A boolean is one octet, but just 0 and 1 are accepted, so it cannot share the case of the
      // plain octets.
      if (v > 1) return fail(in);
      return WZ_cdr_octet(out, &v) != 0;
    }
    case tk_char:
    case tk_octet: { unsigned char v; return WZ_cdr_octet(in, &v) && WZ_cdr_octet(out, &v); }
    case tk_wchar: { uint16_t v; return WZ_cdr_wchar(in, &v) && WZ_cdr_wchar(out, &v); }
    case tk_fixed:
      // Two digits go to an octet, with a half octet for the sign, rounded up: 5 digits take 3
      // octets, and so do 4.
      return copy_bytes(in, out, (t->digits_ + 2u) / 2u);
    case tk_any: {
      // A nested any brings its own TypeCode, which is read from the data and then drives the copy
      // of the value behind it. It is released on both outcomes.
      TypeCode* inner = decode(in);
      if (!inner) return false;
      const bool ok = encode(out, inner) && copy_value(inner, in, out, depth + 1);
      CORBA::release(inner);
      return ok;
    }
    case tk_TypeCode:
      return copy_typecode(in, out);
    case tk_objref:
    case tk_abstract_interface:
    case tk_local_interface:
      return copy_reference(in, out);
    case tk_string:
      return copy_string(in, out, t->length_);
    case tk_wstring:
      return copy_wstring(in, out, t->length_);
    case tk_enum: {
      ULong v = 0;
      if (!WZ_cdr_unsigned_long(in, &v)) return false;
      // Enum values are positions in the list of names, so with 3 names the values 0 to 2 pass.
      if (v >= t->member_names_.size()) return fail(in);
      return WZ_cdr_unsigned_long(out, &v) != 0;
    }
    case tk_except:  // the members, as a struct's (the peer ORB agrees)
    case tk_struct:
      for (const TypeCode* m : t->member_types_)
        if (!copy_value(m, in, out, depth + 1)) return false;
      return true;
    case tk_union:
      return copy_union(t, in, out, depth);
    case tk_sequence:
    case tk_array: {
      // An array's length comes from its type and is not in the stream; a sequence's is read,
      // checked against its bound (0 meaning none) and written out.
      ULong n = t->length_;
      if (t->kind_ == tk_sequence) {
        if (!WZ_cdr_unsigned_long(in, &n)) return false;
        if (t->length_ && n > t->length_) return fail(in);
        if (!WZ_cdr_unsigned_long(out, &n)) return false;
      }
      // Every element takes at least one octet.
      if (n > in->avail) return fail(in);
      const TypeCode* e = unalias(t->content_);
      // Octets and chars need neither swapping nor checking and are copied in one block. Booleans
      // are left to the loop because their values must be checked.
      if (e && (e->kind_ == tk_octet || e->kind_ == tk_char)) return copy_bytes(in, out, n);
      for (ULong i = 0; i < n; ++i)
        if (!copy_value(t->content_, in, out, depth + 1)) return false;
      return true;
    }
    case tk_alias:
      return copy_value(t->content_, in, out, depth + 1);
    default:
      return fail(in);
  }
}

namespace {

// Reads in place (this machine's order): each number is looked at where it
// lies, the stream only moved past it.
class Skipper {
 public:
  // Alignment counts from the stream's position, which need not be 0 at cdrbuf[0]. At position 12
  // with current 8 octets into the buffer, base_ is 4. It is worked out once, so cdrbuf must stay
  // the same during the walk.
  explicit Skipper(CDR* in)
      : in_(in), base_(static_cast<long>(WZ_cdr_position(in)) - static_cast<long>(in->current - in->cdrbuf)) {}

  // Walks the type as copy_value does and must accept the same values, but it writes nothing:
  // success means the stream stands just behind a value that passed the checks.
  bool value(const TypeCode* tc, int depth) {
    if (depth > WZ_VALUE_DEPTH_MAX) return fail(in_);
    const TypeCode* t = tc ? tc->resolved() : nullptr;
    if (!t) return fail(in_);
    const char* at = nullptr;
    switch (t->kind_) {
      case tk_null:
      case tk_void:
        return true;
      case tk_short:
      case tk_ushort:
        return take(2, 2, at);
      case tk_long:
      case tk_ulong:
      case tk_float:
        return take(4, 4, at);
      case tk_longlong:
      case tk_ulonglong:
      case tk_double:
        return take(8, 8, at);
      case tk_longdouble:
        // Sixteen octets, but aligned to 8 like the two halves that copy_value reads.
        return take(16, 8, at);
      case tk_boolean:
        return take(1, 1, at) && (static_cast<unsigned char>(*at) <= 1 || fail(in_));
      case tk_char:
      case tk_octet:
        return take(1, 1, at);
      case tk_fixed:
        return take((t->digits_ + 2u) / 2u, 1, at);
      case tk_wchar: {
        uint16_t v;
        return WZ_cdr_wchar(in_, &v) != 0;
      }
      case tk_any: {
        // The TypeCode is decoded from the same stream, which works because take keeps the
        // stream's own fields up to date between calls.
        TypeCode* inner = decode(in_);
        if (!inner) return false;
        const bool ok = value(inner, depth + 1);
        CORBA::release(inner);
        return ok;
      }
      case tk_TypeCode: {
        TypeCode* inner = decode(in_);
        CORBA::release(inner);
        return inner != nullptr;
      }
      case tk_objref:
      case tk_abstract_interface:
      case tk_local_interface: {
        // Decoding is the way to check a reference and move past it; the object obtained is not
        // needed and is released at once.
        void* ref = nullptr;
        if (!WZ_cdr_object(in_, &ref)) return false;
        if (ref) {
          CORBA_Environment local{};
          CORBA_object_release(ref, &local);
        }
        return true;
      }
      case tk_string: {
        ULong n = 0;
        // ulong comes first in the test: n has no meaning until it has succeeded, and the octet at
        // n - 1 may be read only after the comparison with avail.
        if (!ulong(n) || n < 1 || n > in_->avail || in_->current[n - 1] != 0) return fail(in_);
        if (t->length_ && n - 1 > t->length_) return fail(in_);
        return take(n, 1, at);
      }
      case tk_wstring: {
        ULong n = 0;
        if (!ulong(n) || n % 2 || n > in_->avail) return fail(in_);
        ULong chars = 0;
        // Converted for the check and the character count alone, then freed; take moves past the
        // octets afterwards.
        CORBA::WChar* w = WZ_wstring_from_utf16(reinterpret_cast<const unsigned char*>(in_->current), n, &chars);
        if (!w) return fail(in_);
        CORBA::wstring_free(w);
        if (t->length_ && chars > t->length_) return fail(in_);
        return take(n, 1, at);
      }
      case tk_enum: {
        ULong v = 0;
        return ulong(v) && (v < t->member_names_.size() || fail(in_));
      }
      case tk_except:
      case tk_struct:
        for (const TypeCode* m : t->member_types_)
          if (!value(m, depth + 1)) return false;
        return true;
      case tk_union: {
        const TypeCode* d = unalias(t->discriminator_);
        LongLong label = 0;
        if (!d || !read_label(in_, d->kind_, label)) return fail(in_);
        if (d->kind_ == tk_enum && static_cast<ULongLong>(label) >= d->member_names_.size()) return fail(in_);
        const TypeCode* branch = nullptr;
        for (size_t i = 0; i < t->labels_.size() && !branch; ++i)
          if (!t->labels_[i].is_default && t->labels_[i].value == label) branch = t->member_types_[i];
        if (!branch && t->default_index_ >= 0) branch = t->member_types_[t->default_index_];
        // With no member selected, the discriminator already read is the complete value.
        return !branch || value(branch, depth + 1);
      }
      case tk_sequence:
      case tk_array: {
        ULong n = t->length_;
        if (t->kind_ == tk_sequence) {
          if (!ulong(n)) return false;
          if (t->length_ && n > t->length_) return fail(in_);
        }
        if (n > in_->avail) return fail(in_);  // every element takes an octet at least
        const TypeCode* e = unalias(t->content_);
        // The whole block is stepped over at once; other element types go through the loop, where
        // padding and checks apply to each element.
        if (e && (e->kind_ == tk_octet || e->kind_ == tk_char)) return take(n, 1, at);
        for (ULong i = 0; i < n; ++i)
          if (!value(t->content_, depth + 1)) return false;
        return true;
      }
      case tk_alias:
        return value(t->content_, depth + 1);
      default:
        return fail(in_);
    }
  }

 private:
  // n octets at alignment `align`: `at` points at them.
  bool take(uint32_t n, uint32_t align, const char*& at) {
    // align must be a power of two for the mask to work. At position 13 with align 4, pad is 3 and
    // the item starts at 16, so a 4-octet number needs 7 octets left. If they are not there, the
    // stream does not move.
    const long pos = base_ + static_cast<long>(in_->current - in_->cdrbuf);
    const uint32_t pad = static_cast<uint32_t>(-pos) & (align - 1);
    if (static_cast<size_t>(in_->last - in_->current) < static_cast<size_t>(pad) + n) return fail(in_);
    at = in_->current + pad;
    in_->current += pad + n;
    // offset and avail are recomputed from current so that decode and the WZ_cdr calls that share
    // this stream continue from the right place.
    in_->offset = static_cast<uint32_t>(in_->current - in_->cdrbuf);
    in_->avail = static_cast<uint32_t>(in_->last - in_->current);
    return true;
  }
  // Copies the four octets as they lie, which gives the right number only in a stream of this
  // machine's order; skip_value makes sure of that.
  bool ulong(ULong& v) {
    const char* at = nullptr;
    if (!take(4, 4, at)) return false;
    std::memcpy(&v, at, 4);
    return true;
  }

  CDR* in_;
  long base_;  // the alignment position of cdrbuf[0]
};

}  // namespace

// Checks a value and moves past it without copying. Streams in the other byte order are refused,
// and their values go through copy_value instead.
bool skip_value(const TypeCode* tc, CDR* in, int depth) {
  if (in->byte_swap != 0) return fail(in);
  return Skipper(in).value(tc, depth);
}

}  // namespace orbcpp_tc

// A null TypeCode is encoded as _tc_null, so the stream carries a TypeCode in that case too.
unsigned char WZ_cdr_TypeCode(CDR* cdrs, CORBA::TypeCode_ptr* tc) {
  if (!cdrs || !tc) return 0;
  switch (cdrs->action) {
    case CDR_ENCODE:
      return orbcpp_tc::encode(cdrs, *tc ? *tc : CORBA::_tc_null) ? 1 : 0;
    case CDR_DECODE: {
      // On failure the caller's pointer is left alone. On success it is overwritten without
      // releasing what it held, and the caller owns the new TypeCode.
      CORBA::TypeCode* t = orbcpp_tc::decode(cdrs);
      if (!t) return 0;
      *tc = t;
      return 1;
    }
    case CDR_FREE:
      // The pointer is cleared after the release, so freeing it again does not release the same
      // reference twice.
      CORBA::release(*tc);
      *tc = nullptr;
      return 1;
    default:
      return 0;
  }
}
