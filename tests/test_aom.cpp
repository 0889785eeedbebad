// The active object map: slot placement and reuse, growth into new blocks,
// removal per block, chain-order search, client data, the process-wide chain.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore.h"
#include "orbcore_control.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;
using servant_support::TraceCapture;

namespace {

// The two IPv4 addresses differ only in their last byte, so a comparison that stopped early would
// confuse them.
const unsigned char kIpv4A[4] = {10, 0, 0, 1};
const unsigned char kIpv4B[4] = {10, 0, 0, 2};
const unsigned char kIpv6A[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Gives each test a fresh map and three servants built alike, so tests can tell servants apart
// only by address. Tests start with no client known, and set one with ORBCTL_set_client_info when
// they need it.
class AomTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORBCTL_reset();
        ORBCTL_set_client_info(0, 0, 0, nullptr);
    }
    void TearDown() override
    {
        // Clears the client a test may have set, so that it cannot be recorded by insertions in
        // the next test.
        ORBCTL_set_client_info(0, 0, 0, nullptr);
        ORBCTL_reset();
    }

    // Inserts a copy of `id` for `servant` (the map owns the copy).
    void insert(const std::string& id, PortableServer::ServantBase* servant)
    {
        map.insertActiveObjectMap(new PortableServer::ObjectId(make_oid(id)), servant);
    }
    PortableServer::ServantBase* find(const std::string& id)
    {
        PortableServer::ObjectId oid = make_oid(id);
        return map.findServantById(&oid);
    }
    void remove(const std::string& id)
    {
        PortableServer::ObjectId oid = make_oid(id);
        map.removeById(&oid);
    }
    // The index the insertion trace reports, or -1 for a new block.
    int insert_traced(const std::string& id, PortableServer::ServantBase* servant)
    {
        // The capture starts just before the insertion, so exactly one end line is expected.
        TraceCapture trace;
        insert(id, servant);
        std::vector<std::string> end =
            trace.matching("ActiveObjectMap::insertActiveObjectMap end...");
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // The -2 here and the -3 below match no expected result, so a missing or unreadable trace
        // line still fails the caller's check.
        EXPECT_EQ(end.size(), 1u);
        if (end.empty())
            return -2;
        if (end[0] == "ActiveObjectMap::insertActiveObjectMap end...[allocate new ActiveObjectMap]")
            return -1;
        int index = -3;
        sscanf(end[0].c_str(), "ActiveObjectMap::insertActiveObjectMap end...[insert ActiveObjectMap[%d]]",
               &index);
        return index;
    }
    // Fills the first `n` slots with ids "id<i>" for `servant`.
    void fill(int n, PortableServer::ServantBase* servant)
    {
        // Numbering starts at id0 on every call, so a second fill on the same map adds duplicate
        // ids.
        for (int i = 0; i < n; ++i)
            insert("id" + std::to_string(i), servant);
    }

    ActiveObjectMap map;
    CountedServant a, b, c;
};

TEST_F(AomTest, InsertionsFillSlotsInOrderAndGrowByWholeBlocks)
{
    EXPECT_EQ(insert_traced("first", &a), 0);
    EXPECT_EQ(insert_traced("second", &a), 1);
    // With "first" and "second" already in place, this fills the block exactly.
    fill(AOM_BLOCK_SIZE - 2, &a);
    // Block full: the next entry opens a second block at slot 0, the one
    // after goes to slot 1 of that block.
    EXPECT_EQ(insert_traced("overflow0", &b), -1);
    // A slot number is relative to its block, so 1 here means the second block; slot 1 of the
    // first still holds "second".
    EXPECT_EQ(insert_traced("overflow1", &c), 1);
    EXPECT_EQ(find("overflow0"), &b);
    EXPECT_EQ(find("overflow1"), &c);
    EXPECT_EQ(find("first"), &a);
}

TEST_F(AomTest, LowestFreeSlotIsReusedFirst)
{
    fill(10, &a);
    remove("id5");
    remove("id7");
    EXPECT_EQ(insert_traced("again", &b), 5);
    EXPECT_EQ(insert_traced("again2", &b), 7);
    // Slots 0 to 9 are full again once 5 and 7 are reused, so the next free one is 10.
    EXPECT_EQ(insert_traced("fresh", &b), 10);
}

