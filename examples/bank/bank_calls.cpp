/*
 * Runs a single operation over the core's request library, from the client's end or the server's.
 * ClientCall::invoke creates a request, encodes, sends and waits, following location forwards, and
 * leaves the reply stream open for the stub to read; failures other than user exceptions end in
 * fail, which throws. ServerCall takes the operation name and argument stream from an incoming
 * request, and its reply runs the servant's code and encodes the result or exception.
 */
#include "bank_calls.h"

#include <cstring>

namespace bank_support {

namespace {
// A reference is followed through at most this many location forwards.
constexpr int kMaxForwards = 8;
}  // namespace

ClientCall::ClientCall(CORBA::Object* target, const char* operation, CORBA::Environment& env)
    : target_(target), operation_(operation), env_(env) {}

ClientCall::~ClientCall() { complete(); }

// May be called repeatedly: the pointers are cleared, so the destructor, fail and each new attempt
// can all call it without completing a request twice.
void ClientCall::complete() {
  if (request_) WZ_req_lib_UNO_IIOP_initiator_request_complete(request_);
  request_ = nullptr;
  reply_ = nullptr;
}

void ClientCall::fail(CORBA_Environment& local) {
  // This drops the reply stream, so callers must have filled local from it beforehand.
  complete();
  env_.set_ref(&local);
  env_.raise_exception();
  // set_ref always leaves an exception for a failed call; keep the promise
  // of [[noreturn]] even if it did not.
  throw CORBA::StExcep::UNKNOWN(0, CORBA::COMPLETED_MAYBE);
}

void ClientCall::decode_failed() {
  CORBA_Environment local{};
  // A reply did arrive, so the operation is reported as completed even though its data could not
  // be read.
  SetStdExCDR(reply_, CORBA::COMPLETED_YES, &local);
  fail(local);
}

CORBA::ULong ClientCall::invoke(const std::function<bool(CDR*)>& encode_arguments) {
  env_.clear();
  // Attempts run from 0 to 8, so eight forwards are followed; a ninth ends the loop and raises
  // TRANSIENT below.
  for (int attempt = 0; attempt <= kMaxForwards; ++attempt) {
    complete();
    CORBA_Environment local{};
    uint32_t type = 0;
    if (CORBA::is_nil(target_) ||
        !WZ_req_lib_initiator_request_create(target_->get_ref(), operation_, 1, &request_, &type)) {
      request_ = nullptr;
      SetStdExReqLib(CORBA::COMPLETED_NO, &local);
      fail(local);
    }
    if (type != WZ_REQ_TYPE_UNO_IIOP) {
      CORBA_BOA_set_standard_exception(&local, CORBA::StExcep::NO_IMPLEMENT::_repository_id, 0,
                                       CORBA::COMPLETED_NO);
      fail(local);
    }
    CDR* cdr = nullptr;
    if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &cdr)) {
      SetStdExReqLib(CORBA::COMPLETED_NO, &local);
      fail(local);
    }
    cdr->action = CDR_ENCODE;
    // Each attempt has a new request, so the encoder runs again after every forward and must be
    // repeatable.
    if (encode_arguments && !encode_arguments(cdr)) {
      SetStdExCDR(cdr, CORBA::COMPLETED_NO, &local);
      fail(local);
    }
    if (!WZ_req_lib_UNO_IIOP_send_request(request_)) {
      SetStdExReqLib(CORBA::COMPLETED_NO, &local);
      fail(local);
    }
    uint32_t status = 0;
    if (!WZ_req_lib_UNO_IIOP_recv_reply(request_) ||
        !WZ_req_lib_UNO_IIOP_decode_reply_header(request_, &status) ||
        !WZ_req_lib_UNO_IIOP_get_cdr(request_, &reply_)) {
      // The request has gone out by now, so the server may or may not have run it.
      SetStdExReqLib(CORBA::COMPLETED_MAYBE, &local);
      fail(local);
    }
    reply_->action = CDR_DECODE;
    // The values are the GIOP reply status: 0 normal, 1 user exception, 2 system exception, 3
    // location forward.
    switch (status) {
      case 0:
        return 0;
      case 1:
        if (!WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(request_, &local)) decode_failed();
        // The request is left open here, since the exception's members follow in the reply for the
        // stub to decode.
        env_.set_ref(&local);
        return 1;
      case 2:
        if (!WZ_req_lib_UNO_IIOP_decode_standard_excep(request_, &local)) decode_failed();
        fail(local);
      case 3: {
        void* forward = nullptr;
        if (!WZ_cdr_object(reply_, &forward) || !forward) decode_failed();
        // target_ itself does not change: the next attempt creates its request from the same
        // reference, so the new location reaches it only through this call.
        WZ_req_lib_set_locate_object(target_->get_ref(), forward);
        CORBA_object_release(forward, &local);
        continue;
      }
      default: {
        CORBA_BOA_set_standard_exception(&local, CORBA::StExcep::MARSHAL::_repository_id, 0,
                                         CORBA::COMPLETED_MAYBE);
        fail(local);
      }
    }
  }
  CORBA_Environment local{};
  CORBA_BOA_set_standard_exception(&local, CORBA::StExcep::TRANSIENT::_repository_id, 0,
                                   CORBA::COMPLETED_NO);
  // Each attempt was answered with a forward rather than a result, hence COMPLETED_NO.
  fail(local);
}

ServerCall::ServerCall(CORBA::ServerRequest* request) {
  CORBA_Environment core{};
  void* req = request->get_ref();
  request_ = server_CORBA_ServerRequest_request(req, &core);
  response_expected_ = server_CORBA_ServerRequest_response_expected(req, &core);
  operation_ = server_CORBA_ServerRequest_operation(req, &core);
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &cdr_)) cdr_ = nullptr;
  if (cdr_) cdr_->action = CDR_DECODE;
}

ServerCall::~ServerCall() { CORBA_free(operation_); }

bool ServerCall::is(const char* operation) const {
  return operation_ && std::strcmp(operation_, operation) == 0;
}

CORBA::Boolean ServerCall::reply(const std::function<void(CORBA::Environment&)>& call,
                                 const std::function<bool(CDR*)>& result,
                                 const std::function<bool(CDR*, CORBA::Exception&)>& members) {
  CORBA::Environment call_env;
  try {
    call(call_env);
  } catch (const CORBA::Exception& e) {
    // The caught exception ends with this handler, so call_env is given a clone.
    call_env.exception(e._clone());
  }
  // The operation has to run before anything is written, because the reply header carries its
  // outcome.
  const uint32_t major = call_env.get_ref()->_major;
  // The operation has run, but a caller that expects no response gets none, not even an exception.
  if (!response_expected_) return 1;
  if (!WZ_req_lib_UNO_IIOP_encode_reply_header(request_, major)) return 0;
  CDR* out = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request_, &out)) return 0;
  out->action = CDR_ENCODE;
  switch (major) {
    case CORBA_NO_EXCEPTION:
      return !result || result(out);
    case CORBA_USER_EXCEPTION:
      // The exception id goes out before the members, the order in which ClientCall::invoke and
      // then the stub read them.
      return WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(request_, call_env.get_ref()) &&
             (!members || members(out, *call_env.exception()));
    case CORBA_SYSTEM_EXCEPTION:
      return WZ_req_lib_UNO_IIOP_encode_standard_excep(request_, call_env.get_ref());
    default:
      return 0;
  }
}

}  // namespace bank_support
