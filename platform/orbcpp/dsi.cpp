// End of a request served through the dynamic interface.
#include "orbcpp.h"

namespace {

// True once a reply was started on the request: its stream then is the
// growable reply encoder instead of the decoder of the arguments.
bool reply_started(void* req_lib_req) {
  CDR* cdr = nullptr;
  if (!WZ_req_lib_UNO_IIOP_get_cdr(req_lib_req, &cdr) || !cdr) return false;
  return cdr->action == CDR_ENCODE && cdr->realloc;
}

}  // namespace

void WZ_CORBA_ServerRequest_dsi_complete_cpp(void* request) {
  ref_id_type1* rec = WZ_server_request_record(request);
  if (!rec || !rec->response_expected) return;
  // A second reply header would start the reply again and lose what the
  // servant answered.
  if (reply_started(rec->req_lib_req)) return;
  WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, CORBA::NO_EXCEPTION);
}