TEST_F(AomTest, ReuseGoesToTheLowestBlockBeforeLaterBlocks)
{
    fill(AOM_BLOCK_SIZE + 3, &a);  // slots 0..2 of the second block in use
    remove("id" + std::to_string(AOM_BLOCK_SIZE + 1));  // second block, slot 1
    remove("id9");                                      // first block, slot 9
    // The second block's slot was freed first, yet slot 9 of the first block is taken: position
    // decides, not the order of removal.
    EXPECT_EQ(insert_traced("x", &b), 9);
    EXPECT_EQ(insert_traced("y", &c), 1);
    EXPECT_EQ(find("y"), &c);
    // Removing everything keeps the blocks; later insertions reuse them.
    for (int i = 0; i < AOM_BLOCK_SIZE + 3; ++i)
        remove("id" + std::to_string(i));
    remove("x");
    remove("y");
    // Slot 0 rather than -1 shows that no block was added. The loop above also removes two ids
    // that were already gone, which must do no harm.
    EXPECT_EQ(insert_traced("z", &a), 0);
    EXPECT_EQ(find("z"), &a);
}

TEST_F(AomTest, RemoveByIdEmptiesAtMostOneSlotPerBlock)
{
    // Twice in one block: one removal leaves the second entry.
    insert("dup", &a);
    // Insertion does not reject an id that is already present; lookups then return the earlier
    // entry until it is removed.
    insert("dup", &b);
    remove("dup");
    EXPECT_EQ(find("dup"), &b);
    remove("dup");
    EXPECT_EQ(find("dup"), nullptr);

    // Once in each of two blocks: one removal empties both.
    fill(AOM_BLOCK_SIZE, &a);  // reuses the two freed slots, fills the block
    insert("id3", &c);         // second block
    // fill put id3 into slot 3 of the first block for a, which comes before c's entry in the
    // second.
    EXPECT_EQ(find("id3"), &a);
    remove("id3");
    EXPECT_EQ(find("id3"), nullptr);
}

TEST_F(AomTest, LookupsFindTheFirstEntryInChainOrder)
{
    insert("one", &a);
    insert("two", &a);
    insert("three", &b);
    // The servant holds "one" in slot 0 and "two" in slot 1, so the answer moves from "one" to
    // "two" once the first entry is removed.
    PortableServer::ObjectId* first = map.findOidByServant(&a);
    ASSERT_NE(first, nullptr);
    PortableServer::ObjectId one = make_oid("one");
    EXPECT_EQ(oid_is_equivalent(first, &one), 1);
    remove("one");
    PortableServer::ObjectId* next = map.findOidByServant(&a);
    ASSERT_NE(next, nullptr);
    PortableServer::ObjectId two = make_oid("two");
    EXPECT_EQ(oid_is_equivalent(next, &two), 1);
    // Servants match by identity only, whatever their contents.
    EXPECT_EQ(map.findOidByServant(&c), nullptr);
}

TEST_F(AomTest, MarkedEntryIsFoundUntilRemoved)
{
    insert("marked", &a);
    PortableServer::ObjectId oid = make_oid("marked");
    {
        TraceCapture trace;
        // Deactivation only marks the entry: the lookup below still returns the servant, and it
        // takes removeById to empty the slot.
        map.deactivateByOid(&oid);
        EXPECT_TRUE(trace.contains("ActiveObjectMap::deactivateByOid end...[servant is deactivated.]"));
    }
    EXPECT_EQ(find("marked"), &a);
    remove("marked");
    EXPECT_EQ(find("marked"), nullptr);
    TraceCapture trace;
    map.deactivateByOid(&oid);
    // contains compares whole lines, so this passes only on the plain ending, not on the one that
    // reports a deactivated servant.
    EXPECT_TRUE(trace.contains("ActiveObjectMap::deactivateByOid end..."));
}

struct EquivalenceCase {
    std::string a, b;
    unsigned char expected;
};

