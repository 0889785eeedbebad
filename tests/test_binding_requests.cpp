// The binding's own requests (_is_a, _non_existent, the client-side policy)
// through the core's request library, against a scripted server: on the
// collocated path and over loopback TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#include "binding_support.h"
#include "orbcore_control.h"
#include "orbcpp.h"

using namespace binding_test;

namespace {

// Each TEST_P below runs once for each value; reach() turns the value into the reference that the
// requests are made on.
enum class Path { kCollocated, kTcp };

// Takes the bare core reference, not the wrapper. The tests pair each bind with an unbind of the
// same reference before that reference is released.
void bind(void* ref) {
  CORBA_Environment env{};
  CORBA_ORB_bind_object2(nullptr, ref, nullptr, &env);
}

void unbind(void* ref) {
  CORBA_Environment env{};
  CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &env);
}

// local_ wraps the core reference made and bound in this process, target_ is the same object as
// the path under test reaches it. Tests call through target_ and then ask the scripted server what
// arrived, with served(), last_operation() and the like.
class BindingRequestTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    ORBCTL_reset();
    install_scripted_server();
    local_ = new CORBA::Object(make_core_ref("live", "IDL:Test/Thing:1.0", "binding_requests"));
    bind(local_->get_ref());
    target_ = reach(local_->get_ref());
    // A fatal failure here skips the test body, but TearDown still runs, then with a null target_
    // to release.
    ASSERT_NE(target_, nullptr) << "the ORB does not listen on TCP";
  }
  void TearDown() override {
    // reach() hands out a wrapper of its own, to be released apart from local_; the comparison
    // keeps one wrapper from being released twice.
    if (target_ != local_) CORBA::release(target_);
    // The unbind reads the reference out of local_, so it has to come before local_ is released.
    unbind(local_->get_ref());
    CORBA::release(local_);
    remove_scripted_server();
    ORBCTL_reset();
  }
  // The object of local_ref as this test's path reaches it (a new wrapper).
  CORBA::Object* reach(void* local_ref) {
    if (GetParam() == Path::kTcp) return tcp_reference(local_ref);
    CORBA::Object tmp(local_ref);
    CORBA::Object* dup = CORBA::Object::_duplicate(&tmp);
    // Takes the borrowed reference out of tmp before its destructor runs, so that local_ref stays
    // with the caller and only the duplicate goes out.
    tmp.set_ref(nullptr);
    return dup;
  }

  CORBA::Object* local_ = nullptr;
  CORBA::Object* target_ = nullptr;
};

TEST_P(BindingRequestTest, IsAAndNonExistentAskTheServer) {
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/Thing:1.0", env));
  EXPECT_EQ(last_operation(), "_is_a");
  EXPECT_EQ(last_is_a_argument(), "IDL:Test/Thing:1.0");
  if (GetParam() == Path::kTcp)
    EXPECT_GT(last_client_connection(), 0) << "the request came over a TCP connection";
  else
    EXPECT_EQ(last_client_connection(), 0);
  EXPECT_FALSE(target_->_is_a("IDL:Test/Other:1.0", env));
  EXPECT_EQ(env.exception(), nullptr);
  EXPECT_FALSE(target_->_non_existent(env));
  EXPECT_EQ(last_operation(), "_non_existent");
  // Two _is_a calls and one _non_existent. The first _is_a counts too: it asks for the very type
  // id the reference was made with, and still goes to the server instead of being answered from
  // the reference.
  EXPECT_EQ(served(), 3);

  void* gone_ref = make_core_ref("gone", "IDL:Test/Thing:1.0", "binding_requests");
  bind(gone_ref);
  // The var owns only the wrapper that reach() makes; gone_ref stays with the test, which unbinds
  // and releases it below.
  CORBA::Object_var gone = reach(gone_ref);
  EXPECT_TRUE(gone->_non_existent(env));
  unbind(gone_ref);
  release_core_ref(gone_ref);
}

// Without an environment, an OBJECT_NOT_EXIST answer is _non_existent's
// true result; any other exception is still thrown, and the form with an
// environment still raises OBJECT_NOT_EXIST.
TEST_P(BindingRequestTest, NonExistentWithoutEnvironmentTakesObjectNotExistAsTrue) {
  // This one script answers both calls that follow: the same reply is a result for the first and
  // an exception for the second.
  Script s;
  s.reply = Reply::kSystemException;
  s.system_id = "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0";
  set_script(s);
  EXPECT_TRUE(target_->_non_existent());
  CORBA::Environment env;
  EXPECT_THROW(target_->_non_existent(env), CORBA::StExcep::OBJECT_NOT_EXIST);
  s.system_id = "IDL:CORBA/StExcep/TRANSIENT:1.0";
  set_script(s);
  EXPECT_THROW(target_->_non_existent(), CORBA::StExcep::TRANSIENT);
  // A default Script brings back the ordinary answers, so the false below shows that the earlier
  // true came from the reply and not from the object.
  set_script(Script{});
  EXPECT_FALSE(target_->_non_existent());
}

