/*
 * orbcpp_typecode.h - CORBA::TypeCode: the description of an IDL type that
 * travels with an any, its kinds, the constants of the basic types and the
 * member lists of ORB::create_*_tc. Included by orbcpp.h (do not include it
 * alone).
 *
 * A TypeCode is immutable once made and shared by counting: _duplicate adds
 * a count, CORBA::release gives one back (atomically, so TypeCodes may be
 * shared between threads). The CORBA::_tc_* constants are never freed;
 * duplicating or releasing them does nothing. A recursive TypeCode (a
 * struct or union that contains itself through a sequence) is one group of
 * nodes with one count: a member's TypeCode taken from it keeps the whole
 * group alive.
 */
#ifndef ORBCPP_TYPECODE_H
#define ORBCPP_TYPECODE_H

#include <atomic>
#include <string>
#include <vector>

#include "orbcpp.h"

namespace CORBA {

enum TCKind {
  tk_null = 0, tk_void, tk_short, tk_long, tk_ushort, tk_ulong, tk_float, tk_double,
  tk_boolean, tk_char, tk_octet, tk_any, tk_TypeCode, tk_Principal, tk_objref,
  tk_struct, tk_union, tk_enum, tk_string, tk_sequence, tk_array, tk_alias, tk_except,
  tk_longlong, tk_ulonglong, tk_longdouble, tk_wchar, tk_wstring, tk_fixed, tk_value,
  tk_value_box, tk_native, tk_abstract_interface, tk_local_interface, tk_component,
  tk_home, tk_event
};
typedef TCKind& TCKind_out;

typedef char* Identifier;
typedef String_var Identifier_var;
typedef char* RepositoryId;
typedef String_var RepositoryId_var;

class Any;
class TypeCode;
typedef TypeCode* TypeCode_ptr;

/* Deletes nothing for a constant; gives back one count otherwise. */
void release(TypeCode* tc);
inline Boolean is_nil(const TypeCode* tc) { return tc == nullptr; }

class TypeCode {
  WZ_CLASS_ALLOC
 public:
  /* Raised by an operation that the TypeCode's kind does not have. */
  class BadKind : public UserException {
   public:
    static constexpr const char* _repository_id = "IDL:omg.org/CORBA/TypeCode/BadKind:1.0";
    BadKind() : UserException(_repository_id) {}
    WZ_EXCEPTION_CLONE(BadKind)
    static BadKind* _narrow(Exception* e) { return dynamic_cast<BadKind*>(e); }
  };
  /* Raised for a member index past member_count(). */
  class Bounds : public UserException {
   public:
    static constexpr const char* _repository_id = "IDL:omg.org/CORBA/TypeCode/Bounds:1.0";
    Bounds() : UserException(_repository_id) {}
    WZ_EXCEPTION_CLONE(Bounds)
    static Bounds* _narrow(Exception* e) { return dynamic_cast<Bounds*>(e); }
  };

  TCKind kind() const;
  /* Same kind and same parameters, names included. */
  Boolean equal(TypeCode_ptr other) const;
  /* The same type once aliases are looked through and names are ignored;
   * two types with repository ids are equivalent when the ids are. */
  Boolean equivalent(TypeCode_ptr other) const;
  /* A copy without names and member names (ids are kept). */
  TypeCode_ptr get_compact_typecode() const;

  /* objref, struct, union, enum, alias, except (and the value kinds). */
  const char* id() const;
  const char* name() const;
  /* struct, union, enum, except. */
  ULong member_count() const;
  const char* member_name(ULong index) const;
  /* struct, union, except. The caller owns the result. */
  TypeCode_ptr member_type(ULong index) const;
  /* union: the label of a member (an octet 0 for the default member). The
   * caller owns the result. */
  Any* member_label(ULong index) const;
  TypeCode_ptr discriminator_type() const;
  /* union: the index of the default member, -1 when there is none. */
  Long default_index() const;
  /* string, wstring, sequence (the bound, 0 for none), array. */
  ULong length() const;
  /* sequence, array, alias. */
  TypeCode_ptr content_type() const;
  /* fixed. */
  UShort fixed_digits() const;
  Short fixed_scale() const;

  static TypeCode_ptr _duplicate(TypeCode_ptr tc);
  static TypeCode_ptr _nil() { return nullptr; }

  /* ---- inside the binding (typecode_*.cpp) ---- */
  // The kind of a recursion's place holder (create_recursive_tc, or an
  // indirection to an enclosing type): `target_` is the enclosing type
  // once known.
  static constexpr ULong kRecursive = 0xffffffffu;
  struct Label {
    LongLong value = 0;
    bool is_default = false;
  };
  explicit TypeCode(ULong kind);
  ~TypeCode();
  // This node with recursion place holders looked through (null for one
  // whose enclosing type is not known yet).
  const TypeCode* resolved() const;
  // The node whose count this node's life hangs on.
  const TypeCode* counted() const { return owner_ ? owner_ : this; }

