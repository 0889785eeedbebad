// CORBA::Environment: ownership of the current exception and the core
// record that mirrors it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orbcpp.h"

namespace {

// A user exception that counts its live objects, to see who deletes what.
class Counted : public CORBA::UserException {
 public:
  // Shared by all instances, so clones made inside an environment are counted as well as objects
  // made by a test.
  static int alive;
  Counted() : CORBA::UserException("IDL:Test/Counted:1.0") { ++alive; }
  // Copies must count too: the destructor runs for them as well, and the number would otherwise
  // drop below 0.
  Counted(const Counted& other) : CORBA::UserException(other) { ++alive; }
  ~Counted() override { --alive; }
  WZ_EXCEPTION_CLONE(Counted)
};
int Counted::alive = 0;

// SetUp resets the count so that a failed test does not spoil the next one. At TearDown the test's
// local environments are gone: a count above 0 means a leak, one below 0 a double delete.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::alive = 0; }
  void TearDown() override { EXPECT_EQ(Counted::alive, 0) << "an exception leaked or was freed twice"; }
};

TEST_F(EnvironmentTest, StoringAnExceptionWritesTheRecord) {
  CORBA::Environment env;
  EXPECT_EQ(env.get_ref()->_major, 0u);
  EXPECT_EQ(env.exception(), nullptr);

  // The environment takes over this pointer without copying it, as the pointer comparison below
  // shows, so the test must not delete it.
  auto* bad = new CORBA::StExcep::BAD_PARAM(0x5A580007, CORBA::COMPLETED_MAYBE);
  env.exception(bad);
  EXPECT_EQ(env.exception(), bad);
  // The record's major is 0 for no exception, 1 for a user exception and 2 for a system exception.
  EXPECT_EQ(env.get_ref()->_major, 2u);
  EXPECT_STREQ(env.get_ref()->_id, "IDL:CORBA/StExcep/BAD_PARAM:1.0");
  EXPECT_EQ(env.get_ref()->_minor, 0x5A580007u);
  EXPECT_EQ(env.get_ref()->_status, 2u);

  // Replacing the system exception rewrites the whole record, including fields a user exception
  // has no use for.
  env.exception(new Counted);
  EXPECT_EQ(Counted::alive, 1);
  EXPECT_EQ(env.get_ref()->_major, 1u);
  EXPECT_STREQ(env.get_ref()->_id, "IDL:Test/Counted:1.0");
  EXPECT_EQ(env.get_ref()->_minor, 0u) << "the system exception's minor code must not stay behind";

  env.clear();
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_EQ(env.exception(), nullptr);
  EXPECT_EQ(env.get_ref()->_major, 0u);
  EXPECT_STREQ(env.get_ref()->_id, "");
}

TEST_F(EnvironmentTest, TheEnvironmentFreesWhatItOwnsExactlyOnce) {
  {
    CORBA::Environment env;
    Counted* e = new Counted;
    env.exception(e);
    // If the old exception were freed before the pointers were compared, the environment would be
    // left holding a deleted object.
    env.exception(e);  // storing the held exception again changes nothing
    EXPECT_EQ(env.exception(), e);
    env.exception(new Counted);  // replaces and frees the first
    EXPECT_EQ(Counted::alive, 1);

    // Each environment owns its exception alone. Sharing one pointer would delete it twice when
    // both go out of scope.
    CORBA::Environment copy(env);  // clones
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_NE(copy.exception(), env.exception());
    EXPECT_STREQ(copy.get_ref()->_id, "IDL:Test/Counted:1.0");

    CORBA::Environment assigned;
    // Three objects now live: in env, copy and assigned. The assignment frees this one and clones
    // env's, so the count stays at 3.
    assigned.exception(new Counted);
    assigned = env;
    EXPECT_EQ(Counted::alive, 3);
    // Freeing the old exception before cloning would destroy the source here, as both are the same
    // object.
    assigned = assigned;
    EXPECT_EQ(Counted::alive, 3);

    env.exception(nullptr);  // same as clear()
    EXPECT_EQ(Counted::alive, 2);
    EXPECT_EQ(env.get_ref()->_major, 0u);
  }
  // The destructors freed the rest (checked in TearDown).
}

TEST_F(EnvironmentTest, HeapEnvironmentsAreReleased) {
  CORBA::Environment* env = new CORBA::Environment;
  ASSERT_NE(env, nullptr);
  env->exception(new Counted);
  // Must delete the environment together with its exception; TearDown sees the count if it does
  // not. The null release after it must do nothing.
  CORBA::release(env);
  CORBA::release(static_cast<CORBA::Environment*>(nullptr));
}

// The fields from major to status are written into a core record; the expect_ fields say what the
// environment must make of it.
struct SetRefCase {
  const char* label;
  uint32_t major;
  const char* id;
  uint32_t minor;
  uint32_t status;
  // What the environment then holds.
  bool expect_exception;
  bool expect_system;
  const char* expect_class;  // "TRANSIENT", "InvalidName", "user", "plain-system", ""
  const char* expect_id;     // id in the record and the exception afterwards
};

