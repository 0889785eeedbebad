// Policies of the binding: the implementation base, copies and narrowing,
// and the PolicyList sequence.
#include <gtest/gtest.h>

#include "binding_support.h"
#include "orbcpp.h"
#include "orbcpp_control.h"

using binding_test::make_core_ref;
using binding_test::ref_count;
using binding_test::release_core_ref;

namespace {

// A policy of the process bound to a fresh core reference.
CORBA_Policy_impl* make_policy(CORBA::ULong type, void** ref_out = nullptr) {
  auto* p = new CORBA_Policy_impl(type);
  void* ref = make_core_ref("tag", "IDL:Test/Policy:1.0", "IDL:Test/Policy:1.0");
  // The policy takes over the reference: its count stays 1 and the caller releases nothing. The
  // pointer given through ref_out is borrowed, good for counting while some policy still holds the
  // reference.
  p->set_ref(ref);
  if (ref_out) *ref_out = ref;
  return p;
}

CORBA::ULong type_of(CORBA::Policy* p) {
  CORBA::Environment env;
  return p->policy_type(env);
}

class PolicyTest : public ::testing::Test {
 protected:
  // Switches the failing allocations off even when a test leaves early, so they can't reach the
  // next test.
  void TearDown() override { ORBCPP_fail_allocations(0, 0); }
};

TEST_F(PolicyTest, CopyIsADistinctObjectOnADuplicateReference) {
  void* ref = nullptr;
  CORBA::Policy_var original = make_policy(19, &ref);
  CORBA::Environment env;
  CORBA::Policy_var copy = original->copy(env);
  ASSERT_FALSE(CORBA::is_nil(copy));
  EXPECT_NE(copy.in(), original.in());
  EXPECT_EQ(type_of(copy), 19u);
  EXPECT_EQ(copy->get_ref(), ref);
  // One reference for the original and one for the copy. Assigning nil to the copy below takes the
  // count back to 1.
  EXPECT_EQ(ref_count(ref), 2u);
  copy->destroy(env);  // a policy object goes by release only
  EXPECT_EQ(type_of(copy), 19u);
  copy = CORBA::Policy::_nil();
  EXPECT_EQ(ref_count(ref), 1u);

  // A policy without a core reference can be copied too: the copy keeps type 7 and has a null
  // reference as well.
  CORBA_Policy_impl unbound(7);
  CORBA::Policy_var unbound_copy = unbound.copy(env);
  ASSERT_FALSE(CORBA::is_nil(unbound_copy));
  EXPECT_EQ(unbound_copy->get_ref(), nullptr);
  EXPECT_EQ(type_of(unbound_copy), 7u);
}

TEST_F(PolicyTest, CopyWithoutMemoryIsNil) {
  CORBA::Policy_var original = make_policy(16);
  CORBA::Environment env;
  // Armed just around the copy, so that building the original still gets its memory.
  ORBCPP_fail_allocations(0, 1);
  EXPECT_TRUE(CORBA::is_nil(original->copy(env)));
  ORBCPP_fail_allocations(0, 0);
  // Still 1: the failed copy left no duplicate of the reference behind.
  EXPECT_EQ(ref_count(original->get_ref()), 1u);
}

TEST_F(PolicyTest, CastGivesThePolicyAndObjectViews) {
  CORBA::Policy_var p = make_policy(20);
  CORBA::Policy* as_policy = p.in();
  EXPECT_EQ(p->_cast("IDL:omg.org/CORBA/Policy:1.0"), static_cast<void*>(as_policy));
  EXPECT_EQ(p->_cast("IDL:CORBA/Policy:1.0"), static_cast<void*>(as_policy));
  // The Object part may lie at another address than the Policy part, so the expected pointer is
  // converted to Object before it becomes void.
  EXPECT_EQ(p->_cast("IDL:omg.org/CORBA/Object:1.0"),
            static_cast<void*>(static_cast<CORBA::Object*>(as_policy)));
  // A policy of the general class does not pass for a derived policy interface.
  EXPECT_EQ(p->_cast("IDL:omg.org/PortableServer/ThreadPolicy:1.0"), nullptr);
}

TEST_F(PolicyTest, DuplicateCopiesAndNarrowKeepsLocalPolicies) {
  CORBA::Policy_var p = make_policy(21);
  CORBA::Policy_var dup = CORBA::Policy::_duplicate(p);
  EXPECT_NE(dup.in(), p.in());
  EXPECT_EQ(type_of(dup), 21u);
  EXPECT_NE(dynamic_cast<CORBA_Policy_impl*>(dup.in()), nullptr);

  CORBA::Policy_var narrowed = CORBA::Policy::_narrow(p.in());
  EXPECT_NE(dynamic_cast<CORBA_Policy_impl*>(narrowed.in()), nullptr)
      << "a policy of this process answers for itself";
  // p, dup and narrowed are three objects, each holding one count on the same reference.
  EXPECT_EQ(ref_count(p->get_ref()), 3u);

  CORBA::Object plain(make_core_ref());
  CORBA::Policy_var remote = CORBA::Policy::_narrow(&plain);
  EXPECT_NE(dynamic_cast<_st_CORBA_Policy*>(remote.in()), nullptr)
      << "any other object becomes a client-side policy";
  EXPECT_EQ(remote->get_ref(), plain.get_ref());
  // Null goes in and comes out as null, with no exception.
  EXPECT_EQ(CORBA::Policy::_narrow(nullptr), nullptr);
  EXPECT_EQ(CORBA::Policy::_duplicate(nullptr), nullptr);
}

// PolicyList: lengths, the spare element and copies.
TEST_F(PolicyTest, ListGrowsToExactlyTheLengthAndKeepsItsElements) {
  CORBA::PolicyList list(2);
  EXPECT_EQ(list.maximum(), 2u);
  EXPECT_EQ(list.length(), 0u);
  list.length(2);
  // Assigning a plain pointer hands the policy to the element, which releases it later.
  list[0] = make_policy(16);
  list[1] = make_policy(17);
  CORBA::Policy* first = list[0].in();

  list.length(1);  // shrinking keeps the buffer
  EXPECT_EQ(list.maximum(), 2u);
  EXPECT_EQ(list[0].in(), first);
  list.length(2);
  EXPECT_TRUE(CORBA::is_nil(list[1])) << "an element past a shorter length was released";

  list[1] = make_policy(17);
  list.length(5);  // growth: exactly 5, the first two copied, the rest nil
  EXPECT_EQ(list.maximum(), 5u);
  EXPECT_EQ(list.length(), 5u);
  EXPECT_EQ(type_of(list[0]), 16u);
  EXPECT_EQ(type_of(list[1]), 17u);
  for (CORBA::ULong i = 2; i < 5; ++i) EXPECT_TRUE(CORBA::is_nil(list[i]));
}

TEST_F(PolicyTest, IndexPastTheLengthReachesTheSpareElementOnly) {
  CORBA::PolicyList list(4);
  list.length(1);
  list[0] = make_policy(18);
  CORBA::Policy_var& spare = list[1];
  // The index is checked against the length of 1, not the maximum of 4, so index 1 already gives
  // the spare element although the buffer has room there. Indexes 1, 7 and 100 share that one
  // element.
  EXPECT_EQ(&spare, &list.wkrtn);
  EXPECT_EQ(&list[100], &list.wkrtn);
  EXPECT_TRUE(CORBA::is_nil(spare));
  // Reading through a const list follows the same rule.
  const CORBA::PolicyList& view = list;
  EXPECT_EQ(&view[7], &list.wkrtn);
  EXPECT_EQ(type_of(view[0]), 18u);
}

TEST_F(PolicyTest, CopiesOwnTheirOwnElements) {
  CORBA::PolicyList list(3);
  list.length(2);
  list[0] = make_policy(16);
  list[1] = CORBA::Policy::_nil();

  CORBA::PolicyList copy(list);
  EXPECT_EQ(copy.maximum(), 3u);
  EXPECT_EQ(copy.length(), 2u);
  EXPECT_NE(copy[0].in(), list[0].in());
  EXPECT_EQ(type_of(copy[0]), 16u);
  EXPECT_TRUE(CORBA::is_nil(copy[1]));
  EXPECT_EQ(ref_count(list[0]->get_ref()), 2u);

  CORBA::PolicyList assigned;
  assigned = list;
  // Self-assignment must not release the elements before copying them. The count of 3 below stands
  // for list, copy and assigned, so this line added none.
  assigned = assigned;
  EXPECT_EQ(assigned.length(), 2u);
  EXPECT_EQ(type_of(assigned[0]), 16u);
  EXPECT_EQ(ref_count(list[0]->get_ref()), 3u);
}

TEST_F(PolicyTest, ListOverACallersBuffer) {
  CORBA::Policy_var* buffer = CORBA::PolicyList::allocbuf(2);
  buffer[0] = make_policy(22);
  {
    // The last argument says who frees the buffer: with 0 it outlives this list, with 1 the list
    // below frees it, and the test must not free it again.
    CORBA::PolicyList borrowed(2, 1, buffer, 0);  // the caller keeps the buffer
    EXPECT_EQ(type_of(borrowed[0]), 22u);
  }
  EXPECT_EQ(type_of(buffer[0]), 22u);
  CORBA::PolicyList owning(2, 1, buffer, 1);  // this one frees it

  // Length 2 does not fit maximum 1, so the list starts empty with both at 0 instead of taking the
  // numbers as given.
  CORBA::PolicyList refused(1, 2, nullptr, 1);  // length above maximum
  EXPECT_EQ(refused.length(), 0u);
  EXPECT_EQ(refused.maximum(), 0u);
  EXPECT_EQ(CORBA::PolicyList::allocbuf(0), nullptr);
  CORBA::PolicyList::freebuf(nullptr);
}

TEST_F(PolicyTest, GrowthWithoutMemoryLeavesTheListAsItWas) {
  CORBA::PolicyList list(1);
  list.length(1);
  list[0] = make_policy(16);
  ORBCPP_fail_allocations(0, 1);
  list.length(4);
  ORBCPP_fail_allocations(0, 0);
  // The failed growth raises nothing. A caller learns of it from the length, which is still 1 and
  // not 4.
  EXPECT_EQ(list.length(), 1u);
  EXPECT_EQ(list.maximum(), 1u);
  EXPECT_EQ(type_of(list[0]), 16u);
}

}  // namespace
