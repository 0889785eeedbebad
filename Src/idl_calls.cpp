// The requests of generated stubs and skeletons (orbpoa_calls.h): one
// request through the core's request library on the client side, the
// reply of one incoming request on the server side. No locks of their own.
#include "orbpoa_calls.h"

namespace orbpoa {

namespace {
// A reference is followed through at most this many location forwards.
constexpr int kMaxForwards = 8;
}  // namespace

// Safe to call repeatedly, since the first call leaves request_ null. reply_ is only cleared, not
// destroyed, because it is the stream that the library handed out for request_; it must not be
// used after this.
void ClientCall::complete() {
  if (request_) WZ_req_lib_UNO_IIOP_initiator_request_complete(request_);
  request_ = nullptr;
  reply_ = nullptr;
}

// Ends every failed call. The request is completed before anything is thrown, so callers must have
// copied what they need from its streams into `local` first.
void ClientCall::fail(CORBA_Environment& local) {
  complete();
  CORBA::Environment env;
  env.set_ref(&local);
  env.raise_exception();
  // set_ref leaves an exception for every failed call; keep [[noreturn]]
  // even if it did not.
  throw CORBA::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
}

// The record is filled from the request's stream while that stream still exists, because fail()
// completes the request. Without a request or a stream the answer is a plain MARSHAL.
void ClientCall::encode_failed() {
  CORBA_Environment local{};
  CDR* cdr = nullptr;
  if (request_) WZ_req_lib_UNO_IIOP_get_cdr(request_, &cdr);
  if (cdr)
    SetStdExCDR(cdr, CORBA::COMPLETED_NO, &local);
  else
    CORBA_BOA_set_standard_exception(&local, CORBA::MARSHAL::_repository_id, 0,
                                     CORBA::COMPLETED_NO);
  fail(local);
}

// COMPLETED_YES, because a reply had already arrived when its contents failed to decode.
void ClientCall::decode_failed() {
  CORBA_Environment local{};
  SetStdExCDR(reply_, CORBA::COMPLETED_YES, &local);
  fail(local);
}

void ClientCall::undeclared_exception() {
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, CORBA::UNKNOWN::_repository_id, 0,
                                   CORBA::COMPLETED_MAYBE);
  fail(local);
}

// The failure records are made only on the paths that fail: a call that
// goes well fills no CORBA_Environment.
void ClientCall::fail_with(const char* id, CORBA::ULong completed) {
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, id, 0, completed);
  fail(local);
}

void ClientCall::fail_request_library(CORBA::ULong completed) {
  CORBA_Environment local{};
  SetStdExReqLib(completed, &local);
  fail(local);
}

// Opens a request on the target and returns its stream for the arguments. With attempts_ counting
// from 0, the first try and eight forwards make nine starts; a tenth raises TRANSIENT.
CDR* ClientCall::start() {
  // After a location forward the old request is still open, and it has to be completed before
  // request_ is overwritten.
  if (request_ || reply_) complete();
  if (++attempts_ > kMaxForwards + 1) fail_with(CORBA::TRANSIENT::_repository_id, CORBA::COMPLETED_NO);
  uint32_t type = 0;
  void* const ref = target_->get_ref();
  if (!ref || !WZ_req_lib_initiator_request_create(ref, operation_, response_expected_, &request_, &type)) {
    // Cleared so that complete(), called by fail(), does not finish a request that was never
    // created. The failure calls do not return, so INV_OBJREF is raised only for a target without
    // a reference.
    request_ = nullptr;
    if (ref) fail_request_library(CORBA::COMPLETED_NO);
    fail_with(CORBA::INV_OBJREF::_repository_id, CORBA::COMPLETED_NO);
  }
  if (type != WZ_REQ_TYPE_UNO_IIOP) fail_with(CORBA::NO_IMPLEMENT::_repository_id, CORBA::COMPLETED_NO);
  CDR* cdr = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &cdr) || !cdr) fail_request_library(CORBA::COMPLETED_NO);
  cdr->action = CDR_ENCODE;
  return cdr;
}

