// The peer ORB's side of scripts/bench: the same calls as call_counts and
// the loopback cases, made with the peer ORB, so that both are measured in
// one run. scripts/bench builds it (stubs generated at build time) only
// when the peer ORB is installed.
//   omni_partner server              serve one Echo of the root POA and one of a child POA
//                                    ("bench"); prints their IORs, ends when stdin closes
//   omni_partner client IOR N        N remote "_non_existent"
//   omni_partner colloc N            N collocated "_non_existent"
//   omni_partner activate N          N activations into a child of the root POA
//   omni_partner time-activate N     the same, prints the nanoseconds they took
//   omni_partner rate IOR T N        T threads each make N remote "_non_existent";
//                                    prints round trips per second
//   omni_partner bytes IOR           two remote "_non_existent" through a relay; prints
//                                    the bytes of the second request, its reply, the key
#include "echo.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class EchoServant : public POA_Bench::Echo {
 public:
  void ping() override {}
};

PortableServer::POA_ptr root_poa(CORBA::ORB_ptr orb) {
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_ptr poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();
  return poa;
}

long activate(PortableServer::POA_ptr root, long n) {
  CORBA::PolicyList none;
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = root->create_POA("bench", manager, none);
  std::vector<EchoServant> servants(n);
  std::vector<PortableServer::ObjectId*> ids(n);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) ids[i] = poa->activate_object(&servants[i]);
  const auto took = std::chrono::steady_clock::now() - start;
  for (auto* id : ids) delete id;
  poa->destroy(false, true);
  return static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

// The object key and port of the first IIOP profile of a stringified IOR.
bool parse_ior(const std::string& ior, std::string* key, unsigned* port) {
  if (ior.compare(0, 4, "IOR:") != 0) return false;
  std::vector<unsigned char> b;
  for (size_t i = 4; i + 1 < ior.size(); i += 2) b.push_back(static_cast<unsigned char>(std::stoul(ior.substr(i, 2), nullptr, 16)));
  size_t p = 0;
  bool little = false;
  auto align = [&](size_t base, size_t a) { p = base + ((p - base + a - 1) / a) * a; };
  auto u32 = [&](size_t base) -> uint32_t {
    align(base, 4);
    if (p + 4 > b.size()) return 0;
    uint32_t v = little ? (b[p] | b[p + 1] << 8 | b[p + 2] << 16 | uint32_t(b[p + 3]) << 24)
                        : (uint32_t(b[p]) << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3]);
    p += 4;
    return v;
  };
  little = b.at(0) & 1;
  p = 1;
  p += u32(0);                    // type id
  const uint32_t profiles = u32(0);
  for (uint32_t i = 0; i < profiles; ++i) {
    const uint32_t tag = u32(0), len = u32(0);
    const size_t end = p + len;
    if (tag != 0) { p = end; continue; }
    const size_t base = p;
    const bool outer = little;
    little = b.at(p) & 1;
    p += 3;                       // byte order, version
    p += u32(base);               // host
    align(base, 2);
    *port = little ? (b[p] | b[p + 1] << 8) : (b[p] << 8 | b[p + 1]);
    p += 2;
    const uint32_t klen = u32(base);
    key->assign(reinterpret_cast<const char*>(&b[p]), klen);
    little = outer;
    return true;
  }
  return false;
}

bool read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One GIOP message from `in`, passed on to `out`; its size, or 0.
size_t pass_message(int in, int out) {
  unsigned char h[12];
  if (!read_all(in, h, 12)) return 0;
  const bool little = h[6] & 1;
  const uint32_t size = little ? (h[8] | h[9] << 8 | h[10] << 16 | uint32_t(h[11]) << 24)
                               : (uint32_t(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11]);
  std::vector<unsigned char> m(12 + size);
  std::memcpy(m.data(), h, 12);
  if (!read_all(in, m.data() + 12, size)) return 0;
  if (::send(out, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return 0;
  return m.size();
}

}  // namespace

int main(int argc, char** argv) {
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  PortableServer::POA_var root = root_poa(orb);
  if (mode == "server") {
    EchoServant* servant = new EchoServant;
    PortableServer::ObjectId_var id = root->activate_object(servant);
    CORBA::Object_var ref = root->id_to_reference(id);
    CORBA::String_var ior = orb->object_to_string(ref);
    // The second line: an object of a child of the root POA ("bench").
    CORBA::PolicyList none;
    PortableServer::POAManager_var manager = root->the_POAManager();
    PortableServer::POA_var child = root->create_POA("bench", manager, none);
    PortableServer::ObjectId_var child_id = child->activate_object(new EchoServant);
    CORBA::Object_var child_ref = child->id_to_reference(child_id);
    CORBA::String_var child_ior = orb->object_to_string(child_ref);
    std::printf("%s\n%s\n", static_cast<const char*>(ior), static_cast<const char*>(child_ior));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    orb->destroy();
    return 0;
  }
  if (mode == "client" && argc == 4) {
    CORBA::Object_var ref = orb->string_to_object(argv[2]);
    const long n = std::atol(argv[3]);
    for (long i = 0; i < n; ++i) ref->_non_existent();
    orb->destroy();
    return 0;
  }
  if (mode == "colloc" && argc == 3) {
    EchoServant servant;
    PortableServer::ObjectId_var id = root->activate_object(&servant);
    CORBA::Object_var ref = root->id_to_reference(id);
    const long n = std::atol(argv[2]);
    for (long i = 0; i < n; ++i) ref->_non_existent();
    root->deactivate_object(id);
    orb->destroy();
    return 0;
  }
  if ((mode == "activate" || mode == "time-activate") && argc == 3) {
    const long ns = activate(root, std::atol(argv[2]));
    if (mode == "time-activate") std::printf("%ld\n", ns);
    orb->destroy();
    return 0;
  }
  if (mode == "rate" && argc == 5) {
    CORBA::Object_var ref = orb->string_to_object(argv[2]);
    const int threads = std::atoi(argv[3]);
    const long n = std::atol(argv[4]);
    ref->_non_existent();
    std::vector<std::thread> pool;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (long i = 0; i < n; ++i) ref->_non_existent();
      });
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", threads * n / s);
    orb->destroy();
    return 0;
  }
  if (mode == "bytes" && argc == 3) {
    std::string key;
    unsigned port = 0;
    if (!parse_ior(argv[2], &key, &port)) return 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return 1;
    std::string loc = "corbaloc::1.2@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    char hex[4];
    for (unsigned char c : key) {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      loc += hex;
    }
    size_t request = 0, reply = 0;
    std::thread relay([&] {
      const int in = ::accept(listener, nullptr, nullptr);
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in s{};
      s.sin_family = AF_INET;
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      s.sin_port = htons(static_cast<uint16_t>(port));
      // Two round trips; the sizes are the second's (a connection in use).
      if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) {
        for (int round = 0; round < 2; ++round) {
          request = pass_message(in, out);
          reply = pass_message(out, in);
        }
      }
      ::close(in);
      ::close(out);
    });
    CORBA::Object_var ref = orb->string_to_object(loc.c_str());
    ref->_non_existent();
    ref->_non_existent();
    relay.join();
    ::close(listener);
    std::printf("%zu %zu %zu\n", request, reply, key.size());
    orb->destroy();
    return 0;
  }
  return 2;
}