// What the scripted reply carries and the raised exception has to give back: the id decides the
// class, minor and completion arrive unchanged.
struct SystemReplyCase {
  const char* id;
  uint32_t minor;
  uint32_t completion;
};

TEST_P(BindingRequestTest, ASystemExceptionReplyIsRaisedAsItsOwnClass) {
  // All three completion values occur, and one minor is 0, so a binding that filled in a fixed
  // value instead of the reply's would fail at least one case.
  const SystemReplyCase cases[] = {
      {"IDL:CORBA/StExcep/BAD_OPERATION:1.0", 0x5A580306, CORBA::COMPLETED_NO},
      {"IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0", 0x5A580307, CORBA::COMPLETED_YES},
      {"IDL:CORBA/StExcep/TRANSIENT:1.0", 0x5A580301, CORBA::COMPLETED_MAYBE},
      {"IDL:CORBA/StExcep/NO_IMPLEMENT:1.0", 0, CORBA::COMPLETED_NO},
  };
  for (const SystemReplyCase& c : cases) {
    Script s;
    s.reply = Reply::kSystemException;
    s.system_id = c.id;
    s.minor = c.minor;
    s.completion = c.completion;
    set_script(s);
    CORBA::Environment env;
    try {
      target_->_is_a("IDL:Test/Thing:1.0", env);
      ADD_FAILURE() << c.id << " not raised";
    } catch (const CORBA::SystemException& e) {
      EXPECT_STREQ(e.id(), c.id);
      EXPECT_EQ(e.minor(), c.minor);
      EXPECT_EQ(e.completed(), c.completion);
      // typeid of a dereferenced pointer to a polymorphic class gives the type of the object
      // itself, so this compares the class of the clone with the one create() makes for the same
      // id. The zeros given to create() do not matter, as only the types are compared.
      std::unique_ptr<CORBA::Exception> caught(e._clone());
      std::unique_ptr<CORBA::SystemException> expected(CORBA::StExcep::create(c.id, 0, 0));
      EXPECT_EQ(typeid(*caught), typeid(*expected)) << c.id << " was not thrown as its own class";
    }
    // Fatal, because the next line dereferences the exception.
    ASSERT_NE(env.exception(), nullptr) << "also stored in the environment";
    EXPECT_STREQ(env.exception()->id(), c.id);
    // The C environment under the wrapper tells the outcomes apart by _major: 2 after a system
    // exception, 1 after a user exception, 0 when there is none.
    EXPECT_EQ(env.get_ref()->_major, 2u);
  }
}

TEST_P(BindingRequestTest, AUserExceptionReplyStaysInTheEnvironment) {
  Script s;
  s.reply = Reply::kUserException;
  set_script(s);
  CORBA::Environment env;
  // Nothing is thrown here, unlike for a system exception. The result is just false, and only the
  // environment tells it from a server that answered no.
  EXPECT_FALSE(target_->_is_a("IDL:Test/Thing:1.0", env));
  ASSERT_NE(env.exception(), nullptr);
  EXPECT_STREQ(env.exception()->id(), "IDL:Test/Refused:1.0");
  EXPECT_NE(CORBA::UserException::_narrow(env.exception()), nullptr);
  EXPECT_EQ(env.get_ref()->_major, 1u);
}

TEST_P(BindingRequestTest, ALocationForwardIsFollowedAndTheEnvironmentEndsClean) {
  void* forwarded = make_core_ref("forwarded", "IDL:Test/Thing:1.0", "binding_requests");
  // The forward target is a second object that the fixture does not know, so this test binds,
  // unbinds and releases it itself.
  bind(forwarded);
  Script s;
  s.reply = Reply::kForwardOnce;
  s.forward_to = forwarded;
  set_script(s);
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/Thing:1.0", env));
  // One call, two requests: the first is answered with the forward, the second is sent to
  // forward_to and gets the real answer.
  EXPECT_EQ(served(), 2);
  EXPECT_EQ(last_target_data(), "forwarded") << "the second request went to the forward target";
  EXPECT_EQ(env.exception(), nullptr);
  EXPECT_EQ(env.get_ref()->_major, 0u);
  unbind(forwarded);
  release_core_ref(forwarded);
}