TEST(OidIsEquivalent, ComparesLengthThenRawBytes)
{
    // The strings with an embedded NUL are given their length of 3 explicitly, since conversion
    // from a plain literal would stop after "a". The last such pair differs only behind the NUL,
    // so a C string comparison would wrongly call it equal.
    const EquivalenceCase cases[] = {
        {"", "", 1},
        {"abc", "abc", 1},
        {"abc", "abd", 0},
        {"ab", "abc", 0},  // a prefix is not equivalent
        {"abc", "ab", 0},
        {std::string("a\0b", 3), std::string("a\0b", 3), 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), 0},
        {"ABC", "abc", 0},
    };
    for (const EquivalenceCase& c : cases) {
        PortableServer::ObjectId a = make_oid(c.a), b = make_oid(c.b);
        EXPECT_EQ(oid_is_equivalent(&a, &b), c.expected) << c.a << " / " << c.b;
    }
}

TEST_F(AomTest, InsertionRecordsTheClientAndTracesIt)
{
    // The arguments are whether a client is known, its connection number, whether the address is
    // IPv6, and the address bytes.
    ORBCTL_set_client_info(1, 7, 0, kIpv4A);
    TraceCapture trace;
    map.insertActiveObjectMap(new PortableServer::ObjectId(make_oid("c")), &a);
    std::vector<std::string> lines = trace.lines();
    // ASSERT stops the test here, because the checks below index the vector.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "ActiveObjectMap::insertActiveObjectMap called...");
    EXPECT_EQ(lines[1], "  WZ_ext_get_client_info_ip6 call");
    EXPECT_EQ(lines[2], "  fd = 7, host_ipv4 = 10.0.0.1");
    // The block's address changes from run to run, so only the start of the line is compared.
    EXPECT_EQ(lines[3].rfind("  insert aom = 0x", 0), 0u);
    EXPECT_EQ(lines[4], "ActiveObjectMap::insertActiveObjectMap end...[insert ActiveObjectMap[0]]");
    EXPECT_EQ(map.searchServantByClientData(7, const_cast<unsigned char*>(kIpv4A), 0), &a);
    EXPECT_EQ(map.searchServantByClientData(7, const_cast<unsigned char*>(kIpv4B), 0), nullptr);
    EXPECT_EQ(map.searchServantByClientData(8, const_cast<unsigned char*>(kIpv4A), 0), nullptr);
}

TEST_F(AomTest, ClientDataIsCapturedOnlyWhileTheSwitchIsOn)
{
    ORBCTL_set_client_info(1, 7, 0, kIpv4A);
    // A client is known, but with the switch off the insertion does not ask for it.
    ORBCTL_set_iswitch(0);
    {
        TraceCapture trace;
        insert("late", &a);
        // Nothing captured: the address line still shows connection 0.
        EXPECT_TRUE(trace.contains("  fd = 0, host_ipv4 = 0.0.0.0"));
        EXPECT_FALSE(trace.contains("  WZ_ext_get_client_info_ip6 call"));
    }
    EXPECT_EQ(map.searchServantByClientData(7, const_cast<unsigned char*>(kIpv4A), 0), nullptr);

    // A hit made while the switch is on and a client is known overwrites it.
    ORBCTL_set_iswitch(1);
    ORBCTL_set_client_info(1, 9, 0, kIpv4B);
    EXPECT_EQ(find("late"), &a);
    EXPECT_EQ(map.searchServantByClientData(9, const_cast<unsigned char*>(kIpv4B), 0), &a);

    // A hit without client data leaves the entry as it was.
    ORBCTL_set_client_info(0, 0, 0, nullptr);
    {
        TraceCapture trace;
        // The entry is found with no client known, so connection 9 must still match afterwards.
        EXPECT_EQ(map.findOidByServant(&a) != nullptr, true);
        EXPECT_TRUE(trace.contains("  No client data!!!"));
    }
    EXPECT_EQ(map.searchServantByClientData(9, const_cast<unsigned char*>(kIpv4B), 0), &a);

    // findOidByServant refreshes too.
    ORBCTL_set_client_info(1, 11, 1, kIpv6A);
    EXPECT_NE(map.findOidByServant(&a), nullptr);
    EXPECT_EQ(map.searchServantByClientData(11, const_cast<unsigned char*>(kIpv6A), 1), &a);
}

