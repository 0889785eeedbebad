// The ORB entry of applications: start, initial references and stringified
// references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "binding_support.h"
#include "orbcpp.h"

using binding_test::make_core_ref;
using binding_test::ref_count;
using binding_test::release_core_ref;

namespace {

// Starts an ORB for each test and goes through what an application does with it: passing
// arguments, finding initial references, turning references into text and back, and running until
// shutdown. The wrappers are separate objects on one core ORB, so tests compare get_ref() rather
// than wrapper addresses when they mean the same ORB. Calls report errors twice, by throwing and
// in the Environment passed in, and the tests look at both.
class OrbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0, nullptr};
    CORBA::Environment env;
    orb_ = CORBA::ORB_init(argc, argv, "", env);
    ASSERT_NE(orb_, nullptr);
  }
  void TearDown() override { CORBA::release(orb_); }
  CORBA::ORB* orb_ = nullptr;
};

TEST_F(OrbTest, InitTakesTheCoreOptionsOutOfTheArguments) {
  // Of the five arguments, "-ORBTrace" and its value "0" are taken out. argc falls to 3 and the
  // others move down in order, so "keep" goes from index 3 to 1 and "-x" from 4 to 2.
  char a0[] = "prog", a1[] = "-ORBTrace", a2[] = "0", a3[] = "keep", a4[] = "-x";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  int argc = 5;
  CORBA::Environment env;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv, "", env);
  ASSERT_FALSE(CORBA::is_nil(orb));
  EXPECT_EQ(orb->get_ref(), orb_->get_ref()) << "one core ORB for the process";
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "keep");
  EXPECT_STREQ(argv[2], "-x");
  // Copying the holder makes another wrapper, still on the same core ORB.
  CORBA::ORB_var copy(orb);
  EXPECT_NE(copy.in(), orb.in());
  EXPECT_EQ(copy->get_ref(), orb->get_ref());
}

TEST_F(OrbTest, ResolveGivesANewObjectOnADuplicateReference) {
  void* ref = make_core_ref("initial", "IDL:Test/Service:1.0", "svc");
  CORBA_Environment cenv{};
  WZ_register_initial_reference("BindingTestService", ref, &cenv);
  ASSERT_EQ(cenv._major, 0u);
  // Read after registering, so that the checks below do not depend on how many counts the
  // registration itself takes.
  uint32_t registered = ref_count(ref);

  CORBA::Environment env;
  CORBA::Object_var a = orb_->resolve_initial_references("BindingTestService", env);
  CORBA::Object_var b = orb_->resolve_initial_references("BindingTestService", env);
  ASSERT_FALSE(CORBA::is_nil(a));
  EXPECT_NE(a.in(), b.in());
  EXPECT_EQ(a->get_ref(), ref);
  EXPECT_EQ(ref_count(ref), registered + 2);
  // Assigning nil releases each wrapper with its count, which brings the count back from
  // registered + 2.
  a = CORBA::Object::_nil();
  b = CORBA::Object::_nil();
  EXPECT_EQ(ref_count(ref), registered);

  // Replaces the reference under this name with null before the test gives back its own count.
  WZ_register_initial_reference("BindingTestService", nullptr, &cenv);
  release_core_ref(ref);
}

TEST_F(OrbTest, AnUnknownInitialReferenceRaisesInvalidName) {
  CORBA::Environment env;
  EXPECT_THROW(orb_->resolve_initial_references("NoSuchService", env), CORBA::ORB::InvalidName);
  ASSERT_NE(env.exception(), nullptr);
  EXPECT_STREQ(env.exception()->id(), "IDL:omg.org/CORBA/ORB/InvalidName:1.0");
  // A major code of 1 marks a user exception, which InvalidName is; system exceptions have 2.
  EXPECT_EQ(env.get_ref()->_major, 1u);
}

TEST_F(OrbTest, StringifiedReferencesComeBackAsTheSameObject) {
  CORBA::Object_var obj = new CORBA::Object(make_core_ref("stringified", "IDL:Test/Thing:1.0", "str"));
  CORBA::Environment env;
  CORBA::String_var text = orb_->object_to_string(obj, env);
  ASSERT_NE(text.in(), nullptr);
  EXPECT_EQ(std::strncmp(text.in(), "IOR:", 4), 0) << text.in();
  CORBA::Object_var back = orb_->string_to_object(text.in(), env);
  ASSERT_FALSE(CORBA::is_nil(back));
  CORBA_Environment cenv{};
  // Text that is read back need not give the same core record, so the two are compared by
  // equivalence and then by their data.
  EXPECT_TRUE(CORBA_object_is_equivalent(back->get_ref(), obj->get_ref(), &cenv));
  EXPECT_EQ(binding_test::ref_data(back->get_ref()), "stringified");
}

// Nil has a real "IOR:" text of its own and comes back as nil without an error, whereas the empty
// string raises BAD_PARAM.
TEST_F(OrbTest, TheNilReferenceStringifiesAndComesBackNil) {
  CORBA::Environment env;
  CORBA::String_var text = orb_->object_to_string(CORBA::Object::_nil(), env);
  ASSERT_NE(text.in(), nullptr);
  EXPECT_EQ(std::strncmp(text.in(), "IOR:", 4), 0);
  EXPECT_TRUE(CORBA::is_nil(orb_->string_to_object(text.in(), env)));
  EXPECT_EQ(env.exception(), nullptr);
}

TEST_F(OrbTest, MalformedReferenceTextRaisesBadParam) {
  const char* bad[] = {"", "IOR:", "IOR:0", "IOR:zz", "IOR:000000000000000100", "corbaloc:",
                       "corbaloc:iiop:", "something else"};
  for (const char* text : bad) {
    // A new Environment for each text, so that an exception left by the one before cannot satisfy
    // the check.
    CORBA::Environment env;
    EXPECT_THROW(orb_->string_to_object(text, env), CORBA::StExcep::BAD_PARAM) << text;
    EXPECT_NE(env.exception(), nullptr) << text;
  }
  CORBA::Environment env;
  EXPECT_THROW(orb_->string_to_object(nullptr, env), CORBA::StExcep::BAD_PARAM);
}

TEST_F(OrbTest, RunServesUntilShutdown) {
  CORBA::ORB* orb = orb_;
  // The thread has its own Environment, so the one checked at the end reports on shutdown alone.
  std::thread runner([orb] {
    CORBA::Environment env;
    orb->run(env);
  });
  CORBA::Environment env;
  // Nothing waits for the thread to enter run, so shutdown may come first. run has to return in
  // that order too, or the join would hang.
  orb_->shutdown(1, env);
  runner.join();  // run returned
  EXPECT_EQ(env.exception(), nullptr);
}

}  // namespace
