// The binding from several threads at once: wrappers of one core reference
// duplicated and released everywhere, and requests sent side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "binding_support.h"
#include "orbcore_control.h"
#include "orbcpp.h"

using namespace binding_test;

namespace {

constexpr int kThreads = 6;

TEST(BindingConcurrency, DuplicatesAndReleasesKeepTheCountExact) {
  void* ref = make_core_ref("shared");
  CORBA::Object_var root = new CORBA::Object(ref);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads use root by reference. It outlives them because they are joined before the test
    // returns.
    threads.emplace_back([&root] {
      for (int i = 0; i < 2000; ++i) {
        // Each pass takes counts in three ways, through _duplicate, the holder's copy and _narrow,
        // and its holders give them back when the pass ends. One lost update in 6 x 2000 passes
        // leaves a final count other than 1.
        CORBA::Object_var a = CORBA::Object::_duplicate(root.in());
        CORBA::Object_var b(a);
        CORBA::Policy_var p = CORBA::Policy::_narrow(b.in());
        CORBA::Environment env;
        env.exception(new CORBA::StExcep::TRANSIENT(static_cast<CORBA::ULong>(i)));
        CORBA::Environment copy(env);
        ASSERT_EQ(CORBA::SystemException::_narrow(copy.exception())->minor(), static_cast<CORBA::ULong>(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ref_count(ref), 1u);
}

class BindingConcurrentRequests : public ::testing::TestWithParam<bool> {};

TEST_P(BindingConcurrentRequests, EachThreadGetsItsOwnAnswer) {
  ORBCTL_reset();
  install_scripted_server();
  void* ref = make_core_ref("live", "IDL:Test/Thing:1.0", "binding_concurrency");
  CORBA_Environment cenv{};
  // The matching unbind at the end takes the same arguments and comes before the scripted server
  // is removed.
  CORBA_ORB_bind_object2(nullptr, ref, nullptr, &cenv);
  CORBA::Object_var local = new CORBA::Object(ref);
  CORBA::Object_var target = GetParam() ? tcp_reference(ref) : CORBA::Object::_duplicate(local);
  ASSERT_FALSE(CORBA::is_nil(target));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&target, &wrong, t] {
      CORBA::Object_var mine = CORBA::Object::_duplicate(target.in());
      for (int i = 0; i < 50; ++i) {
        CORBA::Environment env;
        // Neighbouring threads ask opposite questions: at pass 0 thread 0 expects yes and thread 1
        // no. An answer delivered to the wrong thread can thus show up.
        bool want = (i + t) % 2 == 0;
        CORBA::Boolean got = mine->_is_a(want ? "IDL:Test/Thing:1.0" : "IDL:Test/Other:1.0", env);
        // Failures are counted in an atomic and checked once after the joins.
        if (static_cast<bool>(got) != want || env.exception()) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 6 threads x 50 calls make 300. A smaller number would mean that some answers never came from
  // the server, a larger one that some requests were served twice.
  EXPECT_EQ(served(), kThreads * 50);

  CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &cenv);
  remove_scripted_server();
  ORBCTL_reset();
}

INSTANTIATE_TEST_SUITE_P(Paths, BindingConcurrentRequests, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Tcp" : "Collocated");
                         });

}  // namespace