TEST_F(AomTest, Ipv6EntriesNeverMatchIpv4QueriesAndViceVersa)
{
    ORBCTL_set_client_info(1, 5, 1, kIpv6A);
    insert("six", &a);
    ORBCTL_set_client_info(1, 6, 0, kIpv4A);
    insert("four", &b);
    // The IPv4 query compares exactly 4 bytes against host_ipv4 (0 for IPv6).
    EXPECT_EQ(map.searchServantByClientData(5, const_cast<unsigned char*>(kIpv6A), 0), nullptr);
    EXPECT_EQ(map.searchServantByClientData(5, const_cast<unsigned char*>(kIpv6A), 1), &a);
    // The remaining twelve bytes are zero. Connection 6 and the first four bytes agree with the
    // entry of "four", so only the address family can keep this query from matching.
    unsigned char v4_as_v6[16] = {10, 0, 0, 1};
    EXPECT_EQ(map.searchServantByClientData(6, v4_as_v6, 1), nullptr);
    EXPECT_EQ(map.searchServantByClientData(6, const_cast<unsigned char*>(kIpv4A), 0), &b);

    TraceCapture trace;
    // The result was checked above; this call is repeated for its trace, where the run of zero
    // bytes is shortened to "::".
    map.searchServantByClientData(5, const_cast<unsigned char*>(kIpv6A), 1);
    EXPECT_TRUE(trace.contains("  fd = 5, host_ipv6 = 2001:db8::1"));
    EXPECT_TRUE(trace.contains("ActiveObjectMap::searchServantByClientData end...[return Servant : ipv6]"));
}

TEST_F(AomTest, RemovedEntryForgetsItsClient)
{
    ORBCTL_set_client_info(1, 7, 0, kIpv4A);
    insert("gone", &a);
    remove("gone");
    // The query repeats the recorded connection and address, so it would still match if removal
    // left the client data in the slot.
    EXPECT_EQ(map.searchServantByClientData(7, const_cast<unsigned char*>(kIpv4A), 0), nullptr);
}

TEST_F(AomTest, ServantsByClientDataOffersOneServantPerMap)
{
    ActiveObjectMap other;
    ORBCTL_set_client_info(1, 21, 0, kIpv4A);
    insert("m1a", &a);
    insert("m1b", &b);
    other.insertActiveObjectMap(new PortableServer::ObjectId(make_oid("m2")), &c);
    // The search uses what the entries recorded at insertion, so the current client can be cleared
    // first.
    ORBCTL_set_client_info(0, 0, 0, nullptr);

    std::vector<PortableServer::ServantBase*> found =
        ActiveObjectMap::servantsByClientData(21, const_cast<unsigned char*>(kIpv4A), 0);
    // Three entries match, but m1a and m1b share a map, which contributes only its first. The
    // order is that of construction: the fixture's map exists before other.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], &a);
    EXPECT_EQ(found[1], &c);
}

TEST_F(AomTest, RemoveServantEmptiesItsEntriesInEveryMap)
{
    ActiveObjectMap other;
    insert("s1", &a);
    insert("s2", &b);
    insert("s3", &a);
    other.insertActiveObjectMap(new PortableServer::ObjectId(make_oid("s4")), &a);
    // The count is of emptied slots across maps: s1 and s3 in this one and s4 in the other make 3.
    // A second call finds nothing and returns 0.
    EXPECT_EQ(ActiveObjectMap::removeServant(&a), 3u);
    EXPECT_EQ(find("s1"), nullptr);
    EXPECT_EQ(find("s3"), nullptr);
    EXPECT_EQ(find("s2"), &b);
    PortableServer::ObjectId s4 = make_oid("s4");
    EXPECT_EQ(other.findServantById(&s4), nullptr);
    EXPECT_EQ(map.findOidByServant(&a), nullptr);
    EXPECT_EQ(ActiveObjectMap::removeServant(&a), 0u);
}

