// The server process of the loopback TCP benchmarks. Serves one Echo object
// and one Bench::Pinger (generated from ping.idl) through the ORB and,
// beside them, a raw TCP echo for the reference ping-pong. Prints four
// lines on standard output: the Echo object's stringified reference, the
// raw echo's port and the ORB's, the Pinger's reference, and that of an
// Echo of a child of the root POA ("bench", under the root's manager).
// Ends when its standard input closes.
//
// Raw echo protocol: a 12-byte header ("RAW1", the size of the answer as a
// little-endian 32-bit number, the size of the body that follows, likewise),
// the body; the answer is that many bytes.
//
// It raises its limit of open files to the hard limit, so that the idle
// benchmark can hold its connections.
#include "bench_support.h"
#include "ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void raw_echo(int fd) {
  std::vector<uint8_t> body, answer;
  uint8_t head[12];
  while (bench::read_all(fd, head, 12) && std::memcmp(head, "RAW1", 4) == 0) {
    const uint32_t answer_size = le32(head + 4), body_size = le32(head + 8);
    if (answer_size > (1u << 20) || body_size > (1u << 20)) break;
    body.resize(body_size);
    answer.resize(answer_size);
    if (!bench::read_all(fd, body.data(), body_size) || !bench::write_all(fd, answer.data(), answer_size)) break;
  }
  ::close(fd);
}

int raw_listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

class PingServant : public POA_Bench::Pinger {
 public:
  CORBA::Long ping(CORBA::Long n) override { return n + 1; }
};

}  // namespace

int main() {
  bench::raise_file_limit();
  CORBA::Environment env;
  PortableServer::POA* root = bench::root_poa();
  static bench::Echo servant;
  CORBA::Object* ref = root->servant_to_reference(&servant, env);
  static PingServant pinger;
  CORBA::Object* ping_ref = root->servant_to_reference(&pinger, env);
  CORBA::PolicyList none;
  PortableServer::POAManager* manager = root->the_POAManager(env);
  PortableServer::POA* child = root->create_POA("bench", manager, none, env);
  static bench::Echo child_servant;
  PortableServer::ObjectId* child_id = child->activate_object(&child_servant, env);
  CORBA::Object* child_ref = child->id_to_reference(*child_id, env);
  delete child_id;
  int argc = 1;
  char name[] = "tcp_bench_server";
  char* argv[] = {name, nullptr};
  CORBA::ORB* orb = CORBA::ORB_init(argc, argv, nullptr, env);
  char* ior = orb->object_to_string(ref, env);
  char* ping_ior = orb->object_to_string(ping_ref, env);
  char* child_ior = orb->object_to_string(child_ref, env);
  uint16_t port = 0;
  const int listener = raw_listener(&port);
  if (listener < 0) return 1;
  std::printf("%s\n%u %d\n%s\n%s\n", ior, port, ORBCTL_listen_port(), ping_ior, child_ior);
  std::fflush(stdout);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread(raw_echo, fd).detach();
    }
  }).detach();
  std::thread([orb] {
    CORBA::Environment e;
    orb->run(e);
  }).detach();
  // Serve until the benchmark closes our standard input.
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  CORBA::string_free(ior);
  CORBA::string_free(ping_ior);
  CORBA::string_free(child_ior);
  return 0;
}
