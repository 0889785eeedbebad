// Calls on servants of this process, through generated stubs and through
// the base operations _non_existent and _is_a of any object reference: the
// direct call of the servant and the request message give the same answers
// under every rule of the POA (manager states, servant managers, default
// servant, deactivation during the call, exceptions, the Current and _this()
// inside the call). Each case runs twice on fresh objects: once as the
// caller makes it, once as a request message made the way the caller makes
// one when the target is remote.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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

// What a servant saw in its calls (the last one's context).
struct Seen {
  int calls = 0;
  const char* last_tag = nullptr;
  bool last_by_message = false;  // the last call came through the servant's invoke
  std::string poa, oid, this_oid;
};

// The tag a servant's _non_existent records (it has no argument to show).
const char* const kNonExistentTag = "_non_existent";

// Counts the calls of the servant's invoke running, around the skeleton's.
struct InInvoke {
  int& depth;
  explicit InInvoke(int& d) : depth(d) { ++depth; }
  ~InInvoke() { --depth; }
};

// Servants deleted while a call still ran in them.
std::atomic<int> deleted_in_call{0};

class ProbeServant : public POA_Direct::Probe {
 public:
  ~ProbeServant() override {
    if (in_call.load() != 0) ++deleted_in_call;
  }
  CORBA::Long step(const char* tag, CORBA::Long n) override { return perform(tag, n); }
  CORBA::Boolean _non_existent(CORBA::Environment&) override {
    perform(kNonExistentTag, 0);
    return 0;
  }
  CORBA::Boolean _is_a(const char* id, CORBA::Environment& env) override {
    perform(id, 0);
    return POA_Direct::Probe::_is_a(id, env);
  }
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    InInvoke in(invoke_depth);
    return POA_Direct::Probe::invoke(request, env);
  }

  // What every operation does: records what it saw, then acts.
  CORBA::Long perform(const char* tag, CORBA::Long n) {
    ++seen.calls;
    ++in_call;
    seen.last_tag = tag;
    seen.last_by_message = invoke_depth > 0;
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
  int invoke_depth = 0;
  Seen seen;
  PortableServer::POA* home = nullptr;
};

// Of another interface; records its base operations.
class OtherServant : public POA_Direct::Other {
 public:
  void nothing() override {}
  CORBA::Boolean _non_existent(CORBA::Environment& env) override {
    record(kNonExistentTag);
    return POA_Direct::Other::_non_existent(env);
  }
  CORBA::Boolean _is_a(const char* id, CORBA::Environment& env) override {
    record(id);
    return POA_Direct::Other::_is_a(id, env);
  }
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    InInvoke in(invoke_depth);
    return POA_Direct::Other::invoke(request, env);
  }
  void record(const char* tag) {
    ++seen.calls;
    seen.last_tag = tag;
    seen.last_by_message = invoke_depth > 0;
    std::tie(seen.poa, seen.oid) = reqtest::current_context();
  }
  int invoke_depth = 0;
  Seen seen;
};

