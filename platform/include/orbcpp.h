/*
 * orbcpp.h - the C++ CORBA binding of the ORB.
 *
 * The binding wraps the plain-function core (orbcore.h): every object wrapper
 * holds one core object reference, every Environment owns one core
 * environment record, and the marshalling functions compose the core's CDR
 * primitives.
 *
 * Memory rules (who frees what):
 *  - Objects of the binding's classes (object wrappers, exceptions,
 *    environments, sequences, holders) are made with the class-level
 *    operator new, which is wz_new, and freed with operator delete, which is
 *    wz_delete. Use WZ_CLASS_ALLOC in classes of your own that must follow
 *    the same rule. operator new returns null on failure (it is noexcept), so
 *    "p = new X; if (!p) ..." is the way to notice it.
 *  - An object wrapper owns one count of its core reference. Its destructor
 *    releases that count. set_ref() replaces the reference WITHOUT releasing
 *    the old one and WITHOUT duplicating the new one: the wrapper adopts the
 *    new reference. set_ref(0) before deleting a wrapper leaves the
 *    reference untouched (used when the core lends a reference).
 *  - _duplicate() never adds a count to an existing wrapper: it makes a new
 *    wrapper bound to a duplicate of the core reference. CORBA::release()
 *    deletes a wrapper (null is ignored).
 *  - Strings: CORBA::string_alloc / string_dup give strings the caller frees
 *    with CORBA::string_free. The binding's strings come from the core's
 *    string heap, so CORBA_free frees them as well.
 *  - CORBA::Environment::exception(e) adopts the heap exception e (made with
 *    new, i.e. wz_new); the environment deletes it on clear(), on the next
 *    exception(), on set_ref() and in its destructor. exception() returns a
 *    pointer the caller does not own.
 */
#ifndef ORBCPP_H
#define ORBCPP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orbcore.h"

/* Heap of the binding's objects. wz_new returns null when no memory is left
 * (never throws); wz_delete ignores null. */
void* wz_new(size_t size) noexcept;
void wz_delete(void* p) noexcept;

/* Class-level allocation forwarding to wz_new / wz_delete. */
#define WZ_CLASS_ALLOC                                                        \
 public:                                                                      \
  static void* operator new(size_t wz_size) noexcept { return wz_new(wz_size); } \
  static void* operator new[](size_t wz_size) noexcept { return wz_new(wz_size); } \
  static void* operator new(size_t, void* wz_place) noexcept { return wz_place; } \
  static void operator delete(void* wz_p) noexcept { wz_delete(wz_p); }       \
  static void operator delete[](void* wz_p) noexcept { wz_delete(wz_p); }     \
  static void operator delete(void*, void*) noexcept {}

namespace CORBA {

typedef uint32_t ULong;
typedef int32_t Long;
typedef uint16_t UShort;
typedef int16_t Short;
typedef unsigned char Boolean;
typedef unsigned char Octet;
typedef char Char;
/* A wide character as C++ programs of this platform write it (L"...");
 * on the wire a wide string travels as UTF-16, characters outside the
 * 16-bit range as surrogate pairs. */
typedef wchar_t WChar;
typedef uint64_t ULongLong;
typedef int64_t LongLong;
typedef float Float;
typedef double Double;
// The out argument forms of the basic types.
typedef ULong& ULong_out;
typedef Long& Long_out;
typedef UShort& UShort_out;
typedef Short& Short_out;
typedef Boolean& Boolean_out;
typedef Octet& Octet_out;
typedef Char& Char_out;
typedef WChar& WChar_out;
typedef ULongLong& ULongLong_out;
typedef LongLong& LongLong_out;
typedef Float& Float_out;
typedef Double& Double_out;

/* Completion status of a system exception (the CORBA numbering). */
enum CompletionStatus { COMPLETED_YES = 0, COMPLETED_NO = 1, COMPLETED_MAYBE = 2 };

/* Value of _major in a core environment. */
enum ExceptionMajor { NO_EXCEPTION = 0, USER_EXCEPTION = 1, SYSTEM_EXCEPTION = 2 };

class Object;
class Environment;
class Policy;
class PolicyList;
class Current;
class InterfaceDef;
class ServerRequest;
class ORB;
class Any;
class NVList;
class Context;

class NamedValue;
class NVList;
class ExceptionList;
class ContextList;
class Context;
class Request;
template <class T>
class _interface_out;

typedef Object* Object_ptr;
typedef Policy* Policy_ptr;
typedef Current* Current_ptr;
typedef InterfaceDef* InterfaceDef_ptr;
typedef ServerRequest* ServerRequest_ptr;
typedef ORB* ORB_ptr;

/* ------------------------------------------------------------------ */
/* Strings                                                             */
/* ------------------------------------------------------------------ */

/* A buffer for a string of len characters plus the terminating NUL (the
 * first byte is set to NUL); null when no memory is left. */
char* string_alloc(ULong len);
/* Frees a string of string_alloc or string_dup, or a text of
 * PortableServer::ObjectId_to_string; null is ignored. */
void string_free(char* s);
/* A new copy of s (null for null). */
char* string_dup(const char* s);

/* ------------------------------------------------------------------ */
/* Exceptions                                                          */
/* ------------------------------------------------------------------ */

/* Base of every CORBA exception. A plain Exception carries only its
 * repository id. _clone() makes a heap copy of the dynamic type; _raise()
 * throws a copy of the dynamic type by value. Every derived class overrides
 * both (WZ_EXCEPTION_CLONE does it). */
class Exception {
  WZ_CLASS_ALLOC
 public:
  Exception();
  explicit Exception(const char* repository_id);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  virtual ~Exception();

  const char* id() const;
  void id(const char* repository_id);
  /* The standard repository id: a standard exception carried under the
   * core's form of its id gives "IDL:omg.org/CORBA/NAME:1.0"; any other
   * exception gives its id(). */
  virtual const char* _rep_id() const;
  /* The exception's simple name, taken from the id ("BAD_PARAM",
   * "AdapterAlreadyExists"). */
  virtual const char* _name() const;

  virtual Exception* _clone() const;
  [[noreturn]] virtual void _raise() const;
  /* 1 for a user exception (and a plain Exception), 2 for a system
   * exception: the core environment's _major for it. */
  virtual ULong _major() const;

  static Exception* _narrow(Exception* e) { return e; }
  static Exception* _downcast(Exception* e) { return e; }
  static const Exception* _downcast(const Exception* e) { return e; }
  static Exception* _nil() { return nullptr; }

