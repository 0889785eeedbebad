// The CDR of TypeCodes: a kind, then the parameters (in an encapsulation
// for the kinds that have several), and indirections: a kind of
// 0xffffffff and an offset back to a TypeCode met before in the same
// TypeCode, the type being defined (a recursion) or one given again.
// Decoding trusts nothing: every count and length is held against the data
// left, nesting is limited, an indirection must name the start of a
// TypeCode of this same TypeCode. No locks.
#include <algorithm>
#include <cstring>
#include <utility>

#include "typecode_internal.h"

namespace orbcpp_tc {
namespace {

using namespace CORBA;

// Writes TypeCodes to CDR and builds them again from it. The Encoder notes where each kind with an
// encapsulation begins and writes an offset back when it meets that node again; the Decoder notes
// where each TypeCode begins and turns such an offset into a shared link or a recursive place
// holder. In both, one method handles the kind and body() its parameters, and they call each other
// for nested types. The Decoder keeps its new nodes in made_ until the end, when they are joined
// into a group, left to their counts or deleted. The label functions serve unions here and in the
// rest of the TypeCode code.
constexpr ULong kIndirection = 0xffffffffu;

bool has_encapsulation(ULong k) {
  return k == tk_objref || k == tk_struct || k == tk_union || k == tk_enum || k == tk_sequence ||
         k == tk_array || k == tk_alias || k == tk_except || k == tk_abstract_interface ||
         k == tk_local_interface || k == tk_native;
}

// Kinds that are complete with the kind itself: no parameters follow.
bool simple_kind(ULong k) {
  return k <= tk_Principal || k == tk_longlong || k == tk_ulonglong || k == tk_longdouble ||
         k == tk_wchar;
}

// Null sends the caller on to make a node of its own, or to refuse the kind.
TypeCode* basic_constant(ULong k) {
  switch (k) {
    case tk_null: return _tc_null;
    case tk_void: return _tc_void;
    case tk_short: return _tc_short;
    case tk_long: return _tc_long;
    case tk_ushort: return _tc_ushort;
    case tk_ulong: return _tc_ulong;
    case tk_float: return _tc_float;
    case tk_double: return _tc_double;
    case tk_boolean: return _tc_boolean;
    case tk_char: return _tc_char;
    case tk_octet: return _tc_octet;
    case tk_any: return _tc_any;
    case tk_TypeCode: return _tc_TypeCode;
    case tk_longlong: return _tc_longlong;
    case tk_ulonglong: return _tc_ulonglong;
    case tk_longdouble: return _tc_longdouble;
    case tk_wchar: return _tc_wchar;
    default: return nullptr;
  }
}

bool put_ulong(CDR* out, ULong v) { return WZ_cdr_unsigned_long(out, &v) != 0; }

// The length written includes the terminating zero: "ab" goes out as 3, then 'a', 'b', 0.
bool put_string(CDR* out, const std::string& s) {
  ULong n = static_cast<ULong>(s.size() + 1);
  return put_ulong(out, n) &&
         cdr_bytes(out, reinterpret_cast<unsigned char*>(const_cast<char*>(s.c_str())), n) != 0;
}

class Encoder {
 public:
  explicit Encoder(CDR* out) : out_(out) {}

