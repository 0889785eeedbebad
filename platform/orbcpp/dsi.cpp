// End of a request served through the dynamic interface.
#include "orbcpp.h"

void WZ_CORBA_ServerRequest_dsi_complete_cpp(void* request) {
  ref_id_type1* rec = WZ_server_request_record(request);
  if (!rec || !rec->response_expected) return;
  // A reply the servant already started makes this a no-op: the core
  // refuses a second reply header.
  WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, CORBA::NO_EXCEPTION);
}