// Not of a generated skeleton class: its own invoke sees every request
// (and leaves the base operations to the servant base).
class HandWrittenServant : public PortableServer::ServantBase {
 public:
  HandWrittenServant() { _intf = const_cast<char*>(Direct::Probe::_repository_id); }
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
    ++seen.calls;
    seen.last_by_message = true;
    std::tie(seen.poa, seen.oid) = reqtest::current_context();
    return PortableServer::ServantBase::invoke(request, env);
  }
  Seen seen;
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
  HandWrittenServant hand;
  ProbeActivator activator;
  ProbeLocator locator;
  CORBA::Object_var target;
  std::string target_oid = "probe";
  const Seen* seen_by = nullptr;  // what the target's servant saw, when not a ProbeServant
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
    if (seen_by) return *seen_by;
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
  bool direct;       // the stub's call reaches the servant without a message
  bool base_direct;  // so do _non_existent and _is_a through the reference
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
      {"active object map", {{'a', kUserId}}, [](Fixture& f) { f.activate_probe(); }, true, true},
      {"system id", {},
       [](Fixture& f) {
         PortableServer::ObjectId_var id = f.poa->activate_object(&f.servant, f.env);
         f.target = f.poa->id_to_reference(id.in(), f.env);
         f.target_oid = oid_text(id.in());
       },
       true, true},
      {"single thread model", {{'a', kUserId}, {'t', PortableServer::SINGLE_THREAD_MODEL}},
       [](Fixture& f) { f.activate_probe(); }, true, true},
      {"discarding manager", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.manager->discard_requests(0, f.env);
       },
       false, false},
      {"inactive manager", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.manager->deactivate(0, 0, f.env);
       },
       false, false},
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
       false, false},
      {"object not active", {{'a', kUserId}},
       [](Fixture& f) {
         f.activate_probe();
         f.poa->deactivate_object(make_oid("probe"), f.env);
       },
       false, false},
      {"servant activator, first call", {{'a', kUserId}, {'p', kManager}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.activator, f.env);
         f.reference_only();
       },
       false, false},
      {"servant activator, incarnated before", {{'a', kUserId}, {'p', kManager}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.activator, f.env);
         f.reference_only();
         Direct::Probe_var p = Direct::Probe::_narrow(f.target.in());
         p->step("first", 0);
       },
       true, true},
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
       true, true},
      {"servant locator", {{'a', kUserId}, {'p', kManager}, {'r', kNonRetain}},
       [](Fixture& f) {
         f.poa->set_servant_manager(&f.locator, f.env);
         f.reference_only();
       },
       false, false},
      {"default servant",
       {{'a', kUserId}, {'p', kDefault}, {'u', PortableServer::MULTIPLE_ID}, {'r', kNonRetain}},
       [](Fixture& f) {
         f.poa->set_servant(&f.servant, f.env);
         f.reference_only();
       },
       true, true},
      {"user exception", {{'a', kUserId}}, acting(Act::refuse), true, true},
      {"system exception", {{'a', kUserId}}, acting(Act::system), true, true},
      {"exception the operation does not declare", {{'a', kUserId}}, acting(Act::foreign), true, true},
      {"servant of another interface", {{'a', kUserId}},
       [](Fixture& f) {
         f.poa->activate_object_with_id(make_oid("probe"), &f.other, f.env);
         f.target = f.poa->id_to_reference(make_oid("probe"), f.env);
         f.seen_by = &f.other.seen;
       },
       false, true},
      {"servant with an invoke of its own", {{'a', kUserId}},
       [](Fixture& f) {
         f.poa->activate_object_with_id(make_oid("probe"), &f.hand, f.env);
         f.target = f.poa->id_to_reference(make_oid("probe"), f.env);
         f.seen_by = &f.hand.seen;
       },
       false, false},
  };
}

void set_up(const Case& c, Fixture& f) {
  try {
    c.setup(f);
  } catch (const CORBA::Exception& e) {
    ADD_FAILURE() << "setting up raised " << e.id();
  }
}

// Base operations answered as messages only, while it lives: the
// binding's local answer is taken away and put back.
struct MessagesOnly {
  WZ_local_base_operation kept = WZ_set_local_base_operation(nullptr);
  ~MessagesOnly() { WZ_set_local_base_operation(kept); }
};

std::string exception_text(const CORBA::Exception* e) {
  if (!e) return "none";
  if (const auto* se = dynamic_cast<const CORBA::SystemException*>(e)) return system_answer(*se);
  return std::string("user ") + e->id();
}

// A base operation's answer: its result or what it threw, and what it left
// in the caller's environment.
std::string base_answer(const std::function<CORBA::Boolean(CORBA::Environment&)>& call) {
  CORBA::Environment env;
  std::string answer;
  try {
    answer = "ok " + std::to_string(static_cast<int>(call(env)));
  } catch (const CORBA::SystemException& e) {
    answer = system_answer(e);
  } catch (...) {
    answer = "something else";
  }
  return answer + " env=" + exception_text(env.exception());
}

// One way of calling the target: through the stub's operation, or a base
// operation through the plain reference. `tag` is what the servant sees of
// the call when it reaches it directly.
struct CallKind {
  const char* what;
  bool base;
  const char* tag;
  std::function<std::string(Fixture&, bool by_message)> call;
};

// Type ids in storage of the caller's own: a servant reached directly sees
// this very text.
const std::string kOwnType = Direct::Probe::_repository_id;
const std::string kOtherType = Direct::Other::_repository_id;

