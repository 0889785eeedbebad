// The bulk-data benchmark of scripts/bench: large arguments and results
// through Bulk::Pipe (bulk.idl). The same source builds against this ORB
// (CMake target bulk_pipe) and against the peer ORB (scripts/bench builds
// it with BULK_PEER defined); only the ORB's start differs. Besides the
// ORB it carries a plain TCP ping-pong, the reference for the rates.
//   bulk_pipe server                  serve one Pipe; prints its IOR, ends when stdin closes
//   bulk_pipe client IOR CASE SIZE    calls CASE for about BULK_SECONDS (default 0.3);
//                                     prints MB/s of payload (both directions)
//   bulk_pipe tcp-server              plain TCP echo; prints its port, ends when stdin closes
//   bulk_pipe tcp PORT SIZE           ping-pong of SIZE bytes each way; prints MB/s
// Cases: echo (sequence<octet> of SIZE bytes there and back), take (one-way
// sequence<octet> of SIZE bytes, then one echo of nothing to wait for
// them), twice (sequence<double> of SIZE elements, doubled), table
// (sequence<Record> of SIZE records), any (sequence<Record> of SIZE records
// put into an any, sent there and back, taken out).
#include "bulk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

CORBA::ORB_ptr start_orb(int& argc, char** argv) {
#ifdef BULK_PEER
  return CORBA::ORB_init(argc, argv);
#else
  CORBA::Environment env;
  return CORBA::ORB_init(argc, argv, nullptr, env);
#endif
}

class PipeServant : public POA_Bulk::Pipe {
 public:
  Bulk::Octets* echo(const Bulk::Octets& data) override { return new Bulk::Octets(data); }
  void take(const Bulk::Octets& data) override { taken_ += data.length(); }
  Bulk::Doubles* twice(const Bulk::Doubles& values) override {
    Bulk::Doubles* out = new Bulk::Doubles(values);
    for (CORBA::ULong i = 0; i < out->length(); ++i) (*out)[i] *= 2;
    return out;
  }
  Bulk::Records* table(const Bulk::Records& rows) override { return new Bulk::Records(rows); }
  CORBA::Any* carry(const CORBA::Any& value) override { return new CORBA::Any(value); }

 private:
  unsigned long taken_ = 0;
};

void wait_for_stdin_close() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

using Clock = std::chrono::steady_clock;

double seconds_budget() {
  const char* s = std::getenv("BULK_SECONDS");
  return s ? std::atof(s) : 0.3;
}

// Runs `call` (which returns the payload bytes it moved) for the time
// budget, at least three times, after one call to warm up; MB/s.
template <class F>
double rate(F call) {
  call();
  const double budget = seconds_budget();
  double bytes = 0;
  long calls = 0;
  const auto start = Clock::now();
  double took = 0;
  do {
    bytes += call();
    ++calls;
    took = std::chrono::duration<double>(Clock::now() - start).count();
  } while (calls < 3 || took < budget);
  return bytes / took / 1e6;
}

int client(CORBA::ORB_ptr orb, const char* ior, const std::string& what, CORBA::ULong size) {
  CORBA::Object_var obj = orb->string_to_object(ior);
  Bulk::Pipe_var pipe = Bulk::Pipe::_narrow(obj);
  if (CORBA::is_nil(pipe)) return 1;
  double mbs = 0;
  if (what == "echo" || what == "take") {
    Bulk::Octets data;
    data.length(size);
    if (size) std::memset(data.get_buffer(), 0x5a, size);
    if (what == "echo") {
      mbs = rate([&] {
        Bulk::Octets_var back = pipe->echo(data);
        if (back->length() != size) std::abort();
        return 2.0 * size;
      });
    } else {
      Bulk::Octets none;
      mbs = rate([&] {
        for (int i = 0; i < 8; ++i) pipe->take(data);
        Bulk::Octets_var back = pipe->echo(none);
        return 8.0 * size;
      });
    }
  } else if (what == "twice") {
    Bulk::Doubles values;
    values.length(size);
    for (CORBA::ULong i = 0; i < size; ++i) values[i] = i * 0.5;
    mbs = rate([&] {
      Bulk::Doubles_var back = pipe->twice(values);
      if (back->length() != size || (size > 1 && back[1] != 1.0)) std::abort();
      return 2.0 * 8 * size;
    });
  } else if (what == "table" || what == "any") {
    Bulk::Records rows;
    rows.length(size);
    double payload = 0;
    for (CORBA::ULong i = 0; i < size; ++i) {
      rows[i].id = static_cast<CORBA::Long>(i);
      rows[i].name = CORBA::string_dup(("record " + std::to_string(i)).c_str());
      rows[i].value = i * 0.25;
      payload += 4 + 4 + std::strlen(rows[i].name) + 1 + 8;
    }
    if (what == "table") {
      mbs = rate([&] {
        Bulk::Records_var back = pipe->table(rows);
        if (back->length() != size) std::abort();
        return 2.0 * payload;
      });
    } else {
      mbs = rate([&] {
        CORBA::Any sent;
        sent <<= rows;
        CORBA::Any_var back = pipe->carry(sent);
        const Bulk::Records* out = nullptr;
        if (!(back.in() >>= out) || out->length() != size) std::abort();
        return 2.0 * payload;
      });
    }
  } else {
    return 2;
  }
  std::printf("%.0f\n", mbs);
  return 0;
}

bool read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Plain TCP echo: a 4-byte size (machine order), then that many bytes,
// answered with as many.
int tcp_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      no_delay(fd);
      std::thread([fd] {
        std::vector<char> body;
        uint32_t n;
        while (read_all(fd, reinterpret_cast<char*>(&n), 4) && n <= (64u << 20)) {
          body.resize(n);
          if (!read_all(fd, body.data(), n) || !write_all(fd, body.data(), n)) break;
        }
        ::close(fd);
      }).detach();
    }
  }).detach();
  wait_for_stdin_close();
  return 0;
}

int tcp_client(unsigned port, uint32_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  no_delay(fd);
  std::vector<char> out(4 + size, 0x5a), in(size);
  std::memcpy(out.data(), &size, 4);
  const double mbs = rate([&] {
    if (!write_all(fd, out.data(), out.size()) || !read_all(fd, in.data(), size)) std::abort();
    return 2.0 * size;
  });
  ::close(fd);
  std::printf("%.0f\n", mbs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "tcp-server") return tcp_server();
  if (mode == "tcp" && argc == 4) return tcp_client(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  try {
    CORBA::ORB_ptr orb = start_orb(argc, argv);
    if (mode == "server") {
      CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
      PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
      PortableServer::POAManager_var manager = root->the_POAManager();
      manager->activate();
      PipeServant* servant = new PipeServant;
      PortableServer::ObjectId_var id = root->activate_object(servant);
      CORBA::Object_var ref = root->id_to_reference(id);
      CORBA::String_var ior = orb->object_to_string(ref);
      std::printf("%s\n", static_cast<const char*>(ior));
      std::fflush(stdout);
      std::thread([orb] { orb->run(); }).detach();
      wait_for_stdin_close();
      std::_Exit(0);
    }
    if (mode == "client" && argc == 5) {
      const int rc = client(orb, argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
      std::fflush(stdout);
      std::_Exit(rc);
    }
  } catch (const CORBA::Exception&) {
    std::fprintf(stderr, "bulk_pipe: CORBA exception\n");
    return 1;
  }
  return 2;
}