  bool put(const TypeCode* t, int depth) {
    // Ends the descent when a graph is nested too deeply. The limit is four times the decoder's,
    // so a type can be encoded here and still be refused by decode.
    if (!t || depth > 4 * WZ_TYPECODE_DEPTH_MAX) return false;
    if (t->kind_ == TypeCode::kRecursive) {
      // The target encloses this place, so it is normally in seen_ already and goes out as an
      // indirection, not as a second copy.
      t = t->target_;
      if (!t) return false;  // a recursion never closed
    }
    // Aligning first makes out_->offset the place of the kind itself. Otherwise seen_ could record
    // the padding before it, and offsets back would miss the kind.
    if (!WZ_cdr_align(out_, 4)) return false;
    for (const auto& s : seen_)
      if (s.first == t) {
        // The offset counts from its own field, 4 bytes after the marker. For a type at 0 and a
        // marker at 40, the field is at 44 and holds -44.
        const Long offset = static_cast<Long>(s.second) - static_cast<Long>(out_->offset + 4);
        Long o = offset;
        return put_ulong(out_, kIndirection) && WZ_cdr_long(out_, &o);
      }
    const ULong k = t->kind_;
    // Noted before the body is written, so that a reference from inside the type to itself finds
    // it. Kinds without an encapsulation are not noted and are written in full each time.
    if (has_encapsulation(k)) seen_.emplace_back(t, out_->offset);
    if (!put_ulong(out_, k)) return false;
    if (simple_kind(k)) return true;
    if (k == tk_string || k == tk_wstring) return put_ulong(out_, t->length_);
    if (k == tk_fixed) {
      UShort d = t->digits_;
      Short s = t->scale_;
      return WZ_cdr_unsigned_short(out_, &d) && WZ_cdr_short(out_, &s);
    }
    if (!has_encapsulation(k)) return false;
    if (!WZ_cdr_encapsulation_begin(out_)) return false;
    const bool ok = body(t, depth);
    // The encapsulation is closed even when the body failed, so each successful begin has its end.
    return WZ_cdr_encapsulation_end(out_) && ok;
  }

 private:
  bool body(const TypeCode* t, int depth) {
    const ULong k = t->kind_;
    if (k == tk_sequence || k == tk_array)
      return put(t->content_, depth + 1) && put_ulong(out_, t->length_);
    if (!put_string(out_, t->id_) || !put_string(out_, t->name_)) return false;
    switch (k) {
      case tk_alias:
        return put(t->content_, depth + 1);
      case tk_enum:
        if (!put_ulong(out_, static_cast<ULong>(t->member_names_.size()))) return false;
        for (const auto& n : t->member_names_)
          if (!put_string(out_, n)) return false;
        return true;
      case tk_struct:
      case tk_except:
        if (!put_ulong(out_, static_cast<ULong>(t->member_types_.size()))) return false;
        for (size_t i = 0; i < t->member_types_.size(); ++i)
          if (!put_string(out_, t->member_names_[i]) || !put(t->member_types_[i], depth + 1))
            return false;
        return true;
      case tk_union: {
        if (!put(t->discriminator_, depth + 1)) return false;
        Long def = t->default_index_;
        if (!WZ_cdr_long(out_, &def)) return false;
        if (!put_ulong(out_, static_cast<ULong>(t->member_types_.size()))) return false;
        // Labels are written in the kind behind any aliases of the discriminator.
        const TypeCode* d = unalias(t->discriminator_);
        if (!d) return false;
        for (size_t i = 0; i < t->member_types_.size(); ++i) {
          // The default branch carries an octet 0 in place of a label of the discriminator's kind.
          if (t->labels_[i].is_default) {
            unsigned char zero = 0;
            if (!WZ_cdr_octet(out_, &zero)) return false;
          } else if (!write_label(out_, d->kind_, t->labels_[i].value)) {
            return false;
          }
          if (!put_string(out_, t->member_names_[i]) || !put(t->member_types_[i], depth + 1))
            return false;
        }
        return true;
      }
      default:
        return true;  // objref and the other interface kinds: id and name only
    }
  }

  CDR* out_;
  std::vector<std::pair<const TypeCode*, ULong>> seen_;  // node, offset of its kind
};

class Decoder {
 public:
  Decoder(CDR* in, bool strip) : in_(in), strip_(strip) {}

  TypeCode* run() {
    TypeCode* t = get(0);
    while (open_encapsulations_ > 0) {
      WZ_cdr_encapsulation_end(in_);
      --open_encapsulations_;
    }
    if (!t) {
      // Marks the stream as failed, so the error shows in the CDR as well as in the null result.
      in_->cdrerr = 1;
      for (TypeCode* n : made_) {
        // The links are cleared before the delete, or the destructor would release nodes that this
        // loop deletes itself. The basic constants are not in made_ and stay untouched.
        n->member_types_.clear();
        n->discriminator_ = n->content_ = n->target_ = nullptr;
        delete n;
      }
      return nullptr;
    }
    // Without a recursion nothing needs joining: each node keeps its own count, and a type given
    // twice was counted again in indirection().
    if (recursion_) {
      // One group with one count: the nodes point at each other.
      for (TypeCode* n : made_)
        if (n != t) {
          n->owner_ = t;
          t->group_.push_back(n);
        }
    }
    return t;
  }