 private:
  void set_name();
  std::string _repository_id;
  std::string _simple_name;
};

/* The casts of the standard mapping: e as a Class, null when it is not one. */
#define WZ_EXCEPTION_DOWNCAST(Class)                                          \
  static Class* _downcast(::CORBA::Exception* e) { return dynamic_cast<Class*>(e); } \
  static const Class* _downcast(const ::CORBA::Exception* e) {                \
    return dynamic_cast<const Class*>(e);                                     \
  }

/* _clone, _raise and _downcast of an exception class (in its public part). */
#define WZ_EXCEPTION_CLONE(Class)                                   \
  ::CORBA::Exception* _clone() const override { return new Class(*this); } \
  [[noreturn]] void _raise() const override { throw *this; }       \
  WZ_EXCEPTION_DOWNCAST(Class)

class UserException : public Exception {
 public:
  UserException();
  explicit UserException(const char* repository_id);
  UserException(const UserException& other);
  UserException& operator=(const UserException& other);
  ~UserException() override;
  WZ_EXCEPTION_CLONE(UserException)
  ULong _major() const override { return USER_EXCEPTION; }
  /* e as a UserException (null when it is not one). */
  static UserException* _narrow(Exception* e);
};

class SystemException : public Exception {
 public:
  SystemException();
  SystemException(const char* repository_id, ULong minor = 0, ULong completed = COMPLETED_NO);
  SystemException(const SystemException& other);
  SystemException& operator=(const SystemException& other);
  ~SystemException() override;
  WZ_EXCEPTION_CLONE(SystemException)
  ULong _major() const override { return SYSTEM_EXCEPTION; }

  ULong minor() const { return _minor; }
  void minor(ULong m) { _minor = m; }
  /* CompletionStatus numbering: 0 yes, 1 no, 2 maybe. */
  CompletionStatus completed() const { return static_cast<CompletionStatus>(_completed); }
  void completed(ULong c) { _completed = c; }

  /* e as a SystemException (null when it is not one). */
  static SystemException* _narrow(Exception* e);

 private:
  ULong _minor;
  ULong _completed;
};

/* The standard system exceptions. Inside the core a standard exception is
 * named "IDL:CORBA/StExcep/NAME:1.0"; on the wire it travels as
 * "IDL:omg.org/CORBA/NAME:1.0". */
#define WZ_CORBA_STANDARD_EXCEPTIONS(X) \
  X(UNKNOWN)                            \
  X(BAD_PARAM)                          \
  X(NO_MEMORY)                          \
  X(IMP_LIMIT)                          \
  X(COMM_FAILURE)                       \
  X(INV_OBJREF)                         \
  X(NO_PERMISSION)                      \
  X(INTERNAL)                           \
  X(MARSHAL)                            \
  X(INITIALIZE)                         \
  X(NO_IMPLEMENT)                       \
  X(BAD_TYPECODE)                       \
  X(BAD_OPERATION)                      \
  X(NO_RESOURCES)                       \
  X(NO_RESPONSE)                        \
  X(PERSIST_STORE)                      \
  X(BAD_INV_ORDER)                      \
  X(TRANSIENT)                          \
  X(FREE_MEM)                           \
  X(INV_IDENT)                          \
  X(INV_FLAG)                           \
  X(INTF_REPOS)                         \
  X(BAD_CONTEXT)                        \
  X(OBJ_ADAPTER)                        \
  X(DATA_CONVERSION)                    \
  X(OBJECT_NOT_EXIST)                   \
  X(TRANSACTION_REQUIRED)               \
  X(TRANSACTION_ROLLEDBACK)             \
  X(INVALID_TRANSACTION)                \
  X(INV_POLICY)                         \
  X(CODESET_INCOMPATIBLE)               \
  X(REBIND)                             \
  X(TIMEOUT)                            \
  X(TRANSACTION_UNAVAILABLE)            \
  X(TRANSACTION_MODE)                   \
  X(BAD_QOS)

namespace StExcep {

#define WZ_DECLARE_STANDARD_EXCEPTION(NAME)                                  \
  class NAME : public ::CORBA::SystemException {                             \
   public:                                                                    \
    static constexpr const char* _repository_id = "IDL:CORBA/StExcep/" #NAME ":1.0"; \
    NAME() : ::CORBA::SystemException(_repository_id) {}                     \
    explicit NAME(::CORBA::ULong minor_code,                                  \
                  ::CORBA::ULong completion = ::CORBA::COMPLETED_NO)          \
        : ::CORBA::SystemException(_repository_id, minor_code, completion) {} \
    NAME(const NAME& other) = default;                                       \
    NAME& operator=(const NAME& other) = default;                            \
    ~NAME() override = default;                                              \
    WZ_EXCEPTION_CLONE(NAME)                                                  \
    static NAME* _narrow(::CORBA::Exception* e) {                             \
      return dynamic_cast<NAME*>(e);                                          \
    }                                                                         \
  };

WZ_CORBA_STANDARD_EXCEPTIONS(WZ_DECLARE_STANDARD_EXCEPTION)
#undef WZ_DECLARE_STANDARD_EXCEPTION

/* A heap system exception of the class that repository_id names, with the
 * minor code and completion status given. Both the core's form
 * "IDL:CORBA/StExcep/NAME:1.0" and the wire form "IDL:omg.org/CORBA/NAME:1.0"
 * are understood; any other id gives a plain SystemException carrying that
 * id. Null only when no memory is left. The caller owns the result. */
SystemException* create(const char* repository_id, ULong minor, ULong completed);

/* The core form of the id of a standard exception given in either form
 * ("IDL:omg.org/CORBA/BAD_PARAM:1.0" -> "IDL:CORBA/StExcep/BAD_PARAM:1.0");
 * null when the id names no standard exception. Static storage. */
const char* core_id(const char* repository_id);
/* The wire form of the id of a standard exception given in either form;
 * null when the id names no standard exception. Static storage. */
const char* wire_id(const char* repository_id);

}  // namespace StExcep

/* The standard exceptions under their standard names: CORBA::BAD_PARAM is
 * CORBA::StExcep::BAD_PARAM. */
#define WZ_ALIAS_STANDARD_EXCEPTION(NAME) typedef StExcep::NAME NAME;
WZ_CORBA_STANDARD_EXCEPTIONS(WZ_ALIAS_STANDARD_EXCEPTION)
#undef WZ_ALIAS_STANDARD_EXCEPTION

/* ------------------------------------------------------------------ */
/* Environment                                                         */
/* ------------------------------------------------------------------ */

/* Carries the outcome of one call: a core environment record (get_ref();
 * callers read _major there) and the current exception. Storing an
 * exception also writes its _major (1 user, 2 system), id, minor code and
 * completion status into the core record, so that the core can encode a
 * reply from the record alone. */
class Environment {
  WZ_CLASS_ALLOC
 public:
  Environment();
  Environment(const Environment& other);  // copies the record, clones the exception
  Environment& operator=(const Environment& other);
  ~Environment();

