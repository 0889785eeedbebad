// The binding's own requests (_is_a, _non_existent, the client-side policy)
// through the core's request library, against a scripted server handler on
// the collocated path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "binding_support.h"
#include "orbcore_control.h"
#include "orbcpp.h"

using binding_test::make_core_ref;
using binding_test::release_core_ref;

namespace {

// What the scripted server answers.
enum class Reply { kNormal, kSystemException, kUserException, kForwardOnce, kForwardAlways, kGarbage };

struct Script {
  Reply reply = Reply::kNormal;
  const char* system_id = "IDL:CORBA/StExcep/BAD_OPERATION:1.0";
  uint32_t minor = 0;
  uint32_t completion = CORBA::COMPLETED_NO;
  void* forward_to = nullptr;  // core reference of the forward target
};

std::mutex script_mutex;
Script script;
std::atomic<int> served{0};
std::string last_operation;
std::string last_is_a_argument;
std::string last_target_data;

// Answers one request as the script says: "_is_a" is true for the ids of
// IDL:Test/Thing:1.0, "_non_existent" true when the target's reference
// data is "gone", "_get_policy_type" gives 21.
void scripted_handler(void* target, void* request, CORBA_Environment* env) {
  env->_major = 0;
  Script s;
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    s = script;
  }
  ref_id_type1* rec = WZ_server_request_record(request);
  if (!rec) return;
  void* req = rec->req_lib_req;
  CDR* cdr = nullptr;
  WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
  std::string arg;
  if (std::strcmp(rec->operation, "_is_a") == 0) {
    char* id = nullptr;
    cdr->action = CDR_DECODE;
    if (WZ_cdr_string(cdr, &id)) arg = id;
    CORBA_free(id);
  }
  {
    std::lock_guard<std::mutex> lock(script_mutex);
    last_operation = rec->operation;
    last_is_a_argument = arg;
    last_target_data = binding_test::ref_data(target);
  }
  ++served;
  if (!rec->response_expected) return;

  Reply reply = s.reply;
  if (reply == Reply::kForwardOnce && binding_test::ref_data(target) == "forwarded") reply = Reply::kNormal;
  switch (reply) {
    case Reply::kNormal: {
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
      WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
      cdr->action = CDR_ENCODE;
      if (std::strcmp(rec->operation, "_get_policy_type") == 0) {
        uint32_t type = 21;
        WZ_cdr_unsigned_long(cdr, &type);
      } else {
        unsigned char result = std::strcmp(rec->operation, "_is_a") == 0
                                   ? arg == "IDL:Test/Thing:1.0"
                                   : binding_test::ref_data(target) == "gone";
        WZ_cdr_boolean(cdr, &result);
      }
      break;
    }
    case Reply::kSystemException: {
      CORBA_Environment ex{};
      CORBA_BOA_set_standard_exception(&ex, s.system_id, s.minor, s.completion);
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 2);
      WZ_req_lib_UNO_IIOP_encode_standard_excep(req, &ex);
      break;
    }
    case Reply::kUserException: {
      CORBA_Environment ex{};
      WZ_set_user_exception(&ex, "IDL:Test/Refused:1.0");
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 1);
      WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(req, &ex);
      break;
    }
    case Reply::kForwardOnce:
    case Reply::kForwardAlways: {
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 3);
      WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
      cdr->action = CDR_ENCODE;
      void* fwd = s.forward_to;
      WZ_cdr_object(cdr, &fwd);
      break;
    }
    case Reply::kGarbage:
      WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);  // and no boolean at all
      break;
  }
}

class BindingRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORBCTL_reset();
    saved_handler_ = _call_cpp_;
    _call_cpp_ = scripted_handler;
    {
      std::lock_guard<std::mutex> lock(script_mutex);
      script = Script();
    }
    served = 0;
    target_ = new CORBA::Object(make_core_ref("live", "IDL:Test/Thing:1.0", "binding_requests"));
    bind(target_->get_ref());
  }
  void TearDown() override {
    unbind(target_->get_ref());
    CORBA::release(target_);
    _call_cpp_ = saved_handler_;
    ORBCTL_reset();
  }
  static void bind(void* ref) {
    CORBA_Environment env{};
    CORBA_ORB_bind_object2(nullptr, ref, nullptr, &env);
  }
  static void unbind(void* ref) {
    CORBA_Environment env{};
    CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &env);
  }
  static void set_script(const Script& s) {
    std::lock_guard<std::mutex> lock(script_mutex);
    script = s;
  }

  CORBA::Object* target_ = nullptr;
  void (*saved_handler_)(void*, void*, CORBA_Environment*) = nullptr;
};

TEST_F(BindingRequestTest, IsAAndNonExistentAskTheServer) {
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/Thing:1.0", env));
  EXPECT_EQ(last_operation, "_is_a");
  EXPECT_EQ(last_is_a_argument, "IDL:Test/Thing:1.0");
  EXPECT_FALSE(target_->_is_a("IDL:Test/Other:1.0", env));
  EXPECT_EQ(env.exception(), nullptr);
  EXPECT_FALSE(target_->_non_existent(env));
  EXPECT_EQ(last_operation, "_non_existent");
  EXPECT_EQ(served.load(), 3);

  CORBA::Object gone(make_core_ref("gone", "IDL:Test/Thing:1.0", "binding_requests"));
  bind(gone.get_ref());
  EXPECT_TRUE(gone._non_existent(env));
  unbind(gone.get_ref());
}

struct SystemReplyCase {
  const char* id;
  uint32_t minor;
  uint32_t completion;
};