 private:
  TypeCode* fresh(ULong k) {
    TypeCode* n = make(k);
    made_.push_back(n);
    return n;
  }

  bool get_string(std::string& s, bool keep = true) {
    ULong n = 0;
    if (!WZ_cdr_unsigned_long(in_, &n)) return false;
    // The length includes the terminating zero, so 0 is malformed, and a length beyond the data
    // left is refused before any byte is looked at.
    if (n < 1 || n > in_->avail) return false;
    const char* at = in_->current;
    // The zero must be the last byte and the first one found: for length 3, only index 2 may hold
    // it. A zero further in would cut the text short for those who read it as a C string.
    if (at[n - 1] != 0 || std::memchr(at, 0, n) != at + n - 1) return false;
    // A name to be stripped is still checked and stepped over; it is only not stored.
    if (keep) s.assign(at, n - 1);
    // The bytes are taken without a CDR call, so position, offset and bytes left must move
    // together. Later indirections depend on the offset.
    in_->current += n;
    in_->offset += n;
    in_->avail -= n;
    return true;
  }

  bool begin() {
    if (!WZ_cdr_encapsulation_begin(in_)) return false;
    ++open_encapsulations_;
    return true;
  }
  bool end() {
    --open_encapsulations_;
    return WZ_cdr_encapsulation_end(in_) != 0;
  }

  // A member's, element's or branch's type: a data type.
  TypeCode* get_data(int depth) {
    TypeCode* t = get(depth);
    if (!t) return nullptr;
    // Looks through aliases, so an alias of void or of an exception is refused as a member just as
    // the type itself is.
    const TypeCode* u = unalias(t);
    // An enclosing alias still being read says nothing yet.
    if (u && !is_data_kind(u->kind_)) return nullptr;
    return t;
  }

  TypeCode* get(int depth) {
    if (depth > WZ_TYPECODE_DEPTH_MAX) return nullptr;
    ULong k = 0;
    if (!WZ_cdr_unsigned_long(in_, &k)) return nullptr;
    // Taken after the read, so any padding before the kind is already passed and start is the
    // offset of the kind itself.
    const ULong start = in_->offset - 4;
    if (k == kIndirection) return indirection();
    if (TypeCode* c = basic_constant(k)) {
      // Constants are recorded too, because an indirection may name any earlier TypeCode. Entries
      // are added in reading order, which keeps starts_ sorted for the search in indirection().
      starts_.emplace_back(start, c);
      return c;
    }
    if (k == tk_Principal) return nullptr;  // no longer part of the language
    TypeCode* t = fresh(k);
    starts_.emplace_back(start, t);
    if (k == tk_string || k == tk_wstring) return WZ_cdr_unsigned_long(in_, &t->length_) ? t : nullptr;
    if (k == tk_fixed) {
      if (!WZ_cdr_unsigned_short(in_, &t->digits_) || !WZ_cdr_short(in_, &t->scale_)) return nullptr;
      // The same limits as in create_fixed_tc: 1 to 31 digits and a scale from 0 to the digits.
      return t->digits_ >= 1 && t->digits_ <= 31 && t->scale_ <= static_cast<Short>(t->digits_) &&
                     t->scale_ >= 0
                 ? t
                 : nullptr;
    }
    if (!has_encapsulation(k) || k == tk_native) return nullptr;
    if (!begin()) return nullptr;
    // While t is in open_, an indirection to it is a recursion; once it is taken out, the same
    // indirection is only a repeat.
    open_.push_back(t);
    const bool ok = body(t, depth);
    open_.pop_back();
    // end() stands first so that the encapsulation is closed even when the body failed.
    return end() && ok ? t : nullptr;
  }