  /* Adopts the heap exception e and writes it into the record; null is
   * the same as clear(). */
  void exception(Exception* e);
  /* The current exception, owned by the environment; null when none. */
  Exception* exception() const { return _exception; }
  /* Drops the exception and resets the record (_major 0, empty id). */
  void clear();

  /* The owned core record. */
  CORBA_Environment* get_ref() const { return &_core; }
  /* Takes over the state of a short-lived core environment: copies its
   * fields, drops the current exception and, when _major is 1 or 2, makes
   * a new exception from the id, minor code and completion status (a
   * system exception of its own StExcep class, or a UserException carrying
   * the id). Keeps no pointer to src. Null is ignored. */
  void set_ref(CORBA_Environment* src);

  /* Throws a copy of the current exception as its dynamic type; does
   * nothing when there is none. */
  void raise_exception() const;

 private:
  mutable CORBA_Environment _core;
  Exception* _exception;
};

/* ------------------------------------------------------------------ */
/* Objects                                                             */
/* ------------------------------------------------------------------ */

/* Wrapper of one core object reference (see the memory rules above). */
class Object {
  WZ_CLASS_ALLOC
 public:
  Object();
  /* Adopts ref (no duplicate is made). */
  explicit Object(void* ref);
  virtual ~Object();

  void* get_ref() const { return _ref; }
  /* Adopts ref; the old reference is neither released nor kept. */
  void set_ref(void* ref) { _ref = ref; }

  /* A new plain Object bound to a duplicate of obj's core reference; nil
   * for nil; a new Object without a reference when obj has none; nil when
   * the core cannot duplicate. */
  static Object* _duplicate(Object* obj);
  static Object* _narrow(Object* obj) { return _duplicate(obj); }
  static Object* _nil() { return nullptr; }

  /* This object viewed as the interface named by intf, as a pointer to that
   * interface class converted to void*; null when the object does not
   * support it. The base answers "IDL:CORBA/Object:1.0" and
   * "IDL:omg.org/CORBA/Object:1.0". */
  virtual void* _cast(const char* intf);

  /* The standard "_is_a" and "_non_existent" requests sent through the
   * core's request library. A system exception reply is stored in env and
   * thrown as its own StExcep class (minor code and completion status as
   * received); a user exception reply stays in env and the result is 0.
   * Failures to create, send or receive the request, or to read the reply,
   * are thrown (and stored) as the core reports them, with completion
   * status no (creating, sending), maybe (receiving) or yes (reading).
   * A location-forward reply redirects the reference and the request is
   * sent again. For a target with a registered in-process method (request
   * type 3) the method is called directly:
   *   "_is_a":         CORBA::Boolean (*)(const char*, CORBA::Environment&)
   *   "_non_existent": CORBA::Boolean (*)(CORBA::Environment&)
   * Before any request is made, the adapter's local answer (see
   * WZ_set_local_base_operation) is asked; what it answers is taken as the
   * reply it stands for. */
  virtual Boolean _is_a(const char* logical_type_id, Environment& env);
  virtual Boolean _non_existent(Environment& env);
  /* The same without an Environment: failures are thrown, except that an
   * OBJECT_NOT_EXIST answer of _non_existent is its true result, as
   * portable code expects of a reference to an object that is gone. */
  Boolean _is_a(const char* logical_type_id) {
    Environment env;
    return _is_a(logical_type_id, env);
  }
  Boolean _non_existent();

  /* 1 when other names the same object (same names and reference data),
   * whichever wrappers hold the references; nil is equivalent only to nil. */
  Boolean _is_equivalent(const Object* other) const;
  Boolean _is_equivalent(const Object* other, Environment&) const { return _is_equivalent(other); }
  /* A number from 0 to maximum that equivalent references share (a wrapper
   * without a reference gives 0). No request is made. */
  ULong _hash(ULong maximum) const;
  ULong _hash(ULong maximum, Environment&) const { return _hash(maximum); }

  /* Requests built at run time (orbcpp_request.h): a new Request of
   * `operation` on this object, the caller owns it. _request starts with
   * no arguments and a void result; _create_request takes the arguments,
   * the result, and (second form) the user exceptions and context names of
   * the operation; the request keeps duplicates of them and of ctx (a nil
   * list or result gives a new empty one). req_flags are taken and change
   * nothing. A null operation raises BAD_PARAM. */
  Request* _request(const char* operation);
  void _create_request(Context* ctx, const char* operation, NVList* arg_list, NamedValue* result,
                       _interface_out<Request> request, ULong req_flags);
  void _create_request(Context* ctx, const char* operation, NVList* arg_list, NamedValue* result,
                       ExceptionList* exceptions, ContextList* contexts, _interface_out<Request> request,
                       ULong req_flags);

 private:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  void* _ref;
};

/* Nil means a null pointer: a wrapper whose core reference is null is not
 * nil. */
inline Boolean is_nil(const Object* obj) { return obj == nullptr; }
inline Boolean is_nil(std::nullptr_t) { return 1; }

/* Deletes the wrapper, which releases its core reference. Null is ignored. */
void release(Object* obj);
void release(Policy* obj);
void release(Current* obj);
void release(InterfaceDef* obj);
void release(ServerRequest* obj);
void release(ORB* obj);
void release(Environment* env);
/* A local object (the interfaces of the portable interceptors): bound to
 * no core reference, counted instead. It starts with one count, held by
 * whoever made it; _duplicate_local adds one and release gives one back,
 * the last deleting the object. */
class LocalObject : public virtual Object {
 public:
  void _add_ref();
  void _remove_ref();
  template <class T>
  static T* _duplicate_local(T* p) {
    if (p) p->_add_ref();
    return p;
  }

 protected:
  LocalObject();
  ~LocalObject() override;

