// Object wrappers: each holds one count of its core reference; duplicates
// are new wrappers; holders copy by duplicate and free by release.
#include <gtest/gtest.h>

#include "binding_support.h"
#include "orbcpp.h"
#include "orbcpp_control.h"

using binding_test::make_core_ref;
using binding_test::ref_count;
using binding_test::release_core_ref;

namespace {

// Holds an extra count of a core reference so that the test can read the
// count after every wrapper is gone.
class ObjectTest : public ::testing::Test {
 protected:
  // Leaves the reference with two counts: one in ref_, which a wrapper in the test body adopts,
  // and one in keep_. That is why the tests read 2 as soon as one wrapper exists.
  void SetUp() override {
    ref_ = make_core_ref();
    ASSERT_NE(ref_, nullptr);
    CORBA_Environment env{};
    keep_ = CORBA_object_duplicate(ref_, &env);
    ASSERT_EQ(keep_, ref_);
  }
  void TearDown() override {
    // Ends any allocation failure a test has switched on, before the remaining checks and the
    // release run.
    ORBCPP_fail_allocations(0, 0);
    // Locals of the test body are destroyed by now, so only keep_ may be left. A test that gives
    // ref_ to no wrapper has to release it itself to end at 1.
    EXPECT_EQ(ref_count(keep_), 1u) << "wrappers left counts behind or gave back too many";
    release_core_ref(keep_);
  }
  void* ref_ = nullptr;   // adopted by the test's first wrapper
  void* keep_ = nullptr;  // the test's own count
};

TEST_F(ObjectTest, DuplicateMakesANewWrapperAndCountsTheReference) {
  // The constructor adopts ref_ without counting, so the count stays at 2.
  CORBA::Object* obj = new CORBA::Object(ref_);
  EXPECT_EQ(ref_count(keep_), 2u);
  CORBA::Object* dup = CORBA::Object::_duplicate(obj);
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(dup, obj);
  EXPECT_EQ(dup->get_ref(), obj->get_ref());
  EXPECT_EQ(ref_count(keep_), 3u);
  CORBA::release(dup);
  EXPECT_EQ(ref_count(keep_), 2u);
  EXPECT_EQ(obj->get_ref(), ref_) << "releasing the duplicate leaves the original usable";
  CORBA::release(obj);
}

TEST_F(ObjectTest, SetRefAdoptsWithoutCountingAndZeroDetaches) {
  CORBA::Object* obj = new CORBA::Object;
  EXPECT_EQ(obj->get_ref(), nullptr);
  EXPECT_FALSE(CORBA::is_nil(obj)) << "a wrapper without a reference is not nil";
  obj->set_ref(ref_);
  EXPECT_EQ(ref_count(keep_), 2u);
  // A lent reference: detach before the wrapper goes, the count stays.
  CORBA_Environment env{};
  void* lent = CORBA_object_duplicate(ref_, &env);
  CORBA::Object* borrower = new CORBA::Object;
  borrower->set_ref(lent);
  // Detaching gives no count back. If the wrapper kept the reference, its release would drop the
  // count to 2, and release_core_ref(lent) would then give back one too many.
  borrower->set_ref(nullptr);
  CORBA::release(borrower);
  EXPECT_EQ(ref_count(keep_), 3u);
  release_core_ref(lent);
  CORBA::release(obj);
}

TEST_F(ObjectTest, NilAndEmptyWrappers) {
  EXPECT_TRUE(CORBA::is_nil(nullptr));
  EXPECT_EQ(CORBA::Object::_duplicate(nullptr), nullptr);
  CORBA::release(static_cast<CORBA::Object*>(nullptr));

  CORBA::Object empty;
  CORBA::Object* dup = CORBA::Object::_duplicate(&empty);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->get_ref(), nullptr);
  CORBA::release(dup);
  // No wrapper adopted ref_ in this test, so its count is given back here.
  release_core_ref(ref_);
}

TEST_F(ObjectTest, DuplicateWithoutMemoryGivesNilAndNoCount) {
  CORBA::Object obj(ref_);
  // Set after obj has its reference, so that the failure meets the duplicate; TearDown switches it
  // off. The count must stay 2, for keep_ and obj.
  ORBCPP_fail_allocations(0, 1);
  EXPECT_EQ(CORBA::Object::_duplicate(&obj), nullptr);
  EXPECT_EQ(ref_count(keep_), 2u);
}

// Counts by step: a makes 2, b makes 3, c = b makes 4, nil in c gives 3, and the end of the inner
// block releases b for 2. out() then releases a's object and leaves 1, the one in keep_.
TEST_F(ObjectTest, ObjectVarCopiesByDuplicateAndFreesByRelease) {
  {
    CORBA::Object_var a = new CORBA::Object(ref_);
    EXPECT_EQ(ref_count(keep_), 2u);
    {
      CORBA::Object_var b(a);
      EXPECT_NE(b.in(), a.in());
      EXPECT_EQ(ref_count(keep_), 3u);
      CORBA::Object_var c;
      EXPECT_TRUE(CORBA::is_nil(c));
      c = b;
      EXPECT_EQ(ref_count(keep_), 4u);
      // Releasing the old object before duplicating the new one would destroy the very object
      // being copied.
      c = c;  // self-assignment keeps the object
      EXPECT_EQ(ref_count(keep_), 4u);
      CORBA::Object* raw = c.in();
      // Assigning a plain pointer hands it over to the holder. For the pointer already held,
      // releasing the old value would leave c with a freed object.
      c = raw;  // the held pointer again: nothing happens
      EXPECT_EQ(c.in(), raw);
      c = CORBA::Object::_nil();
      EXPECT_EQ(ref_count(keep_), 3u);
    }
    EXPECT_EQ(ref_count(keep_), 2u);
    // _retn passes ownership to the caller and leaves the holder nil; reset takes it back, with no
    // change in the count.
    CORBA::Object* taken = a._retn();
    EXPECT_TRUE(CORBA::is_nil(a));
    a.reset(taken);
    CORBA::Object*& slot = a.out();
    EXPECT_EQ(slot, nullptr) << "out() releases what the holder had";
    EXPECT_EQ(ref_count(keep_), 1u);
    slot = CORBA::Object::_duplicate(nullptr);
  }
}

