// Sending a CORBA::Request through the core's request library and reading
// its reply: the arguments and context values written by their anys'
// TypeCodes, the result and out values read back the same way, the
// exceptions stored in the request's environment (see orbcpp_request.h).
// Lock: a deferred request's pending lock (one of a fixed set, chosen by the
// request's address), while its core request is polled or taken out for its
// reply to be read (the deferred list's is taken under it, in
// request_deferred.cpp). No interceptor runs under it: the interceptors'
// send_poll runs once the thread has taken the core request out, just
// before its reply is read.
#include <cstdint>
#include <mutex>
#include <thread>

#include "client_request.h"
#include "typecode_internal.h"

namespace CORBA {
namespace {

// The pending locks of the deferred requests: a request takes the one its
// address picks (two requests may share one; it is held only for a poll or
// a pointer swap, never for a reply's read).
std::mutex& pending_lock(const Request* r) {
  static std::mutex locks[64];
  return locks[(reinterpret_cast<uintptr_t>(r) >> 6) % 64];
}

using orbcpp_internal::raise_from;

// UNKNOWN's minor code for a user exception the request did not list (the
// OMG's own minor code set).
constexpr ULong kMinorUnlistedUserException = 0x4F4D0001;
// A chain of location forwards longer than this ends with TRANSIENT.
constexpr int kMaxForwards = 32;

[[noreturn]] void store_and_throw(Environment& env, const SystemException& e) {
  env.exception(e._clone());
  e._raise();
  __builtin_unreachable();  // _raise throws (its override is not seen as noreturn)
}

// Gives the core request back, then stores and throws what `local` holds.
[[noreturn]] void finish_and_raise(void* request, CORBA_Environment& local, Environment& env) {
  WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
  raise_from(local, env);
}

[[noreturn]] void stream_failed(void* request, CDR* cdr, ULong completion, Environment& env) {
  CORBA_Environment local{};
  SetStdExCDR(cdr, completion, &local);
  finish_and_raise(request, local, env);
}

[[noreturn]] void library_failed(void* request, ULong completion, Environment& env) {
  CORBA_Environment local{};
  SetStdExReqLib(completion, &local);
  finish_and_raise(request, local, env);
}

ULong kind_of(const Any& a) {
  TypeCode_var tc = a.type();
  const TypeCode* t = orbcpp_tc::unalias(tc.in());
  return t ? t->kind_ : static_cast<ULong>(tk_null);
}

bool comes_back(Flags f) { return (f & (ARG_OUT | ARG_INOUT)) != 0; }
bool goes_out(Flags f) { return (f & (ARG_IN | ARG_INOUT)) != 0; }

// Writes the any's value; reads one value of the any's own type into it.
bool write_from(CDR* out, Any& a) {
  out->action = CDR_ENCODE;
  return WZ_cdr_any_value(out, &a, nullptr) != 0;
}
bool read_into(CDR* in, Any& a) {
  TypeCode_var tc = a.type();
  in->action = CDR_DECODE;
  return WZ_cdr_any_value(in, &a, tc.in()) != 0;
}

}  // namespace

void* Request::send(bool response_expected) {
  _env.clear();
  // Every value that comes back needs its type before anything goes.
  for (ULong i = 0; i < _arguments->count(); ++i) {
    NamedValue_ptr nv = _arguments->item(i);
    if (comes_back(nv->flags()) && kind_of(*nv->value()) == tk_null)
      store_and_throw(_env, BAD_PARAM(0, COMPLETED_NO));
  }
  void* request = nullptr;
  uint32_t type = 0;
  if (!WZ_req_lib_initiator_request_create(_target ? _target->get_ref() : nullptr, _operation.c_str(),
                                           response_expected ? 1 : 0, &request, &type)) {
    CORBA_Environment local{};
    SetStdExReqLib(COMPLETED_NO, &local);
    raise_from(local, _env);
  }
  if (type != WZ_REQ_TYPE_UNO_IIOP) {
    // An in-process method is called with its C++ arguments, which a
    // dynamic request does not have.
    if (type == WZ_REQ_TYPE_INTRA_PROCESS)
      WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
    else
      WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
    store_and_throw(_env, NO_IMPLEMENT(0, COMPLETED_NO));
  }
  CDR* cdr = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr) stream_failed(request, cdr, COMPLETED_NO, _env);
  cdr->action = CDR_ENCODE;
  for (ULong i = 0; i < _arguments->count(); ++i) {
    NamedValue_ptr nv = _arguments->item(i);
    if (goes_out(nv->flags()) && !write_from(cdr, *nv->value()))
      stream_failed(request, cdr, COMPLETED_NO, _env);
  }
  if (!write_contexts(cdr)) stream_failed(request, cdr, COMPLETED_NO, _env);
  if (!WZ_req_lib_UNO_IIOP_send_request(request)) library_failed(request, COMPLETED_NO, _env);
  return request;
}

bool Request::write_contexts(CDR* cdr) {
  if (!_contexts->count()) return true;
  // The properties as name and value strings, one after the other.
  std::vector<std::string> pairs;
  for (ULong i = 0; _ctx && i < _contexts->count(); ++i) {
    NVList_var found;
    try {
      _ctx->get_values(nullptr, 0, _contexts->item(i), found.out());
    } catch (const BAD_CONTEXT&) {
      continue;  // no property of that name: none is sent
    }
    for (ULong k = 0; k < found->count(); ++k) {
      const char* value = nullptr;
      *found->item(k)->value() >>= value;
      pairs.emplace_back(found->item(k)->name());
      pairs.emplace_back(value ? value : "");
    }
  }
  ULong n = static_cast<ULong>(pairs.size());
  if (!WZ_cdr_unsigned_long(cdr, &n)) return false;
  for (std::string& s : pairs) {
    char* text = &s[0];
    if (!WZ_cdr_string(cdr, &text)) return false;
  }
  return true;
}

