/*
 * orbcpp_nvlist.h - the lists of the dynamic interfaces: CORBA::NamedValue,
 * CORBA::NVList, CORBA::ExceptionList, CORBA::ContextList and
 * CORBA::Context, with their _var and _out holders. Included by orbcpp.h
 * (do not include it alone).
 *
 * These are pseudo-objects of the standard mapping: each is counted,
 * _duplicate adds a count and CORBA::release gives one back (the last one
 * deletes it); nil is a null pointer. A list owns what it holds: the
 * NamedValue an NVList's add or item gives, the TypeCode an ExceptionList's
 * item gives and the string a ContextList's item gives stay the list's
 * (the caller neither releases nor frees them) and live until they are
 * removed or the list goes. An index at or past count() raises
 * CORBA::Bounds. No locks: a list is not shared between threads without a
 * lock of the caller's (the counts alone are atomic).
 */
#ifndef ORBCPP_NVLIST_H
#define ORBCPP_NVLIST_H

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "orbcpp.h"

namespace CORBA {

typedef Environment* Environment_ptr;

/* The flags of the dynamic interfaces (the standard names; the values are
 * this ORB's). ARG_IN, ARG_OUT and ARG_INOUT say which way an argument of
 * an NVList goes; IN_COPY_VALUE and OUT_LIST_MEMORY are taken and change
 * nothing (every value an NVList holds is its own); CTX_RESTRICT_SCOPE
 * keeps Context::get_values to the context it is called on. */
typedef ULong Flags;
const Flags ARG_IN = 0x1;
const Flags ARG_OUT = 0x2;
const Flags ARG_INOUT = 0x4;
const Flags IN_COPY_VALUE = 0x8;
const Flags OUT_LIST_MEMORY = 0x10;
const Flags DEPENDENT_LIST = 0x20;
const Flags CTX_RESTRICT_SCOPE = 0x40;
const Flags CTX_DELETE_DESCENDENTS = 0x80;
const Flags INV_NO_RESPONSE = 0x100;
const Flags INV_TERM_ON_ERR = 0x200;
const Flags RESP_NO_WAIT = 0x400;

/* Raised for an index past the end of a list. */
class Bounds : public UserException {
 public:
  static constexpr const char* _repository_id = "IDL:omg.org/CORBA/Bounds:1.0";
  Bounds() : UserException(_repository_id) {}
  Bounds(const Bounds& other) = default;
  Bounds& operator=(const Bounds& other) = default;
  ~Bounds() override = default;
  WZ_EXCEPTION_CLONE(Bounds)
  static Bounds* _narrow(Exception* e) { return dynamic_cast<Bounds*>(e); }
};

/* A user exception that a dynamic request brought, kept in an any. */
class UnknownUserException : public UserException {
 public:
  static constexpr const char* _repository_id = "IDL:omg.org/CORBA/UnknownUserException:1.0";
  UnknownUserException() : UserException(_repository_id) {}
  /* Copies the any (which holds the exception's value and TypeCode). */
  explicit UnknownUserException(const Any& exception) : UserException(_repository_id), _exception(exception) {}
  UnknownUserException(const UnknownUserException& other) = default;
  UnknownUserException& operator=(const UnknownUserException& other) = default;
  ~UnknownUserException() override = default;
  WZ_EXCEPTION_CLONE(UnknownUserException)
  static UnknownUserException* _narrow(Exception* e) { return dynamic_cast<UnknownUserException*>(e); }
  /* The exception as it arrived; owned by this object. */
  Any& exception() { return _exception; }
  const Any& exception() const { return _exception; }

 private:
  Any _exception;
};

/* An out parameter of a counted pointer T*: binds to a T*& or a T's
 * _interface_var and releases (sets nil) what was held there. */
template <class T>
class _interface_out {
 public:
  _interface_out(T*& p) : _ptr(p) { _ptr = T::_nil(); }
  _interface_out(_interface_var<T>& v) : _ptr(v.out()) {}
  _interface_out(const _interface_out& other) = default;
  _interface_out& operator=(T* p) {
    _ptr = p;
    return *this;
  }
  operator T*&() { return _ptr; }
  T*& ptr() { return _ptr; }
  T* operator->() { return _ptr; }