 private:
  std::atomic<ULong> _local_count;
};
void release(LocalObject* obj);
class TypeCode;
/* A TypeCode gives back one count (see orbcpp_typecode.h). */
void release(TypeCode* tc);
/* The pseudo-objects of the dynamic interfaces give back one count (see
 * orbcpp_nvlist.h). */
void release(NamedValue* p);
void release(NVList* p);
void release(ExceptionList* p);
void release(ContextList* p);
void release(Context* p);
void release(Request* p);

/* The core server request of one incoming request. */
class ServerRequest : public virtual Object {
 public:
  ServerRequest();
  ~ServerRequest() override;
  /* A new ServerRequest (nil for nil), bound to a duplicate of obj's core
   * reference when obj has one, else to none. */
  static ServerRequest* _narrow(Object* obj);
  static ServerRequest* _duplicate(ServerRequest* obj) { return _narrow(obj); }
  static ServerRequest* _nil() { return nullptr; }

  /* The standard dynamic skeleton. operation() serves every request: the
   * operation's name, owned by the request ("" for none). The others serve
   * a request handed to PortableServer::DynamicImplementation's
   * invoke(ServerRequest_ptr) (DynamicServerRequest below); on any other
   * request they raise BAD_INV_ORDER (WZ_MINOR_DSI_NOT_DYNAMIC). */
  const char* operation() const;
  /* Takes the list over and reads the in and inout values into it, in the
   * list's order, each by the TypeCode its value has; out items are left
   * for the servant to fill. Once only, before set_result. */
  virtual void arguments(NVList*& parameters);
  /* The context of the request (owned by the request), empty when the
   * request brought none; after arguments only. */
  virtual Context* ctx();
  /* The result (a copy is kept); after arguments, once. */
  virtual void set_result(const Any& value);
  /* The exception the reply carries instead of the result (a copy is
   * kept; a later call replaces it): a user exception by its TypeCode's
   * repository id and members, a standard system exception as a system
   * exception reply. */
  virtual void set_exception(const Any& value);
};

/* Minor codes of the dynamic skeleton's exceptions. */
#define WZ_MINOR_DSI_NOT_DYNAMIC 0x5A430201u  /* BAD_INV_ORDER: no request of the standard dynamic skeleton */
#define WZ_MINOR_DSI_ORDER 0x5A430202u        /* BAD_INV_ORDER: arguments, ctx or set_result out of order */
#define WZ_MINOR_DSI_LIST 0x5A430203u         /* BAD_PARAM: a nil list, or an in or inout item without a type */
#define WZ_MINOR_DSI_NOT_EXCEPTION 0x5A430204u /* BAD_PARAM: set_exception given no exception */
#define WZ_MINOR_DSI_VALUE 0x5A430205u        /* MARSHAL: a value that does not fit its TypeCode */

/* A request served through the standard dynamic skeleton, for the time of
 * the servant's invoke: bound to the core server request without owning
 * it, it keeps the list, the result and the exception the servant gives
 * and frees them with itself. Not shared between threads. */
class DynamicServerRequest final : public ServerRequest {
 public:
  explicit DynamicServerRequest(void* core_request);
  ~DynamicServerRequest() override;
  void arguments(NVList*& parameters) override;
  Context* ctx() override;
  void set_result(const Any& value) override;
  void set_exception(const Any& value) override;
  /* Writes the reply from what the servant gave: the exception, else the
   * result and then the out and inout values of the list in its order. A
   * value that does not encode (an out item left without one, say) turns
   * the reply into MARSHAL (WZ_MINOR_DSI_VALUE, completion yes). Nothing
   * for a one-way request. */
  void reply();

 private:
  DynamicServerRequest(const DynamicServerRequest&) = delete;
  DynamicServerRequest& operator=(const DynamicServerRequest&) = delete;
  bool write_result();
  void write_exception();
  void write_system_exception(const char* id, ULong minor, ULong completed);

  void* request_;            // the request-library handle
  bool response_expected_;
  bool arguments_read_ = false;
  NVList* parameters_ = nullptr;  // owned once arguments() took it
  Any* result_ = nullptr;         // owned
  Any* exception_ = nullptr;      // owned
  Context* context_ = nullptr;    // owned, made by the first ctx()
};

/* ------------------------------------------------------------------ */
/* _var holders                                                        */
/* ------------------------------------------------------------------ */

/* Base of every _var holder. */
class _var {
  WZ_CLASS_ALLOC
 protected:
  _var() {}
  ~_var() {}
};

/* Holder of one interface pointer T*: copies by T::_duplicate, frees by
 * CORBA::release. */
template <class T>
class _interface_var : public _var {
 public:
  _interface_var() : _ptr(T::_nil()) {}
  _interface_var(T* p) : _ptr(p) {}
  _interface_var(const _interface_var& other) : _ptr(T::_duplicate(other._ptr)) {}
  ~_interface_var() { _free(); }
  _interface_var& operator=(T* p) {
    if (p != _ptr) {
      _free();
      _ptr = p;
    }
    return *this;
  }
  _interface_var& operator=(const _interface_var& other) {
    if (this != &other) {
      _free();
      _ptr = T::_duplicate(other._ptr);
    }
    return *this;
  }
  operator T*&() { return _ptr; }
  operator T*() const { return _ptr; }
  T* operator->() const { return _ptr; }
  T* in() const { return _ptr; }
  T*& inout() { return _ptr; }
  T*& out() {
    _free();
    return _ptr;
  }
  /* Hands the pointer to the caller; the holder becomes nil. */
  T* _retn() {
    T* p = _ptr;
    _ptr = T::_nil();
    return p;
  }
  void _free() {
    if (_ptr) ::CORBA::release(_ptr);
    _ptr = T::_nil();
  }
  void reset(T* p) {
    _free();
    _ptr = p;
  }

 protected:
  T* _ptr;
};

typedef _interface_var<Object> Object_var;
typedef _interface_var<ServerRequest> ServerRequest_var;

/* Holder of one string made by string_alloc / string_dup. */
class String_var : public _var {
 public:
  String_var() : _ptr(nullptr) {}
  String_var(char* p) : _ptr(p) {}                           // adopts
  String_var(const char* p) : _ptr(string_dup(p)) {}         // copies
  String_var(const String_var& other) : _ptr(string_dup(other._ptr)) {}
  ~String_var() { string_free(_ptr); }
  String_var& operator=(char* p);                             // adopts
  String_var& operator=(const char* p);                       // copies
  String_var& operator=(const String_var& other);             // copies
  operator char*&() { return _ptr; }
  operator const char*() const { return _ptr; }
  char& operator[](ULong i) { return _ptr[i]; }
  char operator[](ULong i) const { return _ptr[i]; }
  const char* in() const { return _ptr; }
  char*& inout() { return _ptr; }
  char*& out();
  char* _retn();

