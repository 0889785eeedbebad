// Dynamic requests (CORBA::Request) on objects of this process: every
// outcome through invoke and through send_deferred/get_response, the
// misuses of a request, and the context values a request sends. The calls
// against remote servers of either ORB are the dii_* pairs of
// tests/interop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "direct.h"
#include "requests_support.h"

namespace {

// Builds requests at run time, sends them to servants active in the same process and checks what
// the request object holds afterwards. The fixture puts the probe in the root POA and its step
// helper builds the requests; a test sends one, and outcome turns its environment and return value
// into one string that a table can compare. The probe chooses its ending by the tag and counts its
// calls, so a test can tell a request refused before dispatch from one that arrived. The context
// test uses a second, dynamic servant that decodes the argument stream by hand.
class ProbeServant : public POA_Direct::Probe {
 public:
  // "refuse": Refused(n); "system": NO_PERMISSION(n); else n + 1.
  CORBA::Long step(const char* tag, CORBA::Long n) override {
    // Counted before either throw, so a call that ends in an exception still counts as one that
    // arrived.
    ++calls;
    if (std::string(tag) == "refuse") throw Direct::Refused(n);
    // n travels as the minor code: the table's 5 is reported as "minor 5", and COMPLETED_YES as
    // "completed 0".
    if (std::string(tag) == "system") throw CORBA::NO_PERMISSION(static_cast<CORBA::ULong>(n), CORBA::COMPLETED_YES);
    return n + 1;
  }
  std::atomic<int> calls{0};
};

// A dynamic servant that answers "contexts": reads a long and the context
// values after it, notes them and answers how many strings came.
class ContextServant : public PortableServer::DynamicImplementation {
 public:
  // Nothing decodes the arguments for this servant, so the reads must follow the order on the
  // wire: the long, the number of strings, then the strings.
  CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment&) override {
    ref_id_type1* rec = WZ_server_request_record(request->get_ref());
    CDR* in = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &in);
    CORBA::Long x = 0;
    CORBA::ULong n = 0;
    // One servant answers all rows of the test; without this the second row would still find the
    // strings of the first.
    seen.clear();
    // If either read fails no string is read, and when the long itself fails n stays 0.
    if (WZ_cdr_long(in, &x) && WZ_cdr_unsigned_long(in, &n))
      for (CORBA::ULong i = 0; i < n; ++i) {
        char* s = nullptr;
        // A string that cannot be read ends the loop, but the answer below is still the announced
        // n. The test therefore compares both seen and the returned count.
        if (!WZ_cdr_string(in, &s)) break;
        seen.push_back(s);
        // seen holds its own std::string copy, so the decoded string can be freed at once.
        CORBA::string_free(s);
      }
    // The reply header has to be in the stream before the result, so the stream for writing is
    // fetched only after this call.
    WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, 0);
    CDR* out = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &out);
    CORBA::Long count = static_cast<CORBA::Long>(n);
    WZ_cdr_long(out, &count);
    return 1;
  }
  char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA*, CORBA::Environment&) override {
    // The caller takes over the returned string, hence a heap copy and not the literal.
    return CORBA::string_dup("IDL:Test/Contexts:1.0");
  }
  std::vector<std::string> seen;
};

// GoogleTest makes a new fixture object for each test, so the probe's call count starts at 0 every
// time, while the root POA is only borrowed from reqtest.
class DynamicRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    root = reqtest::root_poa();
    PortableServer::POAManager_var manager = root->the_POAManager();
    manager->activate();
    PortableServer::ObjectId_var oid = root->activate_object(&probe);
    target = root->id_to_reference(oid.in());
    int argc = 0;
    orb = CORBA::ORB_init(argc, nullptr);
  }
  void TearDown() override {
    // The id was not kept by SetUp, so it is looked up from the servant. The probe is a member and
    // dies with the fixture; it must be out of the POA before that.
    PortableServer::ObjectId_var oid = root->servant_to_id(&probe);
    root->deactivate_object(oid.in());
  }
  // A request of step(tag, n) returning a long; Refused listed when asked.
  CORBA::Request_ptr step(const char* tag, CORBA::Long n, bool listed = true, const char* op = "step") {
    CORBA::Request_ptr req = target->_request(op);
    // add_in_arg returns the Any of the new argument and the insertion fills it in place. The
    // order of these two calls is the order of the operation's parameters.
    req->add_in_arg("tag") <<= tag;
    req->add_in_arg("n") <<= n;
    // The reply does not describe its own result; this type code tells the request how to decode
    // it.
    req->set_return_type(CORBA::_tc_long);
    // Listing the type code lets the request recognise Refused in a reply. Without it the same
    // reply ends as the system exception UNKNOWN.
    if (listed) req->exceptions()->add(Direct::_tc_Refused);
    return req;
  }

  PortableServer::POA* root = nullptr;
  ProbeServant probe;
  CORBA::Object_var target;
  CORBA::ORB_var orb;
};

