// Direct calls of generated stubs and of the base operation _non_existent
// racing the POA on other threads: POAs destroyed and made again and their
// manager's state changed, objects
// deactivated (and their servants etherealized and deleted) while calls run
// in them, servants incarnated by an activator deactivated as their first
// call starts, and the serialisation of a SINGLE_THREAD_MODEL POA's servant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "direct.h"
#include "poamanagerinfo.h"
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
  // Counted as a direct call when no request message brought it.
  CORBA::Boolean _non_existent(CORBA::Environment&) override {
    if (in_call.fetch_add(1) != 0) overlapped = true;
    if (by_message == 0) ++direct_calls;
    for (int i = 0; i < 200; ++i) work.fetch_add(1, std::memory_order_relaxed);
    in_call.fetch_sub(1);
    return 0;
  }
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    ++by_message;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{by_message};
    return POA_Direct::Probe::invoke(request, env);
  }
  std::atomic<int> by_message{0};
  std::atomic<int> in_call{0};
  std::atomic<int> work{0};
  std::atomic<bool> overlapped{false};
};

class DirectCallsConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    PortableServer::POAManager_var root = reqtest::root_poa()->the_POAManager(env);
    root->activate(env);
  }
  CORBA::Environment env;
};

// Another thread deactivates the objects, condemns their servants, lets
// the tick delete them and activates new ones, all while direct calls
// (every other one a _non_existent through the plain reference) run:
// no servant goes while a call runs in it, and every call that is answered
// is answered by a live servant.
TEST_F(DirectCallsConcurrency, DeactivationRacesDirectCalls) {
  PortableServer::POA_var poa =
      reqtest::make_poa(reqtest::root_poa(), "DirectRace", {{'a', PortableServer::USER_ID}});
  const int objects = 3;
  auto id_of = [](int i) { return make_oid(("obj" + std::to_string(i)).c_str()); };
  std::vector<Direct::Probe_var> probes;
  for (int i = 0; i < objects; ++i) {
    poa->activate_object_with_id(id_of(i), new BusyProbe, env);
    CORBA::Object_var obj = poa->id_to_reference(id_of(i), env);
    probes.emplace_back(Direct::Probe::_narrow(obj.in()));
  }
  direct_calls = 0;
  deleted_in_call = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0}, replaced{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      CORBA::Environment e;
      // On past 3000 calls until the replacer has had its turns (a loaded
      // machine may hold it back that long).
      for (int i = 0; i < 3000 || (replaced.load() < 2 && i < 3000000); ++i) {
        try {
          Direct::Probe_ptr probe = probes[(i + t) % objects].in();
          if (i % 2 ? probe->_non_existent(e) : probe->step(kTag, i) != i + 1) ++wrong;
          ++answered;
        } catch (const CORBA::SystemException&) {
          // the object was not active at that moment
        }
      }
    });
  }
  std::thread replacer([&] {
    CORBA::Environment e;
    for (int i = 0; !stop.load(); ++i) {
      const PortableServer::ObjectId id = id_of(i % objects);
      PortableServer::ServantBase* old = poa->id_to_servant(id, e);
      poa->deactivate_object(id, e);
      old->servant_delete();  // deleted by the tick once no call runs in it
      ORBCTL_tick();
      poa->activate_object_with_id(id, new BusyProbe, e);
      ++replaced;
      std::this_thread::yield();
    }
  });
  for (auto& c : callers) c.join();
  stop = true;
  replacer.join();
  for (int i = 0; i < objects; ++i) {
    PortableServer::ServantBase* last = poa->id_to_servant(id_of(i), env);
    poa->deactivate_object(id_of(i), env);
    last->servant_delete();
  }
  ORBCTL_tick();
  poa->destroy(0, 0, env);
  EXPECT_EQ(deleted_in_call.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(direct_calls.load(), 0) << "no call went direct";
  EXPECT_GT(replaced.load(), 1);
}