 private:
  char* _ptr;
};

/* An out parameter of type string: binds to a char*& or a String_var and
 * frees (sets null) the string held there when made. */
class String_out {
 public:
  String_out(char*& p) : _ptr(p) { _ptr = nullptr; }
  String_out(String_var& v) : _ptr(v.out()) {}
  String_out(const String_out& other) = default;
  String_out& operator=(char* p) {  // adopts
    _ptr = p;
    return *this;
  }
  String_out& operator=(const char* p) {  // copies
    _ptr = string_dup(p);
    return *this;
  }
  operator char*&() { return _ptr; }
  char*& ptr() { return _ptr; }

 private:
  char*& _ptr;
  String_out& operator=(const String_out&) = delete;
};

/* Wide strings: NUL-terminated arrays of WChar made by wstring_alloc or
 * wstring_dup and freed by wstring_free. */
WChar* wstring_alloc(ULong len);
void wstring_free(WChar* s);
WChar* wstring_dup(const WChar* s);

/* The UTF-16 form of wide strings on the wire, units most significant octet
 * first, a character past U+FFFF as a surrogate pair.
 * WZ_wstring_to_utf16 appends the units of s to out and gives the number of
 * characters in *chars (may be null); false (out partly written) for null
 * or for a character UTF-16 cannot carry: a surrogate, or past U+10FFFF.
 * WZ_wstring_from_utf16 reads `octets` octets of units (big-endian, or in
 * the order of a leading byte order mark, which is no character) into a new
 * wide string (free it with wstring_free), its length in *chars (may be
 * null); null for an odd count, a surrogate without its partner, or no
 * memory. */
bool WZ_wstring_to_utf16(const WChar* s, std::vector<unsigned char>& out, ULong* chars);
WChar* WZ_wstring_from_utf16(const unsigned char* data, ULong octets, ULong* chars);

/* Holder of one wide string (the rules of String_var). */
class WString_var : public _var {
 public:
  WString_var() : _ptr(nullptr) {}
  WString_var(WChar* p) : _ptr(p) {}                        // adopts
  WString_var(const WChar* p) : _ptr(wstring_dup(p)) {}     // copies
  WString_var(const WString_var& other) : _ptr(wstring_dup(other._ptr)) {}
  ~WString_var() { wstring_free(_ptr); }
  WString_var& operator=(WChar* p) {
    if (p != _ptr) {
      wstring_free(_ptr);
      _ptr = p;
    }
    return *this;
  }
  WString_var& operator=(const WChar* p) {
    WChar* copy = wstring_dup(p);
    wstring_free(_ptr);
    _ptr = copy;
    return *this;
  }
  WString_var& operator=(const WString_var& other) {
    if (this != &other) *this = static_cast<const WChar*>(other._ptr);
    return *this;
  }
  operator WChar*&() { return _ptr; }
  operator const WChar*() const { return _ptr; }
  WChar& operator[](ULong i) { return _ptr[i]; }
  WChar operator[](ULong i) const { return _ptr[i]; }
  const WChar* in() const { return _ptr; }
  WChar*& inout() { return _ptr; }
  WChar*& out() {
    wstring_free(_ptr);
    _ptr = nullptr;
    return _ptr;
  }
  WChar* _retn() {
    WChar* p = _ptr;
    _ptr = nullptr;
    return p;
  }

 private:
  WChar* _ptr;
};

/* An out parameter of type wstring (the rules of String_out). */
class WString_out {
 public:
  WString_out(WChar*& p) : _ptr(p) { _ptr = nullptr; }
  WString_out(WString_var& v) : _ptr(v.out()) {}
  WString_out(const WString_out& other) = default;
  WString_out& operator=(WChar* p) {
    _ptr = p;
    return *this;
  }
  WString_out& operator=(const WChar* p) {
    _ptr = wstring_dup(p);
    return *this;
  }
  operator WChar*&() { return _ptr; }
  WChar*& ptr() { return _ptr; }

 private:
  WChar*& _ptr;
  WString_out& operator=(const WString_out&) = delete;
};

/* ------------------------------------------------------------------ */
/* Policies                                                            */
/* ------------------------------------------------------------------ */

/* A policy. _duplicate copies the policy (copy()); _narrow makes a new
 * _st_CORBA_Policy bound to a duplicate of the object's reference. */
class Policy : public virtual Object {
 public:
  static constexpr const char* _repository_id = "IDL:omg.org/CORBA/Policy:1.0";
  virtual ULong policy_type(Environment& env) = 0;
  virtual Policy* copy(Environment& env) = 0;
  virtual void destroy(Environment& env) = 0;
  /* The same without an Environment: failures are thrown. */
  ULong policy_type() {
    Environment env;
    return policy_type(env);
  }
  Policy* copy() {
    Environment env;
    return copy(env);
  }
  void destroy() {
    Environment env;
    destroy(env);
  }

  static Policy* _duplicate(Policy* p);
  static Policy* _narrow(Object* obj);
  static Policy* _nil() { return nullptr; }

 protected:
  Policy();
  ~Policy() override;

 private:
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;
};

typedef _interface_var<Policy> Policy_var;

/* Sequence of policies: the fields of every sequence of the mapping. An
 * index at or past length() yields the spare element wkrtn (nil). The
 * buffer is an array of Policy_var made with array new; copies duplicate
 * (copy) each element. */
class PolicyList {
  WZ_CLASS_ALLOC
 public:
  static Policy_var* allocbuf(ULong n);
  static void freebuf(Policy_var* buf);

  PolicyList();
  explicit PolicyList(ULong max);
  /* When len <= max the sequence takes the four arguments and owns data
   * only when release is 1; otherwise it stays empty and owns nothing. */
  PolicyList(ULong max, ULong len, Policy_var* data, Boolean release = 0);
  PolicyList(const PolicyList& other);
  PolicyList& operator=(const PolicyList& other);
  ~PolicyList();

