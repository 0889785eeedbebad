// CORBA::Request as a record: made by Object::_request and
// Object::_create_request, its target, lists, arguments and result, its
// count. Sending and replies are in request_send.cpp, the requests sent
// deferred in request_deferred.cpp. No locks (a request is used by one
// thread at a time; its count is atomic).
#include "orbcpp.h"

namespace CORBA {
namespace {

// Builds and fills dynamic requests before they are sent. Both _create_request forms and _request
// go through make_request, which checks the operation name and that the parts exist. The request
// holds its own counts on its target, lists and context until its destructor releases them.
// Arguments and the return type can be set only while the request is new, because sending reads
// them.
template <class T>
T* made(T* p) {
  if (!p) throw NO_MEMORY(0, COMPLETED_NO);
  return p;
}

}  // namespace

// Lists passed in are shared by count, so values read from the reply also show in the caller's own
// list. A null list or result is replaced by an empty one, but a null context stays nil and no
// context values are then collected.
Request::Request(Object_ptr target, const char* operation, NVList_ptr arguments, NamedValue_ptr result,
                 ExceptionList_ptr exceptions, ContextList_ptr contexts, Context_ptr ctx)
    : _target(Object::_duplicate(target)),
      _operation(operation),
      _arguments(arguments ? NVList::_duplicate(arguments) : new NVList),
      _result(result ? NamedValue::_duplicate(result) : new NamedValue("", 0)),
      _exceptions(exceptions ? ExceptionList::_duplicate(exceptions) : new ExceptionList),
      _contexts(contexts ? ContextList::_duplicate(contexts) : new ContextList),
      _ctx(Context::_duplicate(ctx)) {}

Request::~Request() {
  // Leaves the deferred list first, so that no other thread can find this request there while its
  // members are released.
  _forget_deferred();
  if (_pending) WZ_req_lib_UNO_IIOP_initiator_request_complete(_pending);  // its reply is dropped
  CORBA::release(_target);
  CORBA::release(_arguments);
  CORBA::release(_result);
  CORBA::release(_exceptions);
  CORBA::release(_contexts);
  CORBA::release(_ctx);
}

bool Request::_add_unless_gone() { return _add_unless_zero(); }

void Request::ctx(Context_ptr c) {
  Context_ptr old = _ctx;
  // Duplicated before the old one is released, so setting the same context again can't free it
  // midway.
  _ctx = Context::_duplicate(c);
  CORBA::release(old);
}

// Each send operation calls this and then leaves kNew, so a request goes out at most once.
void Request::check_new() const {
  if (_stage_ != Stage::kNew) throw BAD_INV_ORDER(0, COMPLETED_NO);
}

// The returned value is the one that is sent or filled. An out or inout argument needs its type
// set on it before sending, or send throws BAD_PARAM.
Any& Request::add_arg(const char* name, Flags flags) {
  check_new();
  return *_arguments->add_item(name, flags)->value();
}

Any& Request::add_in_arg() { return add_arg("", ARG_IN); }
Any& Request::add_in_arg(const char* name) { return add_arg(name, ARG_IN); }
Any& Request::add_inout_arg() { return add_arg("", ARG_INOUT); }
Any& Request::add_inout_arg(const char* name) { return add_arg(name, ARG_INOUT); }
Any& Request::add_out_arg() { return add_arg("", ARG_OUT); }
Any& Request::add_out_arg(const char* name) { return add_arg(name, ARG_OUT); }

void Request::set_return_type(TypeCode_ptr tc) {
  check_new();
  if (!tc) throw BAD_PARAM(0, COMPLETED_NO);
  // An empty value labelled with the type: the reply gives the value.
  _result->value()->_replace(TypeCode::_duplicate(tc), nullptr);
}

Any& Request::return_value() { return *_result->value(); }

/* ---- making requests ---- */

namespace {

Request_ptr make_request(Object_ptr target, Context_ptr ctx, const char* operation, NVList_ptr args,
                         NamedValue_ptr result, ExceptionList_ptr exceptions, ContextList_ptr contexts) {
  // Tested before construction, since the operation name is copied into a string there.
  if (!operation) throw BAD_PARAM(0, COMPLETED_NO);
  Request_ptr r = made(new Request(target, operation, args, result, exceptions, contexts, ctx));
  if (!r->arguments() || !r->result() || !r->exceptions() || !r->contexts()) {
    CORBA::release(r);
    throw NO_MEMORY(0, COMPLETED_NO);
  }
  return r;
}

}  // namespace

Request* Object::_request(const char* operation) {
  return make_request(this, nullptr, operation, nullptr, nullptr, nullptr, nullptr);
}

void Object::_create_request(Context* ctx, const char* operation, NVList* arg_list, NamedValue* result,
                             Request_out request, ULong) {
  // No exception list is given, so a user exception in the reply is reported as UNKNOWN.
  request = make_request(this, ctx, operation, arg_list, result, nullptr, nullptr);
}

void Object::_create_request(Context* ctx, const char* operation, NVList* arg_list, NamedValue* result,
                             ExceptionList* exceptions, ContextList* contexts, Request_out request, ULong) {
  request = make_request(this, ctx, operation, arg_list, result, exceptions, contexts);
}

}  // namespace CORBA
