#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace bench {

PortableServer::POA* root_poa() {
  static PortableServer::POA* root = [] {
    CORBA::Environment env;
    int argc = 1;
    char name[] = "poa_bench";
    char* argv[] = {name, nullptr};
    CORBA::ORB* orb = CORBA::ORB_init(argc, argv, nullptr, env);
    CORBA::Object* obj = orb->resolve_initial_references("RootPOA", env);
    PortableServer::POA* poa = PortableServer::POA::_narrow(obj);
    CORBA::release(obj);
    PortableServer::POAManager* manager = poa->the_POAManager(env);
    manager->activate(env);
    CORBA::release(manager);
    return poa;
  }();
  return root;
}

PortableServer::POA* make_poa(const PolicySet& p) {
  static int counter = 0;
  CORBA::Environment env;
  PortableServer::POA* root = root_poa();
  CORBA::PolicyList policies;
  policies.length(4);
  policies[0] = root->create_id_assignment_policy(p.id_assignment, env);
  policies[1] = root->create_id_uniqueness_policy(p.uniqueness, env);
  policies[2] = root->create_servant_retention_policy(p.retention, env);
  policies[3] = root->create_request_processing_policy(p.processing, env);
  const std::string name = "bench" + std::to_string(++counter);
  return root->create_POA(name.c_str(), PortableServer::POAManager::_nil(), policies, env);
}

bool request(void* target) {
  ORBCTL_reply reply{};
  const int ran = ORBCTL_request(0, target, "_non_existent", 1, nullptr, 0, &reply);
  const bool ok = ran && reply.replied && reply.status == 0;
  ORBCTL_reply_free(&reply);
  return ok;
}

bool lib_request(void* target, const char* is_a_id) {
  void* request = nullptr;
  uint32_t type = 0;
  if (!WZ_req_lib_initiator_request_create(target, is_a_id ? "_is_a" : "_non_existent", 1, &request,
                                           &type))
    return false;
  bool ok = false;
  CDR* cdr = nullptr;
  if (type == WZ_REQ_TYPE_UNO_IIOP && WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) && cdr) {
    cdr->action = CDR_ENCODE;
    char* id = const_cast<char*>(is_a_id);
    uint32_t status = 1;
    unsigned char result = 0;
    ok = (!is_a_id || WZ_cdr_string(cdr, &id)) && WZ_req_lib_UNO_IIOP_send_request(request) &&
         WZ_req_lib_UNO_IIOP_recv_reply(request) &&
         WZ_req_lib_UNO_IIOP_decode_reply_header(request, &status) && status == 0 &&
         WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) && cdr;
    if (ok) {
      cdr->action = CDR_DECODE;
      ok = WZ_cdr_boolean(cdr, &result) != 0;
    }
  }
  WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
  return ok;
}

size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace bench
