// Direct calls of generated stubs racing the POA on other threads: objects
// deactivated (and their servants etherealized and deleted) while calls run
// in them, and the serialisation of a SINGLE_THREAD_MODEL POA's servant.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "direct.h"
#include "portableserver_servantactivator_impl.h"
#include "requests_support.h"

namespace {

using reqtest::make_oid;

std::atomic<int> direct_calls{0};
std::atomic<int> deleted_in_call{0};
const char* const kTag = "the caller's own text";

// Stays in the call a little, so that deactivations land inside calls.
class BusyProbe : public POA_Direct::Probe {
 public:
  ~BusyProbe() override {
    if (in_call.load() != 0) ++deleted_in_call;
  }
  CORBA::Long step(const char* tag, CORBA::Long n) override {
    if (in_call.fetch_add(1) != 0) overlapped = true;
    if (tag == kTag) ++direct_calls;
    for (int i = 0; i < 200; ++i) work.fetch_add(1, std::memory_order_relaxed);
    in_call.fetch_sub(1);
    return n + 1;
  }
  std::atomic<int> in_call{0};
  std::atomic<int> work{0};
  std::atomic<bool> overlapped{false};
};

// Condemns each servant when it is etherealized: the tick deletes it once
// no call runs in it.
class DeletingActivator : public PortableServer_ServantActivator_impl {
 public:
  PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                         CORBA::Environment&) override {
    ++incarnations;
    return new BusyProbe;
  }
  void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                   PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                   CORBA::Environment&) override {
    servant->servant_delete();
  }
  std::atomic<int> incarnations{0};
};

class DirectCallsConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    PortableServer::POAManager_var root = reqtest::root_poa()->the_POAManager(env);
    root->activate(env);
  }
  CORBA::Environment env;
};

TEST_F(DirectCallsConcurrency, DeactivationRacesDirectCalls) {
  DeletingActivator activator;
  PortableServer::POA_var poa = reqtest::make_poa(
      reqtest::root_poa(), "DirectRace",
      {{'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}});
  poa->set_servant_manager(&activator, env);
  const int objects = 3;
  std::vector<Direct::Probe_var> probes;
  for (int i = 0; i < objects; ++i) {
    const std::string id = "obj" + std::to_string(i);
    CORBA::Object_var obj =
        poa->create_reference_with_id(make_oid(id.c_str()), Direct::Probe::_repository_id, env);
    probes.emplace_back(Direct::Probe::_narrow(obj.in()));
  }
  direct_calls = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        try {
          if (probes[(i + t) % objects]->step(kTag, i) != i + 1) ++wrong;
          ++answered;
        } catch (const CORBA::SystemException&) {
          // an object deactivated between lookup steps: a clean exception
        }
      }
    });
  }
  std::thread deactivator([&] {
    CORBA::Environment e;
    for (int i = 0; !stop.load(); ++i) {
      const std::string id = "obj" + std::to_string(i % objects);
      try {
        poa->deactivate_object(make_oid(id.c_str()), e);
      } catch (const CORBA::Exception&) {
        // not active at the moment
      }
      ORBCTL_tick();  // deletes the condemned servants no call runs in
      std::this_thread::yield();
    }
  });
  for (auto& c : callers) c.join();
  stop = true;
  deactivator.join();
  poa->destroy(1, 1, env);
  ORBCTL_tick();
  EXPECT_EQ(deleted_in_call.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(direct_calls.load(), 0) << "no call went direct";
  EXPECT_GT(activator.incarnations.load(), 1) << "no deactivation landed";
}

TEST_F(DirectCallsConcurrency, SingleThreadModelSerialisesDirectCalls) {
  BusyProbe servant;
  PortableServer::POA_var poa = reqtest::make_poa(
      reqtest::root_poa(), "DirectSerial",
      {{'a', PortableServer::USER_ID}, {'t', PortableServer::SINGLE_THREAD_MODEL}});
  poa->activate_object_with_id(make_oid("serial"), &servant, env);
  CORBA::Object_var obj = poa->id_to_reference(make_oid("serial"), env);
  Direct::Probe_var probe = Direct::Probe::_narrow(obj.in());
  direct_calls = 0;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (probe->step(kTag, i) != i + 1) ++wrong;
    });
  for (auto& c : callers) c.join();
  EXPECT_FALSE(servant.overlapped.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(direct_calls.load(), 8000);
  poa->destroy(1, 1, env);
}

}  // namespace