TEST_F(ObjectTest, ServerRequestAndInterfaceDefWrapTheirReference) {
  CORBA::Object empty;
  CORBA::ServerRequest* req = CORBA::ServerRequest::_narrow(&empty);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->get_ref(), nullptr);
  req->set_ref(ref_);
  // Narrowing makes a second wrapper with a count of its own: keep_, req and second make 3.
  CORBA::ServerRequest* second = CORBA::ServerRequest::_narrow(req);
  EXPECT_EQ(ref_count(keep_), 3u);
  CORBA::release(second);
  // After this, releasing req leaves the count at 2, and the count of ref_ is free for def to
  // adopt below.
  req->set_ref(nullptr);  // as dispatch hands the core's request back
  CORBA::release(req);
  EXPECT_EQ(ref_count(keep_), 2u);
  EXPECT_EQ(CORBA::ServerRequest::_narrow(nullptr), nullptr);

  CORBA::InterfaceDef_var def = new CORBA::InterfaceDef;
  def->set_ref(ref_);
  CORBA::InterfaceDef_var def2(def);
  EXPECT_EQ(def2->get_ref(), ref_);
  EXPECT_EQ(ref_count(keep_), 3u);
}

TEST_F(ObjectTest, CurrentNarrowMakesAnImplementationObject) {
  CORBA::Object obj(ref_);
  CORBA::Current_var cur = CORBA::Current::_narrow(&obj);
  ASSERT_FALSE(CORBA::is_nil(cur));
  EXPECT_EQ(cur->get_ref(), ref_);
  EXPECT_EQ(ref_count(keep_), 3u);
  // _cast returns an untyped pointer, so the address is compared with the Current itself.
  EXPECT_EQ(cur->_cast("IDL:CORBA/Current:1.0"), static_cast<void*>(cur.in()));
  EXPECT_NE(cur->_cast("IDL:omg.org/CORBA/Object:1.0"), nullptr);
  EXPECT_EQ(cur->_cast("IDL:omg.org/CORBA/Policy:1.0"), nullptr);
  CORBA::Current_var copy(cur);
  EXPECT_NE(copy.in(), cur.in());
}

TEST_F(ObjectTest, EquivalenceAndHashFollowTheReferencesNotTheWrappers) {
  CORBA::Object obj(ref_);
  CORBA::Object_var dup = CORBA::Object::_duplicate(&obj);
  EXPECT_TRUE(obj._is_equivalent(dup));
  // The reference goes straight into the wrapper, which adopts its only count and gives it back on
  // destruction.
  CORBA::Object twin(make_core_ref());  // same names and data, another record
  EXPECT_TRUE(obj._is_equivalent(&twin));
  CORBA::Object other(make_core_ref("other data"));
  EXPECT_FALSE(obj._is_equivalent(&other));
  EXPECT_FALSE(obj._is_equivalent(nullptr));
  CORBA::Object empty;
  // An empty wrapper and a nil pointer count as equivalent: neither refers to an object.
  EXPECT_TRUE(empty._is_equivalent(nullptr));
  EXPECT_FALSE(empty._is_equivalent(&obj));

  // Equivalent references hash alike, within the maximum.
  for (CORBA::ULong maximum : {0u, 1u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(maximum);
    // The maximum itself is a permitted result. 0 leaves only the hash 0, and 0xFFFFFFFF is the
    // value at which a 32-bit maximum + 1 would wrap to 0.
    const CORBA::ULong h = obj._hash(maximum);
    EXPECT_LE(h, maximum);
    EXPECT_EQ(dup->_hash(maximum), h);
    EXPECT_EQ(twin._hash(maximum), h);
    EXPECT_EQ(empty._hash(maximum), 0u);
  }
  // Compared over the full range, since a small maximum can make different references hash alike.
  EXPECT_NE(obj._hash(0xFFFFFFFFu), other._hash(0xFFFFFFFFu)) << "these two differ in their key";
}

TEST_F(ObjectTest, CastAnswersTheObjectIdsOnly) {
  CORBA::Object obj(ref_);
  EXPECT_EQ(obj._cast("IDL:CORBA/Object:1.0"), static_cast<void*>(&obj));
  EXPECT_EQ(obj._cast("IDL:omg.org/CORBA/Object:1.0"), static_cast<void*>(&obj));
  EXPECT_EQ(obj._cast("IDL:Test/Thing:1.0"), nullptr);
  EXPECT_EQ(obj._cast(nullptr), nullptr);
}

}  // namespace