  TypeCode* indirection() {
    const ULong at = in_->offset;
    Long offset = 0;
    if (!WZ_cdr_long(in_, &offset)) return nullptr;
    // -4 would name the indirection's own marker, and anything greater its offset field or data
    // not yet read.
    if (offset >= -4) return nullptr;  // it must point back, before itself
    const long long target = static_cast<long long>(at) + offset;
    auto it = std::lower_bound(starts_.begin(), starts_.end(), target,
                               [](const std::pair<ULong, TypeCode*>& s, long long v) {
                                 return static_cast<long long>(s.first) < v;
                               });
    // Only an exact start will do; an offset into the middle of a TypeCode finds a neighbouring
    // entry and is refused.
    if (it == starts_.end() || static_cast<long long>(it->first) != target) return nullptr;
    TypeCode* t = it->second;
    if (std::find(open_.begin(), open_.end(), t) != open_.end()) {
      // The place holder points at the enclosing type without counting it, since a counted link
      // would be a cycle that never reaches zero. recursion_ then makes run() join the nodes into
      // one group.
      TypeCode* r = fresh(TypeCode::kRecursive);
      r->target_ = t;
      recursion_ = true;
      return r;
    }
    // The type is complete, so the node is shared and this link takes a count of its own.
    return TypeCode::_duplicate(t);
  }

  bool body(TypeCode* t, int depth) {
    const ULong k = t->kind_;
    if (k == tk_sequence || k == tk_array) {
      if (!(t->content_ = get_data(depth + 1))) return false;
      if (!WZ_cdr_unsigned_long(in_, &t->length_)) return false;
      // A sequence of length 0 is unbounded, but an array must have elements.
      return k == tk_sequence || t->length_ > 0;
    }
    if (!get_string(t->id_) || !get_string(t->name_, !strip_)) return false;
    switch (k) {
      case tk_alias:
        return (t->content_ = get(depth + 1)) != nullptr;
      case tk_enum: {
        ULong n = 0;
        // An enumerator needs at least 5 bytes, 4 for the length and 1 for the zero. With 100
        // bytes left, a count above 20 is refused before resize sets memory aside for it.
        if (!WZ_cdr_unsigned_long(in_, &n) || n == 0 || n > in_->avail / 5) return false;
        t->member_names_.resize(n);
        for (ULong i = 0; i < n; ++i)
          if (!get_string(t->member_names_[i], !strip_)) return false;
        return true;
      }
      case tk_struct:
      case tk_except: {
        ULong n = 0;
        // A member needs at least 9 bytes: 5 for an empty name and 4 for a kind.
        if (!WZ_cdr_unsigned_long(in_, &n) || n > in_->avail / 9) return false;
        // An exception may have no members; a struct may not.
        if (n == 0 && k == tk_struct) return false;
        t->member_names_.resize(n);
        t->member_types_.reserve(n);
        for (ULong i = 0; i < n; ++i) {
          if (!get_string(t->member_names_[i], !strip_)) return false;
          TypeCode* m = get_data(depth + 1);
          if (!m) return false;
          t->member_types_.push_back(m);
        }
        return true;
      }
      case tk_union: {
        if (!(t->discriminator_ = get(depth + 1))) return false;
        const TypeCode* d = unalias(t->discriminator_);
        if (!d || !is_discriminator_kind(d->kind_)) return false;
        ULong n = 0;
        if (!WZ_cdr_long(in_, &t->default_index_) || !WZ_cdr_unsigned_long(in_, &n)) return false;
        if (n == 0 || n > in_->avail / 9) return false;
        // -1 means no default branch; otherwise the index must name one of the n branches.
        if (t->default_index_ < -1 || t->default_index_ >= static_cast<Long>(n)) return false;
        t->member_names_.resize(n);
        t->labels_.resize(n);
        t->member_types_.reserve(n);
        for (ULong i = 0; i < n; ++i) {
          // The index alone decides which label is the default. Its octet is read to get past it,
          // and its value is not checked.
          if (static_cast<Long>(i) == t->default_index_) {
            unsigned char zero = 0;
            if (!WZ_cdr_octet(in_, &zero)) return false;
            t->labels_[i].is_default = true;
          } else if (!read_label(in_, d->kind_, t->labels_[i].value)) {
            return false;
          } else if (d->kind_ == tk_enum &&
                     static_cast<ULongLong>(t->labels_[i].value) >= d->member_names_.size()) {
            return false;
          }
          if (!get_string(t->member_names_[i], !strip_)) return false;
          TypeCode* m = get_data(depth + 1);
          if (!m) return false;
          t->member_types_.push_back(m);
        }
        return true;
      }
      default:
        return true;  // objref and the other interface kinds: id and name only
    }
  }