// What a request ended with: its result, the user exception in env(), or
// the system exception in env(), and whether that one was also thrown.
std::string outcome(CORBA::Request_ptr req, const std::function<void()>& run) {
  // Stays empty when run returns normally; otherwise it becomes the tail of each string returned
  // below.
  std::string thrown;
  try {
    run();
  } catch (const CORBA::SystemException& e) {
    thrown = std::string(" thrown ") + e._rep_id();
  }
  // Read whether or not run threw, so the string shows both what was stored and what was thrown.
  CORBA::Exception* e = req->env()->exception();
  if (!e) {
    CORBA::Long r = 0;
    // For step("x", 7) the return value is 8 and the string is "result 8".
    return (req->return_value() >>= r) ? "result " + std::to_string(r) + thrown : "no result" + thrown;
  }
  // A listed user exception arrives wrapped: the wrapper holds an Any, and the typed exception is
  // extracted from it. The extracted pointer belongs to that Any and is not freed here.
  if (CORBA::UnknownUserException* u = CORBA::UnknownUserException::_downcast(e)) {
    const Direct::Refused* refused = nullptr;
    if (!(u->exception() >>= refused)) return "user exception not extracted" + thrown;
    return "user Refused " + std::to_string(refused->code) + thrown;
  }
  // For an exception that is no system exception s is null, and the string then shows minor 0 and
  // completed -1, a status no real exception has.
  CORBA::SystemException* s = CORBA::SystemException::_downcast(e);
  char minor[16];
  // Hexadecimal, to match the table's "4f4d0001"; 32 bits need eight digits and the NUL, so 16
  // bytes are enough.
  std::snprintf(minor, sizeof minor, "%x", s ? s->minor() : 0u);
  return std::string(e->_rep_id()) + " minor " + minor + " completed " +
         std::to_string(s ? s->completed() : -1) + thrown;
}

TEST_F(DynamicRequests, OutcomesAreTheSameInvokedAndDeferred) {
  const char* const unknown = "IDL:omg.org/CORBA/UNKNOWN:1.0";
  const char* const no_permission = "IDL:omg.org/CORBA/NO_PERMISSION:1.0";
  const char* const bad_operation = "IDL:omg.org/CORBA/BAD_OPERATION:1.0";
  // Each row gives the one string expected from both ways of sending. The two "refuse" rows differ
  // only in listed, which alone turns "user Refused 3" into a stored and thrown UNKNOWN.
  const struct {
    const char* name;
    const char* op;
    const char* tag;
    CORBA::Long n;
    bool listed;
    std::string want;
  } cases[] = {
      {"result", "step", "x", 7, true, "result 8"},
      {"listed user exception", "step", "refuse", 3, true, "user Refused 3"},
      {"unlisted user exception", "step", "refuse", 3, false,
       std::string(unknown) + " minor 4f4d0001 completed 0 thrown " + unknown},
      {"system exception", "step", "system", 5, true,
       std::string(no_permission) + " minor 5 completed 0 thrown " + no_permission},
  };
  // Each way of sending gets a fresh request, because one that was already sent cannot be sent
  // again.
  for (const auto& c : cases)
    for (bool deferred : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deferred ? " deferred" : " invoked"));
      CORBA::Request_var req = step(c.tag, c.n, c.listed, c.op);
      const std::string got = outcome(req.in(), [&] {
        if (!deferred) return req->invoke();
        req->send_deferred();
        EXPECT_TRUE(req->poll_response());  // served as it was sent
        req->get_response();
      });
      EXPECT_EQ(got, c.want);
    }
  // An operation the servant does not have: its skeleton's answer.
  CORBA::Request_var req = step("x", 1, true, "no_such_operation");
  // Only the thrown id is looked for; the minor code and completion status are left open.
  EXPECT_NE(outcome(req.in(), [&] { req->invoke(); }).find(std::string(" thrown ") + bad_operation),
            std::string::npos);
}

