// Servants of the standard dynamic skeleton called in this process: what
// the ServerRequest calls give the client of a generated stub (values in
// and back, exceptions of every kind, the errors of the calls made out of
// order or with lists that do not fit the request), dynamic requests and
// the context they bring, how the two forms of DynamicImplementation stand
// in for each other, and the operations every object has.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "interop.h"

namespace {

const char* const kTesterId = "IDL:Interop/Tester:1.0";

using Script = std::function<void(CORBA::ORB_ptr, CORBA::ServerRequest_ptr)>;

// Serves every request by its script.
class ScriptedServant : public PortableServer::DynamicImplementation {
 public:
  ScriptedServant(CORBA::ORB_ptr orb, Script script) : orb_(orb), script_(std::move(script)) {}
  void invoke(CORBA::ServerRequest_ptr request) override { script_(orb_, request); }
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA_ptr) override {
    return CORBA::string_dup(kTesterId);
  }

 private:
  CORBA::ORB_ptr orb_;
  Script script_;
};

// An object of the root POA served by a servant the test keeps, taken
// down again before the servant goes.
class Served {
 public:
  Served(PortableServer::POA_ptr poa, PortableServer::ServantBase* servant) : poa_(poa) {
    oid_ = poa->activate_object(servant);
    CORBA::Object_var obj = poa->id_to_reference(oid_.in());
    tester_ = Interop::Tester::_narrow(obj.in());
  }
  ~Served() { poa_->deactivate_object(oid_.in()); }
  Interop::Tester_ptr operator->() const { return tester_.in(); }
  Interop::Tester_ptr in() const { return tester_.in(); }

 private:
  PortableServer::POA_ptr poa_;
  PortableServer::ObjectId_var oid_;
  Interop::Tester_var tester_;
};

class DynamicSkeleton : public ::testing::Test {
 protected:
  void SetUp() override {
    int argc = 0;
    orb_ = CORBA::ORB_init(argc, nullptr);
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    root_ = PortableServer::POA::_narrow(obj.in());
    PortableServer::POAManager_var manager = root_->the_POAManager();
    manager->activate();
  }

  CORBA::ORB_var orb_;
  PortableServer::POA_var root_;
};

CORBA::Any long_any(CORBA::Long v) {
  CORBA::Any a;
  a <<= v;
  return a;
}

// A Person to type an argument with (a null name would not encode).
CORBA::Any person_any() {
  Interop::Person p;
  p.name = CORBA::string_dup("");
  CORBA::Any a;
  a <<= p;
  return a;
}

// The list of long t_long(in long a, inout long b, out long c).
CORBA::NVList_ptr t_long_list(CORBA::ORB_ptr orb) {
  CORBA::NVList_ptr args;
  orb->create_list(3, args);
  args->add_value("a", long_any(0), CORBA::ARG_IN);
  args->add_value("b", long_any(0), CORBA::ARG_INOUT);
  args->add_value("c", long_any(0), CORBA::ARG_OUT);
  return args;
}

// Serves t_long: the result is a + b, b comes back as b + 1 and c is -a.
void serve_t_long(CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
  CORBA::NVList_ptr args = t_long_list(orb);
  r->arguments(args);
  CORBA::Long a = 0, b = 0;
  *args->item(0)->value() >>= a;
  *args->item(1)->value() >>= b;
  *args->item(1)->value() <<= static_cast<CORBA::Long>(b + 1);
  *args->item(2)->value() <<= static_cast<CORBA::Long>(-a);
  r->set_result(long_any(a + b));
}

std::string hex(CORBA::ULong minor) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(minor));
  return text;
}

// What a call of t_long came to: "ok RESULT B C" or the exception.
std::string call_t_long(Interop::Tester_ptr tester, CORBA::Long a, CORBA::Long b) {
  try {
    CORBA::Long c = 0;
    CORBA::Long r = tester->t_long(a, b, c);
    return "ok " + std::to_string(r) + " " + std::to_string(b) + " " + std::to_string(c);
  } catch (const Interop::Mismatch& e) {
    return std::string("Mismatch ") + e.what.in();
  } catch (const CORBA::SystemException& e) {
    return std::string(e._name()) + " " + hex(e.minor()) + " " + std::to_string(e.completed());
  }
}

struct Case {
  const char* name;
  Script script;
  std::string expected;  // what call_t_long(tester, 5, 10) gives
};