TEST_P(BindingRequestTest, AnEndlessForwardChainEndsWithTransient) {
  Script s;
  s.reply = Reply::kForwardAlways;
  // The target forwards to its own object, so each new attempt meets the same script and only a
  // limit on the number of forwards ends the call. The test asks for more than one request, not
  // for an exact count, and so does not depend on that limit.
  s.forward_to = local_->get_ref();
  set_script(s);
  CORBA::Environment env;
  EXPECT_THROW(target_->_non_existent(env), CORBA::StExcep::TRANSIENT);
  EXPECT_GT(served(), 1);
  EXPECT_NE(env.exception(), nullptr);
}

struct FailureCase {
  const char* name;
  int call;  // ORBCTL_CALL_*
  uint32_t completion;
};

TEST_P(BindingRequestTest, FailuresOfTheRequestLibraryCarryTheirCompletionStatus) {
  // Until the request has been sent the server cannot have run the operation, hence NO. When the
  // reply fails to arrive the client cannot know whether it ran, hence MAYBE.
  const FailureCase cases[] = {
      {"create", ORBCTL_CALL_REQUEST_CREATE, CORBA::COMPLETED_NO},
      {"stream", ORBCTL_CALL_GET_CDR, CORBA::COMPLETED_NO},
      {"send", ORBCTL_CALL_SEND, CORBA::COMPLETED_NO},
      {"receive", ORBCTL_CALL_RECV, CORBA::COMPLETED_MAYBE},
  };
  for (const FailureCase& c : cases) {
    // A fault kept from the case before could stop the request at an earlier step than the one
    // under test: with create still failing, send would not be reached.
    ORBCTL_clear_faults();
    // The arguments after the call are the same in all four cases, so the differing completion, NO
    // three times and MAYBE once, has to come from the step that failed.
    ORBCTL_fail(c.call, "_is_a", 2, "IDL:CORBA/StExcep/COMM_FAILURE:1.0", 77, 1);
    CORBA::Environment env;
    try {
      target_->_is_a("IDL:Test/Thing:1.0", env);
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const CORBA::SystemException& e) {
      EXPECT_EQ(e.completed(), c.completion) << c.name;
    }
    EXPECT_NE(env.exception(), nullptr) << c.name;
  }
  ORBCTL_clear_faults();
}

TEST_P(BindingRequestTest, AReplyThatCannotBeReadIsMarshalCompletedYes) {
  Script s;
  s.reply = Reply::kGarbage;
  set_script(s);
  CORBA::Environment env;
  try {
    target_->_is_a("IDL:Test/Thing:1.0", env);
    ADD_FAILURE() << "nothing raised";
  } catch (const CORBA::StExcep::MARSHAL& e) {
    // YES, because a reply did arrive: the operation has run and only its result cannot be read.
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_YES));
  }
}

TEST_P(BindingRequestTest, TheClientSidePolicyAsksTheServer) {
  CORBA::Policy_var policy = CORBA::Policy::_narrow(target_);
  // The cast shows that the narrowed object is the stub class, whose policy_type() below goes out
  // as a request.
  ASSERT_NE(dynamic_cast<_st_CORBA_Policy*>(policy.in()), nullptr);
  CORBA::Environment env;
  EXPECT_EQ(policy->policy_type(env), 21u);
  // An IDL attribute is read by an operation named _get_ and the attribute's name.
  EXPECT_EQ(last_operation(), "_get_policy_type");
}

INSTANTIATE_TEST_SUITE_P(Paths, BindingRequestTest, ::testing::Values(Path::kCollocated, Path::kTcp),
                         [](const ::testing::TestParamInfo<Path>& info) {
                           // The returned text becomes the last part of the test's name, so it
                           // must differ for each value and hold no characters GoogleTest forbids.
                           return std::string(info.param == Path::kTcp ? "Tcp" : "Collocated");
                         });

// For tests that steer how the core classes a request, or need no second path: target_ wraps the
// bound reference itself, without reach().
class BindingLocalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBCTL_reset();
    install_scripted_server();
    target_ = new CORBA::Object(make_core_ref("live", "IDL:Test/Thing:1.0", "binding_requests"));
    bind(target_->get_ref());
  }
  void TearDown() override {
    unbind(target_->get_ref());
    CORBA::release(target_);
    remove_scripted_server();
    ORBCTL_reset();
  }
  CORBA::Object* target_ = nullptr;
};

TEST_F(BindingLocalRequestTest, AnObjectWithoutReferenceFailsBeforeSending) {
  CORBA::Object empty;
  CORBA::Environment env;
  EXPECT_THROW(empty._is_a("IDL:Test/Thing:1.0", env), CORBA::SystemException);
  EXPECT_NE(env.exception(), nullptr);
  EXPECT_EQ(served(), 0);
}