TEST_F(BindingRequestTest, ASystemExceptionReplyIsRaisedAsItsOwnClass) {
  const SystemReplyCase cases[] = {
      {"IDL:CORBA/StExcep/BAD_OPERATION:1.0", 0x5A580306, CORBA::COMPLETED_NO},
      {"IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0", 0x5A580307, CORBA::COMPLETED_YES},
      {"IDL:CORBA/StExcep/TRANSIENT:1.0", 0x5A580301, CORBA::COMPLETED_MAYBE},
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
      // Thrown as its own class: the caught copy narrows back.
      std::unique_ptr<CORBA::Exception> clone(e._clone());
      CORBA::SystemException* as_factory = CORBA::StExcep::create(c.id, 0, 0);
      EXPECT_EQ(typeid(*clone), typeid(*as_factory)) << c.id;
      delete as_factory;
    }
    ASSERT_NE(env.exception(), nullptr) << "also stored in the environment";
    EXPECT_STREQ(env.exception()->id(), c.id);
    EXPECT_EQ(env.get_ref()->_major, 2u);
  }
}

TEST_F(BindingRequestTest, AUserExceptionReplyStaysInTheEnvironment) {
  Script s;
  s.reply = Reply::kUserException;
  set_script(s);
  CORBA::Environment env;
  EXPECT_FALSE(target_->_is_a("IDL:Test/Thing:1.0", env));
  ASSERT_NE(env.exception(), nullptr);
  EXPECT_STREQ(env.exception()->id(), "IDL:Test/Refused:1.0");
  EXPECT_NE(CORBA::UserException::_narrow(env.exception()), nullptr);
  EXPECT_EQ(env.get_ref()->_major, 1u);
}

TEST_F(BindingRequestTest, ALocationForwardIsFollowedAndTheEnvironmentEndsClean) {
  void* forwarded = make_core_ref("forwarded", "IDL:Test/Thing:1.0", "binding_requests");
  bind(forwarded);
  Script s;
  s.reply = Reply::kForwardOnce;
  s.forward_to = forwarded;
  set_script(s);
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/Thing:1.0", env));
  EXPECT_EQ(served.load(), 2);
  EXPECT_EQ(last_target_data, "forwarded") << "the second request went to the forward target";
  EXPECT_EQ(env.exception(), nullptr);
  EXPECT_EQ(env.get_ref()->_major, 0u);
  unbind(forwarded);
  release_core_ref(forwarded);
}

TEST_F(BindingRequestTest, AnEndlessForwardChainEndsWithTransient) {
  Script s;
  s.reply = Reply::kForwardAlways;
  s.forward_to = target_->get_ref();
  set_script(s);
  CORBA::Environment env;
  EXPECT_THROW(target_->_non_existent(env), CORBA::StExcep::TRANSIENT);
  EXPECT_GT(served.load(), 1);
}

struct FailureCase {
  const char* name;
  int call;  // ORBCTL_CALL_*
  uint32_t completion;
};

TEST_F(BindingRequestTest, FailuresOfTheRequestLibraryCarryTheirCompletionStatus) {
  const FailureCase cases[] = {
      {"create", ORBCTL_CALL_REQUEST_CREATE, CORBA::COMPLETED_NO},
      {"stream", ORBCTL_CALL_GET_CDR, CORBA::COMPLETED_NO},
      {"send", ORBCTL_CALL_SEND, CORBA::COMPLETED_NO},
      {"receive", ORBCTL_CALL_RECV, CORBA::COMPLETED_MAYBE},
  };
  for (const FailureCase& c : cases) {
    ORBCTL_clear_faults();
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

TEST_F(BindingRequestTest, AReplyThatCannotBeReadIsMarshalCompletedYes) {
  Script s;
  s.reply = Reply::kGarbage;
  set_script(s);
  CORBA::Environment env;
  try {
    target_->_is_a("IDL:Test/Thing:1.0", env);
    ADD_FAILURE() << "nothing raised";
  } catch (const CORBA::StExcep::MARSHAL& e) {
    EXPECT_EQ(e.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_YES));
  }
}

TEST_F(BindingRequestTest, AnObjectWithoutReferenceFailsBeforeSending) {
  CORBA::Object empty;
  CORBA::Environment env;
  EXPECT_THROW(empty._is_a("IDL:Test/Thing:1.0", env), CORBA::SystemException);
  EXPECT_EQ(served.load(), 0);
}

// In-process methods registered for the target's interface.
CORBA::Boolean in_process_is_a(const char* id, CORBA::Environment&) {
  return std::strcmp(id, "IDL:Test/InProcess:1.0") == 0;
}

TEST_F(BindingRequestTest, AnInProcessMethodIsCalledDirectly) {
  WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "_is_a",
                                           reinterpret_cast<void*>(&in_process_is_a));
  CORBA::Environment env;
  EXPECT_TRUE(target_->_is_a("IDL:Test/InProcess:1.0", env));
  EXPECT_EQ(served.load(), 0);
  WZ_req_lib_INTRA_PROCESS_register_method("IDL:Test/Thing:1.0", "_is_a", nullptr);

  ORBCTL_force_request_type(3);  // in-process, but no method to find
  EXPECT_THROW(target_->_is_a("IDL:Test/InProcess:1.0", env), CORBA::SystemException);
  EXPECT_NE(env.exception(), nullptr);
  ORBCTL_force_request_type(0);
}

TEST_F(BindingRequestTest, TheClientSidePolicyAsksTheServer) {
  CORBA::Policy_var policy = CORBA::Policy::_narrow(target_);
  ASSERT_NE(dynamic_cast<_st_CORBA_Policy*>(policy.in()), nullptr);
  CORBA::Environment env;
  EXPECT_EQ(policy->policy_type(env), 21u);
  EXPECT_EQ(last_operation, "_get_policy_type");
}

}  // namespace
