// Exceptions of the binding: ids, copies, throwing a caught base as its own
// class, and the table of standard system exceptions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "orbcpp.h"

namespace {

// Checks that exceptions keep their class, id, minor code and status when they are created from an
// id, copied, sliced or thrown again through a base reference. The library's list of standard
// exceptions is expanded into a table with one row per class, and each row carries functions that
// know the class by type, so that one parameterized test can run create, _raise and _clone for all
// of them. The other tests cover ids that must not map, the limits of _downcast, and copies.
// Exceptions returned by create and _clone belong to the caller and are held in a unique_ptr.
struct StandardRow {
  const char* name;
  // True when e is of the row's own StExcep class.
  std::function<bool(CORBA::Exception*)> is_own_class;
  // Throws a copy of e through the base-class _raise and reports whether the
  // row's own class caught it.
  std::function<bool(const CORBA::Exception&)> raise_is_caught_as_own_class;
};

// Makes one table row from a class name: the name as text and two functions bound to the type. The
// first also requires StExcep::NAME and CORBA::NAME to lead to the same object. The second gives
// false when another type is caught and also when _raise returns. The comma at the end separates
// the rows.
#define ROW(NAME)                                                                   \
  StandardRow{#NAME,                                                                \
              [](CORBA::Exception* e) {                                             \
                CORBA::StExcep::NAME* own = CORBA::StExcep::NAME::_narrow(e);       \
                return own != nullptr && CORBA::NAME::_downcast(e) == own;          \
              },                                                                    \
              [](const CORBA::Exception& e) {                                       \
                try {                                                               \
                  e._raise();                                                       \
                } catch (const CORBA::StExcep::NAME&) {                             \
                  return true;                                                      \
                } catch (...) {                                                     \
                }                                                                   \
                return false;                                                       \
              }},

// The list macro applies ROW to each standard exception, so a class added to that list is tested
// without a change here. ROW must still be defined at this point and can go right after it.
const StandardRow kStandardRows[] = {WZ_CORBA_STANDARD_EXCEPTIONS(ROW)};
#undef ROW

class StandardExceptionTest : public ::testing::TestWithParam<StandardRow> {};

TEST_P(StandardExceptionTest, FactoryMakesOwnClassFromEitherIdForm) {
  const StandardRow& row = GetParam();
  // The two forms of one id, for example "IDL:CORBA/StExcep/BAD_PARAM:1.0" and
  // "IDL:omg.org/CORBA/BAD_PARAM:1.0".
  const std::string core = std::string("IDL:CORBA/StExcep/") + row.name + ":1.0";
  const std::string wire = std::string("IDL:omg.org/CORBA/") + row.name + ":1.0";
  for (const std::string& given : {core, wire}) {
    // The arguments are the id, the minor code and the completion status, where 2 is
    // COMPLETED_MAYBE.
    std::unique_ptr<CORBA::SystemException> e(CORBA::StExcep::create(given.c_str(), 0x5A580007, 2));
    ASSERT_NE(e, nullptr) << given;
    EXPECT_TRUE(row.is_own_class(e.get())) << given;
    // Holds for both passes: an exception made from the wire form also reports the core form.
    EXPECT_EQ(e->id(), core) << "the core form is the id inside the system";
    EXPECT_EQ(e->minor(), 0x5A580007u);
    EXPECT_EQ(e->completed(), 2u);
    // A copy held as the base still throws as its own class.
    CORBA::Exception& as_base = *e;
    EXPECT_TRUE(row.raise_is_caught_as_own_class(as_base)) << given;
    // A clone made through the base must be of the full class; one that copied only the base part
    // would fail the next check.
    std::unique_ptr<CORBA::Exception> clone(as_base._clone());
    EXPECT_TRUE(row.is_own_class(clone.get()));
    EXPECT_EQ(CORBA::SystemException::_narrow(clone.get())->minor(), 0x5A580007u);
  }
  EXPECT_EQ(CORBA::StExcep::core_id(wire.c_str()), core);
  EXPECT_EQ(CORBA::StExcep::wire_id(core.c_str()), wire);
  // An id already in wire form comes back unchanged, so wire_id may be applied to either form.
  EXPECT_EQ(CORBA::StExcep::wire_id(wire.c_str()), wire);
}

INSTANTIATE_TEST_SUITE_P(AllStandard, StandardExceptionTest, ::testing::ValuesIn(kStandardRows),
                         [](const ::testing::TestParamInfo<StandardRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(StandardExceptionIds, IdsThatNameNoStandardExceptionAreNotMapped) {
  // Near misses on purpose: an id counts as standard only when prefix, name and version all match
  // in full. A comparison by prefix alone would let "BAD_PARAMS" or a missing version through.
  const char* not_standard[] = {
      "IDL:CORBA/StExcep/BAD_PARAM",         // no version
      "IDL:CORBA/StExcep/BAD_PARAM:1.1",     // other version
      "IDL:CORBA/StExcep/BAD_PARAMS:1.0",    // longer name
      "IDL:CORBA/StExcep/BAD_PARA:1.0",      // shorter name
      "IDL:omg.org/CORBA/:1.0",              // empty name
      "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0",
      "",
  };
  for (const char* id : not_standard) {
    EXPECT_EQ(CORBA::StExcep::core_id(id), nullptr) << id;
    EXPECT_EQ(CORBA::StExcep::wire_id(id), nullptr) << id;
    // create does not fail for such an id: it returns a plain SystemException with the given id
    // and minor code.
    std::unique_ptr<CORBA::SystemException> e(CORBA::StExcep::create(id, 3, 1));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->id(), id) << "a plain SystemException keeps the id it was given";
    EXPECT_EQ(e->minor(), 3u);
    EXPECT_EQ(CORBA::StExcep::UNKNOWN::_narrow(e.get()), nullptr);
  }
  EXPECT_EQ(CORBA::StExcep::core_id(nullptr), nullptr);
}

// _downcast answers for the exception's own class and its bases only, in
// both its forms.
TEST(ExceptionBasics, DowncastFindsTheClassAndItsBasesOnly) {
  CORBA::BAD_PARAM bad_param;
  CORBA::TRANSIENT transient;
  CORBA::UserException user("IDL:Test/Oops:1.0");
  CORBA::ORB::InvalidName invalid_name;
  // Has the same id as the user exception above, so the table shows that the class decides the
  // answer and not the id.
  CORBA::Exception plain("IDL:Test/Oops:1.0");
  struct Row {
    const char* what;
    CORBA::Exception* e;
    // The answers expected from _downcast to each of these classes; true means a non-null pointer.
    bool system, user, bad_param, invalid_name;
  };
  const Row rows[] = {
      {"BAD_PARAM", &bad_param, true, false, true, false},
      {"TRANSIENT", &transient, true, false, false, false},
      {"a user exception", &user, false, true, false, false},
      {"ORB::InvalidName", &invalid_name, false, true, false, true},
      {"a plain exception", &plain, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The same object through a const pointer, which selects the const form of _downcast.
    const CORBA::Exception* seen = r.e;
    EXPECT_EQ(CORBA::Exception::_downcast(r.e), r.e);
    EXPECT_EQ(CORBA::SystemException::_downcast(r.e) != nullptr, r.system);
    EXPECT_EQ(CORBA::SystemException::_downcast(seen) != nullptr, r.system);
    EXPECT_EQ(CORBA::UserException::_downcast(r.e) != nullptr, r.user);
    EXPECT_EQ(CORBA::BAD_PARAM::_downcast(r.e) != nullptr, r.bad_param);
    EXPECT_EQ(CORBA::BAD_PARAM::_downcast(seen) != nullptr, r.bad_param);
    EXPECT_EQ(CORBA::ORB::InvalidName::_downcast(r.e) != nullptr, r.invalid_name);
  }
  // This is a user exception, so its id stays in the omg.org form; the core form is for standard
  // system exceptions.
  EXPECT_STREQ(invalid_name._rep_id(), "IDL:omg.org/CORBA/ORB/InvalidName:1.0");
}

TEST(ExceptionBasics, StandardExceptionDefaultsAndCopies) {
  // Without arguments the minor code is 0 and the status COMPLETED_NO.
  CORBA::StExcep::BAD_PARAM plain;
  EXPECT_STREQ(plain.id(), "IDL:CORBA/StExcep/BAD_PARAM:1.0");
  EXPECT_EQ(plain.minor(), 0u);
  EXPECT_EQ(plain.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_NO));

  CORBA::StExcep::OBJ_ADAPTER original(0x5A580302, CORBA::COMPLETED_MAYBE);
  CORBA::StExcep::OBJ_ADAPTER copy(original);
  EXPECT_STREQ(copy.id(), original.id());
  EXPECT_EQ(copy.minor(), 0x5A580302u);
  EXPECT_EQ(copy.completed(), static_cast<CORBA::ULong>(CORBA::COMPLETED_MAYBE));

  CORBA::SystemException sliced(original);  // as the stubs copy it
  // The copy has lost its class but not its id, minor code and status, because these are kept in
  // the base part.
  EXPECT_STREQ(sliced.id(), "IDL:CORBA/StExcep/OBJ_ADAPTER:1.0");
  EXPECT_EQ(sliced.minor(), 0x5A580302u);

  CORBA::StExcep::OBJ_ADAPTER assigned;
  assigned = original;
  // Assigning an object to itself must not lose its own id or codes.
  assigned = assigned;
  EXPECT_EQ(assigned.minor(), 0x5A580302u);
  assigned.minor(5);
  assigned.completed(CORBA::COMPLETED_YES);
  EXPECT_EQ(assigned.minor(), 5u);
  // COMPLETED_YES has the value 0.
  EXPECT_EQ(assigned.completed(), 0u);
  EXPECT_EQ(original.minor(), 0x5A580302u) << "copies are independent";
  EXPECT_EQ(original._major(), static_cast<CORBA::ULong>(CORBA::SYSTEM_EXCEPTION));
}

TEST(ExceptionBasics, UserAndPlainExceptionsKeepTheirIdsThroughCopies) {
  CORBA::UserException user("IDL:Test/Oops:1.0");
  CORBA::UserException user_copy(user);
  EXPECT_STREQ(user_copy.id(), "IDL:Test/Oops:1.0");
  EXPECT_EQ(user_copy._major(), static_cast<CORBA::ULong>(CORBA::USER_EXCEPTION));
  // Each copy must have an id string of its own; with a shared one this would rename the original
  // too.
  user_copy.id("IDL:Test/Other:1.0");
  EXPECT_STREQ(user.id(), "IDL:Test/Oops:1.0");

  // A plain Exception carries an id only, as dispatch re-raises it.
  CORBA::Exception plain(user);
  EXPECT_STREQ(plain.id(), "IDL:Test/Oops:1.0");
  EXPECT_EQ(CORBA::UserException::_narrow(&plain), nullptr);
  EXPECT_EQ(CORBA::SystemException::_narrow(&plain), nullptr);
  // A null id is stored as an empty string, so id() still returns something that can be read.
  plain.id(nullptr);
  EXPECT_STREQ(plain.id(), "");

  // A long id is kept whole.
  std::string long_id = "IDL:" + std::string(300, 'x') + ":1.0";
  CORBA::Exception long_one(long_id.c_str());
  EXPECT_EQ(long_one.id(), long_id);
}

TEST(ExceptionBasics, CaughtBaseRethrowsAsItsDynamicClass) {
  // The pattern of the layer: store a heap exception, throw a copy by value,
  // and re-throw what a catch of the base caught.
  try {
    try {
      throw CORBA::StExcep::TRANSIENT(0x5A580301, CORBA::COMPLETED_NO);
    } catch (const CORBA::Exception& e) {
      // Writing "throw e" here would throw a sliced CORBA::Exception, because a throw uses the
      // static type. _raise is dispatched to the real class, so the outer handler gets TRANSIENT
      // with its minor code.
      e._raise();
    }
    FAIL() << "_raise returned";
  } catch (const CORBA::StExcep::TRANSIENT& e) {
    EXPECT_EQ(e.minor(), 0x5A580301u);
  }

  try {
    CORBA::UserException user("IDL:Test/Oops:1.0");
    // The reference hides the class from the call, so only the object itself can decide what is
    // thrown.
    const CORBA::Exception& base = user;
    base._raise();
  } catch (const CORBA::SystemException&) {
    FAIL() << "a user exception must not turn into a system exception";
  } catch (const CORBA::UserException& e) {
    EXPECT_STREQ(e.id(), "IDL:Test/Oops:1.0");
  }
}

}  // namespace
