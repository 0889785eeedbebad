// Requests served through the dynamic interfaces: the standard dynamic
// skeleton's ServerRequest (the arguments read by the TypeCodes of the
// servant's list, the reply written from its list, result and exception),
// and the end of a request that a servant of the environment form served.
// A request's state is its own; no locks.
#include <cstring>

#include "orbcpp.h"

namespace CORBA {
namespace {

// True once a reply was started on the request: its stream then is the
// growable reply encoder instead of the decoder of the arguments.
bool reply_started(void* req_lib_req) {
  CDR* cdr = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(req_lib_req, &cdr) || !cdr) return false;
  return cdr->action == CDR_ENCODE && cdr->realloc;
}

// The request's stream, set to `action`; null when it has none.
CDR* request_stream(void* request, int action) {
  CDR* cdr = nullptr;
  if (!request || !WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr) return nullptr;
  cdr->action = action;
  return cdr;
}

ULong kind_of(const Any& value) {
  TypeCode_var type = value.type();
  TypeCode_ptr t = type.in();
  while (t && t->kind() == tk_alias) {
    TypeCode_ptr content = t->content_type();
    type = content;
    t = content;
  }
  return t ? static_cast<ULong>(t->kind()) : static_cast<ULong>(tk_null);
}

// Writes one value of the reply; an item with nothing in it fails.
bool put_value(CDR* out, Any& value, bool may_be_empty) {
  const ULong kind = kind_of(value);
  if (kind == tk_null || kind == tk_void) return may_be_empty;
  uint32_t len = 0;
  if (!value._value(&len)) return false;
  return WZ_cdr_any_value(out, &value, nullptr) != 0;
}

[[noreturn]] void out_of_order() { throw BAD_INV_ORDER(WZ_MINOR_DSI_ORDER, COMPLETED_NO); }

}  // namespace

const char* ServerRequest::operation() const {
  ref_id_type1* record = WZ_server_request_record(get_ref());
  return record && record->operation ? record->operation : "";
}

void ServerRequest::arguments(NVList*&) { throw BAD_INV_ORDER(WZ_MINOR_DSI_NOT_DYNAMIC, COMPLETED_NO); }
Context* ServerRequest::ctx() { throw BAD_INV_ORDER(WZ_MINOR_DSI_NOT_DYNAMIC, COMPLETED_NO); }
void ServerRequest::set_result(const Any&) { throw BAD_INV_ORDER(WZ_MINOR_DSI_NOT_DYNAMIC, COMPLETED_NO); }
void ServerRequest::set_exception(const Any&) {
  throw BAD_INV_ORDER(WZ_MINOR_DSI_NOT_DYNAMIC, COMPLETED_NO);
}

DynamicServerRequest::DynamicServerRequest(void* core_request)
    : request_(nullptr), response_expected_(false) {
  set_ref(core_request);
  if (ref_id_type1* record = WZ_server_request_record(core_request)) {
    request_ = record->req_lib_req;
    response_expected_ = record->response_expected != 0;
  }
}

DynamicServerRequest::~DynamicServerRequest() {
  CORBA::release(parameters_);
  CORBA::release(context_);
  delete result_;
  delete exception_;
  set_ref(nullptr);  // the core's, not ours
}

void DynamicServerRequest::arguments(NVList*& parameters) {
  if (arguments_read_ || result_ || exception_) out_of_order();
  if (!parameters) throw BAD_PARAM(WZ_MINOR_DSI_LIST, COMPLETED_NO);
  arguments_read_ = true;
  parameters_ = parameters;  // the request's from now on, however the reading ends
  CDR* in = request_stream(request_, CDR_DECODE);
  for (ULong i = 0; i < parameters->count(); ++i) {
    NamedValue* item = parameters->item(i);
    if (!(item->flags() & (ARG_IN | ARG_INOUT))) continue;
    Any* value = item->value();
    const ULong kind = kind_of(*value);
    if (kind == tk_null || kind == tk_void) throw BAD_PARAM(WZ_MINOR_DSI_LIST, COMPLETED_NO);
    TypeCode_var type = value->type();
    if (!in || !WZ_cdr_any_value(in, value, type.in())) throw MARSHAL(WZ_MINOR_DSI_VALUE, COMPLETED_NO);
  }
}

