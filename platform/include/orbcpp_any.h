/*
 * orbcpp_any.h - CORBA::Any: a value of any IDL type with its TypeCode.
 * Included by orbcpp.h (do not include it alone).
 *
 * An Any keeps its value encoded (CDR in this machine's byte order, from an
 * alignment origin at its start) beside its TypeCode, whatever put it there:
 * an insertion operator, or a message that brought a type this process never
 * compiled. So every Any can be sent on unchanged, and an extraction decodes
 * the value when the Any's TypeCode is equivalent to the one asked for.
 *
 * Ownership: insertion from a value copies it; insertion from a pointer
 * (`any <<= new T(...)`, `any <<= &objref`) adopts it. Extraction into
 * `const T*&` (and of strings, references, TypeCodes) gives storage the Any
 * owns, valid until the Any is given another value or destroyed. Extraction
 * as a type the Any does not hold answers 0 and changes nothing. An Any is
 * not shared between threads without a lock of the caller's. No locks.
 */
#ifndef ORBCPP_ANY_H
#define ORBCPP_ANY_H

#include "orbcpp.h"

namespace CORBA {

class Any {
  WZ_CLASS_ALLOC
 public:
  Any();
  Any(const Any& other);
  Any& operator=(const Any& other);
  ~Any();

  /* The TypeCode (tk_null for an empty Any); the caller owns the result. */
  TypeCode_ptr type() const;
  /* Labels the value with tc, which must be equivalent to the current
   * TypeCode (an alias of it, say): BAD_TYPECODE otherwise. */
  void type(TypeCode_ptr tc);

  void operator<<=(Short v);
  void operator<<=(UShort v);
  void operator<<=(Long v);
  void operator<<=(ULong v);
  void operator<<=(LongLong v);
  void operator<<=(ULongLong v);
  void operator<<=(Float v);
  void operator<<=(Double v);
  void operator<<=(const Any& v);      // copies
  void operator<<=(Any* v);            // adopts
  void operator<<=(TypeCode_ptr v);    // duplicates
  void operator<<=(TypeCode_ptr* v);   // adopts *v
  void operator<<=(Object_ptr v);      // duplicates
  void operator<<=(Object_ptr* v);     // adopts *v
  void operator<<=(const char* v);     // copies (unbounded string)
  void operator<<=(const WChar* v);    // copies (unbounded wstring)
  /* Wide values travel as UTF-16: a wstring with a character UTF-16 cannot
   * carry (a surrogate, past U+10FFFF), or a wchar past U+FFFF, raises
   * MARSHAL and leaves the Any as it was. */

  Boolean operator>>=(Short& v) const;
  Boolean operator>>=(UShort& v) const;
  Boolean operator>>=(Long& v) const;
  Boolean operator>>=(ULong& v) const;
  Boolean operator>>=(LongLong& v) const;
  Boolean operator>>=(ULongLong& v) const;
  Boolean operator>>=(Float& v) const;
  Boolean operator>>=(Double& v) const;
  Boolean operator>>=(const Any*& v) const;      // owned by this Any
  Boolean operator>>=(TypeCode_ptr& v) const;    // owned by this Any
  Boolean operator>>=(const char*& v) const;     // owned by this Any
  Boolean operator>>=(const WChar*& v) const;    // owned by this Any

  struct from_boolean { explicit from_boolean(Boolean b) : val(b) {} Boolean val; };
  struct from_octet { explicit from_octet(Octet o) : val(o) {} Octet val; };
  struct from_char { explicit from_char(Char c) : val(c) {} Char val; };
  struct from_wchar { explicit from_wchar(WChar c) : val(c) {} WChar val; };
  /* A string of at most `bound` characters (0: unbounded); with nocopy the
   * Any adopts s (string_alloc'd). Longer strings: BAD_PARAM. */
  struct from_string {
    from_string(char* s, ULong b, Boolean nc = 0) : val(s), bound(b), nocopy(nc) {}
    from_string(const char* s, ULong b) : val(const_cast<char*>(s)), bound(b), nocopy(0) {}
    char* val; ULong bound; Boolean nocopy;
  };
  struct from_wstring {
    from_wstring(WChar* s, ULong b, Boolean nc = 0) : val(s), bound(b), nocopy(nc) {}
    from_wstring(const WChar* s, ULong b) : val(const_cast<WChar*>(s)), bound(b), nocopy(0) {}
    WChar* val; ULong bound; Boolean nocopy;
  };
  void operator<<=(from_boolean v);
  void operator<<=(from_octet v);
  void operator<<=(from_char v);
  void operator<<=(from_wchar v);
  void operator<<=(from_string v);
  void operator<<=(from_wstring v);

