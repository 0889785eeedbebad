// The two halves of one request as generated stubs and skeletons make
// them: ClientCall sends a request through the core's request library and
// reads its reply, ServerCall reads an incoming request and writes its
// reply. Failures are thrown (client) or answered (server) as the
// standard exceptions. No locks of their own.
#ifndef ORBPOA_CALLS_H
#define ORBPOA_CALLS_H

#include <cstddef>
#include <cstring>
#include <typeinfo>

#include "orbpoa_idl.h"

namespace orbpoa {

// One request made by a stub:
//
//   ClientCall call(this, "op");
//   while (CDR* args = call.next())
//     if (!write the arguments on args) call.encode_failed();
//   if (call.user_exception()) ... read call.reply(), throw it
//   read the results from call.reply()
//
// next() makes the request and gives the stream for its arguments; the
// next next() sends it and waits for the reply. A location forward makes
// the request again on the new reference (next() then gives a new stream),
// a system exception reply is thrown as its own class (minor code and
// completion status kept), failures of the request library are thrown
// as the core reports them. A one-way request is sent and not waited for.
class ClientCall {
 public:
  ClientCall(CORBA::Object* target, const char* operation, bool response_expected = true)
      : target_(target), operation_(operation), response_expected_(response_expected) {
    exception_id_[0] = 0;
  }
  ~ClientCall() {
    if (request_) WZ_req_lib_UNO_IIOP_initiator_request_complete(request_);
  }
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  CDR* next() {
    if (!request_) return reply_ || attempts_ > 0 ? nullptr : start();  // else done already
    return reply_ ? nullptr : send_and_receive();
  }
  // True when the reply is a user exception; exception_id() names it and
  // reply() reads its members.
  bool user_exception() const { return user_exception_; }
  const char* exception_id() const { return exception_id_; }
  CDR* reply() const { return reply_; }

  // MARSHAL, completion no: the arguments could not be written.
  [[noreturn]] void encode_failed();
  // MARSHAL, completion yes: the reply could not be read.
  [[noreturn]] void decode_failed();
  // UNKNOWN, completion maybe: a user exception the operation does not
  // declare.
  [[noreturn]] void undeclared_exception();

 private:
  CDR* start();
  CDR* send_and_receive();
  [[noreturn]] void fail(CORBA_Environment& local);
  [[noreturn]] void fail_with(const char* id, CORBA::ULong completed);
  [[noreturn]] void fail_request_library(CORBA::ULong completed);
  void complete();

  CORBA::Object* target_;
  const char* operation_;
  bool response_expected_;
  bool user_exception_ = false;
  int attempts_ = 0;
  void* request_ = nullptr;
  CDR* reply_ = nullptr;
  char exception_id_[WZ_EXCEPTION_ID_MAX + 1];  // set by a user-exception reply
};

// One incoming request as a generated skeleton serves it. Each answer
// returns what invoke returns (1: the request is answered).
class ServerCall {
 public:
  explicit ServerCall(CORBA::ServerRequest* request);
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  const char* operation() const { return operation_; }
  // The stream the arguments are read from.
  CDR* arguments() const { return cdr_; }

  // Starts a normal reply and gives its stream; null for a one-way
  // request (nothing is sent).
  CDR* result();
  // Starts a user-exception reply for the exception `id` and gives the
  // stream for its members; null for a one-way request.
  CDR* user_exception(const char* id);
  // The arguments did not decode: MARSHAL, completion no.
  CORBA::Boolean marshal_failed();
  // The results did not encode: MARSHAL, completion yes.
  CORBA::Boolean encode_failed();
  // Called inside a catch (...) around the servant's operation: a system
  // exception is answered as it is, an undeclared user exception or
  // anything else as UNKNOWN (completion maybe).
  CORBA::Boolean system_exception();

 private:
  CORBA::Boolean answer_system(const char* id, CORBA::ULong minor, CORBA::ULong completed);