  ULong maximum() const { return _maximum; }
  ULong length() const { return _length; }
  /* Grows to exactly n elements when n exceeds maximum(), keeping the
   * first length() elements (duplicated) and nil for the rest; shrinking
   * never reallocates, and releases the elements past n (they read as nil
   * if the list grows again). Without memory for the growth the list
   * stays as it was (length() tells). */
  void length(ULong n);
  Policy_var& operator[](ULong i);
  const Policy_var& operator[](ULong i) const;

  ULong _maximum;
  ULong _length;
  Policy_var* _buffer;
  Policy_var wkrtn;
  Boolean _release;
};

}  // namespace CORBA

/* The answer of a base operation ("_is_a" with its type id, or
 * "_non_existent" with a null type id) on an object of this process,
 * given by the object adapter that serves it without a request message.
 * 0: no answer here (nothing ran; the request is made as usual). 1: the
 * call was served, and *outcome holds what its reply would have said:
 * _major 0 with *result the answer, or a user or system exception (id,
 * minor code, completion status) as the reply would have brought it.
 * The caller sets outcome->_major to 0 before the call. Runs on any
 * thread; may run application code. */
typedef int (*WZ_local_base_operation)(void* reference, const char* operation,
                                       const char* type_id, unsigned char* result,
                                       CORBA_Environment* outcome);
/* Sets the adapter's answer (null: none) and returns the one set before. */
WZ_local_base_operation WZ_set_local_base_operation(WZ_local_base_operation answer);

/* Base of the policy implementation classes: keeps the policy type. */
class CORBA_Policy_impl : public virtual CORBA::Policy {
 public:
  CORBA_Policy_impl();
  explicit CORBA_Policy_impl(CORBA::ULong policy_type);
  ~CORBA_Policy_impl() override;

  using CORBA::Policy::copy;
  using CORBA::Policy::destroy;
  using CORBA::Policy::policy_type;
  CORBA::ULong policy_type(CORBA::Environment& env) override;
  /* A new CORBA_Policy_impl of the same type bound to a duplicate of this
   * object's core reference (none when this has none); nil when the core
   * cannot duplicate. */
  CORBA::Policy* copy(CORBA::Environment& env) override;
  /* Nothing: a policy object is freed by CORBA::release only, so shared
   * policy objects survive a destroy. */
  void destroy(CORBA::Environment& env) override;
  /* Answers the Policy ids ("IDL:omg.org/CORBA/Policy:1.0",
   * "IDL:CORBA/Policy:1.0") with the CORBA::Policy view, else as Object. */
  void* _cast(const char* intf) override;

  CORBA::ULong __policy_type;
};

/* Client side of a policy: its operations are requests on the reference
 * ("_get_policy_type", "copy", "destroy"), with the failure rules of
 * CORBA::Object::_is_a. copy gives a new _st_CORBA_Policy adopting the
 * returned reference (nil for a nil reply or a user exception). In-process
 * methods (request type 3):
 *   "_get_policy_type": CORBA::ULong (*)(CORBA::Environment&)
 *   "copy":             CORBA::Policy* (*)(CORBA::Environment&)
 *   "destroy":          void (*)(CORBA::Environment&) */
class _st_CORBA_Policy : public virtual CORBA::Policy {
 public:
  _st_CORBA_Policy();
  ~_st_CORBA_Policy() override;
  using CORBA::Policy::copy;
  using CORBA::Policy::destroy;
  using CORBA::Policy::policy_type;
  CORBA::ULong policy_type(CORBA::Environment& env) override;
  CORBA::Policy* copy(CORBA::Environment& env) override;
  void destroy(CORBA::Environment& env) override;
  void* _cast(const char* intf) override;
};

namespace CORBA {

/* ------------------------------------------------------------------ */
/* Current, InterfaceDef                                               */
/* ------------------------------------------------------------------ */

class Current : public virtual Object {
 public:
  static constexpr const char* _repository_id = "IDL:CORBA/Current:1.0";
  /* A new CORBA_Current_impl bound to a duplicate of obj's reference. */
  static Current* _duplicate(Current* obj);
  static Current* _narrow(Object* obj);
  static Current* _nil() { return nullptr; }

 protected:
  Current();
  ~Current() override;

 private:
  Current(const Current&) = delete;
  Current& operator=(const Current&) = delete;
};

typedef _interface_var<Current> Current_var;

}  // namespace CORBA

/* Implementation base of Current objects of this process. */
class CORBA_Current_impl : public virtual CORBA::Current {
 public:
  CORBA_Current_impl();
  ~CORBA_Current_impl() override;
  void* _cast(const char* intf) override;
};

/* Client side of a Current. */
class _st_CORBA_Current : public virtual CORBA::Current {
 public:
  _st_CORBA_Current();
  ~_st_CORBA_Current() override;
  void* _cast(const char* intf) override;
};

namespace CORBA {

/* Interface repository entry of an interface: a plain wrapper of the core
 * reference that the repository returned. */
class InterfaceDef : public virtual Object {
 public:
  InterfaceDef();
  ~InterfaceDef() override;
  static InterfaceDef* _duplicate(InterfaceDef* obj);
  static InterfaceDef* _narrow(Object* obj);
  static InterfaceDef* _nil() { return nullptr; }
};

typedef _interface_var<InterfaceDef> InterfaceDef_var;

}  // namespace CORBA

#include "orbcpp_typecode.h"
#include "orbcpp_any.h"
#include "orbcpp_nvlist.h"
#include "orbcpp_request.h"

namespace CORBA {

/* ------------------------------------------------------------------ */
/* ORB                                                                 */
/* ------------------------------------------------------------------ */

/* The ORB: wraps the core ORB reference. */
class ORB : public virtual Object {
 public:
  ORB();
  ~ORB() override;

  typedef char* ObjectId;
  /* The names list_initial_services gives: a sequence of strings the list
   * owns (each element a String_var). */
  class ObjectIdList {
    WZ_CLASS_ALLOC
   public:
    ObjectIdList() {}
    ULong length() const { return static_cast<ULong>(_items.size()); }
    void length(ULong n) { _items.resize(n); }
    String_var& operator[](ULong i) { return _items[i]; }
    const String_var& operator[](ULong i) const { return _items[i]; }

   private:
    std::vector<String_var> _items;
  };
  /* Owns one ObjectIdList. */
  class ObjectIdList_var : public _var {
   public:
    ObjectIdList_var() : _ptr(nullptr) {}
    ObjectIdList_var(ObjectIdList* p) : _ptr(p) {}
    ~ObjectIdList_var() { delete _ptr; }
    ObjectIdList_var& operator=(ObjectIdList* p) {
      if (p != _ptr) { delete _ptr; _ptr = p; }
      return *this;
    }
    ObjectIdList* operator->() const { return _ptr; }
    String_var& operator[](ULong i) { return (*_ptr)[i]; }
    ObjectIdList* in() const { return _ptr; }
    ObjectIdList* _retn() { ObjectIdList* p = _ptr; _ptr = nullptr; return p; }

