// Loopback TCP: GIOP round trips through the core's client request library
// against an Echo object served by another process (tcp_bench_server, next
// to this program), and as the reference a raw TCP ping-pong with the same
// number of bytes each way, measured in the same run.
//
// The client shares one connection per endpoint among its threads unless
// ORB_CLIENT_CONNECTIONS says more; this program sets it to 8 so that eight
// client threads use eight connections, like the eight raw connections.
//
// Run the one-thread cases with client and server on one CPU (taskset -c 0,
// inherited by the server) and the eight-thread cases unpinned;
// scripts/bench does both. At the end the program prints the ratio of GIOP
// to raw round trips per second for every case it ran.
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
  const uint32_t size = little ? (uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24)
                               : (uint32_t(h[11]) | uint32_t(h[10]) << 8 | uint32_t(h[9]) << 16 | uint32_t(h[8]) << 24);
  msg->resize(12 + size);
  return read_all(fd, msg->data() + 12, size);
}

// A long repository id for the request with a payload.
const char* long_id() {
  static const std::string id = "IDL:Bench/" + std::string(300, 'x') + "/Echo:1.0";
  return id.c_str();
}

struct Server {
  bench::TcpServer process;
  void* ref = nullptr;          // the Echo object, remote
  // Bytes of a GIOP request and of its reply, per case (0 no payload, 1 _is_a).
  uint32_t request_bytes[2] = {0, 0};
  uint32_t reply_bytes[2] = {0, 0};
  bool ok = false;
};

void stop_server();

// Sizes of one request and its reply, taken by letting the request pass
// through a one-shot relay between this ORB and the server.
bool measure(Server& s, int payload) {
  uint32_t key_len = 0;
  unsigned char* key = ORBCTL_object_key(s.ref, &key_len);
  if (!key) return false;
  std::string loc = "corbaloc:iiop:1.2@127.0.0.1:";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    CORBA_free(key);
    return false;
  }
  loc += std::to_string(ntohs(a.sin_port)) + "/";
  char hex[4];
  for (uint32_t i = 0; i < key_len; ++i) {
    std::snprintf(hex, sizeof hex, "%%%02X", key[i]);
    loc += hex;
  }
  CORBA_free(key);
  std::atomic<bool> relayed{false};
  std::thread relay([&] {
    const int in = ::accept(listener, nullptr, nullptr);
    const int out = connect_loopback(s.process.orb_port);
    std::vector<uint8_t> request, reply;
    if (in >= 0 && out >= 0 && read_giop(in, &request) && write_all(out, request.data(), request.size()) &&
        read_giop(out, &reply) && write_all(in, reply.data(), reply.size())) {
      s.request_bytes[payload] = static_cast<uint32_t>(request.size());
      s.reply_bytes[payload] = static_cast<uint32_t>(reply.size());
      relayed = true;
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  });
  CORBA_Environment env{};
  void* via = WZ_string_to_object(loc.c_str(), &env);
  const bool answered = via && bench::lib_request(via, payload ? long_id() : nullptr);
  relay.join();
  ::close(listener);
  CORBA_object_release(via, &env);
  return answered && relayed;
}

Server& server() {
  static Server s = [] {
    Server s;
    if (!bench::start_tcp_server(&s.process)) return s;
    CORBA_Environment env{};
    s.ref = WZ_string_to_object(s.process.ior.c_str(), &env);
    s.ok = s.ref && measure(s, 0) && measure(s, 1);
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

// Raw TCP ping-pong with the bytes of the GIOP case of the same arg, one
// connection per thread.
void BM_RawPingPong(benchmark::State& state) {
  Server& s = server();
  if (!s.ok) {
    state.SkipWithError("server not available");
    return;
  }
  const int fd = connect_loopback(s.process.raw_port);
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
    if (!write_all(fd, msg.data(), msg.size()) || !read_all(fd, answer.data(), answer.size())) {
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
  return 0;
}
