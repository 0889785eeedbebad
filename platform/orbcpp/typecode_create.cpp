// ORB::create_*_tc: TypeCodes made at run time, recursive ones included.
// A struct or union whose members hold create_recursive_tc(its id) gets a
// copy of those members' nodes down to each place holder, closed on the
// new type: the copies are one group with the new type's count, so the
// cycle owns nothing of itself. No locks.
#include <map>

#include "typecode_internal.h"

namespace CORBA {
namespace {

using orbcpp_tc::make;

// Makes TypeCodes from the ids, names and member types a program gives, and refuses bad arguments
// with BAD_PARAM or BAD_TYPECODE. Aliases, sequences and arrays take a counted link to the type
// they are given. Structs, exceptions and unions pass each member type through a Closer, which
// links it as it is or copies the part that leads back to the new type; the nodes passed in are
// not changed. Where a check may still throw after the node is made, a TypeCode_var holds it until
// _retn() hands it to the caller.
void check_name(const char* s) {
  if (!s) throw BAD_PARAM(0, COMPLETED_NO);
}

void check_data_type(TypeCode_ptr t) {
  if (!t) throw BAD_PARAM(0, COMPLETED_NO);
  const TypeCode* r = t->resolved();
  // What it will be is not known yet, so it is let through here.
  if (!r) return;  // a recursion still open
  const TypeCode* u = orbcpp_tc::unalias(r);
  if (!u || !orbcpp_tc::is_data_kind(u->kind_)) throw BAD_TYPECODE(0, COMPLETED_NO);
}

// Closes the recursions of one new type. For a struct whose member is a sequence of
// create_recursive_tc(its id), the sequence and the place holder are copied, the copied place
// holder points at the struct, and the program's own sequence stays open.
class Closer {
 public:
  Closer(TypeCode* root) : root_(root) {}

  // n as a link of a node of root's group: n itself when it reaches
  // neither an open place holder for root's id nor a type being copied
  // (through a closed place holder), else a copy in the group.
  TypeCode* link(TypeCode* n) {
    std::vector<const TypeCode*> seen;
    if (!n || !needs_copy(n, seen)) return TypeCode::_duplicate(n);
    auto it = copies_.find(n);
    // A node met again gets the same copy, with no count added, because links inside a group are
    // not counted.
    if (it != copies_.end()) return it->second;
    TypeCode* c;
    if (n->kind_ == TypeCode::kRecursive) {
      c = make(TypeCode::kRecursive);
      // needs_copy let a closed place holder through only because its target is in copies_, so the
      // lookup finds that copy; an open one carries root_'s id.
      c->target_ = n->target_ ? copies_[n->target_] : root_;
    } else {
      c = make(n->kind_);
      c->id_ = n->id_;
      c->name_ = n->name_;
      c->member_names_ = n->member_names_;
      c->labels_ = n->labels_;
      c->default_index_ = n->default_index_;
      c->length_ = n->length_;
      c->digits_ = n->digits_;
      c->scale_ = n->scale_;
    }
    c->owner_ = root_;
    root_->group_.push_back(c);
    // Entered before the links are followed, so that a place holder further down that points back
    // at n finds this copy.
    copies_[n] = c;
    for (TypeCode* m : n->member_types_) c->member_types_.push_back(link(m));
    c->discriminator_ = link(n->discriminator_);
    c->content_ = link(n->content_);
    return c;
  }

 private:
  bool needs_copy(const TypeCode* n, std::vector<const TypeCode*>& seen) {
    if (!n) return false;
    // An open place holder for another id needs no copy now. It stays open inside the new type, to
    // be closed when the type with that id is made around it.
    if (n->kind_ == TypeCode::kRecursive)
      return n->target_ ? copies_.count(n->target_) != 0 : n->id_ == root_->id_;
    if (copies_.count(n)) return true;
    // A node already walked is not walked again, so types shared by several members cost one visit
    // and the walk ends.
    for (const TypeCode* s : seen)
      if (s == n) return false;
    seen.push_back(n);
    for (const TypeCode* m : n->member_types_)
      if (needs_copy(m, seen)) return true;
    return needs_copy(n->discriminator_, seen) || needs_copy(n->content_, seen);
  }

