// Shared pieces of the benchmarks: one ORB and root POA for the process,
// POAs with a chosen policy set, a trivial servant, and the collocated
// request through the core's server side.
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <poa.h>
#include <orbcore_control.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A servant that answers only the base operations (_is_a, _non_existent).
class Echo : public PortableServer::ServantBase {
 public:
  Echo() { _intf = const_cast<char*>("IDL:Bench/Echo:1.0"); }
};

PortableServer::POA* root_poa();

struct PolicySet {
  PortableServer::IdAssignmentPolicyValue id_assignment = PortableServer::SYSTEM_ID;
  PortableServer::IdUniquenessPolicyValue uniqueness = PortableServer::UNIQUE_ID;
  PortableServer::ServantRetentionPolicyValue retention = PortableServer::RETAIN;
  PortableServer::RequestProcessingPolicyValue processing = PortableServer::USE_ACTIVE_OBJECT_MAP_ONLY;
};

// A new child of the root POA with a unique name, its manager active.
PortableServer::POA* make_poa(const PolicySet& policies);

// One collocated "_non_existent" request on `target` through the core's
// server side (queue group, request thread, dispatch, skeleton, reply).
// Returns false when it was not answered normally.
bool request(void* target);

// One request as a stub makes it, through the core's client request
// library: request_create, encode (the id of "_is_a" when `is_a_id` is not
// null, else "_non_existent" without arguments), send, receive, decode the
// boolean result. Works for collocated and remote targets alike. Returns
// false when it was not answered normally.
bool lib_request(void* target, const char* is_a_id = nullptr);

// Loopback TCP helpers: whole reads and writes, a connection to 127.0.0.1
// (TCP_NODELAY set; -1 on failure).
bool read_all(int fd, uint8_t* p, size_t n);
bool write_all(int fd, const uint8_t* p, size_t n);
int connect_loopback(uint16_t port);

// Sizes in bytes of a lib_request (see there) on the remote `target`,
// served on `port` of 127.0.0.1, and of its reply: the second of two made
// over one connection through a relay. False when they did not pass.
bool wire_sizes(void* target, uint16_t port, const char* is_a_id, uint32_t* request, uint32_t* reply);

// Resident memory of the process in bytes.
size_t resident_bytes();

// tcp_bench_server (next to this program) as a child process, with what it
// printed: the Echo object's reference and the two ports. Closing its
// standard input (stop_tcp_server) ends it.
struct TcpServer {
  pid_t pid = -1;
  int to_child = -1;
  std::string ior;
  std::string ping_ior;  // its Bench::Pinger (ping.idl)
  uint16_t raw_port = 0;
  uint16_t orb_port = 0;
};
bool start_tcp_server(TcpServer* server);
void stop_tcp_server(TcpServer* server);

// Raises this process's limit of open files to its hard limit.
void raise_file_limit();

}  // namespace bench

#endif  // BENCH_SUPPORT_H
