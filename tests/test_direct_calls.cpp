// Calls of generated stubs on servants of this process: the direct call of
// the servant and the request message give the same answers under every
// rule of the POA (manager states, servant managers, default servant,
// deactivation during the call, exceptions, the Current and _this() inside
// the call). Each case runs twice on fresh objects: once through the stub,
// once as a request message made the way the stub makes one when the
// target is remote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "direct.h"
#include "orbpoa_calls.h"
#include "poamanagerinfo.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "requests_support.h"

namespace {

using reqtest::make_oid;
using reqtest::oid_text;

// What a call of Probe::step came to, as the caller and the servant saw it.
struct Outcome {
  std::string answer;    // "ok N", "user N" or "system ID minor completion"
  std::string poa;       // the Current's POA inside the call ("" outside)
  std::string oid;       // the Current's object id inside the call
  std::string this_oid;  // what _this() gave inside the call
  int calls = 0, incarnations = 0, etherealizations = 0, preinvokes = 0, postinvokes = 0;
  std::string ended_in_call;  // "yes" when etherealize ran while a call was in the servant
  int deleted_in_call = 0;    // servants the tick deleted while a call ran in them

  std::string describe() const {
    return answer + " | poa=" + poa + " oid=" + oid + " this=" + this_oid +
           " calls=" + std::to_string(calls) + " inc=" + std::to_string(incarnations) +
           " eth=" + std::to_string(etherealizations) + " pre=" + std::to_string(preinvokes) +
           " post=" + std::to_string(postinvokes) + " ended_in_call=" + ended_in_call +
           " deleted_in_call=" + std::to_string(deleted_in_call);
  }
};

enum class Act { answer, refuse, system, foreign, deactivate_self };

// What a ProbeServant saw in its calls (the last one's context).
struct Seen {
  int calls = 0;
  const char* last_tag = nullptr;
  std::string poa, oid, this_oid;
};

// Servants deleted while a call still ran in them.
std::atomic<int> deleted_in_call{0};

class ProbeServant : public POA_Direct::Probe {
 public:
  ~ProbeServant() override {
    if (in_call.load() != 0) ++deleted_in_call;
  }
  CORBA::Long step(const char* tag, CORBA::Long n) override {
    ++seen.calls;
    ++in_call;
    seen.last_tag = tag;
    std::tie(seen.poa, seen.oid) = reqtest::current_context();
    try {
      CORBA::Environment env;
      Direct::Probe_var self = _this();
      PortableServer::POA_var current_poa = reqtest::poa_current()->get_POA(env);
      PortableServer::ObjectId_var id = current_poa->reference_to_id(self.in(), env);
      seen.this_oid = oid_text(*id) == seen.oid ? "the call's target" : "another object";
    } catch (const CORBA::Exception& e) {
      seen.this_oid = std::string("raised ") + e.id();
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{in_call};
    switch (act) {
      case Act::answer:
        return n + 1;
      case Act::refuse:
        throw Direct::Refused(n);
      case Act::system:
        throw CORBA::BAD_PARAM(9, CORBA::COMPLETED_YES);
      case Act::foreign:
        throw std::runtime_error("not a CORBA exception");
      case Act::deactivate_self: {
        CORBA::Environment env;
        PortableServer::POA_var current_poa = reqtest::poa_current()->get_POA(env);
        PortableServer::ObjectId_var id = reqtest::poa_current()->get_object_id(env);
        current_poa->deactivate_object(id.in(), env);
        return n + 1;
      }
    }
    return 0;
  }

  // _this() inside a call gives the call's target; outside one, what this
  // POA makes of the servant.
  PortableServer::POA* _default_POA() override { return PortableServer::POA::_duplicate(home); }

  Act act = Act::answer;
  std::atomic<int> in_call{0};
  Seen seen;
  PortableServer::POA* home = nullptr;
};

class OtherServant : public POA_Direct::Other {
 public:
  void nothing() override {}
};

// Makes a ProbeServant per object and condemns it when etherealized (the
// tick deletes it once no call runs in it).
class ProbeActivator : public PortableServer_ServantActivator_impl {
 public:
  PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                         CORBA::Environment&) override {
    ++incarnations;
    auto* s = new ProbeServant;
    s->act = act;
    s->home = home;
    last = s;
    return s;
  }
  void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                   PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                   CORBA::Environment&) override {
    ++etherealizations;
    auto* probe = dynamic_cast<ProbeServant*>(servant);
    if (probe && probe->in_call.load() != 0) ended_in_call = true;
    if (probe && probe == last) {
      last_seen = probe->seen;
      last = nullptr;
    }
    servant->servant_delete();
  }
  Act act = Act::answer;
  PortableServer::POA* home = nullptr;
  ProbeServant* last = nullptr;  // the servant made last, while it lives
  Seen last_seen;                // what it saw, once etherealized
  int incarnations = 0, etherealizations = 0;
  bool ended_in_call = false;
};