TEST_F(DynamicRequests, ArgumentsComeBackInTheirOwnAnys) {
  // The named and listed form: arguments and result the caller made.
  CORBA::NVList_var args;
  orb->create_list(2, args.out());
  CORBA::Any a;
  a <<= "x";
  args->add_value("tag", a, CORBA::ARG_IN);
  // The same Any is refilled for the second argument, which works because add_value copies the
  // value into the list.
  a <<= static_cast<CORBA::Long>(41);
  args->add_value("n", a, CORBA::ARG_IN);
  CORBA::NamedValue_var result;
  orb->create_named_value(result.out());
  *result->value() <<= static_cast<CORBA::Long>(0);  // the result's type
  CORBA::Request_var req;
  // The request works on the caller's own list and NamedValue, so the reply's 41 + 1 = 42 replaces
  // the 0 that was put in result only for its type.
  target->_create_request(CORBA::Context::_nil(), "step", args.in(), result.in(), req.out(), 0);
  req->invoke();
  CORBA::Long r = 0;
  EXPECT_TRUE(*result->value() >>= r);  // the caller's NamedValue holds the result
  EXPECT_EQ(r, 42);
  // Compares pointers: it must be the very list that was passed in, not a copy.
  EXPECT_EQ(req->arguments(), args.in());
  EXPECT_STREQ(req->operation(), "step");
  EXPECT_TRUE(req->target()->_is_equivalent(target.in()));
}