// Incarnates a BusyProbe per call that finds no servant and condemns it when
// etherealized: the tick deletes it once no request counts on it.
class CondemningActivator : public PortableServer_ServantActivator_impl {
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

// The object is deactivated, and its servant etherealized, condemned and
// deleted by the tick, over and over while calls come in: a call that has
// its servant incarnated keeps it alive until the call is over, even when
// the deactivation lands between the incarnation and the call.
TEST_F(DirectCallsConcurrency, DeactivationRacesIncarnation) {
  PortableServer::POA_var poa = reqtest::make_poa(
      reqtest::root_poa(), "IncarnationRace",
      {{'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}});
  CondemningActivator activator;
  poa->set_servant_manager(&activator, env);
  const PortableServer::ObjectId id = make_oid("incarnated");
  CORBA::Object_var obj = poa->create_reference_with_id(id, "IDL:Direct/Probe:1.0", env);
  Direct::Probe_var probe = Direct::Probe::_narrow(obj.in());
  deleted_in_call = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      // At least 2000 calls each, and on until the object has been
      // incarnated again after a deactivation (a loaded machine may hold
      // the deactivating thread back for the first 2000).
      for (int i = 0; i < 2000 || (activator.incarnations.load() < 2 && i < 2000000); ++i) {
        try {
          if (probe->step("incarnated", i) != i + 1) ++wrong;
          ++answered;
        } catch (const CORBA::SystemException&) {
          // deactivated at that moment
        }
      }
    });
  std::thread deactivator([&] {
    CORBA::Environment e;
    while (!stop.load()) {
      try {
        poa->deactivate_object(id, e);
      } catch (const PortableServer::POA::ObjectNotActive&) {
        // not incarnated at that moment
      }
      e.clear();
      ORBCTL_tick();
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
  EXPECT_GT(activator.incarnations.load(), 1);
}

// A POA destroyed and made again under the same name, over and over, with
// its manager held, discarding and active in between, while calls reach
// its object through the references made before: a call that found the
// POA and the servant keeps both until it ends, and one that starts after
// the destruction does not reach the servant of a destroyed POA.
TEST_F(DirectCallsConcurrency, DestructionAndManagerStatesRaceDirectCalls) {
  POAManagerInfo* manager = new POAManagerInfo(env);  // lives for the process, like every manager
  manager->activate(env);
  std::mutex published;
  CORBA::Object_var current;
  deleted_in_call = 0;
  direct_calls = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0}, rounds{0};
  std::thread destroyer([&] {
    CORBA::Environment e;
    while (!stop.load()) {
      PortableServer::POA_var poa =
          reqtest::make_poa(reqtest::root_poa(), "DirectDestroy", {{'a', PortableServer::USER_ID}},
                            manager->poamanager_object);
      auto* servant = new BusyProbe;
      poa->activate_object_with_id(make_oid("obj"), servant, e);
      {
        CORBA::Object_var ref = poa->id_to_reference(make_oid("obj"), e);
        std::lock_guard<std::mutex> g(published);
        current = ref._retn();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      manager->hold_requests(0, e);
      std::this_thread::yield();
      manager->activate(e);
      manager->discard_requests(0, e);
      std::this_thread::yield();
      manager->activate(e);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      poa->destroy(0, 0, e);
      servant->servant_delete();  // deleted by the tick once no call runs in it
      ORBCTL_tick();
      e.clear();
      ++rounds;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      CORBA::Environment e;
      // On past 3000 calls until the destroyer has had its rounds and a call
      // was answered (a loaded machine may hold the destroyer back that long).
      for (int i = 0; i < 3000 || ((rounds.load() < 2 || answered.load() == 0) && i < 3000000); ++i) {
        CORBA::Object_var ref;
        {
          std::lock_guard<std::mutex> g(published);
          ref = CORBA::Object::_duplicate(current.in());
        }
        if (CORBA::is_nil(ref.in())) {
          std::this_thread::yield();
          continue;
        }
        try {
          Direct::Probe_var probe = Direct::Probe::_unchecked_narrow(ref.in());
          if (i % 2 ? probe->_non_existent(e) : probe->step(kTag, i) != i + 1) ++wrong;
          ++answered;
        } catch (const CORBA::SystemException&) {
          // destroyed or discarding at that moment
        }
        e.clear();
      }
    });
  for (auto& c : callers) c.join();
  stop = true;
  destroyer.join();
  current = CORBA::Object::_nil();
  ORBCTL_tick();
  EXPECT_EQ(deleted_in_call.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(direct_calls.load(), 0) << "no call went direct";
  EXPECT_GT(rounds.load(), 1);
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
      CORBA::Environment e;
      for (int i = 0; i < 2000; ++i)
        if (i % 2 ? probe->_non_existent(e) : probe->step(kTag, i) != i + 1) ++wrong;
    });
  for (auto& c : callers) c.join();
  EXPECT_FALSE(servant.overlapped.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(direct_calls.load(), 8000);
  poa->destroy(1, 1, env);
}

}  // namespace
