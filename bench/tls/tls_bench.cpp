// tls_bench: round trips and a 1 MiB echo over TLS, written with the
// standard C++ mapping so that the same source builds against our
// generated code and against the peer ORB's (TLS_BENCH_OMNIORB).
//
//   tls_bench server [ORB options...]     prints the IOR, serves until its input closes
//   tls_bench rate IOR THREADS CALLS      round trips per second (ping)
//   tls_bench echo IOR MIB CALLS          MB/s of payload, each way
//
// Ours reads its TLS settings (ORB_TLS_*) from the environment; the peer's
// are set here before ORB_init from BENCH_TLS_CA, BENCH_TLS_KEYFILE (its
// certificate and encrypted key) and BENCH_TLS_KEY_PASSWORD.
#ifdef TLS_BENCH_OMNIORB
#include "tls_echo.hh"
#include <omniORB4/sslContext.h>
#else
#include "tls_echo.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void peer_tls_from_environment() {
#ifdef TLS_BENCH_OMNIORB
  const char* ca = std::getenv("BENCH_TLS_CA");
  const char* keyfile = std::getenv("BENCH_TLS_KEYFILE");
  if (!ca || !keyfile) return;
  sslContext::certificate_authority_file = ca;
  sslContext::key_file = keyfile;
  sslContext::key_file_password = std::getenv("BENCH_TLS_KEY_PASSWORD");
#endif
}

class EchoServant : public virtual POA_TlsBench::Echo {
 public:
  void ping() override {}
  TlsBench::Octets* send_back(const TlsBench::Octets& data) override { return new TlsBench::Octets(data); }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  peer_tls_from_environment();
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  if (mode == "server") {
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POAManager_var manager = root->the_POAManager();
    static EchoServant servant;
    PortableServer::ObjectId_var oid = root->activate_object(&servant);
    CORBA::Object_var ref = root->id_to_reference(oid.in());
    CORBA::String_var ior = orb->object_to_string(ref);
    manager->activate();
    std::printf("%s\n", ior.in());
    std::fflush(stdout);
    std::thread runner([&] { orb->run(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    orb->shutdown(true);
    runner.join();
    orb->destroy();
    return 0;
  }
  if (argc != 5) return 2;
  CORBA::Object_var obj = orb->string_to_object(argv[2]);
  TlsBench::Echo_var echo = TlsBench::Echo::_narrow(obj);
  if (CORBA::is_nil(echo)) return 1;
  const long a = std::atol(argv[3]), calls = std::atol(argv[4]);
  echo->ping();   // connected and handshaken before the clock starts
  if (mode == "rate") {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (long t = 0; t < a; ++t)
      threads.emplace_back([&] {
        for (long i = 0; i < calls; ++i) echo->ping();
      });
    for (std::thread& t : threads) t.join();
    std::printf("%.0f\n", double(a * calls) / seconds_since(start));
  } else if (mode == "echo") {
    TlsBench::Octets data;
    data.length(static_cast<CORBA::ULong>(a << 20));
    for (CORBA::ULong i = 0; i < data.length(); ++i) data[i] = static_cast<CORBA::Octet>(i * 7);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
      TlsBench::Octets_var back = echo->send_back(data);
      if (back->length() != data.length()) return 1;
    }
    std::printf("%.1f\n", double(calls * (a << 20)) / 1e6 / seconds_since(start));
  } else {
    return 2;
  }
  orb->destroy();
  return 0;
}
