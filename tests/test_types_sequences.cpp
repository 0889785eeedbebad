// ObjectId and POAList: growth, the spare element, copies, ownership of the
// buffer, and the sequence holders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mapping_support.h"
#include "poa.h"
#include "portableserver_poa_impl.h"

using PortableServer::ObjectId;
using PortableServer::ObjectId_var;
using PortableServer::POA;
using PortableServer::POAList;
using PortableServer::POAList_var;

namespace {

// Reserving n octets first means length(n) stays within the maximum and needs no second
// allocation. The terminating zero is not stored, so "abc" gives maximum 3 and length 3.
ObjectId make_id(const char* text) {
    const CORBA::ULong n = static_cast<CORBA::ULong>(std::strlen(text));
    ObjectId id(n);
    id.length(n);
    for (CORBA::ULong i = 0; i < n; ++i) id[i] = static_cast<CORBA::Octet>(text[i]);
    return id;
}

// Takes length() octets, not maximum(), so unused room and the spare element never show up in a
// comparison. For an empty sequence with a null buffer the range is empty.
std::vector<unsigned char> bytes(const ObjectId& id) {
    return std::vector<unsigned char>(id.get_buffer(), id.get_buffer() + id.length());
}

}  // namespace

TEST(ObjectIdTest, DefaultIsEmptyAndOwnsNothing) {
    ObjectId id;
    EXPECT_EQ(id.maximum(), 0u);
    EXPECT_EQ(id.length(), 0u);
    EXPECT_EQ(id._buffer, nullptr);
    EXPECT_EQ(id._release, 0);
}

TEST(ObjectIdTest, LengthWithinMaximumKeepsBufferAndGrowthReallocatesExactly) {
    ObjectId id(5);
    CORBA::Octet* original = id._buffer;
    id.length(3);
    EXPECT_EQ(id.maximum(), 5u);
    EXPECT_EQ(id.length(), 3u);
    EXPECT_EQ(id._buffer, original);
    // These octets are the evidence for the growth step below: they have to turn up again in the
    // reallocated buffer.
    id[0] = 'x';
    id[1] = 'y';
    id[2] = 'z';

    // 8 exceeds the maximum of 5, so a new buffer is needed. The maximum becomes 8 exactly, with
    // no rounding up or extra reserve.
    id.length(8);
    EXPECT_EQ(id.maximum(), 8u);
    EXPECT_EQ(id.length(), 8u);
    EXPECT_EQ(id._release, 1);
    EXPECT_EQ(id[0], 'x');
    EXPECT_EQ(id[1], 'y');
    EXPECT_EQ(id[2], 'z');

    CORBA::Octet* grown = id._buffer;
    id.length(2);  // shrinking never reallocates
    EXPECT_EQ(id._buffer, grown);
    EXPECT_EQ(id.maximum(), 8u);
    EXPECT_EQ(id.length(), 2u);
}

TEST(ObjectIdTest, IndexAtOrPastLengthReachesOnlyTheSpareElement) {
    ObjectId id = make_id("abc");
    id[3] = 0x55;  // index == length
    EXPECT_EQ(bytes(id), (std::vector<unsigned char>{'a', 'b', 'c'}));
    // Index 10 reads what was written through index 3, because both are at or past the length of 3
    // and share one element. Such a write never reaches the data, but it stays visible to later
    // out-of-range reads.
    EXPECT_EQ(id[3 + 7], 0x55);
    id[1000] = 0x66;
    EXPECT_EQ(id[3], 0x66);
    EXPECT_EQ(&id[3], &id.wkrtn);
    // The const operator[] has to apply the same bound, so it is checked separately through a
    // const reference.
    const ObjectId& cid = id;
    EXPECT_EQ(&cid[12345], &id.wkrtn);
    EXPECT_EQ(bytes(id), (std::vector<unsigned char>{'a', 'b', 'c'}));
}

TEST(ObjectIdTest, CopyOfBorrowedBufferOwnsItsOwnFullSizeBuffer) {
    CORBA::Octet caller[10] = {'h', 'i'};
    // The arguments are maximum, length, buffer and release flag. With the flag at 0 the sequence
    // uses the stack array but must not free it.
    ObjectId borrowed(10, 2, caller, 0);
    EXPECT_EQ(borrowed._buffer, caller);

    ObjectId copy(borrowed);
    // The copy keeps the maximum of 10 and not just the two octets in use, which is what lets
    // length(10) below succeed without reallocating.
    EXPECT_EQ(copy.maximum(), 10u);
    EXPECT_EQ(copy.length(), 2u);
    EXPECT_NE(copy._buffer, caller);
    EXPECT_EQ(copy._release, 1);
    EXPECT_EQ(bytes(copy), (std::vector<unsigned char>{'h', 'i'}));

    CORBA::Octet* own = copy._buffer;
    copy.length(10);
    EXPECT_EQ(copy._buffer, own);  // room was already there
    copy[0] = 'X';
    EXPECT_EQ(caller[0], 'h');  // the copy is independent
}