TEST_F(DynamicSkeleton, ServerRequestCallsAsTheClientSeesThem) {
  const std::string order = "BAD_INV_ORDER " + hex(WZ_MINOR_DSI_ORDER) + " 1";
  const std::string list = "BAD_PARAM " + hex(WZ_MINOR_DSI_LIST) + " 1";
  const Case cases[] = {
      {"in, inout, out and result", serve_t_long, "ok 15 11 -5"},
      {"arguments twice",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         CORBA::NVList_ptr first = t_long_list(orb), second = t_long_list(orb);
         r->arguments(first);
         try {
           r->arguments(second);
         } catch (...) {
           CORBA::release(second);
           throw;
         }
       },
       order},
      {"result before arguments",
       [](CORBA::ORB_ptr, CORBA::ServerRequest_ptr r) { r->set_result(long_any(1)); }, order},
      {"result twice",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         serve_t_long(orb, r);
         r->set_result(long_any(1));
       },
       order},
      {"context before arguments", [](CORBA::ORB_ptr, CORBA::ServerRequest_ptr r) { r->ctx(); }, order},
      {"arguments after an exception",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         CORBA::Any e;
         e <<= Interop::Mismatch("early");
         r->set_exception(e);
         CORBA::NVList_ptr args = t_long_list(orb);
         try {
           r->arguments(args);
         } catch (...) {
           CORBA::release(args);
           throw;
         }
       },
       order},
      {"nil list",
       [](CORBA::ORB_ptr, CORBA::ServerRequest_ptr r) {
         CORBA::NVList_ptr none = nullptr;
         r->arguments(none);
       },
       list},
      {"in item without a type",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         CORBA::NVList_ptr args;
         orb->create_list(1, args);
         args->add(CORBA::ARG_IN);
         r->arguments(args);
       },
       list},
      {"in value of another type",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         // A person's name is a string: the long's octets do not make one.
         CORBA::NVList_ptr args;
         orb->create_list(1, args);
         args->add_value("a", person_any(), CORBA::ARG_IN);
         r->arguments(args);
       },
       "MARSHAL " + hex(WZ_MINOR_DSI_VALUE) + " 1"},
      {"out item left empty",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         CORBA::NVList_ptr args;
         orb->create_list(3, args);
         args->add_value("a", long_any(0), CORBA::ARG_IN);
         args->add_value("b", long_any(0), CORBA::ARG_INOUT);
         args->add(CORBA::ARG_OUT);
         r->arguments(args);
         r->set_result(long_any(0));
       },
       "MARSHAL " + hex(WZ_MINOR_DSI_VALUE) + " 0"},
      {"exception that is no exception",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         serve_t_long(orb, r);
         r->set_exception(long_any(1));
       },
       "BAD_PARAM " + hex(WZ_MINOR_DSI_NOT_EXCEPTION) + " 1"},
      {"user exception",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         serve_t_long(orb, r);
         CORBA::Any e;
         e <<= Interop::Mismatch("long in");
         r->set_exception(e);
       },
       "Mismatch long in"},
      {"system exception in an any",
       [](CORBA::ORB_ptr, CORBA::ServerRequest_ptr r) {
         CORBA::Any e;
         e <<= CORBA::NO_PERMISSION(7, CORBA::COMPLETED_YES);
         r->set_exception(e);
       },
       "NO_PERMISSION 7 0"},
      {"system exception thrown",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         serve_t_long(orb, r);
         throw CORBA::NO_RESOURCES(3, CORBA::COMPLETED_MAYBE);
       },
       "NO_RESOURCES 3 2"},
      {"empty context after the arguments",
       [](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
         serve_t_long(orb, r);
         CORBA::NVList_ptr values = nullptr;
         try {
           r->ctx()->get_values(nullptr, 0, "*", values);
         } catch (const CORBA::BAD_CONTEXT&) {
           return;
         }
         CORBA::release(values);
         throw CORBA::INTERNAL(0, CORBA::COMPLETED_YES);
       },
       "ok 15 11 -5"},
  };
  for (const Case& c : cases) {
    ScriptedServant servant(orb_, c.script);
    Served tester(root_, &servant);
    EXPECT_EQ(call_t_long(tester.in(), 5, 10), c.expected) << c.name;
  }
}