  struct to_boolean { explicit to_boolean(Boolean& b) : ref(b) {} Boolean& ref; };
  struct to_octet { explicit to_octet(Octet& o) : ref(o) {} Octet& ref; };
  struct to_char { explicit to_char(Char& c) : ref(c) {} Char& ref; };
  struct to_wchar { explicit to_wchar(WChar& c) : ref(c) {} WChar& ref; };
  /* A string of exactly the bound given (0: unbounded). */
  struct to_string { to_string(const char*& s, ULong b) : val(s), bound(b) {} const char*& val; ULong bound; };
  struct to_wstring { to_wstring(const WChar*& s, ULong b) : val(s), bound(b) {} const WChar*& val; ULong bound; };
  /* Any object reference, as a plain Object (duplicated: the caller owns it). */
  struct to_object { explicit to_object(Object_ptr& o) : ref(o) {} Object_ptr& ref; };
  Boolean operator>>=(to_boolean v) const;
  Boolean operator>>=(to_octet v) const;
  Boolean operator>>=(to_char v) const;
  Boolean operator>>=(to_wchar v) const;
  Boolean operator>>=(to_string v) const;
  Boolean operator>>=(to_wstring v) const;
  Boolean operator>>=(to_object v) const;

  /* ---- for generated code and the binding (any.cpp) ---- */
  // Writes a value: `put(cdr, value)` encodes it; `adopted` (with its
  // deleter) becomes what const T* extraction of `tc` gives. False (and
  // the Any unchanged) when the value does not encode.
  typedef bool (*Put)(CDR* cdr, const void* value);
  typedef void (*Delete)(void* value);
  typedef bool (*Get)(CDR* cdr, void* value);
  typedef void* (*Make)();
  bool _put(TypeCode_ptr tc, Put put, const void* value, void* adopted = nullptr,
            Delete del = nullptr, const void* tag = nullptr);
  // The value decoded as the type of tc (made by `make`, read by `get`,
  // freed by `del`) when this Any holds an equivalent type; owned by the
  // Any (the same pointer again for the same tag, one per C++ type). Null
  // otherwise.
  void* _get(TypeCode_ptr tc, Make make, Get get, Delete del, const void* tag) const;
  // Whether this Any holds a type equivalent to tc.
  bool _holds(TypeCode_ptr tc) const;
  // The encoded value (null and 0 for none). It was written from an
  // alignment origin `*skew` (0 to 7) octets before its first octet.
  const unsigned char* _value(uint32_t* len, uint32_t* skew = nullptr) const;
  // A decode stream at the start of the value (the caller destroys it).
  CDR* _open() const;
  // Takes a TypeCode and an encoded value over (value may be null for
  // none; the Any destroys it): the value starts `skew` octets into it.
  void _replace(TypeCode_ptr tc, CDR* value, uint32_t skew = 0);
  // Extraction storage: an entry per type extracted.
  struct Held {
    void* value;
    Delete del;
    const void* tag;
    Held* next;
  };