// Hands out its one servant for every call.
class ProbeLocator : public PortableServer_ServantLocator_impl {
 public:
  PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                         const char*, PortableServer::ServantLocator::Cookie&,
                                         CORBA::Environment&) override {
    ++pre;
    return &servant;
  }
  void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*,
                  PortableServer::ServantLocator::Cookie, PortableServer::ServantBase*,
                  CORBA::Environment&) override {
    ++post;
  }
  ProbeServant servant;
  int pre = 0, post = 0;
};

// One POA of its own (with a manager of its own) and what serves its objects.
struct Fixture {
  CORBA::Environment env;
  POAManagerInfo* manager = new POAManagerInfo(env);  // lives for the process, like every manager
  PortableServer::POA_var poa;
  ProbeServant servant;
  OtherServant other;
  ProbeActivator activator;
  ProbeLocator locator;
  CORBA::Object_var target;
  std::string target_oid = "probe";
  std::thread releaser;

  // Both runs of a case name their POA alike: the first is gone before
  // the second is made.
  Fixture(const char* name, const std::vector<std::pair<char, int>>& policies) {
    poa = reqtest::make_poa(reqtest::root_poa(), name, policies, manager->poamanager_object);
    manager->activate(env);
    servant.home = poa.in();
    activator.home = poa.in();
    locator.servant.home = poa.in();
  }
  ~Fixture() {
    if (releaser.joinable()) releaser.join();
    if (manager->get_state(env) != PortableServer::POAManager::INACTIVE) manager->activate(env);
    poa->destroy(1, 1, env);
  }
  void activate_probe() {
    poa->activate_object_with_id(make_oid("probe"), &servant, env);
    target = poa->id_to_reference(make_oid("probe"), env);
  }
  void reference_only() {
    target = poa->create_reference_with_id(make_oid("probe"), Direct::Probe::_repository_id, env);
  }
  // What the servant that this case's calls reached saw.
  const Seen& seen() const {
    if (activator.incarnations) return activator.last ? activator.last->seen : activator.last_seen;
    if (locator.pre) return locator.servant.seen;
    return servant.seen;
  }
  // After the call: the tick deletes what the call condemned.
  Outcome outcome(const std::string& answer) const {
    const int deleted_before = deleted_in_call.load();
    ORBCTL_tick();
    Outcome o;
    o.deleted_in_call = deleted_in_call.load() - deleted_before;
    o.answer = answer;
    const Seen& s = seen();
    o.poa = s.poa;
    o.oid = s.oid == target_oid ? "the target's id" : s.oid;
    o.this_oid = s.this_oid;
    o.calls = s.calls;
    o.incarnations = activator.incarnations;
    o.etherealizations = activator.etherealizations;
    o.preinvokes = locator.pre;
    o.postinvokes = locator.post;
    o.ended_in_call = activator.ended_in_call ? "yes" : "no";
    return o;
  }
};

std::string system_answer(const CORBA::SystemException& e) {
  return std::string("system ") + e.id() + " " + std::to_string(e.minor()) + " " +
         std::to_string(static_cast<int>(e.completed()));
}

// The request message of step, made as the stub makes it for a remote target.
CORBA::Long step_by_message(CORBA::Object* target, const char* tag, CORBA::Long n) {
  orbpoa::ClientCall call(target, "step");
  while (CDR* c = call.next())
    if (!(orbpoa::put_string(c, tag) && orbpoa::io(c, n))) call.encode_failed();
  if (call.user_exception()) {
    if (std::strcmp(call.exception_id(), Direct::Refused::_repository_id) == 0) {
      Direct::Refused e;
      if (!orbpoa::io(call.reply(), e)) call.decode_failed();
      throw e;
    }
    call.undeclared_exception();
  }
  CORBA::Long r = 0;
  if (!orbpoa::io(call.reply(), r)) call.decode_failed();
  return r;
}

std::string answer_of(const std::function<CORBA::Long()>& call) {
  try {
    return "ok " + std::to_string(call());
  } catch (const Direct::Refused& e) {
    return "user " + std::to_string(e.code);
  } catch (const CORBA::SystemException& e) {
    return system_answer(e);
  } catch (...) {
    return "something else";
  }
}

struct Case {
  const char* what;
  std::vector<std::pair<char, int>> policies;
  std::function<void(Fixture&)> setup;
  bool direct;  // the stub's call reaches the servant without a message
};

const int kUserId = PortableServer::USER_ID;
const int kManager = PortableServer::USE_SERVANT_MANAGER;
const int kDefault = PortableServer::USE_DEFAULT_SERVANT;
const int kNonRetain = PortableServer::NON_RETAIN;

// An active object whose servant ends its calls as `act` says.
std::function<void(Fixture&)> acting(Act act) {
  return [act](Fixture& f) {
    f.servant.act = act;
    f.activate_probe();
  };
}