  CDR* in_;
  bool strip_;
  bool recursion_ = false;
  int open_encapsulations_ = 0;
  std::vector<TypeCode*> made_;
  std::vector<TypeCode*> open_;
  std::vector<std::pair<ULong, TypeCode*>> starts_;  // offset of a kind, its node
};

}  // namespace

// Widens a label of any discriminator kind to a LongLong, so that labels are stored and compared
// in one form. A char goes through unsigned char: 0xE9 gives 233 whether or not char is signed.
bool read_label(CDR* in, ULong kind, LongLong& value) {
  switch (kind) {
    case tk_short: { Short v; if (!WZ_cdr_short(in, &v)) return false; value = v; return true; }
    case tk_ushort: { UShort v; if (!WZ_cdr_unsigned_short(in, &v)) return false; value = v; return true; }
    case tk_long: { Long v; if (!WZ_cdr_long(in, &v)) return false; value = v; return true; }
    case tk_ulong:
    case tk_enum: { ULong v; if (!WZ_cdr_unsigned_long(in, &v)) return false; value = v; return true; }
    case tk_longlong: { LongLong v; if (!WZ_cdr_long_long(in, &v)) return false; value = v; return true; }
    case tk_ulonglong: {
      ULongLong v;
      if (!WZ_cdr_unsigned_long_long(in, &v)) return false;
      value = static_cast<LongLong>(v);
      return true;
    }
    case tk_char: { char v; if (!WZ_cdr_char(in, &v)) return false; value = static_cast<unsigned char>(v); return true; }
    case tk_boolean: {
      unsigned char v;
      if (!WZ_cdr_octet(in, &v) || v > 1) return false;
      value = v;
      return true;
    }
    case tk_wchar: { uint16_t v; if (!WZ_cdr_wchar(in, &v)) return false; value = v; return true; }
    default: return false;
  }
}

// The casts undo the widening of read_label. The largest unsigned long long is held as -1 and goes
// out again with all its bits set.
bool write_label(CDR* out, ULong kind, LongLong value) {
  switch (kind) {
    case tk_short: { Short v = static_cast<Short>(value); return WZ_cdr_short(out, &v); }
    case tk_ushort: { UShort v = static_cast<UShort>(value); return WZ_cdr_unsigned_short(out, &v); }
    case tk_long: { Long v = static_cast<Long>(value); return WZ_cdr_long(out, &v); }
    case tk_ulong:
    case tk_enum: { ULong v = static_cast<ULong>(value); return WZ_cdr_unsigned_long(out, &v); }
    case tk_longlong: { LongLong v = value; return WZ_cdr_long_long(out, &v); }
    case tk_ulonglong: { ULongLong v = static_cast<ULongLong>(value); return WZ_cdr_unsigned_long_long(out, &v); }
    case tk_char: { char v = static_cast<char>(value); return WZ_cdr_char(out, &v); }
    case tk_boolean: { unsigned char v = value ? 1 : 0; return WZ_cdr_octet(out, &v); }
    case tk_wchar: { uint16_t v = static_cast<uint16_t>(value); return WZ_cdr_wchar(out, &v); }
    default: return false;
  }
}

bool encode(CDR* out, const TypeCode* tc) { return Encoder(out).put(tc, 0); }

TypeCode* decode(CDR* in, bool strip_names) { return Decoder(in, strip_names).run(); }

}  // namespace orbcpp_tc