 private:
  void clear_held() const;
  template <class T>
  bool get_number(TCKind kind, T& v) const;
  TypeCode_ptr tc_;
  CDR* value_;
  mutable Held* held_;
  uint32_t skew_;
};

/* Holder of one Any made with new. */
class Any_var : public _var {
 public:
  Any_var() : _ptr(nullptr) {}
  Any_var(Any* p) : _ptr(p) {}
  Any_var(const Any_var& other) : _ptr(other._ptr ? new Any(*other._ptr) : nullptr) {}
  ~Any_var() { delete _ptr; }
  Any_var& operator=(Any* p) {
    if (p != _ptr) {
      delete _ptr;
      _ptr = p;
    }
    return *this;
  }
  Any_var& operator=(const Any_var& other) {
    if (this != &other) {
      Any* copy = other._ptr ? new Any(*other._ptr) : nullptr;
      delete _ptr;
      _ptr = copy;
    }
    return *this;
  }
  Any* operator->() const { return _ptr; }
  operator Any&() { return *_ptr; }
  operator const Any&() const { return *_ptr; }
  const Any& in() const { return *_ptr; }
  Any& inout() { return *_ptr; }
  Any*& out() {
    delete _ptr;
    _ptr = nullptr;
    return _ptr;
  }
  Any* _retn() {
    Any* p = _ptr;
    _ptr = nullptr;
    return p;
  }
  Any* ptr() const { return _ptr; }

 private:
  Any* _ptr;
};

/* An out parameter of type any: binds to an Any*& or an Any_var. */
class Any_out {
 public:
  Any_out(Any*& p) : _ptr(p) { _ptr = nullptr; }
  Any_out(Any_var& v) : _ptr(v.out()) {}
  Any_out(const Any_out& other) = default;
  Any_out& operator=(Any* p) {
    _ptr = p;
    return *this;
  }
  operator Any*&() { return _ptr; }
  Any*& ptr() { return _ptr; }
  Any* operator->() { return _ptr; }

 private:
  Any*& _ptr;
  Any_out& operator=(const Any_out&) = delete;
};

struct UnionMember {
  Identifier_var name;
  Any label;
  TypeCode_var type;
  IDLType_var type_def;
};
typedef _member_seq<UnionMember> UnionMemberSeq;

/* A standard system exception in an any: the TypeCode of an exception
 * with the wire id ("IDL:omg.org/CORBA/NAME:1.0") and the members minor
 * (unsigned long) and completed (CompletionStatus). Insertion copies e
 * (or adopts it); an exception that is not a standard one raises
 * BAD_PARAM. */
void operator<<=(Any& any, const SystemException& e);
void operator<<=(Any& any, SystemException* e);
/* The TypeCode of the standard exception that repository_id names (either
 * form); null for any other id. Never freed. */
TypeCode_ptr _system_exception_tc(const char* repository_id);
/* When the any holds a standard system exception: its wire id (static
 * storage), minor code and completion status, and 1; else 0. */
Boolean _system_exception_from_any(const Any& any, const char*& repository_id, ULong& minor,
                                   ULong& completed);

}  // namespace CORBA

/* Marshalling of TypeCodes and anys (the rules of the other cdr_ functions:
 * 1 success, 0 failure; the stream's action says encode, decode or free).
 * Decoding checks everything before it builds anything: an indirection that
 * does not name an enclosing or earlier TypeCode of the same TypeCode,
 * lengths and counts past the data, nesting deeper than the limits below,
 * values that do not fit their TypeCode all fail, and nothing decoded so far
 * is kept. Decode of a TypeCode replaces *tc without releasing the old one;
 * decode of an any replaces the Any's value. */
unsigned char WZ_cdr_TypeCode(CDR* cdrs, CORBA::TypeCode_ptr* tc);
unsigned char WZ_cdr_any(CDR* cdrs, CORBA::Any* any);
/* The value of an any alone, without its TypeCode: encode writes the
 * Any's value (nothing for an Any without one); decode reads a value of
 * type tc (not adopted) and gives it to the Any with tc. */
unsigned char WZ_cdr_any_value(CDR* cdrs, CORBA::Any* any, CORBA::TypeCode_ptr tc);

/* The limits of decoding: TypeCodes nested inside each other (struct in
 * sequence in struct ...), and values nested inside each other (elements of
 * a recursive type, anys in anys). */
enum { WZ_TYPECODE_DEPTH_MAX = 64, WZ_VALUE_DEPTH_MAX = 256 };

#endif /* ORBCPP_ANY_H */
