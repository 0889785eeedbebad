// The active object map against a plain walk of its slots: the map finds
// slots through its indexes, and every result must be the one a search of
// the slots in chain order gives. A model keeps the slots as a list in chain
// order and answers each operation by walking it; the map must agree on
// every lookup and on the slot every insertion fills.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore_control.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;
using servant_support::TraceCapture;

namespace {

// The slots of one map in chain order, searched by walking them.
class LinearModel {
public:
    struct Slot {
        bool used = false;
        bool marked = false;
        std::string id;
        PortableServer::ServantBase* servant = nullptr;
    };

    // The position the insertion fills; `new_block` tells whether a block
    // had to be added.
    size_t insert(const std::string& id, PortableServer::ServantBase* s, bool& new_block)
    {
        size_t p = 0;
        while (p < slots.size() && slots[p].used)
            ++p;
        new_block = p == slots.size();
        if (new_block)
            slots.resize(slots.size() + AOM_BLOCK_SIZE);
        slots[p] = Slot{true, false, id, s};
        return p;
    }
    long first_of_id(const std::string& id) const
    {
        for (size_t p = 0; p < slots.size(); ++p)
            if (slots[p].used && slots[p].id == id)
                return static_cast<long>(p);
        return -1;
    }
    long first_of_servant(PortableServer::ServantBase* s) const
    {
        for (size_t p = 0; p < slots.size(); ++p)
            if (slots[p].used && slots[p].servant == s)
                return static_cast<long>(p);
        return -1;
    }
    void mark(const std::string& id)
    {
        long p = first_of_id(id);
        if (p >= 0)
            slots[p].marked = true;
    }
    // The first entry of the id in each block.
    void remove_by_id(const std::string& id)
    {
        for (size_t block = 0; block * AOM_BLOCK_SIZE < slots.size(); ++block)
            for (size_t i = 0; i < static_cast<size_t>(AOM_BLOCK_SIZE); ++i) {
                Slot& s = slots[block * AOM_BLOCK_SIZE + i];
                if (s.used && s.id == id) {
                    s = Slot();
                    break;
                }
            }
    }
    size_t remove_if(const std::string& id, bool (*match)(PortableServer::ServantBase*, void*),
                     void* arg)
    {
        size_t n = 0;
        for (Slot& s : slots)
            if (s.used && s.id == id && match(s.servant, arg)) {
                s = Slot();
                ++n;
            }
        return n;
    }
    size_t remove_servant(PortableServer::ServantBase* servant)
    {
        size_t n = 0;
        for (Slot& s : slots)
            if (s.used && s.servant == servant) {
                s = Slot();
                ++n;
            }
        return n;
    }

