// Idle connections: opens many TCP connections to the ORB of a server
// process (tcp_bench_server, next to this program), sends nothing on them,
// and prints the server's threads, its resident memory per idle connection
// (what the server spends beyond the kernel's socket, which VmRSS does not
// count) and the CPU time it uses while they idle, all from /proc, in the
// same run.
//   idle_bench [CONNECTIONS]      (default 10000)
// It raises its own limit of open files (and the server raises its own);
// the server's connection limit is set above CONNECTIONS.
#include "bench_support.h"
#include "proc_figures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opens `count` connections to port, a batch at a time; the open ones.
std::vector<int> open_connections(uint16_t port, int count) {
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int batch = 256;
  while (static_cast<int>(fds.size()) < count) {
    std::vector<pollfd> pending;
    for (int i = 0; i < batch && static_cast<int>(fds.size() + pending.size()) < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) return fds;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return fds;
      }
      pending.push_back({fd, POLLOUT, 0});
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    while (done < pending.size() && std::chrono::steady_clock::now() < deadline) {
      if (::poll(pending.data(), pending.size(), 100) < 0) break;
      for (pollfd& p : pending)
        if (p.fd >= 0 && p.revents) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0)
            fds.push_back(p.fd);
          else
            ::close(p.fd);
          p.fd = -1;
          ++done;
        }
    }
    for (pollfd& p : pending)
      if (p.fd >= 0) ::close(p.fd);
    if (done < pending.size()) return fds;
  }
  return fds;
}

// Connections the server has closed (readable at end of stream or reset).
int closed_by_server(const std::vector<int>& fds) {
  int closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  ::signal(SIGPIPE, SIG_IGN);
  bench::raise_file_limit();
  const std::string limit = std::to_string(count + 1000);
  ::setenv("ORB_MAX_CONNECTIONS", limit.c_str(), 0);
  bench::TcpServer server;
  if (!bench::start_tcp_server(&server)) {
    std::fprintf(stderr, "idle_bench: the server did not start\n");
    return 1;
  }
  // One request first, so that what serving needs exists before the count.
  CORBA_Environment env{};
  void* ref = WZ_string_to_object(server.ior.c_str(), &env);
  if (!ref || !bench::lib_request(ref)) {
    std::fprintf(stderr, "idle_bench: the server does not answer\n");
    bench::stop_tcp_server(&server);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long threads_before = procinfo::status_field(server.pid, "Threads");
  const long rss_before = procinfo::status_field(server.pid, "VmRSS");
  const long files_before = procinfo::open_files(server.pid);

  const auto start = std::chrono::steady_clock::now();
  std::vector<int> fds = open_connections(server.orb_port, count);
  const double open_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The server may still be taking them in: the figures are read once they
  // have stopped changing (or after 30 s).
  long threads_after = -1, rss_after = -1, files_after = -1;
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long t = procinfo::status_field(server.pid, "Threads"), r = procinfo::status_field(server.pid, "VmRSS");
    const long f = procinfo::open_files(server.pid);
    const bool settled =
        i >= 3 && t == threads_after && f == files_after && r - rss_after <= rss_after / 200;
    threads_after = t;
    rss_after = r;
    files_after = f;
    if (settled) break;
  }
  const long cpu_before = procinfo::cpu_ms(server.pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle_cpu = procinfo::cpu_ms(server.pid) - cpu_before;
  const int closed = closed_by_server(fds);
  const bool served = bench::lib_request(ref);

  const int open = static_cast<int>(fds.size());
  const long accepted = files_after - files_before;
  std::printf("idle connections: %d asked, %d opened in %.1f s, %d of them closed by the server\n",
              count, open, open_s, closed);
  std::printf("  server accepted  %6ld of them (open descriptors %ld before, %ld after)\n",
              accepted, files_before, files_after);
  std::printf("  server threads   %6ld before, %6ld with the idle connections\n", threads_before,
              threads_after);
  std::printf("  server VmRSS     %6ld KiB before, %6ld KiB with them: %.0f bytes per accepted idle "
              "connection\n",
              rss_before, rss_after, accepted > 0 ? (rss_after - rss_before) * 1024.0 / accepted : 0.0);
  std::printf("  server CPU       %ld ms in 2 s of idling (%.1f %% of one core)\n", idle_cpu,
              idle_cpu / 20.0);
  std::printf("  a request on an existing connection meanwhile: %s\n", served ? "answered" : "FAILED");
  for (int fd : fds) ::close(fd);
  CORBA_object_release(ref, &env);
  bench::stop_tcp_server(&server);
  return 0;
}