TEST(ObjectIdTest, BorrowedBufferIsNotFreedAndGrowthTakesOwnership) {
    // allocbuf is used so that the test can hand the buffer to freebuf at the end; the inner block
    // makes the sequence's destructor run before the contents are checked.
    CORBA::Octet* caller = ObjectId::allocbuf(4);
    std::memcpy(caller, "abcd", 4);
    {
        ObjectId borrowed(4, 4, caller, 0);
        borrowed.length(6);  // grows into a buffer of its own; the caller's stays
        EXPECT_NE(borrowed._buffer, caller);
        EXPECT_EQ(borrowed._release, 1);
        EXPECT_EQ(borrowed[3], 'd');
    }
    EXPECT_EQ(std::memcmp(caller, "abcd", 4), 0);  // still ours, still intact
    ObjectId::freebuf(caller);
}

TEST(ObjectIdTest, LengthPastMaximumInFourArgumentFormGivesEmptySequence) {
    CORBA::Octet data[2] = {1, 2};
    // Length 3 does not fit in a maximum of 2, so the constructor drops all the arguments,
    // including the request to own the buffer.
    ObjectId id(2, 3, data, 1);
    EXPECT_EQ(id.maximum(), 0u);
    EXPECT_EQ(id.length(), 0u);
    EXPECT_EQ(id._buffer, nullptr);
    EXPECT_NE(id._release, 1);  // must not free the stack array
}

TEST(ObjectIdTest, AssignmentCopiesAndSelfAssignmentKeepsEverything) {
    ObjectId a = make_id("first");
    ObjectId b = make_id("second-id");
    // a starts with a maximum of 5 and b has 9, so the assignment has to replace the buffer and
    // take over the larger maximum.
    a = b;
    EXPECT_EQ(bytes(a), bytes(b));
    EXPECT_NE(a._buffer, b._buffer);
    EXPECT_EQ(a.maximum(), b.maximum());

    CORBA::Octet* before = a._buffer;
    ObjectId& self = a;
    // Freeing the old buffer before copying would destroy the source, as both are the same object.
    // Keeping the same buffer address shows that nothing was reallocated.
    a = self;
    EXPECT_EQ(a._buffer, before);
    EXPECT_EQ(bytes(a), bytes(b));
}

TEST(ObjectIdTest, AllocbufOfZeroIsNullAndFreebufIgnoresNull) {
    EXPECT_EQ(ObjectId::allocbuf(0), nullptr);
    ObjectId::freebuf(nullptr);
}

TEST(ObjectIdTest, DuplicateIsDeepAndNullGivesNull) {
    CORBA::Environment env;
    ObjectId source = make_id("dup");
    // The caller owns the returned sequence and deletes it.
    ObjectId* copy = PortableServer::ObjectId_duplicate(&source, env);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes(*copy), bytes(source));
    EXPECT_EQ(copy->maximum(), source.length());
    (*copy)[0] = 'D';
    EXPECT_EQ(source[0], 'd');
    delete copy;
    EXPECT_EQ(PortableServer::ObjectId_duplicate(nullptr, env), nullptr);
}

TEST(ObjectIdVarTest, DefaultHoldsEmptySequence) {
    // Unlike a default interface holder, which is nil, a default sequence holder has a real empty
    // sequence, so -> can be used at once.
    ObjectId_var v;
    ASSERT_NE(static_cast<ObjectId*>(v), nullptr);
    EXPECT_EQ(v->length(), 0u);
}

TEST(ObjectIdVarTest, CopiesAreIndependentAndPointerAssignmentAdopts) {
    ObjectId_var a(new ObjectId(make_id("abc")));
    ObjectId_var b(a);
    EXPECT_NE(static_cast<ObjectId*>(a), static_cast<ObjectId*>(b));
    b[0] = 'Z';
    EXPECT_EQ(a[0], 'a');

    ObjectId* adopted = new ObjectId(make_id("xy"));
    // From here the holder owns adopted, so the test must not delete it.
    a = adopted;
    EXPECT_EQ(static_cast<ObjectId*>(a), adopted);
    a = adopted;  // the same pointer again: nothing is deleted
    EXPECT_EQ(a->length(), 2u);

    const ObjectId source = make_id("copy");
    // Assigning a sequence, not a pointer, copies it. Adopting would be fatal here, since source
    // is a const object on the stack.
    a = source;
    EXPECT_NE(static_cast<ObjectId*>(a), &source);
    EXPECT_EQ(a->length(), 4u);

    a = a;  // self-assignment of the holder
    EXPECT_EQ(a->length(), 4u);
    // The right side is the object the holder already owns, so it must not be deleted before it
    // has been copied.
    a = *a;  // the held sequence itself
    EXPECT_EQ(a->length(), 4u);
}