  void* request_;
  const char* operation_;
  bool response_expected_;
  CDR* cdr_;
};

// A stub's call made straight on the servant when the target is served in
// this process: the target's POA finds the servant as for a request (the
// manager's state, the active object map or the default servant, the
// request count, the request's Current, SINGLE_THREAD_MODEL), and `body`
// runs the servant's method with the caller's own arguments; no message is
// written or read. False when the call is to go as a request instead
// (nothing was run then): the core would not serve it at once on this
// thread, the manager holds requests, a servant manager would be asked, or
// the servant is not of the class `narrow` looks for. The exceptions the
// request would end with are thrown as the stub would throw them from its
// reply; what the servant threw comes out as it was thrown (the stub lets
// its declared exceptions and system exceptions through and answers the
// rest with undeclared_direct_exception).
using DirectNarrow = void* (*)(PortableServer::ServantBase* servant);
using DirectBody = void (*)(void* context, void* servant);
bool run_direct(CORBA::Object* target, const char* operation, DirectNarrow narrow, DirectBody body,
                void* context);

// The servant as an S, or null. The place of the S in a servant of the
// class seen last on this thread is kept: the same class comes again and
// again, and its S lies at the same offset in every object of the class.
template <class S>
void* narrow_servant(PortableServer::ServantBase* servant) {
  thread_local const std::type_info* last_type = nullptr;
  thread_local std::ptrdiff_t last_offset = 0;
  const std::type_info* type = &typeid(*servant);
  char* base = reinterpret_cast<char*>(servant);
  if (type != last_type) {
    S* s = dynamic_cast<S*>(servant);
    if (!s) return nullptr;
    last_offset = reinterpret_cast<char*>(static_cast<void*>(s)) - base;
    last_type = type;
  }
  return base + last_offset;
}

// run_direct for a skeleton class S; body(S*) calls the servant.
template <class S, class F>
bool direct_call(CORBA::Object* target, const char* operation, F& body) {
  return run_direct(
      target, operation, &narrow_servant<S>,
      [](void* context, void* servant) { (*static_cast<F*>(context))(static_cast<S*>(servant)); },
      &body);
}

// UNKNOWN, completion maybe: what a servant threw that its operation does
// not declare (called inside a catch).
[[noreturn]] void undeclared_direct_exception();

// One entry of a skeleton's operation table; a table is sorted by name.
template <class S>
struct Operation {
  const char* name;
  CORBA::Boolean (*call)(S* servant, ServerCall& call);
};

// The entry named `name` in a sorted table, or null (binary search).
template <class S, std::size_t N>
const Operation<S>* find_operation(const Operation<S> (&table)[N], const char* name) {
  if (!name) return nullptr;
  std::size_t low = 0, high = N;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    const int order = std::strcmp(name, table[mid].name);
    if (order == 0) return &table[mid];
    if (order < 0)
      high = mid;
    else
      low = mid + 1;
  }
  return nullptr;
}

// A new reference (the caller's) to the object the servant incarnates, as
// the standard _this() gives it: the target of the request running in the
// servant, or what the servant's default POA (the root POA when
// _default_POA() gives none) makes of it by servant_to_reference.
CORBA::Object* servant_reference(PortableServer::ServantBase* servant);

// True when obj's reference names `repository_id` as its own type.
bool has_type_id(CORBA::Object* obj, const char* repository_id);

// A duplicate of obj's core reference (null when it has none).
void* duplicate_reference(CORBA::Object* obj);
// NO_MEMORY, completion no.
[[noreturn]] void no_memory();

// The new wrapper `stub` (made by the interface's class, null when no
// memory was left) bound to a duplicate of obj's reference.
template <class T>
T* make_stub_from(T* stub, CORBA::Object* obj) {
  if (!stub) no_memory();
  stub->set_ref(duplicate_reference(obj));
  return stub;
}

// Hands the core reference of obj (not nil) to the new wrapper `stub`
// and deletes obj.
template <class T>
T* adopt_reference(T* stub, CORBA::Object* obj) {
  if (!stub) {
    CORBA::release(obj);
    no_memory();
  }
  stub->set_ref(obj->get_ref());
  obj->set_ref(nullptr);
  CORBA::release(obj);
  return stub;
}

}  // namespace orbpoa

#endif  // ORBPOA_CALLS_H