std::vector<Case> cases() {
  return {
      {"active object map", {{'a', kUserId}}, [](Fixture& f) { f.activate_probe(); }, true},
      {"system id", {},
       [](Fixture& f) {
         PortableServer::ObjectId_var id = f.poa->activate_object(&f.servant, f.env);
         f.target = f.poa->id_to_reference(id.in(), f.env);
         f.target_oid = oid_text(id.in());
       },
       true},
      {"single thread model", {{'a', kUserId}, {'t', PortableServer::SINGLE_THREAD_MODEL}},
       [](Fixture& f) { f.activate_probe(); }, true},
      {"discarding manager", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.manager->discard_requests(0, f.env);
       },
       false},
      {"inactive manager", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.manager->deactivate(0, 0, f.env);
       },
       false},
      {"holding manager, released later", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.manager->hold_requests(0, f.env);
         f.releaser = std::thread([&f] {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           CORBA::Environment env;
           f.manager->activate(env);
         });
       },
       false},
      {"object not active", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.poa->deactivate_object(make_oid("probe"), f.env);
       },
       false},
      {"servant activator, first call", {{'a', kUserId}, {'p', kManager}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.activator, f.env);
         f.reference_only();
       },
       false},
      {"servant activator, incarnated before", {{'a', kUserId}, {'p', kManager}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.activator, f.env);
         f.reference_only();
         Direct::Probe_var p = Direct::Probe::_narrow(f.target.in());
         p->step("first", 0);
       },
       true},
      {"deactivated by its servant during the call", {{'a', kUserId}, {'p', kManager}},
       [](Fixture& f) {
         f.activator.act = Act::deactivate_self;
         f.poa->set_servant_manager(&f.activator, f.env);
         f.reference_only();
         Direct::Probe_var p = Direct::Probe::_narrow(f.target.in());
         f.activator.act = Act::answer;
         p->step("first", 0);  // incarnated: the next call may go direct
         f.activator.last->act = Act::deactivate_self;
       },
       true},
      {"servant locator", {{'a', kUserId}, {'p', kManager}, {'r', kNonRetain}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.locator, f.env);
         f.reference_only();
       },
       false},
      {"default servant",
       {{'a', kUserId}, {'p', kDefault}, {'u', PortableServer::MULTIPLE_ID}, {'r', kNonRetain}},
       [](Fixture& f) {
         f.poa->set_servant(&f.servant, f.env);
         f.reference_only();
       },
       true},
      {"user exception", {{'a', kUserId}}, acting(Act::refuse), true},
      {"system exception", {{'a', kUserId}}, acting(Act::system), true},
      {"exception the operation does not declare", {{'a', kUserId}}, acting(Act::foreign), true},
      {"servant of another interface", {{'a', kUserId}},
       [](Fixture& f) {
         f.poa->activate_object_with_id(make_oid("probe"), &f.other, f.env);
         f.target = f.poa->id_to_reference(make_oid("probe"), f.env);
       },
       false},
  };
}

void set_up(const Case& c, Fixture& f) {
  try {
    c.setup(f);
  } catch (const CORBA::Exception& e) {
    ADD_FAILURE() << "setting up raised " << e.id();
  }
}

class DirectCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    CORBA::Environment env;
    PortableServer::POAManager_var root = reqtest::root_poa()->the_POAManager(env);
    root->activate(env);
  }
};

TEST_F(DirectCalls, SameAnswersAsTheRequestMessage) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const char* tag = "the caller's own text";
    Outcome by_stub, by_message;
    bool stub_direct = false, message_direct = false;
    {
      Fixture f("DirectCase", c.policies);
      set_up(c, f);
      Direct::Probe_var p = Direct::Probe::_unchecked_narrow(f.target.in());
      by_stub = f.outcome(answer_of([&] { return p->step(tag, 41); }));
      stub_direct = f.seen().last_tag == tag;
    }
    {
      Fixture f("DirectCase", c.policies);
      set_up(c, f);
      by_message = f.outcome(answer_of([&] { return step_by_message(f.target.in(), tag, 41); }));
      message_direct = f.seen().last_tag == tag;
    }
    EXPECT_EQ(by_stub.describe(), by_message.describe());
    EXPECT_EQ(stub_direct, c.direct) << by_stub.describe();
    EXPECT_FALSE(message_direct);
  }
}

// The answers themselves, for the cases where they say what the rule is.
TEST_F(DirectCalls, AnswersOfTheStub) {
  struct Expect {
    const char* what;
    const char* answer;
  };
  const Expect expected[] = {
      {"system id", "ok 42"},
      {"discarding manager", "system IDL:CORBA/StExcep/TRANSIENT:1.0 1515717377 1"},
      {"user exception", "user 41"},
      {"system exception", "system IDL:CORBA/StExcep/BAD_PARAM:1.0 9 0"},
      {"exception the operation does not declare", "system IDL:CORBA/StExcep/UNKNOWN:1.0 0 2"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.what);
    for (const Case& c : cases()) {
      if (std::string(c.what) != e.what) continue;
      Fixture f("DirectAnswer", c.policies);
      set_up(c, f);
      Direct::Probe_var p = Direct::Probe::_unchecked_narrow(f.target.in());
      const std::string answer = answer_of([&] { return p->step("x", 41); });
      EXPECT_EQ(answer, e.answer);
      if (answer.rfind("ok", 0) == 0) {
        EXPECT_EQ(f.seen().poa, "DirectAnswer");
        EXPECT_EQ(f.seen().this_oid, "the call's target");
      }
    }
  }
}

}  // namespace
