// Loopback TCP: GIOP round trips through the core's client request library
// against an Echo object served by another process (tcp_bench_server, next
// to this program), and as the reference a raw TCP ping-pong with the same
// number of bytes each way, measured in the same run. Beside them, the
// generated stub of Bench::Pinger (ping.idl) makes its `long ping(in long)`
// round trips against the same server.
//
// The client shares one connection per endpoint among its threads unless
// ORB_CLIENT_CONNECTIONS says more; this program sets it to 8 so that eight
// client threads use eight connections, like the eight raw connections
// (each run starts new threads; they take the connections the threads of
// the run before left).
//
// Run the one-thread cases with client and server on one CPU (taskset -c 0,
// inherited by the server) and the eight-thread cases unpinned;
// scripts/bench does both. At the end the program prints the ratio of GIOP
// to raw round trips per second for every case it ran, and the generated
// ping next to "_non_existent" and the raw ping-pong of that size.
#include "bench_support.h"
#include "ping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kRoundTrips = 10000;   // per thread, case and repetition

// A long repository id for the request with a payload.
const char* long_id() {
  static const std::string id = "IDL:Bench/" + std::string(300, 'x') + "/Echo:1.0";
  return id.c_str();
}

struct Server {
  bench::TcpServer process;
  void* ref = nullptr;          // the Echo object, remote
  Bench::Pinger_var pinger;     // the Pinger, remote
  // Bytes of a GIOP request and of its reply, per case (0 no payload, 1 _is_a).
  uint32_t request_bytes[2] = {0, 0};
  uint32_t reply_bytes[2] = {0, 0};
  bool ok = false;
};

void stop_server();

// Sizes of one request and its reply, taken by letting the request pass
// through a one-shot relay between this ORB and the server.
bool measure(Server& s, int payload) {
  return bench::wire_sizes(s.ref, s.process.orb_port, payload ? long_id() : nullptr, &s.request_bytes[payload],
                           &s.reply_bytes[payload]);
}

Server& server() {
  static Server s = [] {
    Server s;
    if (!bench::start_tcp_server(&s.process)) return s;
    CORBA_Environment env{};
    s.ref = WZ_string_to_object(s.process.ior.c_str(), &env);
    try {
      int argc = 1;
      char name[] = "tcp_bench";
      char* argv[] = {name, nullptr};
      CORBA::ORB_ptr orb = CORBA::ORB_init(argc, argv);  // kept for the process
      CORBA::Object_var obj = orb->string_to_object(s.process.ping_ior.c_str());
      s.pinger = Bench::Pinger::_narrow(obj);
    } catch (const CORBA::Exception&) {
      return s;
    }
    s.ok = s.ref && !CORBA::is_nil(s.pinger) && measure(s, 0) && measure(s, 1);
    std::atexit(stop_server);
    return s;
  }();
  return s;
}

void stop_server() { bench::stop_tcp_server(&server().process); }

// Round trips per second of every case, as the benchmark library reports
// them (all threads of a case over its real time).
std::map<std::string, double> rates;