// A request type that neither path serves: nothing is sent, nothing is
// raised, and the request the core made for it is given back (the sanitizer
// build finds it otherwise).
TEST_F(BindingLocalRequestTest, AnUnknownRequestTypeSendsNothingAndKeepsNothing) {
  ORBCTL_force_request_type(7);
  CORBA::Environment env;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(target_->_is_a("IDL:Test/Thing:1.0", env));
    EXPECT_FALSE(target_->_non_existent(env));
  }
  EXPECT_EQ(env.exception(), nullptr);
  ORBCTL_force_request_type(0);
  EXPECT_EQ(served(), 0);
}

// An in-process method registered for the target's interface.
CORBA::Boolean in_process_is_a(const char* id, CORBA::Environment&) {
  // True only for an id that is not the target's own type id, so the true result below points to
  // this function and not to a comparison with the reference.
  return std::strcmp(id, "IDL:Test/InProcess:1.0") == 0;
}

TEST_F(BindingLocalRequestTest, AnInProcessMethodIsCalledDirectly) {
  // The method is found by interface id and operation name, not by object. The cast to void* drops
  // the type check, so the function's signature has to be the one the binding calls it with.
  WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "_is_a",
                                           reinterpret_cast<void*>(&in_process_is_a));
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/InProcess:1.0", env));
  EXPECT_EQ(served(), 0);
  // Registering a null pointer takes the method away again, which the second half of the test
  // relies on.
  WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "_is_a", nullptr);

  ORBCTL_force_request_type(3);  // in-process, but no method to find
  EXPECT_THROW(target_->_is_a("IDL:Test/InProcess:1.0", env), CORBA::SystemException);
  EXPECT_NE(env.exception(), nullptr);
  ORBCTL_force_request_type(0);
}

}  // namespace

namespace {

// The end of a request served through the dynamic interface.
struct DsiCase {
  const char* name;
  unsigned char response_expected;
  int servant_reply;  // -1: the servant built no reply, else the status it started
  int expect_replied;
  // Compared only when a reply was sent, so the 0 of the one-way case is not looked at.
  uint32_t expect_status;
};

TEST(BindingDsiComplete, AnEmptyNormalReplyOnlyWhenTheServantBuiltNone) {
  // The statuses are GIOP's: 0 for a normal reply, 2 for a system exception.
  const DsiCase cases[] = {
      {"no reply built", 1, -1, 1, 0},
      {"servant replied with a system exception", 1, 2, 1, 2},
      {"one-way request", 0, -1, 0, 0},
  };
  void* target = make_core_ref("dsi", "IDL:Test/Thing:1.0", "binding_requests");
  for (const DsiCase& c : cases) {
    void* request = ORBCTL_server_request_create(target, "dynamic_op", c.response_expected, nullptr, 0);
    ASSERT_NE(request, nullptr) << c.name;
    if (c.servant_reply >= 0) {
      ref_id_type1* rec = WZ_server_request_record(request);
      ASSERT_NE(rec, nullptr);
      CORBA_Environment ex{};
      CORBA_BOA_set_standard_exception(&ex, "IDL:CORBA/StExcep/NO_IMPLEMENT:1.0", 3, 1);
      // Plays the servant that has already answered: header first, then the exception body that
      // status 2 announces. The completion below must leave this reply as it is; an empty normal
      // one in its place would show as status 0.
      WZ_req_lib_UNO_IIOP_encode_reply_header(rec->req_lib_req, static_cast<uint32_t>(c.servant_reply));
      WZ_req_lib_UNO_IIOP_encode_standard_excep(rec->req_lib_req, &ex);
    }
    WZ_CORBA_ServerRequest_dsi_complete_cpp(request);
    ORBCTL_reply reply{};
    ORBCTL_server_request_reply(request, &reply);
    EXPECT_EQ(reply.replied, c.expect_replied) << c.name;
    if (reply.replied) EXPECT_EQ(reply.status, c.expect_status) << c.name;
    if (c.servant_reply == 2) EXPECT_STREQ(reply.exception_id, "IDL:CORBA/StExcep/NO_IMPLEMENT:1.0");
    // Comes after the last look at reply, whose exception_id is read just above.
    ORBCTL_reply_free(&reply);
    ORBCTL_server_request_destroy(request);
  }
  WZ_CORBA_ServerRequest_dsi_complete_cpp(nullptr);  // no request: nothing happens
  WZ_CORBA_ServerRequest_dsi_complete_cpp(target);   // not a server request either
  release_core_ref(target);
}

}  // namespace
