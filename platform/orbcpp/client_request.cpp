// One request of the binding's own operations through the core's request
// library.
#include "client_request.h"

#include <cstring>

namespace orbcpp_internal {
namespace {

// A chain of location forwards longer than this ends the request with
// TRANSIENT instead of sending it round for ever.
constexpr int kMaxForwards = 32;

// Turns a failed stream primitive into an exception: the core fills a local record for the stream,
// then raise_from stores it in env and throws. cdr is null when no stream could be obtained.
[[noreturn]] void raise_stream(CDR* cdr, CORBA::ULong completion, CORBA::Environment& env) {
  CORBA_Environment local{};
  SetStdExCDR(cdr, completion, &local);
  raise_from(local, env);
}

[[noreturn]] void raise_request_library(CORBA::ULong completion, CORBA::Environment& env) {
  CORBA_Environment local{};
  SetStdExReqLib(completion, &local);
  raise_from(local, env);
}

// Outcome plus kForwarded, which call() consumes in its loop and does not pass on to its own
// caller.
enum class IiopOutcome { kNormal, kUserException, kForwarded, kNotServed };

// The UNO/IIOP path: encode, send, receive, decode by reply status.
IiopOutcome uno_iiop(void* target, void* request, const Marshal& encode, const Marshal& decode,
                     CORBA::Environment& env) {
  CDR* cdr = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) || !cdr)
    raise_stream(cdr, CORBA::COMPLETED_NO, env);
  cdr->action = CDR_ENCODE;
  if (encode && !encode(cdr)) raise_stream(cdr, CORBA::COMPLETED_NO, env);
  // The completion status follows the progress of the request: NO up to a failed send, MAYBE while
  // the reply is awaited or its header read, and YES once the header is decoded and only the body
  // can still fail.
  if (!WZ_req_lib_UNO_IIOP_send_request(request)) raise_request_library(CORBA::COMPLETED_NO, env);
  if (!WZ_req_lib_UNO_IIOP_recv_reply(request)) raise_request_library(CORBA::COMPLETED_MAYBE, env);
  uint32_t status = 0;
  if (!WZ_req_lib_UNO_IIOP_decode_reply_header(request, &status))
    raise_request_library(CORBA::COMPLETED_MAYBE, env);
  CDR* body = nullptr;
  // Asked for again after the receive, so that nothing depends on the encoding stream also being
  // the one that holds the reply.
  if (!WZ_req_lib_UNO_IIOP_get_cdr(request, &body) || !body) raise_stream(body, CORBA::COMPLETED_YES, env);
  CORBA_Environment local{};
  // The GIOP reply status: 0 no exception, 1 user exception, 2 system exception, 3 location
  // forward.
  switch (status) {
    case 0:
      body->action = CDR_DECODE;
      if (decode && !decode(body)) raise_stream(body, CORBA::COMPLETED_YES, env);
      return IiopOutcome::kNormal;
    case 1:
      if (!WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(request, &local))
        raise_stream(body, CORBA::COMPLETED_YES, env);
      // set_ref copies the record, so the local one may go out of scope. A user exception is not
      // thrown here; the caller learns of it from the outcome and finds it in env.
      env.set_ref(&local);
      return IiopOutcome::kUserException;
    case 2:
      if (!WZ_req_lib_UNO_IIOP_decode_standard_excep(request, &local))
        raise_stream(body, CORBA::COMPLETED_YES, env);
      // Does not return, so control cannot fall through into the forward case.
      raise_from(local, env);
    case 3: {
      body->action = CDR_DECODE;
      void* forward = nullptr;
      if (!WZ_cdr_object(body, &forward)) raise_stream(body, CORBA::COMPLETED_YES, env);
      // The target is redirected first, and only then is the decoded reference, which this
      // function owns, given back. The next request on the same target then goes to the new
      // location.
      WZ_req_lib_set_locate_object(target, forward);
      CORBA_object_release(forward, &local);
      return IiopOutcome::kForwarded;
    }
    default:
      return IiopOutcome::kNotServed;
  }
}

}  // namespace

// After the check below, the record holds a user or a system exception, so set_ref has something
// to build an exception object from.
void raise_from(CORBA_Environment& local, CORBA::Environment& env) {
  if (local._major != CORBA::USER_EXCEPTION && local._major != CORBA::SYSTEM_EXCEPTION)
    CORBA_BOA_set_standard_exception(&local, CORBA::StExcep::UNKNOWN::_repository_id, 0,
                                     CORBA::COMPLETED_MAYBE);
  env.set_ref(&local);
  if (CORBA::Exception* e = env.exception()) e->_raise();
  // Reached only when env has no exception object although the record names an exception, which is
  // treated as lack of memory. It also keeps the promise not to return.
  throw CORBA::StExcep::NO_MEMORY(0, CORBA::COMPLETED_NO);
}

// Each pass of the loop makes a request of its own and completes it on every way out, by return,
// throw or forward. Only a forward leads to another pass.
Outcome call(void* target, const char* operation, const Marshal& encode, const Marshal& decode,
             const InProcessCall& in_process, CORBA::Environment& env) {
  for (int forwards = 0;; ++forwards) {
    void* request = nullptr;
    uint32_t type = 0;
    if (!WZ_req_lib_initiator_request_create(target, operation, 1, &request, &type))
      raise_request_library(CORBA::COMPLETED_NO, env);

    if (type == WZ_REQ_TYPE_INTRA_PROCESS) {
      void* method = nullptr;
      if (!WZ_req_lib_INTRA_PROCESS_get_method(request, &method) || !method || !in_process) {
        // The order matters: the library's error is put into the record before the request is
        // completed, and the request is completed before raise_from, which does not come back.
        CORBA_Environment local{};
        SetStdExReqLib(CORBA::COMPLETED_NO, &local);
        WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
        raise_from(local, env);
      }
      // The method may throw. The request is then completed and the same exception goes on
      // unchanged.
      try {
        in_process(method);
      } catch (...) {
        WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
        throw;
      }
      WZ_req_lib_INTRA_PROCESS_initiator_request_complete(request);
      return Outcome::kNormal;
    }

    if (type != WZ_REQ_TYPE_UNO_IIOP) {
      // Served by neither path: nothing is sent, but the request the core
      // made is still given back.
      WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
      return Outcome::kNotServed;
    }

    IiopOutcome outcome;
    // uno_iiop reports failures by throwing, with the exception already stored in env, so the
    // request has to be completed on this path as well as on the normal one.
    try {
      outcome = uno_iiop(target, request, encode, decode, env);
    } catch (...) {
      WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
      throw;
    }
    WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
    switch (outcome) {
      case IiopOutcome::kNormal:
        return Outcome::kNormal;
      case IiopOutcome::kUserException:
        return Outcome::kUserException;
      case IiopOutcome::kNotServed:
        return Outcome::kNotServed;
      case IiopOutcome::kForwarded:
        break;
    }
    // Only a forward gets here; the next attempt starts with an empty env.
    env.clear();
    // forwards is 0 during the first request, so when the 32nd is forwarded too, 31 + 1 reaches
    // the limit and TRANSIENT is thrown. At most 32 requests are sent.
    if (forwards + 1 >= kMaxForwards) {
      CORBA_Environment local{};
      CORBA_BOA_set_standard_exception(&local, CORBA::StExcep::TRANSIENT::_repository_id, 0,
                                       CORBA::COMPLETED_NO);
      raise_from(local, env);
    }
  }
}

}  // namespace orbcpp_internal