TEST_F(DynamicSkeleton, StructsSequencesAndOneWayCalls) {
  std::atomic<int> notes{0};
  ScriptedServant servant(orb_, [&](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
    CORBA::NVList_ptr args;
    orb->create_list(3, args);
    if (std::string(r->operation()) == "note") {
      CORBA::Any text;
      text <<= "";
      args->add_value("text", text, CORBA::ARG_IN);
      r->arguments(args);
      ++notes;
      return;
    }
    // Person t_person(in Person a, inout Person b, out Person c): the
    // names and scores are moved from one to the next.
    args->add_value("a", person_any(), CORBA::ARG_IN);
    args->add_value("b", person_any(), CORBA::ARG_INOUT);
    args->add_value("c", person_any(), CORBA::ARG_OUT);
    r->arguments(args);
    const Interop::Person *a = nullptr, *b = nullptr;
    *args->item(0)->value() >>= a;
    *args->item(1)->value() >>= b;
    Interop::Person back = *a, out = *b, result = *a;
    back.name = CORBA::string_dup("back");
    out.scores.length(out.scores.length() + 1);
    out.scores[out.scores.length() - 1] = 99;
    result.tags.length(0);
    *args->item(1)->value() <<= back;
    *args->item(2)->value() <<= out;
    CORBA::Any answer;
    answer <<= result;
    r->set_result(answer);
  });
  Served tester(root_, &servant);

  Interop::Person a, b;
  a.name = CORBA::string_dup("alice");
  a.address.x = 1;
  a.address.y = -2;
  a.scores.length(2);
  a.scores[0] = 3;
  a.scores[1] = 4;
  a.tags.length(1);
  a.tags[0] = CORBA::string_dup("tag");
  b.name = CORBA::string_dup("bob");
  Interop::Person_var c;
  Interop::Person_var r = tester->t_person(a, b, c.out());
  EXPECT_STREQ(b.name.in(), "back");
  EXPECT_EQ(b.scores.length(), 2u);
  EXPECT_STREQ(c->name.in(), "bob");
  ASSERT_EQ(c->scores.length(), 1u);
  EXPECT_EQ(c->scores[0], 99);
  EXPECT_STREQ(r->name.in(), "alice");
  EXPECT_EQ(r->address.y, -2);
  EXPECT_EQ(r->tags.length(), 0u);

  for (int i = 0; i < 3; ++i) tester->note("n");
  for (int i = 0; i < 500 && notes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notes.load(), 3);
}