std::vector<CallKind> call_kinds() {
  const char* step_tag = "the caller's own text";
  auto is_a = [](const std::string& id) {
    return [&id](Fixture& f, bool by_message) {
      std::optional<MessagesOnly> messages;
      if (by_message) messages.emplace();
      return base_answer([&](CORBA::Environment& env) { return f.target->_is_a(id.c_str(), env); });
    };
  };
  return {
      {"stub", false, step_tag,
       [step_tag](Fixture& f, bool by_message) {
         if (by_message)
           return answer_of([&] { return step_by_message(f.target.in(), step_tag, 41); });
         Direct::Probe_var p = Direct::Probe::_unchecked_narrow(f.target.in());
         return answer_of([&] { return p->step(step_tag, 41); });
       }},
      {"_non_existent", true, kNonExistentTag,
       [](Fixture& f, bool by_message) {
         std::optional<MessagesOnly> messages;
         if (by_message) messages.emplace();
         return base_answer([&](CORBA::Environment& env) { return f.target->_non_existent(env); });
       }},
      {"_is_a, the servant's type", true, kOwnType.c_str(), is_a(kOwnType)},
      {"_is_a, another type", true, kOtherType.c_str(), is_a(kOtherType)},
  };
}

// Whether the call reached the servant without a message: it saw the
// caller's own tag, and not through its invoke.
bool reached_directly(const Fixture& f, const CallKind& kind) {
  return f.seen().last_tag == kind.tag && !f.seen().last_by_message;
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
  for (const CallKind& kind : call_kinds()) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      Outcome by_caller, by_message;
      bool caller_direct = false, message_direct = false;
      {
        Fixture f("DirectCase", c.policies);
        set_up(c, f);
        by_caller = f.outcome(kind.call(f, false));
        caller_direct = reached_directly(f, kind);
      }
      {
        Fixture f("DirectCase", c.policies);
        set_up(c, f);
        by_message = f.outcome(kind.call(f, true));
        message_direct = reached_directly(f, kind);
      }
      EXPECT_EQ(by_caller.describe(), by_message.describe());
      EXPECT_EQ(caller_direct, kind.base ? c.base_direct : c.direct) << by_caller.describe();
      EXPECT_FALSE(message_direct);
    }
  }
}

// The servant's reference list gets the call's target as a request stores
// it, also when the list lost the entry between two calls on the same
// object (the second call finds its way as the first did).
TEST_F(DirectCalls, ReferenceListRestoredAsByRequests) {
  for (const CallKind& kind : call_kinds()) {
    if (std::string(kind.what) == "_is_a, another type") continue;
    SCOPED_TRACE(kind.what);
    size_t listed[2] = {0, 0};
    for (bool by_message : {false, true}) {
      Fixture f("DirectList", {{'a', kUserId}});
      f.activate_probe();
      kind.call(f, by_message);
      for (PortableServer::ObjectRefEntry& e : f.servant.live_ObjectReferences())
        f.servant.clear_ObjectReference(e.poa, &e.oid);
      ASSERT_TRUE(f.servant.live_ObjectReferences().empty());
      kind.call(f, by_message);
      listed[by_message] = f.servant.live_ObjectReferences().size();
    }
    EXPECT_EQ(listed[0], listed[1]);
    EXPECT_EQ(listed[0], 1u);
  }
}

// Calls of one thread that alternate between two objects of one POA each
// reach the servant of their own target: what the previous call found is
// used again only for a target of the same data.
TEST_F(DirectCalls, AlternatingTargetsReachTheirOwnServants) {
  for (const CallKind& kind : call_kinds()) {
    SCOPED_TRACE(kind.what);
    ProbeServant second;  // outlives the fixture's POA
    Fixture f("DirectPair", {{'a', kUserId}});
    second.home = f.poa.in();
    f.activate_probe();
    f.poa->activate_object_with_id(make_oid("second"), &second, f.env);
    CORBA::Object_var first_ref = CORBA::Object::_duplicate(f.target.in());
    CORBA::Object_var second_ref = f.poa->id_to_reference(make_oid("second"), f.env);
    for (int round = 0; round < 3; ++round) {
      for (bool to_second : {false, true}) {
        SCOPED_TRACE(to_second ? "second" : "probe");
        f.target = CORBA::Object::_duplicate(to_second ? second_ref.in() : first_ref.in());
        const int first_before = f.servant.seen.calls, second_before = second.seen.calls;
        kind.call(f, false);
        EXPECT_EQ(f.servant.seen.calls - first_before, to_second ? 0 : 1);
        EXPECT_EQ(second.seen.calls - second_before, to_second ? 1 : 0);
        EXPECT_EQ((to_second ? second : f.servant).seen.oid, to_second ? "second" : "probe");
        EXPECT_FALSE((to_second ? second : f.servant).seen.last_by_message);
      }
    }
  }
}

