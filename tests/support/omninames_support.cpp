#include "omninames_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace naming_test {

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. Once the
// socket is closed the port is no longer reserved, which is why the constructor allows for losing
// it.
unsigned free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

// A completed TCP connect is the sign of readiness; no GIOP message is exchanged.
bool accepts(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Asks politely first, polling 200 times at 10 ms, so about 2 s; then SIGKILL and a blocking
// waitpid, so that no zombie stays behind.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

NamingServer::NamingServer() {
  char tmpl[] = "/tmp/orbpoa-names-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  // A port taken meanwhile by another program makes omniNames fail: a few
  // tries, each bounded in time.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    unsigned port = free_port();
    std::string p = std::to_string(port);
    std::string endpoint = "giop:tcp:127.0.0.1:" + p;
    std::string log = dir_ + "/omninames.out";
    pid_t pid = ::fork();
    if (pid == 0) {
      // It goes with the test process, also when that one dies.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::execlp("omniNames", "omniNames", "-start", p.c_str(), "-always", "-datadir", dir_.c_str(),
               "-ORBendPoint", endpoint.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) break;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {   // at most 5 s
      if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
      up = accepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      pid_ = pid;
      port_ = port;
      // It accepts connections a moment before its root context serves:
      // the line naming the root context comes then (at most 5 s).
      for (int i = 0; i < 500 && output().find("Root context is") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      stop(pid);
    }
  }
}

NamingServer::~NamingServer() {
  // The server goes first, so it can't write files while they are being removed. rmdir takes only
  // an empty directory, so each file omniNames leaves there has to be in the list below.
  if (pid_ > 0) stop(pid_);
  if (!dir_.empty()) {
    for (const char* f : {"/omninames.out", "/omninames-vm.dat", "/omninames-vm.bak", "/omninames-vm.log"})
      ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
}

NamingServer* NamingServerTest::server_ = nullptr;

void NamingServerTest::SetUp() {
  // A failed assertion returns before ORB_init, leaving orb_ null for TearDown; the server's log
  // becomes the failure message.
  ASSERT_TRUE(server_->running()) << server_->output();
  int argc = 0;
  CORBA::Environment env;
  orb_ = CORBA::ORB_init(argc, nullptr, nullptr, env);
}

std::string NamingServer::corbaloc() const { return "corbaloc::" + address() + "/NameService"; }

std::string NamingServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string NamingServer::output() const {
  std::ifstream in(dir_ + "/omninames.out");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace naming_test