    // The first block exists from the start.
    std::vector<Slot> slots = std::vector<Slot>(AOM_BLOCK_SIZE);
};

bool is_condemned(PortableServer::ServantBase* s, void*)
{
    return s->get_to_be_deleted() || s->get_deleted();
}

// `arg` is the servant's ServantBase address.
bool is_servant(PortableServer::ServantBase* s, void* arg)
{
    return s == static_cast<PortableServer::ServantBase*>(arg);
}

class AomIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORBCTL_reset();
        ORBCTL_set_client_info(0, 0, 0, nullptr);
    }
    void TearDown() override { ORBCTL_reset(); }

    // Inserts into map and model; checks that both fill the same slot.
    void insert(const std::string& id, PortableServer::ServantBase* s)
    {
        bool new_block = false;
        const size_t p = model.insert(id, s, new_block);
        TraceCapture trace;
        map.insertActiveObjectMap(new PortableServer::ObjectId(make_oid(id)), s);
        const std::vector<std::string> end =
            trace.matching("ActiveObjectMap::insertActiveObjectMap end...");
        ASSERT_EQ(end.size(), 1u);
        if (new_block) {
            EXPECT_EQ(end[0], "ActiveObjectMap::insertActiveObjectMap end...[allocate new ActiveObjectMap]")
                << "insertion of " << id << " at position " << p;
        } else {
            char expected[96];
            std::snprintf(expected, sizeof expected,
                          "ActiveObjectMap::insertActiveObjectMap end...[insert ActiveObjectMap[%d]]",
                          static_cast<int>(p % AOM_BLOCK_SIZE));
            EXPECT_EQ(end[0], expected) << "insertion of " << id << " at position " << p;
        }
    }
    // The map's and the model's answers for the id and for the servant.
    void expect_agree(const std::string& id, PortableServer::ServantBase* s)
    {
        PortableServer::ObjectId oid = make_oid(id);
        const long p = model.first_of_id(id);
        EXPECT_EQ(map.findServantById(&oid), p < 0 ? nullptr : model.slots[p].servant) << id;
        const long q = model.first_of_servant(s);
        PortableServer::ObjectId* found = map.findOidByServant(s);
        if (q < 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            PortableServer::ObjectId expected = make_oid(model.slots[q].id);
            EXPECT_EQ(oid_is_equivalent(found, &expected), 1)
                << "first entry of the servant should be " << model.slots[q].id;
        }
    }
    void remove_by_id(const std::string& id)
    {
        PortableServer::ObjectId oid = make_oid(id);
        map.removeById(&oid);
        model.remove_by_id(id);
    }
    // The first entry of the id is marked when deactivateByOid reports so.
    void mark(const std::string& id)
    {
        PortableServer::ObjectId oid = make_oid(id);
        TraceCapture trace;
        map.deactivateByOid(&oid);
        EXPECT_EQ(trace.contains("ActiveObjectMap::deactivateByOid end...[servant is deactivated.]"),
                  model.first_of_id(id) >= 0)
            << id;
        model.mark(id);
    }

    ActiveObjectMap map;
    LinearModel model;
    CountedServant servants[6];
};

TEST_F(AomIndexTest, DuplicateIdsAcrossBlocksAreFoundAndRemovedInChainOrder)
{
    // "dup" once in block 0, twice in block 1, once in block 2.
    insert("dup", &servants[0]);
    for (int i = 1; i < AOM_BLOCK_SIZE; ++i)
        insert("a" + std::to_string(i), &servants[5]);
    insert("dup", &servants[1]);
    insert("dup", &servants[2]);
    for (int i = 2; i < AOM_BLOCK_SIZE; ++i)
        insert("b" + std::to_string(i), &servants[5]);
    insert("dup", &servants[3]);
    expect_agree("dup", &servants[1]);

    // One removal: block 0's entry, block 1's first, block 2's; block 1's
    // second entry is then the id's first.
    remove_by_id("dup");
    expect_agree("dup", &servants[2]);
    PortableServer::ObjectId dup = make_oid("dup");
    EXPECT_EQ(map.findServantById(&dup), &servants[2]);
    remove_by_id("dup");
    EXPECT_EQ(map.findServantById(&dup), nullptr);

    // Reuse: block 0 slot 0 before block 1's two slots, then block 2 slot 0.
    insert("x", &servants[4]);
    insert("y", &servants[4]);
    insert("z", &servants[4]);
    insert("w", &servants[4]);
    expect_agree("y", &servants[4]);
}

