/*
 * Gives the benchmark programs one ORB and root POA per process, two ways of making a request,
 * loopback socket helpers, a size measurement and control of a server child process. make_poa
 * builds on root_poa, whose first call sets up the ORB. wire_sizes sends with lib_request through
 * a relay thread that forwards each message using read_giop and write_all. start_tcp_server fills
 * the TcpServer that stop_tcp_server later consumes.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <cstdlib>

namespace bench {

PortableServer::POA* root_poa() {
  // The initialiser runs on the first call only, so ORB_init happens once and later calls return
  // the same pointer. Callers share this reference and must not release it.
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
  // Policies not listed here keep the POA's defaults.
  policies.length(4);
  policies[0] = root->create_id_assignment_policy(p.id_assignment, env);
  policies[1] = root->create_id_uniqueness_policy(p.uniqueness, env);
  policies[2] = root->create_servant_retention_policy(p.retention, env);
  policies[3] = root->create_request_processing_policy(p.processing, env);
  // Sibling POAs need distinct names; the counter yields bench1, bench2 and so on.
  const std::string name = "bench" + std::to_string(++counter);
  return root->create_POA(name.c_str(), PortableServer::POAManager::_nil(), policies, env);
}

bool request(void* target) {
  ORBCTL_reply reply{};
  const int ran = ORBCTL_request(0, target, "_non_existent", 1, nullptr, 0, &reply);
  // A call that ran is not enough: a reply must have come back with status 0. The boolean it
  // carries is not examined.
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
  // From here on there is a single way out, through the complete call at the end, so a created
  // request is completed on failure too.
  bool ok = false;
  CDR* cdr = nullptr;
  if (type == WZ_REQ_TYPE_UNO_IIOP && WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) && cdr) {
    cdr->action = CDR_ENCODE;
    char* id = const_cast<char*>(is_a_id);
    uint32_t status = 1;
    unsigned char result = 0;
    // The chain stops at the first step that fails. The CDR is fetched again after the reply
    // header, because the result is decoded from what this call returns.
    ok = (!is_a_id || WZ_cdr_string(cdr, &id)) && WZ_req_lib_UNO_IIOP_send_request(request) &&
         WZ_req_lib_UNO_IIOP_recv_reply(request) &&
         WZ_req_lib_UNO_IIOP_decode_reply_header(request, &status) && status == 0 &&
         WZ_req_lib_UNO_IIOP_get_cdr(request, &cdr) && cdr;
    if (ok) {
      cdr->action = CDR_DECODE;
      // Success means that the boolean could be decoded, not that it was true: an "_is_a" answered
      // with false still returns true here.
      ok = WZ_cdr_boolean(cdr, &result) != 0;
    }
  }
  WZ_req_lib_UNO_IIOP_initiator_request_complete(request);
  return ok;
}

// TCP may deliver fewer bytes than asked for: with n = 12 and a first recv of 5, the loop goes on
// for the other 7. End of stream before n bytes gives false.
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY a small message could be held back until earlier data is acknowledged,
  // which would distort round-trip times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one GIOP message (header and body) from fd.
bool read_giop(int fd, std::vector<uint8_t>* msg) {
  msg->resize(12);
  if (!read_all(fd, msg->data(), 12) || std::memcmp(msg->data(), "GIOP", 4) != 0) return false;
  const uint8_t* h = msg->data();
  const bool little = (h[6] & 1) != 0;
  // The size field counts the bytes after the 12-byte header, in the byte order given by bit 0 of
  // the flags. Bytes 2C 00 00 00 with the bit set mean 44, so the whole message has 56 bytes.
  const uint32_t size = little ? (uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24)
                               : (uint32_t(h[11]) | uint32_t(h[10]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[8]) << 24);
  // Resizing may move the buffer and leave h dangling, so the size is computed first. The header
  // stays in front, ready for forwarding.
  msg->resize(12 + size);
  return read_all(fd, msg->data() + 12, size);
}

bool wire_sizes(void* target, uint16_t port, const char* is_a_id, uint32_t* request_bytes, uint32_t* reply_bytes) {
  uint32_t key_len = 0;
  unsigned char* key = ORBCTL_object_key(target, &key_len);
  if (!key) return false;
  std::string loc = "corbaloc:iiop:1.2@127.0.0.1:";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back for the corbaloc
  // address.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listener >= 0) ::close(listener);
    CORBA_free(key);
    return false;
  }
  loc += std::to_string(ntohs(a.sin_port)) + "/";
  char hex[4];
  for (uint32_t i = 0; i < key_len; ++i) {
    // Escaping every byte lets a binary key pass through the URL: 0x2F becomes %2F. The buffer
    // holds the percent sign, two digits and the terminator.
    std::snprintf(hex, sizeof hex, "%%%02X", key[i]);
    loc += hex;
  }
  CORBA_free(key);
  std::atomic<bool> relayed{false};
  // The relay needs its own thread because lib_request blocks until the reply that the relay
  // forwards.
  std::thread relay([&] {
    const int in = ::accept(listener, nullptr, nullptr);
    const int out = connect_loopback(port);
    std::vector<uint8_t> request, reply;
    // Two round trips: the sizes are the second's, a request on a connection
    // already in use (the first may carry what opens a connection).
    bool ok = in >= 0 && out >= 0;
    for (int round = 0; ok && round < 2; ++round)
      ok = read_giop(in, &request) && write_all(out, request.data(), request.size()) &&
           read_giop(out, &reply) && write_all(in, reply.data(), reply.size());
    if (ok) {
      *request_bytes = static_cast<uint32_t>(request.size());
      *reply_bytes = static_cast<uint32_t>(reply.size());
      relayed = true;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  });
  CORBA_Environment env{};
  void* via = WZ_string_to_object(loc.c_str(), &env);
  // Two calls match the relay's two rounds; after those it closes both connections.
  const bool answered = via && lib_request(via, is_a_id) && lib_request(via, is_a_id);
  // The thread uses this function's locals by reference and writes the sizes, so it must finish
  // before they are read or go out of scope.
  relay.join();
  ::close(listener);
  CORBA_object_release(via, &env);
  return answered && relayed;
}

size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  // The first two fields of statm are total and resident size in pages: 2500 resident pages of
  // 4096 bytes give 10240000.
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

namespace {

std::string own_dir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink adds no terminator, which is why one byte of the buffer was kept back.
  path[n] = '\0';
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

}  // namespace

bool start_tcp_server(TcpServer* s) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return false;
  const std::string path = own_dir() + "/tcp_bench_server";
  s->pid = ::fork();
  if (s->pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _Exit skips the exit handlers and stdio buffers inherited from
    // the parent, whose fgets then sees end of file.
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The pid and this pipe end are stored before the reads below, so stop_tcp_server can still end
  // the child if one of them fails.
  s->to_child = in[1];
  FILE* f = ::fdopen(out[0], "r");
  std::vector<char> line(1 << 16);
  if (!f || !std::fgets(line.data(), static_cast<int>(line.size()), f)) return false;
  std::string ior(line.data());
  while (!ior.empty() && (ior.back() == '\n' || ior.back() == '\r')) ior.pop_back();
  unsigned raw = 0, orb = 0;
  // The child's output is read in a fixed order: Echo reference, then both ports on one line, then
  // Pinger reference.
  if (!std::fgets(line.data(), static_cast<int>(line.size()), f) ||
      std::sscanf(line.data(), "%u %u", &raw, &orb) != 2)
    return false;
  s->ior = ior;
  s->raw_port = static_cast<uint16_t>(raw);
  s->orb_port = static_cast<uint16_t>(orb);
  if (!std::fgets(line.data(), static_cast<int>(line.size()), f)) return false;
  s->ping_ior = line.data();
  while (!s->ping_ior.empty() && (s->ping_ior.back() == '\n' || s->ping_ior.back() == '\r')) s->ping_ior.pop_back();
  return true;
}

void stop_tcp_server(TcpServer* s) {
  if (s->to_child >= 0) ::close(s->to_child);
  s->to_child = -1;
  // The test matters because kill with pid -1 would signal every process this user may signal.
  // Resetting both fields makes a second call harmless.
  if (s->pid > 0) {
    ::kill(s->pid, SIGTERM);
    ::waitpid(s->pid, nullptr, 0);
  }
  s->pid = -1;
}

void raise_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges.
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace bench