void Request::receive(void* request) {
  for (int forwards = 0;; ++forwards) {
    if (!WZ_req_lib_UNO_IIOP_recv_reply(request)) library_failed(request, COMPLETED_MAYBE, _env);
    uint32_t status = 0;
    if (!WZ_req_lib_UNO_IIOP_decode_reply_header(request, &status))
      library_failed(request, COMPLETED_MAYBE, _env);
    CDR* body = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &body) || !body) stream_failed(request, body, COMPLETED_YES, _env);
    body->action = CDR_DECODE;
    CORBA_Environment local{};
    switch (status) {
      case 0: {
        Any& result = *_result->value();
        const ULong k = kind_of(result);
        if (k != tk_null && k != tk_void && !read_into(body, result))
          stream_failed(request, body, COMPLETED_YES, _env);
        for (ULong i = 0; i < _arguments->count(); ++i) {
          NamedValue_ptr nv = _arguments->item(i);
          if (comes_back(nv->flags()) && !read_into(body, *nv->value()))
            stream_failed(request, body, COMPLETED_YES, _env);
        }
        WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
        return;
      }
      case 1: {
        if (!WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(request, &local))
          stream_failed(request, body, COMPLETED_YES, _env);
        TypeCode_ptr listed = _exceptions->find(local._id);
        if (!listed) {
          WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
          store_and_throw(_env, UNKNOWN(kMinorUnlistedUserException, COMPLETED_YES));
        }
        Any exception;
        if (!WZ_cdr_any_value(body, &exception, listed))
          stream_failed(request, body, COMPLETED_YES, _env);
        WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
        UnknownUserException* e = new UnknownUserException(exception);
        if (!e) throw NO_MEMORY(0, COMPLETED_YES);
        _env.exception(e);
        return;
      }
      case 2:
        if (!WZ_req_lib_UNO_IIOP_decode_standard_excep(request, &local))
          stream_failed(request, body, COMPLETED_YES, _env);
        finish_and_raise(request, local, _env);
      case 3: {
        void* forward = nullptr;
        if (!WZ_cdr_object(body, &forward)) stream_failed(request, body, COMPLETED_NO, _env);
        WZ_req_lib_set_locate_object(_target->get_ref(), forward);
        CORBA_object_release(forward, &local);
        WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
        if (forwards + 1 >= kMaxForwards) store_and_throw(_env, TRANSIENT(0, COMPLETED_NO));
        request = send(true);
        break;
      }
      default:
        WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
        store_and_throw(_env, MARSHAL(0, COMPLETED_MAYBE));
    }
  }
}

void Request::raise_system_exception() const {
  if (SystemException* e = SystemException::_narrow(_env.exception())) e->_raise();
}

void Request::invoke() {
  check_new();
  _stage_ = Stage::kDone;
  receive(send(true));
}

void Request::send_oneway() {
  check_new();
  _stage_ = Stage::kDone;
  void* request = send(false);
  WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
}

void Request::send_deferred() {
  check_new();
  _stage_ = Stage::kDone;
  _pending = send(true);
  _stage_ = Stage::kDeferred;
  _remember_deferred();
}

Boolean Request::poll_response() {
  if (_stage_ == Stage::kCollected) return 1;
  if (_stage_ != Stage::kDeferred) throw BAD_INV_ORDER(0, COMPLETED_NO);
  std::lock_guard<std::mutex> lock(pending_lock(this));
  if (!_pending) return _stage() == Stage::kCollected;  // another thread is reading the reply
  return WZ_req_lib_UNO_IIOP_reply_ready(_pending) ? 1 : 0;
}

void Request::get_response() {
  Stage stage = _stage();
  bool mine = false;
  void* request = nullptr;
  if (stage == Stage::kDeferred) {
    std::lock_guard<std::mutex> lock(pending_lock(this));
    mine = _forget_deferred();
    if (mine) std::swap(request, _pending);
  }
  if (stage == Stage::kDeferred && !mine) {
    // ORB::get_next_response on another thread is reading the reply.
    while ((stage = _stage()) == Stage::kDeferred) std::this_thread::yield();
  }
  if (stage == Stage::kCollected) {
    _stage_ = Stage::kDone;
    raise_system_exception();
    return;
  }
  if (!mine) throw BAD_INV_ORDER(0, COMPLETED_NO);
  _stage_ = Stage::kDone;
  WZ_req_lib_client_poll(request);
  receive(request);
}

bool Request::_collect(bool wait) {
  if (_stage() != Stage::kDeferred) return false;
  void* request = nullptr;
  {
    std::lock_guard<std::mutex> lock(pending_lock(this));
    if (!_pending) return false;  // another thread has it
    if (!wait && !WZ_req_lib_UNO_IIOP_reply_ready(_pending)) return false;
    if (!_forget_deferred()) return false;
    std::swap(request, _pending);
  }
  WZ_req_lib_client_poll(request);
  try {
    receive(request);
  } catch (const SystemException&) {
    // Kept in env(); get_response raises it.
  }
  _stage_.store(Stage::kCollected, std::memory_order_release);
  return true;
}

}  // namespace CORBA