// Null means the call is over: a one-way request was sent, or a result or user exception is ready
// in reply_. A non-null stream belongs to a new request to the forwarded target, so the caller
// must write the arguments again and call this again.
CDR* ClientCall::send_and_receive() {
  if (!WZ_req_lib_UNO_IIOP_send_request(request_)) fail_request_library(CORBA::COMPLETED_NO);
  if (!response_expected_) {
    complete();
    return nullptr;
  }
  uint32_t status = 0;
  CDR* reply = nullptr;
  // Once the request has been sent, a failure can no longer tell whether the operation ran, hence
  // COMPLETED_MAYBE.
  if (!WZ_req_lib_UNO_IIOP_recv_reply(request_) ||
      !WZ_req_lib_UNO_IIOP_decode_reply_header(request_, &status) ||
      !WZ_req_lib_UNO_IIOP_get_cdr(request_, &reply) || !reply)
    fail_request_library(CORBA::COMPLETED_MAYBE);
  reply_ = reply;
  reply_->action = CDR_DECODE;
  switch (status) {
    case 0:
      return nullptr;
    case 1: {
      CORBA_Environment local{};
      if (!WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(request_, &local)) decode_failed();
      // The id is copied out of the local record, which ends with this block. The request stays
      // open so that the exception's members can still be read from reply_.
      std::memcpy(exception_id_, local._id, sizeof exception_id_);
      exception_id_[WZ_EXCEPTION_ID_MAX] = 0;
      user_exception_ = true;
      return nullptr;
    }
    case 2: {
      CORBA_Environment local{};
      if (!WZ_req_lib_UNO_IIOP_decode_standard_excep(request_, &local)) decode_failed();
      // fail() always throws, so control does not fall into the forward case.
      fail(local);
    }
    case 3: {
      void* forward = nullptr;
      if (!WZ_cdr_object(reply_, &forward) || !forward) decode_failed();
      // The target takes the new location before start() runs, as start() builds the next request
      // from that same reference. start() also completes the request that reply_ belongs to, so
      // the forward is decoded and released first.
      WZ_req_lib_set_locate_object(target_->get_ref(), forward);
      CORBA_Environment local{};
      CORBA_object_release(forward, &local);
      return start();
    }
    default:
      fail_with(CORBA::MARSHAL::_repository_id, CORBA::COMPLETED_MAYBE);
  }
}

// Without a request record response_expected_ stays false, and the answering methods return before
// touching the null request_. With a record but no stream, operation_ stays null while a system
// exception can still be answered.
ServerCall::ServerCall(CORBA::ServerRequest* request)
    : request_(nullptr), operation_(nullptr), response_expected_(false), cdr_(nullptr) {
  ref_id_type1* rec = WZ_server_request_record(request ? request->get_ref() : nullptr);
  if (!rec || !rec->req_lib_req) return;
  request_ = rec->req_lib_req;
  response_expected_ = rec->response_expected != 0;
  // Without an argument stream no operation is found: the servant base
  // answers as for an unknown operation.
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &cdr_) || !cdr_) return;
  cdr_->action = CDR_DECODE;
  operation_ = rec->operation;
}

// The reply header, status 0, is encoded before the stream is handed out, so the results follow
// it. Null means that there is nothing to write to: a one-way request, or a library failure.
CDR* ServerCall::result() {
  if (!response_expected_ || !WZ_req_lib_UNO_IIOP_encode_reply_header(request_, 0)) return nullptr;
  CDR* out = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &out) || !out) return nullptr;
  out->action = CDR_ENCODE;
  return out;
}

// Status 1. The reply header comes first, then the exception header with its id, and the caller
// adds the members to the returned stream.
CDR* ServerCall::user_exception(const char* id) {
  if (!response_expected_ || !WZ_req_lib_UNO_IIOP_encode_reply_header(request_, 1)) return nullptr;
  CORBA_Environment local{};
  WZ_set_user_exception(&local, id);
  CDR* out = nullptr;
  if (!WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(request_, &local) ||
      !WZ_req_lib_UNO_IIOP_get_cdr(request_, &out) || !out)
    return nullptr;
  out->action = CDR_ENCODE;
  return out;
}