TEST_F(DynamicRequests, MisusesRaiseBadInvOrder) {
  struct Case {
    const char* name;
    std::function<void(CORBA::Request_ptr)> before;  // brings the request to its state
    std::function<void(CORBA::Request_ptr)> misuse;
  };
  auto none = [](CORBA::Request_ptr) {};
  auto invoked = [](CORBA::Request_ptr r) { r->invoke(); };
  auto deferred_done = [](CORBA::Request_ptr r) {
    r->send_deferred();
    r->get_response();
  };
  // invoked and deferred_done both leave a request whose reply was already read; none leaves one
  // that was never sent.
  const Case cases[] = {
      {"get_response never sent", none, [](CORBA::Request_ptr r) { r->get_response(); }},
      {"poll_response never sent", none, [](CORBA::Request_ptr r) { r->poll_response(); }},
      {"get_response twice", deferred_done, [](CORBA::Request_ptr r) { r->get_response(); }},
      {"get_response after invoke", invoked, [](CORBA::Request_ptr r) { r->get_response(); }},
      {"invoke twice", invoked, [](CORBA::Request_ptr r) { r->invoke(); }},
      {"send_deferred after invoke", invoked, [](CORBA::Request_ptr r) { r->send_deferred(); }},
      {"send_oneway after send_deferred", deferred_done, [](CORBA::Request_ptr r) { r->send_oneway(); }},
      {"argument after invoke", invoked, [](CORBA::Request_ptr r) { r->add_in_arg() <<= 1.5; }},
      {"return type after invoke", invoked, [](CORBA::Request_ptr r) { r->set_return_type(CORBA::_tc_short); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CORBA::Request_var req = step("x", 1);
    c.before(req.in());
    // Taken after the setup step, so its legitimate call is not counted and only a second sending
    // could change the number.
    const int calls = probe.calls.load();
    EXPECT_THROW(c.misuse(req.in()), CORBA::BAD_INV_ORDER);
    EXPECT_EQ(probe.calls.load(), calls);  // nothing was sent again
  }
  CORBA::Request_var none_left;
  // The deferred requests of the table were all read and released, so none is outstanding, and the
  // ORB must raise an error where it would otherwise wait for a reply.
  EXPECT_THROW(orb->get_next_response(none_left.out()), CORBA::BAD_INV_ORDER);
  EXPECT_THROW(orb->poll_next_response(), CORBA::BAD_INV_ORDER);
}

TEST_F(DynamicRequests, OutArgumentWithoutTypeIsRefusedBeforeSending) {
  CORBA::Request_var req = step("x", 1);
  req->add_out_arg("c");  // nothing says what comes back in it
  const int calls = probe.calls.load();
  // The error is both thrown and stored in the request's environment, and the unchanged call count
  // shows that the servant was not reached.
  EXPECT_THROW(req->invoke(), CORBA::BAD_PARAM);
  EXPECT_NE(CORBA::BAD_PARAM::_downcast(req->env()->exception()), nullptr);
  EXPECT_EQ(probe.calls.load(), calls);
}

TEST_F(DynamicRequests, GetNextResponseGivesEachDeferredRequestOnce) {
  CORBA::ORB::RequestSeq reqs;
  reqs.length(3);
  // The sequence takes over each request. The arguments are 0, 10 and 20, so the results must be
  // 1, 11 and 21.
  for (CORBA::ULong i = 0; i < 3; ++i) reqs[i] = step("x", static_cast<CORBA::Long>(10 * i));
  orb->send_multiple_requests_deferred(reqs);
  std::vector<CORBA::Long> results;
  for (int i = 0; i < 3; ++i) {
    // An assertion, since get_next_response below relies on a reply being there.
    ASSERT_TRUE(orb->poll_next_response());
    CORBA::Request_var done;
    orb->get_next_response(done.out());
    done->get_response();  // read already: returns at once, once
    EXPECT_THROW(done->get_response(), CORBA::BAD_INV_ORDER);
    CORBA::Long r = 0;
    EXPECT_TRUE(done->return_value() >>= r);
    results.push_back(r);
  }
  // Compared as a vector, so the replies must also come in the order of sending.
  EXPECT_EQ(results, (std::vector<CORBA::Long>{1, 11, 21}));
  EXPECT_THROW(orb->poll_next_response(), CORBA::BAD_INV_ORDER);

  // One released before its reply was read leaves the list with it.
  {
    CORBA::Request_var gone = step("x", 1);
    gone->send_deferred();
  }
  CORBA::Request_var none_left;
  EXPECT_THROW(orb->get_next_response(none_left.out()), CORBA::BAD_INV_ORDER);
}

TEST_F(DynamicRequests, OnewayIsServed) {
  const int calls = probe.calls.load();
  CORBA::Request_var req = step("x", 1);
  // No reply will tell when a oneway was served, so the loop watches the call count, for 2000
  // sleeps of one millisecond at most.
  req->send_oneway();
  for (int i = 0; i < 2000 && probe.calls.load() == calls; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.calls.load(), calls + 1);
  EXPECT_EQ(req->env()->exception(), nullptr);
}

TEST_F(DynamicRequests, ContextValuesFollowTheArguments) {
  ContextServant dynamic;
  // The servant is a local variable, so it has to be deactivated at the end of the test before it
  // goes out of scope.
  PortableServer::ObjectId_var oid = root->activate_object(&dynamic);
  CORBA::Object_var obj = root->id_to_reference(oid.in());
  CORBA::Context_var base, ctx;
  orb->get_default_context(base.out());
  // The values are set in a child, which leaves the ORB's default context as it was.
  base->create_child("call", ctx.out());
  CORBA::Any v;
  v <<= "alice";
  ctx->set_one_value("user", v);
  v <<= "on";
  ctx->set_one_value("trace", v);
  v <<= "x";
  // Set but not named by any row, so it must not show up in what the servant sees.
  ctx->set_one_value("other", v);

  // In the first row "user" matches exactly, "tr*" finds trace by its prefix and "missing" adds
  // nothing: two names with their values make four strings.
  const struct {
    std::vector<const char*> names;
    bool with_ctx;
    std::vector<std::string> want;
  } cases[] = {
      {{"user", "tr*", "missing"}, true, {"user", "alice", "trace", "on"}},
      {{"user"}, false, {}},  // no context: an empty sequence
  };
  for (const auto& c : cases) {
    CORBA::ContextList_var names;
    orb->create_context_list(names.out());
    for (const char* n : c.names) names->add(n);
    CORBA::Request_var req;
    // The second row passes the name list but no context; the servant then reads a count of 0.
    obj->_create_request(c.with_ctx ? ctx.in() : nullptr, "contexts", nullptr, nullptr, nullptr, names.in(),
                         req.out(), 0);
    req->add_in_arg() <<= static_cast<CORBA::Long>(1);
    req->set_return_type(CORBA::_tc_long);
    req->invoke();
    EXPECT_EQ(dynamic.seen, c.want);
    // Starts at -1 so that a failed extraction cannot pass for the 0 expected in the second row.
    CORBA::Long n = -1;
    EXPECT_TRUE(req->return_value() >>= n);
    EXPECT_EQ(n, static_cast<CORBA::Long>(c.want.size()));
  }
  root->deactivate_object(oid.in());
}

}  // namespace