// A servant of two skeleton classes, called through the stubs of both in
// turn: each call reaches the servant as its own class (the two are at
// different places in the object), directly, round after round.
TEST_F(DirectCalls, OneServantThroughTheStubsOfTwoInterfaces) {
  struct Both : POA_Direct::Probe, POA_Direct::Other {
    int steps = 0, nothings = 0;
    bool by_message = false;
    CORBA::Long step(const char*, CORBA::Long n) override { return ++steps, n + 1; }
    void nothing() override { ++nothings; }
    CORBA::Boolean _is_a(const char* id, CORBA::Environment& env) override {
      return POA_Direct::Probe::_is_a(id, env) || POA_Direct::Other::_is_a(id, env);
    }
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
      by_message = true;
      return POA_Direct::Probe::invoke(request, env);
    }
  } both;
  Fixture f("DirectBoth", {{'a', kUserId}});
  f.poa->activate_object_with_id(make_oid("both"), &both, f.env);
  CORBA::Object_var ref = f.poa->id_to_reference(make_oid("both"), f.env);
  Direct::Probe_var probe = Direct::Probe::_narrow(ref.in());
  Direct::Other_var other = Direct::Other::_narrow(ref.in());
  ASSERT_FALSE(CORBA::is_nil(probe.in()));
  ASSERT_FALSE(CORBA::is_nil(other.in()));
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(probe->step("both", round), round + 1);
    other->nothing();
    EXPECT_EQ(both.steps, round);
    EXPECT_EQ(both.nothings, round);
  }
  EXPECT_FALSE(both.by_message);
}

// The answers themselves, for the cases where they say what the rule is.
TEST_F(DirectCalls, AnswersOfTheCaller) {
  struct Expect {
    const char* kind;
    const char* what;
    std::string answer;
  };
  const std::string transient = "system IDL:CORBA/StExcep/TRANSIENT:1.0 1515717377 1";
  const std::string bad_param = "system IDL:CORBA/StExcep/BAD_PARAM:1.0 9 0";
  const std::string unknown_no = "system IDL:CORBA/StExcep/UNKNOWN:1.0 0 1";
  const std::string unknown_maybe = "system IDL:CORBA/StExcep/UNKNOWN:1.0 0 2";
  const Expect expected[] = {
      {"stub", "system id", "ok 42"},
      {"stub", "discarding manager", transient},
      {"stub", "user exception", "user 41"},
      {"stub", "system exception", bad_param},
      {"stub", "exception the operation does not declare", unknown_maybe},
      {"_non_existent", "system id", "ok 0 env=none"},
      {"_non_existent", "discarding manager", transient + " env=" + transient},
      {"_non_existent", "object not active", unknown_no + " env=" + unknown_no},
      // A user exception stays in the environment; the answer is false.
      {"_non_existent", "user exception", "ok 0 env=user IDL:Direct/Refused:1.0"},
      {"_non_existent", "system exception", bad_param + " env=" + bad_param},
      {"_non_existent", "exception the operation does not declare",
       unknown_maybe + " env=" + unknown_maybe},
      {"_is_a, the servant's type", "default servant", "ok 1 env=none"},
      {"_is_a, another type", "system id", "ok 0 env=none"},
      {"_is_a, another type", "servant of another interface", "ok 1 env=none"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(std::string(e.kind) + ", " + e.what);
    int checked = 0;
    for (const CallKind& kind : call_kinds()) {
      if (std::string(kind.what) != e.kind) continue;
      for (const Case& c : cases()) {
        if (std::string(c.what) != e.what) continue;
        Fixture f("DirectAnswer", c.policies);
        set_up(c, f);
        const std::string answer = kind.call(f, false);
        EXPECT_EQ(answer, e.answer);
        ++checked;
        // _this() inside the call gives the target where the POA assigns ids.
        if (std::string(c.what) == "system id") {
          EXPECT_EQ(f.seen().poa, "DirectAnswer");
          EXPECT_EQ(f.seen().this_oid, "the call's target");
        }
      }
    }
    EXPECT_EQ(checked, 1);
  }
}

}  // namespace