CORBA::Boolean ServerCall::answer_system(const char* id, CORBA::ULong minor,
                                         CORBA::ULong completed) {
  // A one-way request has nobody to answer, so it counts as handled.
  if (!response_expected_) return 1;
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, id, minor, completed);
  if (!WZ_req_lib_UNO_IIOP_encode_reply_header(request_, 2)) return 1;
  return WZ_req_lib_UNO_IIOP_encode_standard_excep(request_, &local);
}

CORBA::Boolean ServerCall::marshal_failed() {
  // Minor 1 marks an error recorded on the argument stream; 0 covers a missing stream or one with
  // no recorded error.
  return answer_system(CORBA::MARSHAL::_repository_id, cdr_ && cdr_->cdrerr ? 1 : 0,
                       CORBA::COMPLETED_NO);
}

CORBA::Boolean ServerCall::encode_failed() {
  // The stream's error is read before answer_system() encodes another reply on the same request.
  CDR* out = nullptr;
  if (response_expected_ && WZ_req_lib_UNO_IIOP_get_cdr(request_, &out) && out &&
      out->cdrerr == WZ_CDR_ERR_NO_LISTENER)
    return answer_system(CORBA::INITIALIZE::_repository_id, WZ_MINOR_NO_LISTENER,
                         CORBA::COMPLETED_YES);
  return answer_system(CORBA::MARSHAL::_repository_id, 0, CORBA::COMPLETED_YES);
}

// Call only from inside a catch handler: the bare throw rethrows the exception in flight to sort
// it by type, and with none in flight it terminates the process.
CORBA::Boolean ServerCall::system_exception() {
  try {
    throw;
  } catch (const CORBA::SystemException& e) {
    return answer_system(e.id(), e.minor(), e.completed());
  } catch (...) {
    return answer_system(CORBA::UNKNOWN::_repository_id, 0, CORBA::COMPLETED_MAYBE);
  }
}

// A nil object gives null without an error, while a failed duplication throws INV_OBJREF.
void* duplicate_reference(CORBA::Object* obj) {
  if (!obj || !obj->get_ref()) return nullptr;
  CORBA_Environment core{};
  void* ref = CORBA_object_duplicate(obj->get_ref(), &core);
  if (!ref) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
  return ref;
}

void no_memory() { throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO); }

// Compares the one id the reference gives, character for character. False therefore does not prove
// that the object lacks the interface, for example when the id names a derived one.
bool has_type_id(CORBA::Object* obj, const char* repository_id) {
  if (!obj || !obj->get_ref()) return false;
  CORBA_Environment core{};
  const char* id = QJ_object_get_IntfID(obj->get_ref(), 0, &core);
  return id && std::strcmp(id, repository_id) == 0;
}

CORBA::Object* servant_reference(PortableServer::ServantBase* servant) {
  CORBA::Environment env;
  PortableServer::POA_var poa = servant->_default_POA();
  // A servant without a default POA is served by the RootPOA, and OBJ_ADAPTER is raised if that
  // cannot be had either.
  if (CORBA::is_nil(poa.in())) {
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, nullptr, env);
    CORBA::Object_var root = orb->resolve_initial_references("RootPOA", env);
    poa = PortableServer::POA::_narrow(root.in());
    if (CORBA::is_nil(poa.in())) throw CORBA::OBJ_ADAPTER(0, CORBA::COMPLETED_NO);
  }
  CORBA::Object* obj = poa->servant_to_reference(servant, env);
  if (env.exception()) {
    // Released before raise_exception() throws, since nobody would receive obj afterwards. On
    // success the reference passes to the caller.
    CORBA::release(obj);
    env.raise_exception();
  }
  return obj;
}

}  // namespace orbpoa
