// The server process of the hostile-clients tests (tests/test_hostile_clients.cpp)
// and, with --call, a client of it. Its settings come from its environment.
//
// Server (no arguments): serves two objects on the root POA. "echo" answers
// "ping" at once; "hang" answers "hang" only once the test has released it,
// so each such request keeps the thread serving it until then. It prints
//   ready <port> <echo key in hex> <hang key in hex> <IOR of echo> <TLS port, 0: none>
// and then reads commands from standard input, one a line, answering each
// with "ok <command>" (or "failed <command>"):
//   hold      the root POA manager holds requests
//   activate  the root POA manager lets them through again
//   release   every hung request returns, and later ones return at once
//   count     answers "ok count <hang requests begun> <requests waiting for a
//             request thread>"
//   destroy   destroys the ORB and answers "ok destroy <threads before the
//             ORB started> <threads once destroy has returned>"
// The end of its input ends the process.
//
// Client (--call IOR [-ORB options]): for each line "call" read from standard
// input it makes one _non_existent request on the object and answers
//   ok <milliseconds>
//   exception <core id> <minor> <completion> <milliseconds>
// The end of its input ends it.
//
// Threads: the main thread reads the commands; the ORB serves on its own.
// The release flag is guarded by release_mutex; the count of hang requests
// begun is an atomic.
#include <poa.h>
#include <orbcore_control.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex release_mutex;
std::condition_variable released_cv;
bool released = false;
std::atomic<long> hangs_begun{0};

// The operation of a request, "" when the core cannot tell it.
std::string operation_of(CORBA::ServerRequest* request) {
  CORBA_Environment cenv{};
  char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
  std::string name = op ? op : "";
  CORBA_free(op);
  return name;
}

void reply_normally(CORBA::ServerRequest* request) {
  CORBA_Environment cenv{};
  void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
  if (server_CORBA_ServerRequest_response_expected(request->get_ref(), &cenv))
    WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
}

// Answers `operation` with an empty normal reply, after wait() when given.
class Servant : public PortableServer::ServantBase {
 public:
  Servant(const char* operation, bool hangs) : operation_(operation), hangs_(hangs) {
    _intf = const_cast<char*>("IDL:Hostile/Target:1.0");
  }
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    if (operation_of(request) != operation_) return PortableServer::ServantBase::invoke(request, env);
    if (hangs_) {
      ++hangs_begun;
      std::unique_lock<std::mutex> lock(release_mutex);
      released_cv.wait(lock, [] { return released; });
    }
    reply_normally(request);
    return 1;
  }

 private:
  const char* operation_;
  bool hangs_;
};

std::string hex(const unsigned char* p, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string key_hex(CORBA::Object* ref) {
  uint32_t n = 0;
  unsigned char* key = ORBCTL_object_key(ref->get_ref(), &n);
  std::string text = key ? hex(key, n) : "";
  CORBA_free(key);
  return text;
}

// The threads of this process.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

int serve(int argc, char** argv) {
  // A sanitizer's runtime may start a thread of its own with the first
  // thread of the process: that one is there before counting starts.
  std::thread([] {}).join();
  const int threads_at_start = thread_count();
  // With an implementation name the POA manager holds the core's queue group.
  ::setenv("QJ_IMPLID", "HostileServer", 0);
  CORBA::Environment env;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, nullptr, env);
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA", env);
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = root->the_POAManager(env);
  static Servant echo("ping", false), hang("hang", true);
  CORBA::Object_var echo_ref = root->servant_to_reference(&echo, env);
  CORBA::Object_var hang_ref = root->servant_to_reference(&hang, env);
  CORBA::String_var ior = orb->object_to_string(echo_ref, env);
  manager->activate(env);
  std::thread([&orb] {
    CORBA::Environment e;
    orb->run(e);
  }).detach();
  std::printf("ready %d %s %s %s %d\n", ORBCTL_listen_port(), key_hex(echo_ref).c_str(),
              key_hex(hang_ref).c_str(), ior.in(), ORBCTL_tls_listen_port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") {
      std::printf("ok count %ld %zu\n", hangs_begun.load(), ORBCTL_waiting_count());
      std::fflush(stdout);
      continue;
    }
    if (line == "destroy") {
      orb->destroy(env);
      // A joined thread may stay listed for a moment, until the kernel
      // lets it go (the thread that ran orb->run ends on its own too).
      int left = thread_count();
      for (int i = 0; i < 500 && left > threads_at_start; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        left = thread_count();
      }
      std::printf("ok destroy %d %d\n", threads_at_start, left);
      std::fflush(stdout);
      continue;
    }
    bool ok = true;
    try {
      if (line == "hold") {
        manager->hold_requests(0, env);
      } else if (line == "activate") {
        manager->activate(env);
      } else if (line == "release") {
        std::lock_guard<std::mutex> lock(release_mutex);
        released = true;
        released_cv.notify_all();
      } else {
        ok = false;
      }
    } catch (const CORBA::Exception&) {
      ok = false;
    }
    std::printf("%s %s\n", ok ? "ok" : "failed", line.c_str());
    std::fflush(stdout);
  }
  // Hung requests may still run: leave without tearing anything down.
  std::fflush(stdout);
  std::_Exit(0);
}

int call(int argc, char** argv) {
  const char* ior = argv[2];
  CORBA::Environment env;
  int orb_argc = argc - 2;  // the program name and the ORB options
  argv[2] = argv[0];
  CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, argv + 2, nullptr, env);
  CORBA::Object_var target = orb->string_to_object(ior, env);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "call") continue;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
    };
    try {
      target->_non_existent(env);
      std::printf("ok %ld\n", elapsed());
    } catch (const CORBA::SystemException& e) {
      std::printf("exception %s %u %u %ld\n", e.id(), e.minor(), e.completed(), elapsed());
    } catch (const CORBA::Exception& e) {
      std::printf("exception %s 0 0 %ld\n", e.id(), elapsed());
    }
    std::fflush(stdout);
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--call") == 0) return call(argc, argv);
  return serve(argc, argv);
}
