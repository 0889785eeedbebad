// A scripted server for the binding tests: it stands in the core's
// _call_cpp_ slot and answers the binding's own operations as told.
#include "binding_support.h"

#include "orbcore_control.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace binding_test {
namespace {

// Guards the script and the last_*_seen values, which handler and test may touch from different
// threads. served_count is atomic and does without it.
std::mutex script_mutex;
Script script;
std::atomic<int> served_count{0};
std::string last_operation_seen;
std::string last_is_a_seen;
std::string last_target_seen;
int32_t last_fd_seen = 0;
void (*saved_handler)(void*, void*, CORBA_Environment*) = nullptr;

// Returns a copy, so a request is answered by one script throughout even if set_script runs
// meanwhile.
Script current_script() {
  std::lock_guard<std::mutex> lock(script_mutex);
  return script;
}

void encode_normal_result(CDR* cdr, const char* operation, const std::string& is_a_argument,
                          void* target) {
  // The stream may have been left decoding by the _is_a argument, so the direction is set before
  // anything is written.
  cdr->action = CDR_ENCODE;
  if (std::strcmp(operation, "_get_policy_type") == 0) {
    uint32_t type = 21;
    WZ_cdr_unsigned_long(cdr, &type);
    return;
  }
  // _is_a is true for the one listed interface only. Every operation other than the two named here
  // gets a boolean that is true if the target's data is "gone".
  unsigned char result = std::strcmp(operation, "_is_a") == 0 ? is_a_argument == "IDL:Test/Thing:1.0"
                                                               : ref_data(target) == "gone";
  WZ_cdr_boolean(cdr, &result);
}

// Reads the request, records what it saw, then replies as the script says. The argument is decoded
// before any reply header is written.
void scripted_handler(void* target, void* request, CORBA_Environment* env) {
  env->_major = 0;
  const Script s = current_script();
  ref_id_type1* rec = WZ_server_request_record(request);
  if (!rec) return;
  void* req = rec->req_lib_req;
  CDR* cdr = nullptr;
  WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
  std::string arg;
  if (std::strcmp(rec->operation, "_is_a") == 0 && cdr) {
    char* id = nullptr;
    cdr->action = CDR_DECODE;
    if (WZ_cdr_string(cdr, &id)) arg = id;
    CORBA_free(id);
  }
  const std::string target_data = ref_data(target);
  int32_t fd = 0;
  unsigned char is_ipv6 = 0;
  unsigned char addr[16];
  // A separate environment keeps a failed lookup out of env; the recorded descriptor is then 0.
  CORBA_Environment info_env{};
  if (!WZ_ext_get_client_info_ip6(&fd, &is_ipv6, addr, nullptr, nullptr, &info_env)) fd = 0;
  {
    // Recorded before the reply, so a client that has its answer finds the values of its own
    // request here, unless a later one has come in.
    std::lock_guard<std::mutex> lock(script_mutex);
    last_operation_seen = rec->operation;
    last_is_a_seen = arg;
    last_target_seen = target_data;
    last_fd_seen = fd;
  }
  ++served_count;
  // Requests without a reply are still recorded and counted.
  if (!rec->response_expected) return;

  Reply reply = s.reply;
  // The first target answers with a forward; the request repeated at the object "forwarded" then
  // gets a normal result. kForwardAlways skips this and forwards each time.
  if (reply == Reply::kForwardOnce && target_data == "forwarded") reply = Reply::kNormal;
  switch (reply) {
    case Reply::kNormal:
      // The number is the GIOP reply status: 0 for a result, 1 for a user exception, 2 for a
      // system exception, 3 for a forward. The header must precede the body.
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
      WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
      encode_normal_result(cdr, rec->operation, arg, target);
      break;
    case Reply::kSystemException: {
      CORBA_Environment ex{};
      CORBA_BOA_set_standard_exception(&ex, s.system_id, s.minor, s.completion);
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 2);
      WZ_req_lib_UNO_IIOP_encode_standard_excep(req, &ex);
      break;
    }
    case Reply::kUserException: {
      CORBA_Environment ex{};
      WZ_set_user_exception(&ex, "IDL:Test/Refused:1.0");
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 1);
      WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(req, &ex);
      break;
    }
    case Reply::kForwardOnce:
    case Reply::kForwardAlways: {
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 3);
      WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
      cdr->action = CDR_ENCODE;
      void* fwd = s.forward_to;
      WZ_cdr_object(cdr, &fwd);
      break;
    }
    case Reply::kGarbage:
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);  // and no result at all
      break;
  }
}

}  // namespace

// Needs a matching remove_scripted_server before it is called again, or the scripted handler would
// be saved as the original. The count restarts at zero; the last_*_seen values are kept.
void install_scripted_server() {
  saved_handler = _call_cpp_;
  _call_cpp_ = scripted_handler;
  set_script(Script());
  served_count = 0;
}

void remove_scripted_server() { _call_cpp_ = saved_handler; }

void set_script(const Script& s) {
  std::lock_guard<std::mutex> lock(script_mutex);
  script = s;
}

int served() { return served_count.load(); }

std::string last_operation() {
  std::lock_guard<std::mutex> lock(script_mutex);
  return last_operation_seen;
}

std::string last_is_a_argument() {
  std::lock_guard<std::mutex> lock(script_mutex);
  return last_is_a_seen;
}

std::string last_target_data() {
  std::lock_guard<std::mutex> lock(script_mutex);
  return last_target_seen;
}

// Builds a corbaloc URL from the listening port and object key, so that the object is addressed
// over TCP. Returns null if there is no port. The caller owns the result.
CORBA::Object* tcp_reference(void* local_ref) {
  int port = ORBCTL_listen_port();
  if (port == 0) return nullptr;
  uint32_t len = 0;
  unsigned char* key = ORBCTL_object_key(local_ref, &len);
  std::string text = "corbaloc:iiop:1.2@localhost:" + std::to_string(port) + "/";
  for (uint32_t i = 0; i < len; ++i) {
    char esc[4];
    // Escapes every byte, since a key may hold zeros or slashes: 0x2f becomes %2f. The buffer fits
    // the percent sign, two digits and the terminator.
    std::snprintf(esc, sizeof esc, "%%%02x", key[i]);
    text += esc;
  }
  CORBA_free(key);
  CORBA::Environment env;
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "", env);
  return orb->string_to_object(text.c_str(), env);
}

int32_t last_client_connection() {
  std::lock_guard<std::mutex> lock(script_mutex);
  return last_fd_seen;
}

}  // namespace binding_test
