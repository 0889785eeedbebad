// Dynamic requests of several threads on one client connection: deferred
// requests polled and read while other threads wait for replies of their
// own (the reading of the connection passes between them), requests
// released before their replies came, and get_next_response called by two
// threads over one batch. The client is a process of its own (this program
// started again) calling a server in the test's process, so that its
// requests go over TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "direct.h"
#include "requests_support.h"

namespace {

const char kClientMarker[] = "DII_CONCURRENCY_CHILD";

// step(tag, n): n + 1; with tag "slow" after n milliseconds.
class ProbeServant : public POA_Direct::Probe {
 public:
  CORBA::Long step(const char* tag, CORBA::Long n) override {
    if (std::string(tag) == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(n));
    return n + 1;
  }
};

CORBA::Request_ptr step(CORBA::Object_ptr target, const char* tag, CORBA::Long n) {
  CORBA::Request_ptr req = target->_request("step");
  req->add_in_arg() <<= tag;
  req->add_in_arg() <<= n;
  req->set_return_type(CORBA::_tc_long);
  return req;
}

// The result of a request that has its reply; -1 for none.
CORBA::Long result_of(CORBA::Request_ptr req) {
  CORBA::Long r = -1;
  if (req->env()->exception() || !(req->return_value() >>= r)) return -1;
  return r;
}

std::atomic<int> failures{0};

void expect(bool ok, const char* what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL %s\n", what);
  std::fflush(stdout);
}

// Deferred requests polled until their replies came, some released first.
void deferred_caller(CORBA::Object_ptr target, int id) {
  for (int i = 0; i < 40; ++i) {
    const CORBA::Long n = id * 1000 + i;
    CORBA::Request_var slow = step(target, "slow", 1);
    CORBA::Request_var quick = step(target, "x", n);
    slow->send_deferred();
    quick->send_deferred();
    if (i % 5 == 4) continue;  // both released unanswered
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!(ready = quick->poll_response()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
    expect(ready, "a deferred reply seen by poll_response");
    quick->get_response();
    expect(result_of(quick.in()) == n + 1, "deferred result");
    slow->get_response();
    expect(result_of(slow.in()) == 2, "slow deferred result");
  }
}

// Requests waited for, on the same connection.
void waiting_caller(CORBA::Object_ptr target, int id) {
  for (int i = 0; i < 80; ++i) {
    const CORBA::Long n = id * 1000 + i;
    CORBA::Request_var req = step(target, "x", n);
    req->invoke();
    expect(result_of(req.in()) == n + 1, "invoked result");
  }
}

// One batch sent deferred, its replies taken by two threads at once: each
// request comes back once.
void batch(CORBA::ORB_ptr orb, CORBA::Object_ptr target) {
  const CORBA::ULong count = 24;
  CORBA::ORB::RequestSeq reqs;
  reqs.length(count);
  for (CORBA::ULong i = 0; i < count; ++i) reqs[i] = step(target, i % 3 ? "x" : "slow", static_cast<CORBA::Long>(i));
  orb->send_multiple_requests_deferred(reqs);
  std::mutex m;
  std::multiset<CORBA::Long> seen;
  auto take = [&] {
    for (CORBA::ULong k = 0; k < count / 2; ++k) {
      CORBA::Request_var done;
      orb->get_next_response(done.out());
      done->get_response();
      std::lock_guard<std::mutex> lock(m);
      seen.insert(result_of(done.in()));
    }
  };
  std::thread a(take), b(take);
  a.join();
  b.join();
  std::multiset<CORBA::Long> want;
  for (CORBA::ULong i = 0; i < count; ++i) want.insert(static_cast<CORBA::Long>(i + 1));
  expect(seen == want, "each request of the batch came back once");
}

TEST(DiiConcurrencyChild, Calls) {
  if (!std::getenv(kClientMarker)) GTEST_SKIP() << "runs only as the client process of DiiConcurrency";
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  CORBA::Object_var target = orb->string_to_object(std::getenv("DII_CONCURRENCY_IOR"));
  std::vector<std::thread> threads;
  for (int id = 0; id < 3; ++id) threads.emplace_back(deferred_caller, target.in(), id);
  for (int id = 3; id < 5; ++id) threads.emplace_back(waiting_caller, target.in(), id);
  for (std::thread& t : threads) t.join();
  batch(orb, target);
  target = CORBA::Object::_nil();
  orb->destroy();
  std::printf("DII %s\n", failures.load() ? "FAILED" : "OK");
  std::fflush(stdout);
}

TEST(DiiConcurrency, ThreadsShareTheConnectionOfTheirDeferredRequests) {
  // Lives as long as the process: its requests came over sockets, which
  // the thread checker does not count as ordering them before a destructor.
  static ProbeServant* const servant = new ProbeServant;
  PortableServer::POA* root = reqtest::root_poa();
  PortableServer::POAManager_var manager = root->the_POAManager();
  manager->activate();
  PortableServer::ObjectId_var oid = root->activate_object(servant);
  CORBA::Object_var obj = root->id_to_reference(oid.in());
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  CORBA::String_var ior = orb->object_to_string(obj);

  childtest::Child client =
      childtest::start_self("DiiConcurrencyChild.*", kClientMarker, {{"DII_CONCURRENCY_IOR", ior.in()}});
  ASSERT_GT(client.pid, 0);
  std::string output;  // all of it, shown when the child failed
  char buf[1024];
  while (std::fgets(buf, sizeof buf, client.from_child)) output += buf;
  EXPECT_TRUE(childtest::exited_ok(childtest::finish(client))) << output;
  EXPECT_NE(output.find("DII OK"), std::string::npos) << output;
  root->deactivate_object(oid.in());
}

}  // namespace