   private:
    ObjectIdList_var(const ObjectIdList_var&) = delete;
    ObjectIdList_var& operator=(const ObjectIdList_var&) = delete;
    ObjectIdList* _ptr;
  };

  /* A new Object the caller owns, found in this order: a URL given for the
   * name with -ORBInitRef (or ORB_INIT_REF) and read as string_to_object
   * reads it; "RootPOA" (the root POA's object, which
   * PortableServer::POA::_narrow makes a facade of), "POACurrent" (the POA
   * Current), the core's other built-in names and the names given to
   * register_initial_reference; then the -ORBDefaultInitRef (or
   * ORB_DEFAULT_INIT_REF) URL with "/<name>" ("#<name>" for a corbaname
   * URL) added. An unknown name raises InvalidName; a URL that cannot be
   * read, the exception of string_to_object (also stored in env). */
  Object* resolve_initial_references(const char* identifier, Environment& env);
  /* Makes obj (the ORB keeps a duplicate) the initial reference
   * `identifier`. An empty identifier or a nil obj raises BAD_PARAM; a name
   * already known (registered, configured with -ORBInitRef, or built in)
   * raises InvalidName. */
  void register_initial_reference(const char* identifier, Object* obj, Environment& env);
  /* The names resolve_initial_references knows (those the default URL
   * would reach are not listed), sorted; the caller owns the list. */
  ObjectIdList* list_initial_services(Environment& env);
  /* Serves requests whose object key is the plain text `key` with obj, an
   * object of this process (the ORB keeps what it needs to reach it), so
   * that clients reach it through "corbaloc::host:port/<key>" without an
   * IOR; LocateRequests for the key are answered too. A key given again
   * is moved to the new object. An empty key, or a nil or remote obj,
   * raises BAD_PARAM. */
  void register_object_key(const char* key, Object* obj, Environment& env);
  /* Withdraws a plain key; an unknown key is ignored. */
  void unregister_object_key(const char* key, Environment& env);

  /* The same operations without an Environment (failures are thrown). */
  void register_initial_reference(const char* identifier, Object* obj) {
    Environment env;
    register_initial_reference(identifier, obj, env);
  }
  ObjectIdList* list_initial_services() {
    Environment env;
    return list_initial_services(env);
  }
  void register_object_key(const char* key, Object* obj) {
    Environment env;
    register_object_key(key, obj, env);
  }
  void unregister_object_key(const char* key) {
    Environment env;
    unregister_object_key(key, env);
  }
  /* Serves requests until shutdown(). */
  void run(Environment& env);
  void shutdown(Boolean wait_for_completion, Environment& env);
  void destroy(Environment& env);
  /* The work loop of a program that keeps its main thread: requests are
   * served by the ORB's own threads, so work_pending answers 0, and
   * perform_work starts serving (as run does: the listener, once, with
   * run's INITIALIZE when it cannot listen) and returns at once. After
   * shutdown both raise BAD_INV_ORDER, minor WZ_MINOR_ORB_SHUT_DOWN. */
  Boolean work_pending(Environment& env);
  void perform_work(Environment& env);

  /* "IOR:..." for obj; the caller frees it with string_free. */
  char* object_to_string(Object* obj, Environment& env);
  /* Reads stringified references; a new Object the caller owns:
   *   IOR:<hex>
   *   corbaloc:[iiop]:[1.x@]host[:port][,[iiop]:[1.x@]host[:port]...]/key
   *     (port 2809 when none is given, IPv6 hosts in brackets, the key in
   *     %xx escapes; the addresses are tried in order, the next one when a
   *     connection cannot be made)
   *   corbaloc:rir:[/<name>]   resolve_initial_references(name), default
   *     "NameService"
   *   corbaname:<corbaloc addresses or rir:>[/key][#<name>]  the object
   *     bound to <name> ("a/b.kind", %xx escapes) in the naming context at
   *     the corbaloc (default key "NameService"); no name: the context.
   * Malformed text raises BAD_PARAM (no host name is looked up for it); a
   * name not bound raises OBJECT_NOT_EXIST. */
  Object* string_to_object(const char* str, Environment& env);

  /* The same operations without the environment; they throw as above. */
  Object* resolve_initial_references(const char* identifier) {
    Environment env;
    return resolve_initial_references(identifier, env);
  }
  void run() {
    Environment env;
    run(env);
  }
  void shutdown(Boolean wait_for_completion) {
    Environment env;
    shutdown(wait_for_completion, env);
  }
  void destroy() {
    Environment env;
    destroy(env);
  }
  Boolean work_pending() {
    Environment env;
    return work_pending(env);
  }
  void perform_work() {
    Environment env;
    perform_work(env);
  }
  char* object_to_string(Object* obj) {
    Environment env;
    return object_to_string(obj, env);
  }
  Object* string_to_object(const char* str) {
    Environment env;
    return string_to_object(str, env);
  }

  static ORB* _duplicate(ORB* orb);
  static ORB* _nil() { return nullptr; }

  /* New TypeCodes (the caller owns them). Ids and names are copied; the
   * member types are shared. A member list that holds
   * create_recursive_tc(id) for the id of the struct or union being made
   * makes a recursive type (through a sequence). Bad arguments (a null id
   * or name, a member type that is no data type, a union label of another
   * type than the discriminator or given twice, a discriminator type that
   * cannot be one) raise BAD_PARAM or BAD_TYPECODE. */
  TypeCode_ptr create_struct_tc(const char* id, const char* name, const StructMemberSeq& members);
  TypeCode_ptr create_exception_tc(const char* id, const char* name, const StructMemberSeq& members);
  TypeCode_ptr create_union_tc(const char* id, const char* name, TypeCode_ptr discriminator_type,
                               const UnionMemberSeq& members);
  TypeCode_ptr create_enum_tc(const char* id, const char* name, const EnumMemberSeq& members);
  TypeCode_ptr create_alias_tc(const char* id, const char* name, TypeCode_ptr original_type);
  TypeCode_ptr create_interface_tc(const char* id, const char* name);
  TypeCode_ptr create_string_tc(ULong bound);
  TypeCode_ptr create_wstring_tc(ULong bound);
  TypeCode_ptr create_sequence_tc(ULong bound, TypeCode_ptr element_type);
  TypeCode_ptr create_array_tc(ULong length, TypeCode_ptr element_type);
  TypeCode_ptr create_fixed_tc(UShort digits, Short scale);
  /* The place of the struct or union `id` inside its own members. */
  TypeCode_ptr create_recursive_tc(const char* id);