  TypeCode* root_;
  std::map<const TypeCode*, TypeCode*> copies_;
};

TypeCode_ptr with_members(ULong kind, const char* id, const char* name, const StructMemberSeq& members) {
  check_name(id);
  check_name(name);
  // Every member is checked before the node is made.
  for (ULong i = 0; i < members.length(); ++i) {
    check_name(members[i].name.in());
    check_data_type(members[i].type.in());
  }
  TypeCode_var t = make(kind);
  t->id_ = id;
  t->name_ = name;
  // One Closer serves all the members, so a type that two of them share is copied once.
  Closer closer(t.in());
  for (ULong i = 0; i < members.length(); ++i) {
    t->member_names_.push_back(members[i].name.in());
    t->member_types_.push_back(closer.link(members[i].type.in()));
  }
  return t._retn();
}

// The label's value as a value of the discriminator's kind; false when the
// label is of another type.
bool label_value(const Any& label, const TypeCode* disc, TypeCode::Label& out) {
  TypeCode_var lt = label.type();
  const TypeCode* l = orbcpp_tc::unalias(lt.in());
  // Tested before the kinds are compared, as octet is no discriminator kind: an octet label marks
  // the default branch, whatever its value.
  if (l && l->kind_ == tk_octet) {
    out.is_default = true;
    return true;
  }
  if (!l || l->kind_ != disc->kind_) return false;
  // Being enums is not enough: the label must be of an enum equivalent to the discriminator's, or
  // its number would mean another enumerator.
  if (disc->kind_ == tk_enum && !lt->equivalent(const_cast<TypeCode*>(disc))) return false;
  CDR* in = label._open();
  const bool ok = orbcpp_tc::read_label(in, disc->kind_, out.value);
  WZ_cdr_destroy(in);
  return ok;
}

}  // namespace

TypeCode_ptr ORB::create_struct_tc(const char* id, const char* name, const StructMemberSeq& members) {
  return with_members(tk_struct, id, name, members);
}

TypeCode_ptr ORB::create_exception_tc(const char* id, const char* name, const StructMemberSeq& members) {
  return with_members(tk_except, id, name, members);
}

TypeCode_ptr ORB::create_union_tc(const char* id, const char* name, TypeCode_ptr discriminator_type,
                                  const UnionMemberSeq& members) {
  check_name(id);
  check_name(name);
  if (!discriminator_type) throw BAD_PARAM(0, COMPLETED_NO);
  const TypeCode* d = orbcpp_tc::unalias(discriminator_type);
  if (!d || !orbcpp_tc::is_discriminator_kind(d->kind_)) throw BAD_PARAM(0, COMPLETED_NO);
  std::vector<TypeCode::Label> labels(members.length());
  Long default_index = -1;
  for (ULong i = 0; i < members.length(); ++i) {
    check_name(members[i].name.in());
    check_data_type(members[i].type.in());
    if (!label_value(members[i].label, d, labels[i])) throw BAD_PARAM(0, COMPLETED_NO);
    // Refuses a second default and a repeated value: labels 1, 2, 1 fail at the third. A default
    // is compared only with other defaults, since its stored value means nothing.
    for (ULong j = 0; j < i; ++j)
      if (labels[j].is_default == labels[i].is_default &&
          (labels[i].is_default || labels[j].value == labels[i].value))
        throw BAD_PARAM(0, COMPLETED_NO);
    if (labels[i].is_default) default_index = static_cast<Long>(i);
  }
  TypeCode_var t = make(tk_union);
  t->id_ = id;
  t->name_ = name;
  t->default_index_ = default_index;
  t->labels_ = labels;
  // Linked without the Closer: behind its aliases a discriminator is an integer, character,
  // boolean or enum type, which has no member types to lead back to the union.
  t->discriminator_ = TypeCode::_duplicate(discriminator_type);
  Closer closer(t.in());
  for (ULong i = 0; i < members.length(); ++i) {
    t->member_names_.push_back(members[i].name.in());
    t->member_types_.push_back(closer.link(members[i].type.in()));
  }
  return t._retn();
}

TypeCode_ptr ORB::create_enum_tc(const char* id, const char* name, const EnumMemberSeq& members) {
  check_name(id);
  check_name(name);
  if (members.length() == 0) throw BAD_PARAM(0, COMPLETED_NO);
  TypeCode_var t = make(tk_enum);
  t->id_ = id;
  t->name_ = name;
  for (ULong i = 0; i < members.length(); ++i) {
    check_name(members[i].in());
    t->member_names_.push_back(members[i].in());
  }
  return t._retn();
}

TypeCode_ptr ORB::create_alias_tc(const char* id, const char* name, TypeCode_ptr original_type) {
  check_name(id);
  check_name(name);
  // A recursion still open below an alias is accepted and left open; a struct or union made around
  // it closes it in a copy.
  check_data_type(original_type);
  TypeCode_ptr t = make(tk_alias);
  t->id_ = id;
  t->name_ = name;
  t->content_ = TypeCode::_duplicate(original_type);
  return t;
}

TypeCode_ptr ORB::create_interface_tc(const char* id, const char* name) {
  check_name(id);
  check_name(name);
  TypeCode_ptr t = make(tk_objref);
  t->id_ = id;
  t->name_ = name;
  return t;
}

TypeCode_ptr _create_string_tc(ULong bound, bool wide) {
  TypeCode_ptr t = make(wide ? tk_wstring : tk_string);
  // A bound of 0 means an unbounded string.
  t->length_ = bound;
  return t;
}

TypeCode_ptr _create_sequence_tc(ULong bound, TypeCode_ptr element_type) {
  check_data_type(element_type);
  TypeCode_ptr t = make(tk_sequence);
  t->length_ = bound;
  t->content_ = TypeCode::_duplicate(element_type);
  return t;
}

TypeCode_ptr _create_array_tc(ULong length, TypeCode_ptr element_type) {
  check_data_type(element_type);
  // The decoder refuses an array of length 0 too.
  if (length == 0) throw BAD_PARAM(0, COMPLETED_NO);
  TypeCode_ptr t = make(tk_array);
  t->length_ = length;
  t->content_ = TypeCode::_duplicate(element_type);
  return t;
}

TypeCode_ptr ORB::create_string_tc(ULong bound) { return _create_string_tc(bound, false); }

TypeCode_ptr ORB::create_wstring_tc(ULong bound) { return _create_string_tc(bound, true); }

TypeCode_ptr ORB::create_sequence_tc(ULong bound, TypeCode_ptr element_type) {
  return _create_sequence_tc(bound, element_type);
}

TypeCode_ptr ORB::create_array_tc(ULong length, TypeCode_ptr element_type) {
  return _create_array_tc(length, element_type);
}

TypeCode_ptr ORB::create_fixed_tc(UShort digits, Short scale) {
  // Digits 5 with scale 2, values up to 999.99, pass; digits 2 with scale 3 do not.
  if (digits < 1 || digits > 31 || scale < 0 || scale > static_cast<Short>(digits))
    throw BAD_PARAM(0, COMPLETED_NO);
  TypeCode_ptr t = make(tk_fixed);
  t->digits_ = digits;
  t->scale_ = scale;
  return t;
}

// Gives an open place holder that holds only the id. Until a struct, exception or union with the
// same id is made around it, asking for its kind throws BAD_TYPECODE. Even then only the copy
// inside the new type is closed, so the same place holder can serve again.
TypeCode_ptr ORB::create_recursive_tc(const char* id) {
  check_name(id);
  TypeCode_ptr t = make(TypeCode::kRecursive);
  t->id_ = id;
  return t;
}

}  // namespace CORBA