 private:
  T*& _ptr;
  _interface_out& operator=(const _interface_out&) = delete;
};

/* The count of a pseudo-object. */
class _pseudo_count {
 protected:
  _pseudo_count() = default;
  void _add() { _refs.fetch_add(1, std::memory_order_relaxed); }
  /* True when the last count was given back. */
  bool _drop() { return _refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  /* Adds a count unless the last one was given back already. */
  bool _add_unless_zero() {
    ULong n = _refs.load(std::memory_order_relaxed);
    while (n && !_refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
    }
    return n != 0;
  }

 private:
  std::atomic<ULong> _refs{1};
};

class NamedValue;
class NVList;
class ExceptionList;
class ContextList;
class Context;
typedef NamedValue* NamedValue_ptr;
typedef NVList* NVList_ptr;
typedef ExceptionList* ExceptionList_ptr;
typedef ContextList* ContextList_ptr;
typedef Context* Context_ptr;

inline Boolean is_nil(const NamedValue* p) { return p == nullptr; }
inline Boolean is_nil(const NVList* p) { return p == nullptr; }
inline Boolean is_nil(const ExceptionList* p) { return p == nullptr; }
inline Boolean is_nil(const ContextList* p) { return p == nullptr; }
inline Boolean is_nil(const Context* p) { return p == nullptr; }

/* A name, a value and the flags of one argument or result. */
class NamedValue : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  /* The name (may be empty, never null), owned by this object. */
  const char* name() const { return _name.c_str(); }
  /* The value, owned by this object; never null. */
  Any* value() const { return const_cast<Any*>(&_value); }
  Flags flags() const { return _flags; }

  static NamedValue_ptr _duplicate(NamedValue_ptr p);
  static NamedValue_ptr _nil() { return nullptr; }

  /* ---- for the binding ---- */
  NamedValue(const char* name, Flags flags) : _name(name ? name : ""), _flags(flags) {}

 private:
  friend void release(NamedValue_ptr p);
  ~NamedValue() = default;
  NamedValue(const NamedValue&) = delete;
  NamedValue& operator=(const NamedValue&) = delete;
  std::string _name;
  Any _value;
  Flags _flags;
};

/* The arguments of a request, in order. */
class NVList : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  ULong count() const { return static_cast<ULong>(_items.size()); }
  /* Each adds one item at the end and gives it (owned by the list): add an
   * unnamed empty one, add_item a named empty one, add_value a named copy
   * of value. The _consume forms take over name (string_alloc'd) and
   * value (made with new), even when they raise. */
  NamedValue_ptr add(Flags flags);
  NamedValue_ptr add_item(const char* name, Flags flags);
  NamedValue_ptr add_value(const char* name, const Any& value, Flags flags);
  NamedValue_ptr add_item_consume(char* name, Flags flags);
  NamedValue_ptr add_value_consume(char* name, Any* value, Flags flags);
  /* The item at index (owned by the list); Bounds past the end. */
  NamedValue_ptr item(ULong index);
  /* Releases the item at index; the later ones move down. Bounds past the
   * end. */
  void remove(ULong index);

  static NVList_ptr _duplicate(NVList_ptr p);
  static NVList_ptr _nil() { return nullptr; }

  /* ---- for the binding ---- */
  NVList() = default;
  explicit NVList(ULong reserve) { _items.reserve(reserve); }

 private:
  friend void release(NVList_ptr p);
  ~NVList();
  NVList(const NVList&) = delete;
  NVList& operator=(const NVList&) = delete;
  NamedValue_ptr append(NamedValue_ptr nv);
  std::vector<NamedValue_ptr> _items;
};