TEST_F(AomIndexTest, ServantUnderSeveralIdsAcrossBlocks)
{
    PortableServer::ServantBase* shared = &servants[0];
    PortableServer::ServantBase* filler = &servants[5];
    insert("s0", shared);
    for (int i = 1; i < AOM_BLOCK_SIZE + 5; ++i)
        insert("f" + std::to_string(i), i == AOM_BLOCK_SIZE + 3 ? shared : filler);
    insert("s2", shared);
    expect_agree("s0", shared);
    remove_by_id("s0");
    const std::string in_block_1 = "f" + std::to_string(AOM_BLOCK_SIZE + 3);
    expect_agree(in_block_1, shared);  // now its first entry, slot 3 of block 1
    PortableServer::ObjectId* first = map.findOidByServant(shared);
    ASSERT_NE(first, nullptr);
    PortableServer::ObjectId expected = make_oid(in_block_1);
    EXPECT_EQ(oid_is_equivalent(first, &expected), 1);
    remove_by_id(in_block_1);
    expect_agree("s2", &servants[0]);

    // Removing the servant empties its slots wherever they are; the slots
    // become the lowest free ones again.
    insert("s0again", &servants[0]);  // fills block 0 slot 0
    EXPECT_EQ(ActiveObjectMap::removeServant(&servants[0]), model.remove_servant(&servants[0]));
    expect_agree("s0again", &servants[0]);
    insert("n1", &servants[1]);
    insert("n2", &servants[1]);
    expect_agree("n2", &servants[1]);
}

TEST_F(AomIndexTest, MarkedEntriesAreFoundLikeAnyOther)
{
    insert("m", &servants[0]);
    insert("m", &servants[1]);
    mark("m");
    expect_agree("m", &servants[0]);  // the marked first entry is still found
    remove_by_id("m");                // the marked entry goes, the second stays
    expect_agree("m", &servants[1]);
    mark("m");
    remove_by_id("m");
    expect_agree("m", &servants[1]);
    mark("m");  // nothing left to mark
}

TEST_F(AomIndexTest, RemovalsByServantCondition)
{
    // The id under a condemned servant in two blocks and under a live one.
    insert("c", &servants[0]);
    for (int i = 1; i < AOM_BLOCK_SIZE; ++i)
        insert("p" + std::to_string(i), &servants[5]);
    insert("c", &servants[1]);
    insert("c", &servants[0]);
    servants[0].set_to_be_deleted(1);
    PortableServer::ObjectId c = make_oid("c");
    EXPECT_EQ(map.removeCondemnedById(&c), model.remove_if("c", is_condemned, nullptr));
    expect_agree("c", &servants[1]);
    servants[0].set_to_be_deleted(0);

    insert("c", &servants[2]);  // fills block 0 slot 0 again
    expect_agree("c", &servants[2]);
    PortableServer::ServantBase* second = &servants[1];
    EXPECT_EQ(map.removeByIdAndServant(&c, second), model.remove_if("c", is_servant, second));
    expect_agree("c", &servants[2]);
    EXPECT_EQ(map.removeByIdAndServant(&c, &servants[1]), 0u);
}

// A long random mix of operations over a small set of ids and servants, so
// that ids repeat within and across blocks, servants hold many ids, and
// slots are freed and reused in every block.
TEST_F(AomIndexTest, RandomOperationsAgreeWithTheWalk)
{
    std::mt19937 rng(20261218);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int kIds = 700;
    size_t used = 0;
    for (int step = 0; step < 9000; ++step) {
        const std::string id = "k" + std::to_string(pick(kIds));
        PortableServer::ServantBase* s = &servants[pick(5)];
        // Grow to about three blocks, then keep the population level.
        const int insert_weight = used < 2600 ? 70 : 45;
        const int r = pick(100);
        if (r < insert_weight) {
            insert(id, s);
        } else if (r < insert_weight + 35) {
            remove_by_id(id);
        } else if (r < insert_weight + 45) {
            mark(id);
        } else if (r < insert_weight + 50) {
            PortableServer::ObjectId oid = make_oid(id);
            EXPECT_EQ(map.removeByIdAndServant(&oid, s), model.remove_if(id, is_servant, s));
        } else if (r < insert_weight + 51) {
            EXPECT_EQ(ActiveObjectMap::removeServant(s), model.remove_servant(s));
        }
        expect_agree(id, s);
        used = 0;
        for (const LinearModel::Slot& slot : model.slots)
            used += slot.used;
        if (HasFailure())
            FAIL() << "first disagreement at step " << step;
    }
    EXPECT_GT(model.slots.size(), static_cast<size_t>(2 * AOM_BLOCK_SIZE));
}

}  // namespace