// With repetitions the median is taken.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("items_per_second");
      const std::string key = run.run_name.function_name + "/" + run.run_name.args + "/threads:" +
                              std::to_string(run.threads);
      if (it != run.counters.end() && (median || !rates.count(key + "#median"))) {
        rates[key] = it->second.value;
        if (median) rates[key + "#median"] = 1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// GIOP round trips of "_non_existent" (arg 0 = 0) or "_is_a" with a
// 320-character id (arg 0 = 1) through the request library.
void BM_GiopRoundTrip(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("server not available");
    return;
  }
  const char* id = state.range(0) ? long_id() : nullptr;
  // The first request opens this thread's connection.
  if (!bench::lib_request(s.ref, id)) state.SkipWithError("request failed");
  for (auto _ : state) {
    if (!bench::lib_request(s.ref, id)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["bytes_out"] = benchmark::Counter(s.request_bytes[state.range(0)], benchmark::Counter::kAvgThreads);
  state.counters["bytes_in"] = benchmark::Counter(s.reply_bytes[state.range(0)], benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

// Round trips of Bench::Pinger::ping through its generated stub.
void BM_GeneratedPing(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("server not available");
    return;
  }
  try {
    CORBA::Long n = s.pinger->ping(0);  // opens this thread's connection
    for (auto _ : state) {
      const CORBA::Long r = s.pinger->ping(n);
      if (r != n + 1) {
        state.SkipWithError("wrong result");
        break;
      }
      n = r;
    }
  } catch (const CORBA::Exception& e) {
    state.SkipWithError(e._rep_id());
  }
  state.SetItemsProcessed(state.iterations());
}

// Raw TCP ping-pong with the bytes of the GIOP case of the same arg, one
// connection per thread.
void BM_RawPingPong(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("server not available");
    return;
  }
  const int fd = bench::connect_loopback(s.process.raw_port);
  if (fd < 0) {
    state.SkipWithError("raw connect failed");
    return;
  }
  const uint32_t out = s.request_bytes[state.range(0)], in = s.reply_bytes[state.range(0)];
  std::vector<uint8_t> msg(out, 0), answer(in);
  std::memcpy(msg.data(), "RAW1", 4);
  const uint32_t body = out - 12;
  for (int i = 0; i < 4; ++i) {
    msg[4 + i] = static_cast<uint8_t>(in >> (8 * i));
    msg[8 + i] = static_cast<uint8_t>(body >> (8 * i));
  }
  for (auto _ : state) {
    if (!bench::write_all(fd, msg.data(), msg.size()) || !bench::read_all(fd, answer.data(), answer.size())) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
  ::close(fd);
  state.counters["bytes_out"] = benchmark::Counter(out, benchmark::Counter::kAvgThreads);
  state.counters["bytes_in"] = benchmark::Counter(in, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

#define TCP_CASES(fn)                                                                      \
  BENCHMARK(fn)->Arg(0)->Arg(1)->ArgNames({"payload"})->Threads(1)->Threads(8)->UseRealTime() \
      ->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)
TCP_CASES(BM_RawPingPong);
TCP_CASES(BM_GiopRoundTrip);
BENCHMARK(BM_GeneratedPing)->Threads(1)->Threads(8)->UseRealTime()->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORB_CLIENT_CONNECTIONS", "8", 0);
  ::signal(SIGPIPE, SIG_IGN);
  // Raw and GIOP cases take turns, five times each, so that a change of
  // load on the machine falls on both alike; the medians are compared.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (char* a : args) given = given || std::strncmp(a, "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(aggregates);
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nGIOP / raw round trips per second (same run):\n");
  const std::string giop = "BM_GiopRoundTrip/", raw = "BM_RawPingPong/";
  for (const auto& kv : rates) {
    if (kv.first.compare(0, giop.size(), giop) != 0 || kv.first.find('#') != std::string::npos) continue;
    const std::string c = kv.first.substr(giop.size());
    auto r = rates.find(raw + c);
    if (r == rates.end() || r->second <= 0) continue;
    std::printf("  %-40s giop %9.0f/s  raw %9.0f/s  ratio %.2f\n", c.c_str(), kv.second, r->second,
                kv.second / r->second);
  }
  std::printf("\nGenerated ping beside _non_existent and raw (same run):\n");
  for (const char* threads : {"threads:1", "threads:8"}) {
    const std::string payload0 = std::string("payload:0/") + threads;
    auto ping = rates.find(std::string("BM_GeneratedPing//") + threads);
    auto plain = rates.find(giop + payload0), r = rates.find(raw + payload0);
    if (ping == rates.end() || plain == rates.end() || r == rates.end() || plain->second <= 0 || r->second <= 0)
      continue;
    std::printf("  %-10s ping %9.0f/s  _non_existent %9.0f/s  raw %9.0f/s  ping/raw %.2f  "
                "_non_existent/raw %.2f  ping/_non_existent %.2f\n",
                threads, ping->second, plain->second, r->second, ping->second / r->second,
                plain->second / r->second, ping->second / plain->second);
  }
  return 0;
}