// A servant with slots in several maps, one of them deleted while it held
// the servant's first slot: each map finds the servant's first slot of its
// own and no other, before and after the servant leaves and comes back.
TEST_F(AomTest, ServantInSeveralMapsIsFoundInEachAndOnlyThere)
{
    auto id_in = [](ActiveObjectMap& m, PortableServer::ServantBase* s) {
        PortableServer::ObjectId* oid = m.findOidByServant(s);
        return oid ? std::string(reinterpret_cast<const char*>(oid->get_buffer()), oid->length())
                   : std::string("none");
    };
    auto put = [](ActiveObjectMap& m, const char* id, PortableServer::ServantBase* s) {
        m.insertActiveObjectMap(new PortableServer::ObjectId(make_oid(id)), s);
    };
    {
        ActiveObjectMap gone;
        put(gone, "g1", &a);
    }
    ActiveObjectMap other;
    put(other, "o1", &a);
    insert("m1", &b);
    insert("m2", &a);
    insert("m3", &a);
    EXPECT_EQ(id_in(map, &a), "m2");
    EXPECT_EQ(id_in(other, &a), "o1");
    EXPECT_EQ(id_in(map, &b), "m1");
    EXPECT_EQ(id_in(other, &b), "none");

    PortableServer::ObjectId o1 = make_oid("o1");
    other.removeById(&o1);
    EXPECT_EQ(id_in(other, &a), "none");
    EXPECT_EQ(id_in(map, &a), "m2");
    remove("m2");
    EXPECT_EQ(id_in(map, &a), "m3");
    put(other, "o2", &a);
    insert("m4", &a);  // takes the slot m2 left, ahead of m3
    EXPECT_EQ(id_in(map, &a), "m4");
    EXPECT_EQ(id_in(other, &a), "o2");

    EXPECT_EQ(ActiveObjectMap::removeServant(&a), 3u);
    EXPECT_EQ(id_in(map, &a), "none");
    EXPECT_EQ(id_in(other, &a), "none");
    EXPECT_EQ(id_in(map, &b), "m1");
    insert("m5", &a);
    EXPECT_EQ(id_in(map, &a), "m5");
    EXPECT_EQ(id_in(other, &a), "none");
}

TEST(AomChain, DestroyingABlockKeepsTheChainConsistent)
{
    auto first = std::make_unique<ActiveObjectMap>();
    auto middle = std::make_unique<ActiveObjectMap>();
    auto last = std::make_unique<ActiveObjectMap>();
    // New maps join at the end of the process-wide chain, so construction order fixes the links
    // checked here.
    EXPECT_EQ(first->_next_aom, middle.get());
    EXPECT_EQ(middle->_pre_aom, first.get());
    EXPECT_EQ(last->_pre_aom, middle.get());
    EXPECT_EQ(last->_next_aom, nullptr);

    // Removing the middle block must join its neighbours in both directions; removing the last
    // must leave a null end.
    middle.reset();
    EXPECT_EQ(first->_next_aom, last.get());
    EXPECT_EQ(last->_pre_aom, first.get());
    last.reset();
    EXPECT_EQ(first->_next_aom, nullptr);

    // A map with an overflow chain leaves the chain whole when it goes.
    ActiveObjectMap* grown = new ActiveObjectMap();
    CountedServant s;
    // Two full blocks and one more entry make three blocks.
    for (int i = 0; i < AOM_BLOCK_SIZE * 2 + 1; ++i)
        grown->insertActiveObjectMap(new PortableServer::ObjectId(make_oid("g" + std::to_string(i))),
                                     &s);
    auto after = std::make_unique<ActiveObjectMap>();
    int blocks = 0;
    // grown now directly follows first, and after was built once growth was finished, so the
    // blocks between the two are exactly those of grown.
    for (ActiveObjectMap* m = first->_next_aom; m && m != after.get(); m = m->_next_aom)
        ++blocks;
    EXPECT_EQ(blocks, 3);
    // Deleting the first block must take its overflow blocks along, leaving first and after linked
    // to each other. The servant s is still alive at this point.
    delete grown;
    EXPECT_EQ(first->_next_aom, after.get());
    EXPECT_EQ(after->_pre_aom, first.get());
}

}  // namespace
