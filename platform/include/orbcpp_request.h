/*
 * orbcpp_request.h - CORBA::Request, a request built at run time (the
 * dynamic invocation interface). Included by orbcpp.h (do not include it
 * alone).
 *
 * A Request is made by Object::_request or Object::_create_request and is a
 * counted pseudo-object as the lists of orbcpp_nvlist.h are. Its arguments
 * travel in the order of arguments(): the in and inout values as their anys'
 * TypeCodes say; the result and the inout and out values come back into the
 * return_value() any and the arguments' anys, read by the TypeCodes those
 * anys hold when the request is sent (set_return_type, or a value of the
 * type put in an out argument's any). Without a return type the result is
 * void. An inout or out argument whose any holds no type raises BAD_PARAM
 * before anything is sent. When contexts() names properties, the values
 * ctx() has for them follow the arguments.
 *
 * Outcomes. Every outcome is stored in env(). A system exception is also
 * thrown (by invoke, send_oneway, send_deferred or get_response). A user
 * exception whose TypeCode is in exceptions() is stored in env() as a
 * CORBA::UnknownUserException whose any holds the exception (its TypeCode
 * the listed one, its members decoded) and not thrown; one that is not
 * listed cannot be read and gives UNKNOWN, minor 0x4F4D0001 (the standard
 * "unlisted user exception"), completed yes, stored and thrown. A location
 * forward is followed (the request is sent again to the new address).
 *
 * Each request is sent once: a second invoke or send, an argument added or
 * a return type set after the request went out, get_response or
 * poll_response of a request that was not sent deferred, and a second
 * get_response raise BAD_INV_ORDER. A deferred request's reply waits in the
 * connection (nothing of the ORB waits for it); a request released before
 * its reply was read is forgotten with it. A collocated request (the target
 * an object of this process) is served as a remote one would be; a
 * deferred one is usually served before send_deferred returns.
 *
 * No locks of its own but the deferred list's (request_deferred.cpp: the
 * requests sent deferred and not yet answered, taken alone, nothing called
 * under it). A Request is used by one thread at a time.
 */
#ifndef ORBCPP_REQUEST_H
#define ORBCPP_REQUEST_H

#include <atomic>
#include <string>

#include "orbcpp.h"

namespace CORBA {

class Request;
typedef Request* Request_ptr;
typedef _interface_var<Request> Request_var;
typedef _interface_out<Request> Request_out;
inline Boolean is_nil(const Request* p) { return p == nullptr; }

class Request : private _pseudo_count {
  WZ_CLASS_ALLOC
 public:
  /* The target and operation (owned by the request). */
  Object_ptr target() const { return _target; }
  const char* operation() const { return _operation.c_str(); }
  /* The request's lists, result and environment, owned by the request
   * (never nil). */
  NVList_ptr arguments() { return _arguments; }
  NamedValue_ptr result() { return _result; }
  Environment_ptr env() { return &_env; }
  ExceptionList_ptr exceptions() { return _exceptions; }
  ContextList_ptr contexts() { return _contexts; }
  /* The context whose properties contexts() names (owned by the request;
   * nil when none is set). Setting one keeps a duplicate. */
  Context_ptr ctx() const { return _ctx; }
  void ctx(Context_ptr c);

  /* A new argument at the end of arguments() (named or not) whose any the
   * caller fills; owned by the request. */
  Any& add_in_arg();
  Any& add_in_arg(const char* name);
  Any& add_inout_arg();
  Any& add_inout_arg(const char* name);
  Any& add_out_arg();
  Any& add_out_arg(const char* name);
  /* The type of the result (void when never set). */
  void set_return_type(TypeCode_ptr tc);
  /* The result's any (result()->value()). */
  Any& return_value();

  /* Sends the request and waits for its reply. */
  void invoke();
  /* Sends the request with no reply expected. */
  void send_oneway();
  /* Sends the request; its reply is read by get_response. */
  void send_deferred();
  /* Waits for the reply of a deferred request and reads it. */
  void get_response();
  /* Whether the reply of a deferred request has come (get_response then
   * does not wait). */
  Boolean poll_response();

  static Request_ptr _duplicate(Request_ptr p);
  static Request_ptr _nil() { return nullptr; }

  /* ---- for the binding (request*.cpp) ---- */
  // The request's steps: made; sent deferred, its reply not read; its
  // reply read by ORB::get_next_response, not yet by get_response; done.
  enum class Stage { kNew, kDeferred, kCollected, kDone };
  Request(Object_ptr target, const char* operation, NVList_ptr arguments, NamedValue_ptr result,
          ExceptionList_ptr exceptions, ContextList_ptr contexts, Context_ptr ctx);
  Stage _stage() const { return _stage_.load(std::memory_order_acquire); }
  // A count added unless the last one was given back already (false then):
  // the deferred list holds no count of its own.
  bool _add_unless_gone();
  // The reply of a deferred request: read it into the request, raising
  // nothing (the outcome is in env()); false when it is still on its way
  // and `wait` is false, or when another thread took the request out of
  // the deferred list first.
  bool _collect(bool wait);

 private:
  friend void release(Request_ptr p);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Any& add_arg(const char* name, Flags flags);
  void check_new() const;
  // Makes and sends the core request and gives it (a system exception is
  // stored in env and thrown otherwise).
  void* send(bool response_expected);
  // The values of the context properties contexts() names.
  bool write_contexts(CDR* cdr);
  // Reads the reply of a core request sent with a response expected and
  // gives the request back; a location forward sends the request again
  // and reads that reply. The outcome is in env (a system exception also
  // thrown).
  void receive(void* request);
  // Throws the system exception in env, if any.
  void raise_system_exception() const;
  // Puts the request in the deferred list / takes it out: true when it
  // was in it (the one thread that took it out reads its reply).
  void _remember_deferred();
  bool _forget_deferred();

  Object_ptr _target;
  std::string _operation;
  NVList_ptr _arguments;
  NamedValue_ptr _result;
  ExceptionList_ptr _exceptions;
  ContextList_ptr _contexts;
  Context_ptr _ctx;
  Environment _env;
  std::atomic<Stage> _stage_{Stage::kNew};
  // The core request of a deferred request. Looked at (poll) and taken out
  // for its reply to be read only under the request's pending lock (see
  // request_send.cpp), so that no thread polls a core request another
  // thread is reading or has given back.
  void* _pending = nullptr;
};

void release(Request_ptr p);

}  // namespace CORBA

#endif /* ORBCPP_REQUEST_H */
