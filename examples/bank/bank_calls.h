// The two halves of one request as generated code sees them: ClientCall
// for the stubs, ServerCall for the servant base classes.
#ifndef BANK_CALLS_H
#define BANK_CALLS_H

#include <poa.h>
#include <functional>

namespace bank_support {

// One request made by a stub: create, encode the arguments, send, wait for
// the reply, read its header. A location-forward reply redirects the target
// reference and the request is made again. Failures of the request library
// and system-exception replies are stored in the caller's environment and
// thrown as their own class.
class ClientCall {
 public:
  ClientCall(CORBA::Object* target, const char* operation, CORBA::Environment& env);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  // Runs the request. Returns 0 with reply() at the start of the result, or
  // 1 for a user-exception reply, its id in the environment's core record
  // (reply() then reads the members).
  CORBA::ULong invoke(const std::function<bool(CDR*)>& encode_arguments);
  CDR* reply() const { return reply_; }

  // Stores a decoding failure (completion yes) and throws it.
  [[noreturn]] void decode_failed();

 private:
  [[noreturn]] void fail(CORBA_Environment& local);
  void complete();

  CORBA::Object* target_;
  const char* operation_;
  CORBA::Environment& env_;
  void* request_ = nullptr;
  CDR* reply_ = nullptr;
};

// One incoming request as a servant base class serves it.
class ServerCall {
 public:
  explicit ServerCall(CORBA::ServerRequest* request);
  ~ServerCall();
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  bool is(const char* operation) const;
  // The stream the arguments are read from.
  CDR* arguments() const { return cdr_; }

  // Calls the operation and encodes the reply by its outcome: a normal
  // reply with `result` written, a user-exception reply whose members
  // `members` writes, or a system-exception reply. Returns 0 when the reply
  // could not be encoded (the dispatcher then answers BAD_OPERATION).
  CORBA::Boolean reply(const std::function<void(CORBA::Environment&)>& call,
                       const std::function<bool(CDR*)>& result = nullptr,
                       const std::function<bool(CDR*, CORBA::Exception&)>& members = nullptr);

 private:
  void* request_;
  CORBA::Boolean response_expected_;
  char* operation_;
  CDR* cdr_ = nullptr;
};

}  // namespace bank_support

#endif  // BANK_CALLS_H