// A standard id in wire form comes back in core form, while an unknown id stays as given. Major 3
// is kept in the record although no exception object goes with it.
const SetRefCase kSetRefCases[] = {
    {"standard system exception", 2, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0x5A580301, 1, true, true,
     "TRANSIENT", "IDL:CORBA/StExcep/TRANSIENT:1.0"},
    {"system exception with the wire id", 2, "IDL:omg.org/CORBA/TRANSIENT:1.0", 9, 2, true, true,
     "TRANSIENT", "IDL:CORBA/StExcep/TRANSIENT:1.0"},
    {"unknown system exception id", 2, "IDL:Vendor/Strange:1.0", 4, 0, true, true, "plain-system",
     "IDL:Vendor/Strange:1.0"},
    {"user exception", 1, "IDL:Test/Oops:1.0", 0, 0, true, false, "user", "IDL:Test/Oops:1.0"},
    {"invalid initial reference name", 1, "IDL:omg.org/CORBA/ORB/InvalidName:1.0", 0, 0, true, false,
     "InvalidName", "IDL:omg.org/CORBA/ORB/InvalidName:1.0"},
    {"no exception", 0, "", 0, 0, false, false, "", ""},
    {"forwarded (stubs only)", 3, "", 0, 0, false, false, "", ""},
};

class EnvironmentSetRefTest : public ::testing::TestWithParam<SetRefCase> {};

TEST_P(EnvironmentSetRefTest, TakesOverTheStateOfACoreRecord) {
  const SetRefCase& c = GetParam();
  CORBA::Environment env;
  // Gives the rows without an exception something to remove: an environment that merely ignored
  // the record would fail them.
  env.exception(new CORBA::StExcep::INTERNAL(1));  // replaced by set_ref in every case

  CORBA_Environment src{};
  src._major = c.major;
  // Plain strcpy, so each id in the table must fit _id with its NUL.
  std::strcpy(src._id, c.id);
  src._minor = c.minor;
  src._status = c.status;
  env.set_ref(&src);

  // No pointer to src is kept: changing it afterwards changes nothing.
  std::memset(&src, 0x55, sizeof src);

  EXPECT_EQ(env.get_ref()->_major, c.major);
  EXPECT_STREQ(env.get_ref()->_id, c.expect_id);
  EXPECT_EQ(env.get_ref()->_minor, c.minor);
  CORBA::Exception* e = env.exception();
  ASSERT_EQ(e != nullptr, c.expect_exception);
  // The rows with major 0 and 3 end here; the checks below need an exception.
  if (!e) return;
  EXPECT_STREQ(e->id(), c.expect_id);
  CORBA::SystemException* se = CORBA::SystemException::_narrow(e);
  ASSERT_EQ(se != nullptr, c.expect_system);
  if (se) {
    EXPECT_EQ(se->minor(), c.minor);
    EXPECT_EQ(se->completed(), c.status);
  }
  const std::string cls = c.expect_class;
  if (cls == "TRANSIENT") EXPECT_NE(CORBA::StExcep::TRANSIENT::_narrow(e), nullptr);
  if (cls == "InvalidName") EXPECT_NE(CORBA::ORB::InvalidName::_narrow(e), nullptr);
  if (cls == "user") EXPECT_NE(CORBA::UserException::_narrow(e), nullptr);
  // An unknown system id must stay a plain SystemException and not be turned into the standard
  // class UNKNOWN.
  if (cls == "plain-system") EXPECT_EQ(CORBA::StExcep::UNKNOWN::_narrow(e), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Records, EnvironmentSetRefTest, ::testing::ValuesIn(kSetRefCases),
                         [](const ::testing::TestParamInfo<SetRefCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here:
                           // "forwarded (stubs only)" becomes "forwarded__stubs_only_". Labels
                           // must still differ after this replacement.
                           std::string name = info.param.label;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(EnvironmentTest, SetRefToleratesAnUnterminatedIdAndNull) {
  CORBA::Environment env;
  CORBA_Environment src{};
  src._major = 2;
  std::memset(src._id, 'A', sizeof src._id);  // no NUL anywhere
  // The copy has to stop at the size of the field, since no NUL would end it; both the record and
  // the exception get the cut id.
  env.set_ref(&src);
  EXPECT_EQ(std::strlen(env.get_ref()->_id), static_cast<size_t>(WZ_EXCEPTION_ID_MAX));
  ASSERT_NE(env.exception(), nullptr);
  EXPECT_EQ(std::strlen(env.exception()->id()), static_cast<size_t>(WZ_EXCEPTION_ID_MAX));

  env.set_ref(nullptr);  // ignored
  EXPECT_EQ(env.get_ref()->_major, 2u);
  // Source and destination are the same record here, so the held exception must survive.
  env.set_ref(env.get_ref());  // its own record: nothing changes
  EXPECT_NE(env.exception(), nullptr);
}

TEST_F(EnvironmentTest, ALongIdIsCutInTheRecordButKeptInTheException) {
  // 9 + 200 + 4 = 213 characters. The record has a fixed field and keeps the beginning; the
  // exception keeps its id whole.
  std::string long_id = "IDL:Test/" + std::string(200, 'L') + ":1.0";
  CORBA::Environment env;
  env.exception(new CORBA::UserException(long_id.c_str()));
  EXPECT_EQ(std::string(env.get_ref()->_id), long_id.substr(0, WZ_EXCEPTION_ID_MAX));
  EXPECT_EQ(env.exception()->id(), long_id);
}

TEST_F(EnvironmentTest, RaiseExceptionThrowsTheStoredClass) {
  CORBA::Environment env;
  // With nothing stored the call returns normally.
  EXPECT_NO_THROW(env.raise_exception());
  env.exception(new CORBA::StExcep::NO_RESOURCES(0x5A580304));
  try {
    // What is thrown is a copy of the stored class, caught below by its exact type; the stored
    // object stays with the environment.
    env.raise_exception();
    FAIL();
  } catch (const CORBA::StExcep::NO_RESOURCES& e) {
    EXPECT_EQ(e.minor(), 0x5A580304u);
  }
  EXPECT_NE(env.exception(), nullptr) << "the environment keeps its own exception";
}

}  // namespace