  /* The lists of the dynamic interfaces (orbcpp_nvlist.h), new and empty,
   * the caller owns them. create_list takes count as the room to make
   * (the list starts empty; a negative count raises BAD_PARAM).
   * get_default_context gives a count of the process's default context,
   * the root of every context chain (empty until properties are set). */
  void create_list(Long count, NVList_out new_list);
  void create_named_value(NamedValue_out nv);
  void create_exception_list(ExceptionList_out list);
  void create_context_list(ContextList_out list);
  void get_default_context(Context_out ctx);

  /* Dynamic requests sent together. RequestSeq holds counts of requests
   * (each element a Request_var). send_multiple_requests_oneway sends each
   * with no reply expected, send_multiple_requests_deferred each as
   * send_deferred does (the first that cannot be sent raises, the ones
   * before it stay sent). poll_next_response tells whether a request sent
   * deferred (by these or by Request::send_deferred) and not yet answered
   * has its reply; get_next_response waits for one, reads its reply into
   * it (its outcome in its env(), nothing raised) and gives a new count of
   * it; its get_response then returns at once (raising a system exception
   * it ended with). With no such request both raise BAD_INV_ORDER. */
  class RequestSeq {
    WZ_CLASS_ALLOC
   public:
    RequestSeq() {}
    ULong length() const { return static_cast<ULong>(_items.size()); }
    void length(ULong n) { _items.resize(n); }
    Request_var& operator[](ULong i) { return _items[i]; }
    const Request_var& operator[](ULong i) const { return _items[i]; }

   private:
    std::vector<Request_var> _items;
  };
  void send_multiple_requests_oneway(const RequestSeq& req);
  void send_multiple_requests_deferred(const RequestSeq& req);
  Boolean poll_next_response();
  void get_next_response(Request_out req);

  /* Raised by resolve_initial_references for a name the ORB does not know. */
  class InvalidName : public UserException {
   public:
    static constexpr const char* _repository_id = "IDL:omg.org/CORBA/ORB/InvalidName:1.0";
    InvalidName() : UserException(_repository_id) {}
    InvalidName(const InvalidName& other) = default;
    InvalidName& operator=(const InvalidName& other) = default;
    ~InvalidName() override = default;
    WZ_EXCEPTION_CLONE(InvalidName)
    static InvalidName* _narrow(Exception* e) { return dynamic_cast<InvalidName*>(e); }
  };
};

typedef _interface_var<ORB> ORB_var;

/* Starts the core ORB (once per process; later calls reach the same core
 * ORB) and returns a new ORB wrapper the caller owns. argc/argv: the "-ORB"
 * options (-ORBListen host:port, -ORBTrace 0|1, -ORBInitRef Name=URL,
 * -ORBDefaultInitRef URL; each takes the next argument) are removed from
 * argv. Any other argument starting with "-ORB", or an option without a
 * usable value, raises BAD_PARAM (minor WZ_MINOR_BAD_OPTION), writes a line
 * naming the option to standard error and leaves argv as it was. */
/* Called by every ORB_init once its ORB is made, when set (the ORB
 * initializers of the portable interceptors set it): the ORB, the
 * arguments left after the ORB's own options, the ORB id. What it throws
 * leaves ORB_init. */
extern void (*orb_initialized_hook)(ORB* orb, int argc, char** argv, const char* orb_id);
/* Asked by ORB::resolve_initial_references for a name the ORB does not
 * know, when set (the portable interceptors' PICurrent is made on its
 * first resolution): a new reference the caller owns, or nil. */
extern Object* (*missing_initial_reference_hook)(ORB* orb, const char* identifier);
/* Called by the first ORB::destroy once the core ORB is gone (its
 * requests have ended), when set: the portable interceptors are destroyed
 * and released there. */
extern void (*orb_destroyed_hook)();
ORB* ORB_init(int& argc, char** argv, const char* orb_id, Environment& env);
/* The same without the environment; failures are thrown. */
inline ORB* ORB_init(int& argc, char** argv, const char* orb_id = nullptr) {
  Environment env;
  return ORB_init(argc, argv, orb_id, env);
}

}  // namespace CORBA

/* Finishes a request served through the dynamic interface: when the servant
 * built no reply, an empty normal reply is sent if a response is expected.
 * request is the core server request (CORBA::ServerRequest::get_ref). */
void WZ_CORBA_ServerRequest_dsi_complete_cpp(void* request);

/* ------------------------------------------------------------------ */
/* Marshalling. Each returns 1 on success, 0 on failure. The stream's     */
/* action says what to do: 0 encode, 1 decode, 2 free (what a decode made */
/* is released and the variable set to null / nil / empty); any other     */
/* action gives 0 and touches nothing.                                    */
/* ------------------------------------------------------------------ */

/* Encode: *p as a CDR string (a null *p fails). Decode: a new string in *p
 * (the old value is not freed; free the result with CORBA::string_free).
 * A length past the data, or a string not ended by its NUL, fails. */
unsigned char cdr_CORBA_string_cpp(CDR* cdrs, char** p);

/* Encode: obj's core reference (nil travels as the null reference); obj is
 * not changed. Decode: obj = a new CORBA::Object adopting the decoded
 * reference, or nil for the null reference (the old obj is not released). */
unsigned char WZ_cdr_object(CDR* cdrs, CORBA::Object*& obj);

/* Encode: count, then each policy as an object reference (nil elements as
 * the null reference). Decode: *p gets the announced length (a count that
 * cannot fit in the data fails first), then each element is replaced by a
 * new _st_CORBA_Policy bound to the decoded reference (nil for a null
 * reference); a failure leaves the elements decoded so far. */
unsigned char cdr_CORBA_PolicyList(CDR* cdrs, CORBA::PolicyList* p);

/* As WZ_cdr_object, for an InterfaceDef (decode makes a new InterfaceDef). */
unsigned char cdr_CORBA_InterfaceDef(CDR* cdrs, CORBA::InterfaceDef*& p);

#endif /* ORBCPP_H */