TEST_F(DynamicSkeleton, OperationsEveryObjectHas) {
  ScriptedServant servant(orb_, [](CORBA::ORB_ptr, CORBA::ServerRequest_ptr) {
    throw CORBA::INTERNAL(0, CORBA::COMPLETED_NO);  // none of them reaches the script
  });
  Served tester(root_, &servant);
  EXPECT_TRUE(tester->_is_a(kTesterId));
  EXPECT_TRUE(tester->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_FALSE(tester->_is_a("IDL:Interop/Named:1.0"));
  EXPECT_FALSE(tester->_non_existent());
}

// A dynamic request to a dynamic servant in this process: the values of
// t_long, sent at once and deferred, and the context values the request
// sends after its arguments, as ctx() gives them.
TEST_F(DynamicSkeleton, DynamicRequestsReachAndBringTheirContext) {
  std::vector<std::string> seen;
  ScriptedServant servant(orb_, [&](CORBA::ORB_ptr orb, CORBA::ServerRequest_ptr r) {
    if (std::string(r->operation()) == "t_long") return serve_t_long(orb, r);
    CORBA::NVList_ptr args;
    orb->create_list(1, args);
    args->add_value("x", long_any(0), CORBA::ARG_IN);
    r->arguments(args);
    seen.clear();
    CORBA::NVList_var values;
    try {
      r->ctx()->get_values(nullptr, 0, "*", values.out());
      for (CORBA::ULong i = 0; i < values->count(); ++i) {
        const char* text = nullptr;
        *values->item(i)->value() >>= text;
        seen.push_back(std::string(values->item(i)->name()) + "=" + (text ? text : "?"));
      }
    } catch (const CORBA::BAD_CONTEXT&) {  // no properties came
    }
    std::sort(seen.begin(), seen.end());
    r->set_result(long_any(static_cast<CORBA::Long>(seen.size())));
  });
  Served target(root_, &servant);

  for (bool deferred : {false, true}) {
    CORBA::Request_var req = target->_request("t_long");
    req->add_in_arg() <<= static_cast<CORBA::Long>(5);
    req->add_inout_arg() <<= static_cast<CORBA::Long>(10);
    req->add_out_arg() <<= static_cast<CORBA::Long>(0);
    req->set_return_type(CORBA::_tc_long);
    if (deferred) {
      req->send_deferred();
      req->get_response();
    } else {
      req->invoke();
    }
    CORBA::Long r = 0, b = 0, c = 0;
    EXPECT_TRUE(req->return_value() >>= r);
    EXPECT_TRUE(*req->arguments()->item(1)->value() >>= b);
    EXPECT_TRUE(*req->arguments()->item(2)->value() >>= c);
    EXPECT_EQ(std::to_string(r) + " " + std::to_string(b) + " " + std::to_string(c), "15 11 -5")
        << (deferred ? "deferred" : "invoked");
  }

  CORBA::Context_var base, ctx;
  orb_->get_default_context(base.out());
  base->create_child("call", ctx.out());
  CORBA::Any v;
  v <<= "alice";
  ctx->set_one_value("user", v);
  v <<= "on";
  ctx->set_one_value("trace", v);
  const struct {
    bool with_context;
    std::vector<std::string> want;
  } cases[] = {
      {true, {"trace=on", "user=alice"}},
      {false, {}},  // no context: an empty sequence of values
  };
  for (const auto& c : cases) {
    CORBA::ContextList_var names;
    orb_->create_context_list(names.out());
    names->add("user");
    names->add("tr*");
    names->add("missing");
    CORBA::Request_var req;
    target->_create_request(c.with_context ? ctx.in() : nullptr, "contexts", nullptr, nullptr, nullptr,
                            names.in(), req.out(), 0);
    req->add_in_arg() <<= static_cast<CORBA::Long>(1);
    req->set_return_type(CORBA::_tc_long);
    req->invoke();
    EXPECT_EQ(seen, c.want);
  }
}

// Servants that override one form of each pair, or neither.
class EnvironmentForm : public PortableServer::DynamicImplementation {
 public:
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment&) override {
    ++calls;
    // Served with an empty reply, as a void operation without out values.
    return std::string(request->operation()) == "shutdown";
  }
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA*,
                           CORBA::Environment&) override {
    return const_cast<char*>(kTesterId);
  }
  int calls = 0;
};

class StandardInterfaceOnly : public PortableServer::DynamicImplementation {
 public:
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA_ptr) override {
    return CORBA::string_dup(kTesterId);
  }
};

class NeitherForm : public PortableServer::DynamicImplementation {};

TEST_F(DynamicSkeleton, EachFormStandsInForTheOther) {
  EnvironmentForm environment;
  Served by_environment(root_, &environment);
  EXPECT_NO_THROW(by_environment->shutdown());
  EXPECT_THROW(CORBA::String_var(by_environment->label()), CORBA::BAD_OPERATION);
  EXPECT_EQ(environment.calls, 2);
  PortableServer::ObjectId oid;
  CORBA::String_var id = environment.PortableServer::DynamicImplementation::_primary_interface(
      oid, PortableServer::POA::_nil());
  EXPECT_STREQ(id.in(), kTesterId);

  StandardInterfaceOnly no_invoke;
  Served unserved(root_, &no_invoke);
  EXPECT_EQ(call_t_long(unserved.in(), 1, 2), "NO_IMPLEMENT 5A580308 1");
  CORBA::Environment env;
  EXPECT_STREQ(no_invoke.PortableServer::DynamicImplementation::_primary_interface(
                   oid, PortableServer::POA::_nil(), env),
               kTesterId);

  // The activation asks the primary interface first, and fails as every
  // failed activation does.
  NeitherForm neither;
  EXPECT_THROW(root_->activate_object(&neither), PortableServer::POA::ServantAlreadyActive);
  // A failed activation keeps the entry it made in the map (as for any
  // failure of the readiness step): it goes before the servant does.
  try {
    PortableServer::ObjectId_var left = root_->servant_to_id(&neither);
    root_->deactivate_object(left.in());
  } catch (const PortableServer::POA::ServantNotActive&) {
  }
  try {
    CORBA::String_var none = neither.PortableServer::DynamicImplementation::_primary_interface(
        oid, PortableServer::POA::_nil());
    ADD_FAILURE() << "a primary interface from neither form";
  } catch (const CORBA::NO_IMPLEMENT& e) {
    EXPECT_EQ(e.minor(), 0x5A580308u);
  }
}

}  // namespace