  ULong kind_;
  bool constant_ = false;
  mutable std::atomic<ULong> refs_{1};
  TypeCode* owner_ = nullptr;          // root of this node's recursive group
  std::vector<TypeCode*> group_;       // root: the other nodes of its group
  std::string id_, name_;
  std::vector<std::string> member_names_;
  std::vector<TypeCode*> member_types_;
  std::vector<Label> labels_;          // union
  TypeCode* discriminator_ = nullptr;  // union
  Long default_index_ = -1;            // union
  ULong length_ = 0;                   // string, wstring, sequence, array
  UShort digits_ = 0;                  // fixed
  Short scale_ = 0;                    // fixed
  TypeCode* content_ = nullptr;        // sequence, array, alias
  TypeCode* target_ = nullptr;         // recursion place holder

 private:
  TypeCode(const TypeCode&) = delete;
  TypeCode& operator=(const TypeCode&) = delete;
};

typedef _interface_var<TypeCode> TypeCode_var;

/* An out parameter of type TypeCode: binds to a TypeCode_ptr& or a
 * TypeCode_var and gives back what it held. */
class TypeCode_out {
 public:
  TypeCode_out(TypeCode_ptr& p) : _ptr(p) { _ptr = nullptr; }
  TypeCode_out(TypeCode_var& v) : _ptr(v.out()) {}
  TypeCode_out(const TypeCode_out& other) = default;
  TypeCode_out& operator=(TypeCode_ptr p) {
    _ptr = p;
    return *this;
  }
  operator TypeCode_ptr&() { return _ptr; }
  TypeCode_ptr& ptr() { return _ptr; }
  TypeCode_ptr operator->() { return _ptr; }

 private:
  TypeCode_ptr& _ptr;
  TypeCode_out& operator=(const TypeCode_out&) = delete;
};

/* The TypeCodes of anonymous types (as the ORB's create_*_tc make them). */
TypeCode_ptr _create_string_tc(ULong bound, bool wide);
TypeCode_ptr _create_sequence_tc(ULong bound, TypeCode_ptr element_type);
TypeCode_ptr _create_array_tc(ULong length, TypeCode_ptr element_type);

/* The TypeCodes of the basic types (and of Object). */
extern TypeCode_ptr const _tc_null;
extern TypeCode_ptr const _tc_void;
extern TypeCode_ptr const _tc_short;
extern TypeCode_ptr const _tc_long;
extern TypeCode_ptr const _tc_ushort;
extern TypeCode_ptr const _tc_ulong;
extern TypeCode_ptr const _tc_float;
extern TypeCode_ptr const _tc_double;
extern TypeCode_ptr const _tc_boolean;
extern TypeCode_ptr const _tc_char;
extern TypeCode_ptr const _tc_octet;
extern TypeCode_ptr const _tc_any;
extern TypeCode_ptr const _tc_TypeCode;
extern TypeCode_ptr const _tc_longlong;
extern TypeCode_ptr const _tc_ulonglong;
extern TypeCode_ptr const _tc_longdouble;
extern TypeCode_ptr const _tc_wchar;
extern TypeCode_ptr const _tc_string;
extern TypeCode_ptr const _tc_wstring;
extern TypeCode_ptr const _tc_Object;

/* The interface repository's view of a type is not kept: a member's
 * type_def is only carried along. */
typedef Object IDLType;
typedef Object_ptr IDLType_ptr;
typedef Object_var IDLType_var;

/* A plain growable sequence of the member lists below. */
template <class T>
class _member_seq {
  WZ_CLASS_ALLOC
 public:
  _member_seq() {}
  explicit _member_seq(ULong max) { _items.reserve(max); }
  ULong length() const { return static_cast<ULong>(_items.size()); }
  void length(ULong n) { _items.resize(n); }
  T& operator[](ULong i) { return _items[i]; }
  const T& operator[](ULong i) const { return _items[i]; }

 private:
  std::vector<T> _items;
};

struct StructMember {
  Identifier_var name;
  TypeCode_var type;
  IDLType_var type_def;
};
typedef _member_seq<StructMember> StructMemberSeq;

struct EnumMemberSeq : _member_seq<Identifier_var> {
  using _member_seq<Identifier_var>::_member_seq;
};

}  // namespace CORBA

#endif /* ORBCPP_TYPECODE_H */