/* The TypeCodes of the user exceptions a request may raise. */
class ExceptionList : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  ULong count() const { return static_cast<ULong>(_items.size()); }
  /* add keeps a duplicate of tc; add_consume takes tc over. A nil tc, or
   * one that is no exception's, raises BAD_PARAM (add_consume still
   * releases it). */
  void add(TypeCode_ptr tc);
  void add_consume(TypeCode_ptr tc);
  /* The TypeCode at index (owned by the list); Bounds past the end. */
  TypeCode_ptr item(ULong index);
  void remove(ULong index);

  static ExceptionList_ptr _duplicate(ExceptionList_ptr p);
  static ExceptionList_ptr _nil() { return nullptr; }

  /* ---- for the binding ---- */
  ExceptionList() = default;
  /* The TypeCode whose id is repository_id; null when none. */
  TypeCode_ptr find(const char* repository_id) const;

 private:
  friend void release(ExceptionList_ptr p);
  ~ExceptionList();
  ExceptionList(const ExceptionList&) = delete;
  ExceptionList& operator=(const ExceptionList&) = delete;
  std::vector<TypeCode_ptr> _items;
};

/* The names of the context properties a request sends. */
class ContextList : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  ULong count() const { return static_cast<ULong>(_items.size()); }
  /* add copies ctx; add_consume takes it over (string_alloc'd). A null
   * name raises BAD_PARAM. */
  void add(const char* ctx);
  void add_consume(char* ctx);
  /* The name at index (owned by the list); Bounds past the end. */
  const char* item(ULong index);
  void remove(ULong index);

  static ContextList_ptr _duplicate(ContextList_ptr p);
  static ContextList_ptr _nil() { return nullptr; }

  /* ---- for the binding ---- */
  ContextList() = default;

 private:
  friend void release(ContextList_ptr p);
  ~ContextList() = default;
  ContextList(const ContextList&) = delete;
  ContextList& operator=(const ContextList&) = delete;
  std::vector<std::string> _items;
};

/* A context: named string properties, and a parent whose properties are
 * seen through it. A property name holds no '*'; a pattern is a name, or
 * a start of names followed by '*'. */
class Context : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  /* The name the context was made with (empty for the default context). */
  const char* context_name() const { return _name.c_str(); }
  /* The parent (owned by this context), nil for the default context. */
  Context_ptr parent() const { return _parent; }
  /* A new empty context whose parent is this one (it keeps a count of
   * this one). */
  void create_child(const char* ctx_name, _interface_out<Context> child_ctx);
  /* Sets a property to a string value; a value that is no string, an
   * empty name or one holding '*' raise BAD_PARAM. */
  void set_one_value(const char* prop_name, const Any& value);
  /* set_one_value for each item of values. */
  void set_values(NVList_ptr values);
  /* Removes the properties of this context that pattern matches; none
   * matched raises BAD_CONTEXT. */
  void delete_values(const char* prop_name);
  /* A new list (the caller owns it) of the properties that pattern
   * matches, each name once with the value nearest to this context (the
   * parents are searched too unless CTX_RESTRICT_SCOPE is given; a
   * start_scope names the context to begin at, this one or a parent, and
   * one that names neither raises BAD_CONTEXT). None matched raises
   * BAD_CONTEXT. */
  void get_values(const char* start_scope, Flags op_flags, const char* prop_name,
                  _interface_out<NVList> values);

  static Context_ptr _duplicate(Context_ptr p);
  static Context_ptr _nil() { return nullptr; }

  /* ---- for the binding ---- */
  explicit Context(const char* name, Context_ptr parent = nullptr);

 private:
  friend void release(Context_ptr p);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  std::string _name;
  Context_ptr _parent;
  std::vector<std::pair<std::string, std::string>> _values;
};

typedef _interface_var<NamedValue> NamedValue_var;
typedef _interface_var<NVList> NVList_var;
typedef _interface_var<ExceptionList> ExceptionList_var;
typedef _interface_var<ContextList> ContextList_var;
typedef _interface_var<Context> Context_var;
typedef _interface_out<NamedValue> NamedValue_out;
typedef _interface_out<NVList> NVList_out;
typedef _interface_out<ExceptionList> ExceptionList_out;
typedef _interface_out<ContextList> ContextList_out;
typedef _interface_out<Context> Context_out;

}  // namespace CORBA

#endif /* ORBCPP_NVLIST_H */