Context* DynamicServerRequest::ctx() {
  if (!arguments_read_) out_of_order();
  if (context_) return context_;
  // An operation with a context clause sends its properties after the
  // arguments: a sequence of strings, name and value in turn.
  Context* context = new Context("");
  if (!context) throw NO_MEMORY(0, COMPLETED_NO);
  CDR* in = request_stream(request_, CDR_DECODE);
  if (in && in->avail >= 4) {
    ULong n = 0;
    bool ok = WZ_cdr_unsigned_long(in, &n) && n % 2 == 0 && n / 2 <= in->avail / 10;
    for (ULong i = 0; ok && i < n; i += 2) {
      char* name = nullptr;
      char* text = nullptr;
      ok = cdr_CORBA_string_cpp(in, &name) && cdr_CORBA_string_cpp(in, &text);
      if (ok) {
        try {
          Any value;
          value <<= static_cast<const char*>(text);
          context->set_one_value(name, value);
        } catch (const SystemException&) {
          ok = false;
        }
      }
      string_free(name);
      string_free(text);
    }
    if (!ok) {
      CORBA::release(context);
      throw MARSHAL(WZ_MINOR_DSI_VALUE, COMPLETED_NO);
    }
  }
  context_ = context;
  return context_;
}

void DynamicServerRequest::set_result(const Any& value) {
  if (!arguments_read_ || result_ || exception_) out_of_order();
  result_ = new Any(value);
  if (!result_) throw NO_MEMORY(0, COMPLETED_NO);
}

void DynamicServerRequest::set_exception(const Any& value) {
  if (kind_of(value) != tk_except) throw BAD_PARAM(WZ_MINOR_DSI_NOT_EXCEPTION, COMPLETED_NO);
  TypeCode_var type = value.type();
  const char* id = nullptr;
  ULong minor = 0, completed = 0;
  // A standard exception's id with members that are not its own is no
  // exception the reply can carry.
  if (StExcep::wire_id(type->id()) && !_system_exception_from_any(value, id, minor, completed))
    throw BAD_PARAM(WZ_MINOR_DSI_NOT_EXCEPTION, COMPLETED_NO);
  Any* copy = new Any(value);
  if (!copy) throw NO_MEMORY(0, COMPLETED_NO);
  delete exception_;
  exception_ = copy;
}

void DynamicServerRequest::reply() {
  if (!response_expected_ || !request_) return;
  if (exception_) {
    write_exception();
    return;
  }
  if (!write_result()) write_system_exception(MARSHAL::_repository_id, WZ_MINOR_DSI_VALUE, COMPLETED_YES);
}

bool DynamicServerRequest::write_result() {
  if (!WZ_req_lib_UNO_IIOP_encode_reply_header(request_, NO_EXCEPTION)) return true;
  CDR* out = request_stream(request_, CDR_ENCODE);
  if (!out) return false;
  if (result_ && !put_value(out, *result_, true)) return false;
  if (!parameters_) return true;
  for (ULong i = 0; i < parameters_->count(); ++i) {
    NamedValue* item = parameters_->item(i);
    if (!(item->flags() & (ARG_OUT | ARG_INOUT))) continue;
    if (!put_value(out, *item->value(), false)) return false;
  }
  return true;
}

void DynamicServerRequest::write_exception() {
  const char* id = nullptr;
  ULong minor = 0, completed = 0;
  if (_system_exception_from_any(*exception_, id, minor, completed)) {
    write_system_exception(StExcep::core_id(id), minor, completed);
    return;
  }
  TypeCode_var type = exception_->type();
  CORBA_Environment local{};
  WZ_set_user_exception(&local, type->id());
  if (!WZ_req_lib_UNO_IIOP_encode_reply_header(request_, USER_EXCEPTION)) return;
  CDR* out = nullptr;
  if (!WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(request_, &local) ||
      !(out = request_stream(request_, CDR_ENCODE)) || !WZ_cdr_any_value(out, exception_, nullptr))
    write_system_exception(MARSHAL::_repository_id, WZ_MINOR_DSI_VALUE, COMPLETED_YES);
}

void DynamicServerRequest::write_system_exception(const char* id, ULong minor, ULong completed) {
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, id, minor, completed);
  // A second header starts the reply again.
  if (WZ_req_lib_UNO_IIOP_encode_reply_header(request_, SYSTEM_EXCEPTION))
    WZ_req_lib_UNO_IIOP_encode_standard_excep(request_, &local);
}

}  // namespace CORBA

void WZ_CORBA_ServerRequest_dsi_complete_cpp(void* request) {
  ref_id_type1* rec = WZ_server_request_record(request);
  if (!rec || !rec->response_expected) return;
  // A second reply header would start the reply again and lose what the
  // servant answered.
  if (CORBA::reply_started(rec->req_lib_req)) return;
  WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, CORBA::NO_EXCEPTION);
}
