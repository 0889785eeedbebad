// A fixed number of calls of one kind, for scripts/bench to count under
// callgrind: the difference of two runs with different counts, divided by
// the difference of the counts, is the cost of one call, free of the
// start-up and shutdown work.
//   call_counts client IOR N   N remote "_non_existent" through the request library
//   call_counts ping IOR N     N remote Bench::Pinger::ping through the generated stub (ping.idl)
//   call_counts colloc N       N collocated "_non_existent" through the core's server side
//   call_counts stub N         N collocated "_non_existent" through the request library
//   call_counts direct N       N collocated Bench::Pinger::ping through the generated stub
//   call_counts base N         N collocated "_non_existent" through a plain object reference
//                              (CORBA::Object::_non_existent) on a generated servant
//   call_counts activate N     N activations into a SYSTEM_ID, UNIQUE_ID, RETAIN POA
//   call_counts time-activate N  the same, prints the nanoseconds they took
//   call_counts bytes IOR PORT two remote "_non_existent" through a relay to PORT; prints
//                              the bytes of the second request, of its reply and of the object key
//   call_counts rate IOR T N   T threads each make N remote "_non_existent" through the request
//                              library; prints round trips per second (as the peer's rate program:
//                              one call first, then the threads started and joined inside the time)
// The server side is counted on tcp_bench_server while this program calls it.
#include "bench_support.h"
#include "ping.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: call_counts client IOR N | ping IOR N | colloc N | stub N | direct N | base N | activate N | bytes IOR PORT\n");
    return 2;
  }
  const char* mode = argv[1];
  const long n = std::atol(argv[argc - 1]);
  CORBA::Environment env;
  if (std::strcmp(mode, "client") == 0 && argc == 4) {
    bench::root_poa();
    CORBA_Environment cenv{};
    void* ref = WZ_string_to_object(argv[2], &cenv);
    if (!ref) return 1;
    for (long i = 0; i < n; ++i)
      if (!bench::lib_request(ref)) return 1;
    CORBA_object_release(ref, &cenv);
    return 0;
  }
  if (std::strcmp(mode, "rate") == 0 && argc == 5) {
    bench::root_poa();
    CORBA_Environment cenv{};
    void* ref = WZ_string_to_object(argv[2], &cenv);
    const int threads = std::atoi(argv[3]);
    if (!ref || threads < 1 || !bench::lib_request(ref)) return 1;
    std::vector<std::thread> pool;
    std::vector<char> failed(threads, 0);
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (long i = 0; i < n && !failed[t]; ++i) failed[t] = !bench::lib_request(ref);
      });
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (char f : failed)
      if (f) return 1;
    std::printf("%.0f\n", threads * n / s);
    CORBA_object_release(ref, &cenv);
    return 0;
  }
  if (std::strcmp(mode, "ping") == 0 && argc == 4) {
    bench::root_poa();
    try {
      int orb_argc = 1;
      char name[] = "call_counts";
      char* orb_argv[] = {name, nullptr};
      CORBA::ORB_ptr orb = CORBA::ORB_init(orb_argc, orb_argv);
      CORBA::Object_var obj = orb->string_to_object(argv[2]);
      Bench::Pinger_var pinger = Bench::Pinger::_narrow(obj);
      if (CORBA::is_nil(pinger)) return 1;
      CORBA::Long k = 0;
      for (long i = 0; i < n; ++i) k = pinger->ping(k);
      return k == n ? 0 : 1;
    } catch (const CORBA::Exception&) {
      return 1;
    }
  }
  if (std::strcmp(mode, "bytes") == 0 && argc == 4) {
    bench::root_poa();
    CORBA_Environment cenv{};
    void* ref = WZ_string_to_object(argv[2], &cenv);
    uint32_t request = 0, reply = 0, key = 0;
    if (!ref || !bench::wire_sizes(ref, static_cast<uint16_t>(n), nullptr, &request, &reply)) return 1;
    CORBA_free(ORBCTL_object_key(ref, &key));
    std::printf("%u %u %u\n", request, reply, key);
    CORBA_object_release(ref, &cenv);
    return 0;
  }
  const bool timed = std::strcmp(mode, "time-activate") == 0;
  if (timed || std::strcmp(mode, "activate") == 0) {
    PortableServer::POA* poa = bench::make_poa({});
    std::vector<bench::Echo> servants(n);
    std::vector<PortableServer::ObjectId*> ids(n);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) ids[i] = poa->activate_object(&servants[i], env);
    const auto took = std::chrono::steady_clock::now() - start;
    if (timed) std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    for (auto* id : ids) delete id;
    poa->destroy(0, 0, env);
    CORBA::release(poa);
    return 0;
  }
  const bool base = std::strcmp(mode, "base") == 0;
  if (base || std::strcmp(mode, "direct") == 0) {
    struct Pinger : POA_Bench::Pinger {
      CORBA::Long ping(CORBA::Long v) override { return v + 1; }
    };
    PortableServer::POA* poa = bench::make_poa({});
    static Pinger servant;
    std::unique_ptr<PortableServer::ObjectId> id(poa->activate_object(&servant, env));
    CORBA::Object_var obj = poa->id_to_reference(*id, env);
    if (base) {
      CORBA::Boolean gone = 0;
      for (long i = 0; i < n; ++i) gone |= obj->_non_existent(env);
      return gone ? 1 : 0;
    }
    Bench::Pinger_var pinger = Bench::Pinger::_narrow(obj.in());
    CORBA::Long v = 0;
    for (long i = 0; i < n; ++i) v = pinger->ping(v);
    return v == n ? 0 : 1;
  }
  const bool stub = std::strcmp(mode, "stub") == 0;
  if (!stub && std::strcmp(mode, "colloc") != 0) return 2;
  PortableServer::POA* poa = bench::make_poa({});
  static bench::Echo servant;
  std::unique_ptr<PortableServer::ObjectId> id(poa->activate_object(&servant, env));
  CORBA::Object* ref = poa->id_to_reference(*id, env);
  for (long i = 0; i < n; ++i)
    if (!(stub ? bench::lib_request(ref->get_ref()) : bench::request(ref->get_ref()))) return 1;
  CORBA::release(ref);
  return 0;
}
