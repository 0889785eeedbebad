// CORBA::TypeCode: the nodes, their counts and recursive groups, the
// constants of the basic types, the introspection operations and the
// comparisons. No locks: counts are atomic, nodes immutable once made.
#include <utility>

#include "typecode_internal.h"

namespace CORBA {

// Makes, counts, reads and compares the nodes that describe IDL types. A node holds counted links
// to the types it is built from, except inside a recursive type, whose nodes form a group that its
// root deletes as a whole. The introspection operations go through self(), so a closed place
// holder answers as its target and an open one throws BAD_TYPECODE; a kind that lacks the
// parameter asked for throws BadKind.
TypeCode::TypeCode(ULong kind) : kind_(kind) {}

TypeCode::~TypeCode() {
  if (owner_) return;  // a group node: its root deals with its links
  // Links to nodes outside this node's group are counted; links inside the
  // group are not (the group lives and dies as one).
  auto drop = [this](TypeCode*& c) {
    if (c && !(c->owner_ == this)) CORBA::release(c);
    c = nullptr;
  };
  auto drop_links = [&](TypeCode* n) {
    for (TypeCode*& m : n->member_types_) drop(m);
    drop(n->discriminator_);
    drop(n->content_);
    // target_ holds no count, so clearing it is enough.
    n->target_ = nullptr;
  };
  drop_links(this);
  // Links are dropped in the whole group before the first node is deleted: drop reads owner_ of
  // the nodes it meets, and those may belong to this same group.
  for (TypeCode* n : group_) drop_links(n);
  for (TypeCode* n : group_) delete n;
}

// Null means a place holder whose recursion has not been closed, so callers must test for it.
const TypeCode* TypeCode::resolved() const { return kind_ == kRecursive ? target_ : this; }

TypeCode_ptr TypeCode::_duplicate(TypeCode_ptr tc) {
  if (tc) {
    // The count raised is that of the node counted() names, but tc itself is returned: a reference
    // to a node inside a group keeps the whole group alive.
    const TypeCode* c = tc->counted();
    if (!c->constant_) c->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  return tc;
}

void release(TypeCode* tc) {
  if (!tc) return;
  TypeCode* c = const_cast<TypeCode*>(tc->counted());
  if (c->constant_) return;
  // acq_rel makes what other threads did before their own release visible to the thread that
  // deletes. fetch_sub gives the old value, so 1 means this was the last reference.
  if (c->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

namespace {

[[noreturn]] void bad_kind() { throw TypeCode::BadKind(); }
[[noreturn]] void bounds() { throw TypeCode::Bounds(); }

const TypeCode* self(const TypeCode* tc) {
  const TypeCode* r = tc->resolved();
  if (!r) throw BAD_TYPECODE(0, COMPLETED_NO);
  return r;
}

bool has_members(ULong k) { return k == tk_struct || k == tk_union || k == tk_except || k == tk_enum; }

// Hands out the target of a closed place holder, so that callers walking a recursive type meet the
// real node. An open place holder is handed out as it is. Either way the caller gets a reference
// to release.
TypeCode_ptr dup_member(TypeCode* t) {
  const TypeCode* r = t->resolved();
  return TypeCode::_duplicate(const_cast<TypeCode*>(r ? r : t));
}

// Two TypeCodes compared once for equal (names count) or equivalent
// (aliases looked through, names ignored, ids decide where both have one).
// A pair met again inside its own comparison (a recursion) is taken as
// alike: what differs shows on the way there.
class Compare {
 public:
  explicit Compare(bool names) : names_(names) {}

  bool same(const TypeCode* a, const TypeCode* b) {
    if (!a || !b) return a == b;
    // Place holders are followed first, so a recursive type matches whether a link is a place
    // holder or the node itself.
    a = a->resolved();
    b = b->resolved();
    if (!a || !b) return a == b;
    if (!names_) {
      a = orbcpp_tc::unalias(a);
      b = orbcpp_tc::unalias(b);
    }
    if (a == b) return true;
    if (a->kind_ != b->kind_) return false;
    for (const auto& p : open_)
      if (p.first == a && p.second == b) return true;
    // Bounds the nesting of comparisons; types nested deeper than this count as different.
    if (open_.size() > 4 * WZ_TYPECODE_DEPTH_MAX) return false;
    open_.emplace_back(a, b);
    const bool r = fields(a, b);
    open_.pop_back();
    return r;
  }

 private:
  bool fields(const TypeCode* a, const TypeCode* b) {
    const ULong k = a->kind_;
    if (orbcpp_tc::has_id(k)) {
      if (names_) {
        if (a->id_ != b->id_ || a->name_ != b->name_) return false;
      } else if (!a->id_.empty() && !b->id_.empty()) {
        // Two ids settle equivalence by themselves; the members are then not looked at.
        return a->id_ == b->id_;
      }
    }
    // The sizes are compared first because the loops below index b with a's counts.
    if (a->length_ != b->length_ || a->digits_ != b->digits_ || a->scale_ != b->scale_ ||
        a->default_index_ != b->default_index_ || a->member_types_.size() != b->member_types_.size() ||
        a->member_names_.size() != b->member_names_.size() || a->labels_.size() != b->labels_.size())
      return false;
    if (names_ && a->member_names_ != b->member_names_) return false;
    if (!names_ && k == tk_enum) return true;  // only the count matters then
    for (size_t i = 0; i < a->labels_.size(); ++i)
      if (a->labels_[i].value != b->labels_[i].value ||
          a->labels_[i].is_default != b->labels_[i].is_default)
        return false;
    for (size_t i = 0; i < a->member_types_.size(); ++i)
      if (!same(a->member_types_[i], b->member_types_[i])) return false;
    return same(a->discriminator_, b->discriminator_) && same(a->content_, b->content_);
  }

  bool names_;
  std::vector<std::pair<const TypeCode*, const TypeCode*>> open_;
};

// A constant is neither counted nor freed: _duplicate and release both leave a node with constant_
// set alone, so it can be handed out without limit.
TypeCode* constant(ULong kind) {
  TypeCode* t = new TypeCode(kind);
  t->constant_ = true;
  return t;
}

TypeCode* object_constant() {
  TypeCode* t = constant(tk_objref);
  t->id_ = "IDL:omg.org/CORBA/Object:1.0";
  t->name_ = "Object";
  return t;
}

}  // namespace

TCKind TypeCode::kind() const { return static_cast<TCKind>(self(this)->kind_); }

Boolean TypeCode::equal(TypeCode_ptr other) const { return Compare(true).same(this, other); }

Boolean TypeCode::equivalent(TypeCode_ptr other) const { return Compare(false).same(this, other); }

TypeCode_ptr TypeCode::get_compact_typecode() const {
  // The CDR round trip copies every shape, recursive ones included.
  CDR* out = WZ_cdr_create_encoder(0);
  TypeCode* copy = nullptr;
  if (out && orbcpp_tc::encode(out, this)) {
    WZ_cdr_rewind_for_decode(out);
    // Stripping drops type and member names but keeps the ids.
    copy = orbcpp_tc::decode(out, true);
  }
  WZ_cdr_destroy(out);
  // A type with a recursion still open ends here too, since the encoder refuses it.
  if (!copy) throw BAD_TYPECODE(0, COMPLETED_NO);
  return copy;
}

const char* TypeCode::id() const {
  const TypeCode* t = self(this);
  if (!orbcpp_tc::has_id(t->kind_)) bad_kind();
  return t->id_.c_str();
}

const char* TypeCode::name() const {
  const TypeCode* t = self(this);
  if (!orbcpp_tc::has_id(t->kind_)) bad_kind();
  return t->name_.c_str();
}

ULong TypeCode::member_count() const {
  const TypeCode* t = self(this);
  if (!has_members(t->kind_)) bad_kind();
  // The names are counted, not the types, because an enum has names only.
  return static_cast<ULong>(t->member_names_.size());
}

const char* TypeCode::member_name(ULong index) const {
  const TypeCode* t = self(this);
  if (!has_members(t->kind_)) bad_kind();
  if (index >= t->member_names_.size()) bounds();
  return t->member_names_[index].c_str();
}

TypeCode_ptr TypeCode::member_type(ULong index) const {
  const TypeCode* t = self(this);
  // An enum has members but they have no types, so it is a wrong kind here and not a wrong index.
  if (!has_members(t->kind_) || t->kind_ == tk_enum) bad_kind();
  if (index >= t->member_types_.size()) bounds();
  return dup_member(t->member_types_[index]);
}

Any* TypeCode::member_label(ULong index) const {
  const TypeCode* t = self(this);
  if (t->kind_ != tk_union) bad_kind();
  if (index >= t->labels_.size()) bounds();
  Any* a = new Any;
  // The default branch has no value of its own; an octet 0 stands for it, and label_value reads an
  // octet back as the default.
  if (t->labels_[index].is_default) {
    *a <<= Any::from_octet(0);
    return a;
  }
  // Labels are stored as LongLong whatever the discriminator. The value is written in the kind
  // found behind the aliases, while the Any is given the discriminator type as declared.
  struct Label {
    ULong kind;
    LongLong value;
  } label{orbcpp_tc::unalias(t->discriminator_)->kind_, t->labels_[index].value};
  a->_put(t->discriminator_, [](CDR* c, const void* p) {
    const Label* l = static_cast<const Label*>(p);
    return orbcpp_tc::write_label(c, l->kind, l->value);
  }, &label);
  return a;
}

TypeCode_ptr TypeCode::discriminator_type() const {
  const TypeCode* t = self(this);
  if (t->kind_ != tk_union) bad_kind();
  return dup_member(t->discriminator_);
}

Long TypeCode::default_index() const {
  const TypeCode* t = self(this);
  if (t->kind_ != tk_union) bad_kind();
  return t->default_index_;
}

ULong TypeCode::length() const {
  const TypeCode* t = self(this);
  const ULong k = t->kind_;
  if (k != tk_string && k != tk_wstring && k != tk_sequence && k != tk_array) bad_kind();
  return t->length_;
}

TypeCode_ptr TypeCode::content_type() const {
  const TypeCode* t = self(this);
  const ULong k = t->kind_;
  if (k != tk_sequence && k != tk_array && k != tk_alias && k != tk_value_box) bad_kind();
  return dup_member(t->content_);
}

UShort TypeCode::fixed_digits() const {
  const TypeCode* t = self(this);
  if (t->kind_ != tk_fixed) bad_kind();
  return t->digits_;
}

Short TypeCode::fixed_scale() const {
  const TypeCode* t = self(this);
  if (t->kind_ != tk_fixed) bad_kind();
  return t->scale_;
}

// One shared node for each basic type; the decoder returns these same nodes instead of making new
// ones.
#define WZ_TC_CONSTANT(NAME, KIND) TypeCode_ptr const _tc_##NAME = constant(KIND);
WZ_TC_CONSTANT(null, tk_null)
WZ_TC_CONSTANT(void, tk_void)
WZ_TC_CONSTANT(short, tk_short)
WZ_TC_CONSTANT(long, tk_long)
WZ_TC_CONSTANT(ushort, tk_ushort)
WZ_TC_CONSTANT(ulong, tk_ulong)
WZ_TC_CONSTANT(float, tk_float)
WZ_TC_CONSTANT(double, tk_double)
WZ_TC_CONSTANT(boolean, tk_boolean)
WZ_TC_CONSTANT(char, tk_char)
WZ_TC_CONSTANT(octet, tk_octet)
WZ_TC_CONSTANT(any, tk_any)
WZ_TC_CONSTANT(TypeCode, tk_TypeCode)
WZ_TC_CONSTANT(longlong, tk_longlong)
WZ_TC_CONSTANT(ulonglong, tk_ulonglong)
WZ_TC_CONSTANT(longdouble, tk_longdouble)
WZ_TC_CONSTANT(wchar, tk_wchar)
WZ_TC_CONSTANT(string, tk_string)
WZ_TC_CONSTANT(wstring, tk_wstring)
#undef WZ_TC_CONSTANT
TypeCode_ptr const _tc_Object = object_constant();

}  // namespace CORBA

namespace orbcpp_tc {

TypeCode* make(ULong kind) { return new TypeCode(kind); }

// Follows aliases and place holders to the type behind them: an alias of an alias of long gives
// long. The result is null when the way ends in an open place holder or in an alias whose content
// is not yet set, as happens while decoding. The loop count ends a chain of aliases that leads
// back to itself.
const TypeCode* unalias(const TypeCode* tc) {
  for (int i = 0; tc && i <= WZ_TYPECODE_DEPTH_MAX; ++i) {
    tc = tc->resolved();
    if (!tc || tc->kind_ != CORBA::tk_alias) return tc;
    tc = tc->content_;
  }
  return tc;
}

bool has_id(ULong k) {
  using namespace CORBA;
  return k == tk_objref || k == tk_struct || k == tk_union || k == tk_enum || k == tk_alias ||
         k == tk_except || k == tk_value || k == tk_value_box || k == tk_native ||
         k == tk_abstract_interface || k == tk_local_interface;
}

bool is_data_kind(ULong k) {
  using namespace CORBA;
  return k != tk_null && k != tk_void && k != tk_except && k <= tk_event;
}

// octet is absent, which leaves an octet label free to mark the default branch of a union.
bool is_discriminator_kind(ULong k) {
  using namespace CORBA;
  return k == tk_short || k == tk_long || k == tk_ushort || k == tk_ulong || k == tk_longlong ||
         k == tk_ulonglong || k == tk_char || k == tk_boolean || k == tk_wchar || k == tk_enum;
}

}  // namespace orbcpp_tc