TEST(ObjectIdVarTest, IndexingWithoutSequenceReachesSpareElement) {
    ObjectId_var v(static_cast<ObjectId*>(nullptr));
    v[3] = 9;
    EXPECT_EQ(v[0], 9);
}

// ---- POAList -----------------------------------------------------------

class POAListTest : public ::testing::Test {
protected:
    // A POA facade bound to a fresh core reference.
    static POA* make_poa(unsigned char tag) {
        CORBA::Object* obj = mapping_support::make_object({tag, tag, tag, tag});
        POA* poa = POA::_narrow(obj);
        CORBA::release(obj);
        return poa;
    }
};

TEST_F(POAListTest, GrowthKeepsPOAsAsNewFacadesAndAddsNilElements) {
    POAList list(3);
    list.length(3);
    POA* originals[3];
    for (int i = 0; i < 3; ++i) {
        originals[i] = make_poa(static_cast<unsigned char>(i + 1));
        list[i] = originals[i];  // adopted by the element
    }
    // Growth past the maximum of 3 fills a new buffer with new facades, so the pointers in
    // originals must not be used after this call. The loop below therefore compares reference
    // data: element 1 was made with tag 2 and must give {2, 2, 2, 2}.
    list.length(5);
    EXPECT_EQ(list.maximum(), 5u);
    EXPECT_EQ(list.length(), 5u);
    for (int i = 0; i < 3; ++i) {
        POA* now = list[i];
        ASSERT_NE(now, nullptr);
        EXPECT_NE(dynamic_cast<PortableServer_POA_impl*>(now), nullptr);
        EXPECT_EQ(mapping_support::ref_data(now->get_ref()),
                  (std::vector<unsigned char>(4, static_cast<unsigned char>(i + 1))));
    }
    EXPECT_EQ(static_cast<POA*>(list[3]), nullptr);
    EXPECT_EQ(static_cast<POA*>(list[4]), nullptr);
    EXPECT_EQ(static_cast<POA*>(list[5]), nullptr);  // spare element, nil
}

TEST_F(POAListTest, CopyHoldsDistinctFacadesOfTheSamePOAs) {
    POAList list(2);
    list.length(2);
    list[0] = make_poa(7);
    list[1] = make_poa(8);
    POAList copy(list);
    ASSERT_EQ(copy.length(), 2u);
    for (CORBA::ULong i = 0; i < 2; ++i) {
        POA* a = list[i];
        POA* b = copy[i];
        // Different facades but one core reference: each list can release its own elements without
        // affecting the other.
        EXPECT_NE(a, b);
        EXPECT_EQ(a->get_ref(), b->get_ref());  // duplicate of the same core reference
    }
    POAList assigned;
    assigned = list;
    EXPECT_EQ(assigned.length(), 2u);
    EXPECT_NE(static_cast<POA*>(assigned[0]), static_cast<POA*>(list[0]));
}

TEST_F(POAListTest, SpareElementIsNilAndWritableWithoutTouchingBuffer) {
    POAList list;
    EXPECT_EQ(static_cast<POA*>(list[0]), nullptr);
    // The list is empty, so index 4 and index 0 both mean the spare element. It adopts the facade
    // while the length stays 0.
    list[4] = make_poa(9);
    EXPECT_EQ(list.length(), 0u);
    EXPECT_NE(static_cast<POA*>(list[0]), nullptr);
    EXPECT_EQ(&list[0], &list.wkrtn);
}

TEST_F(POAListTest, VarDefaultHoldsEmptyListAndCopies) {
    POAList_var v;
    ASSERT_NE(static_cast<POAList*>(v), nullptr);
    EXPECT_EQ(v->length(), 0u);
    v->length(1);
    v[0] = make_poa(3);
    POAList_var w(v);
    EXPECT_EQ(w->length(), 1u);
    // Copying the holder copies the list down to its elements, so w has its own facade for the
    // same POA.
    EXPECT_NE(static_cast<POA*>(w[0]), static_cast<POA*>(v[0]));
}
