// A servant's reference list is searched through an index of its live
// entries; every answer must be the one a walk of the list gives, and the
// list itself must look as it always did: entries in the order they were
// stored, cleared entries kept in place, new ones appended at the tail.
// The list is public, so the walk is made over the servant's own list.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "activeobjectmap.h"
#include "poainfo.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;
using servant_support::TraceCapture;

namespace {

const char* const kIntf = "IDL:Test/Counted:1.0";

std::vector<PortableServer::ObjectRefList*> walk(PortableServer::ServantBase& s)
{
    std::vector<PortableServer::ObjectRefList*> entries;
    for (PortableServer::ObjectRefList* e = s._object_ref; e; e = e->get_next())
        entries.push_back(e);
    return entries;
}

// The first live entry for the pair, found by walking the list.
PortableServer::ObjectRefList* walk_find(PortableServer::ServantBase& s, PortableServer::POA* poa,
                                         const std::string& id)
{
    PortableServer::ObjectId oid = make_oid(id);
    for (PortableServer::ObjectRefList* e : walk(s))
        if (e->get_poa() == poa && e->get_oid() && oid_is_equivalent(e->get_oid(), &oid))
            return e;
    return nullptr;
}

class ServantRefIndexTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        servant_support::root_record();
        records[0] = servant_support::make_child_poa();
        records[1] = servant_support::make_child_poa();
        ASSERT_NE(records[0], nullptr);
        ASSERT_NE(records[1], nullptr);
        if (GetParam())
            trace.reset(new TraceCapture);  // the id is then read with GetOid
    }
    void TearDown() override
    {
        trace.reset();
        servant.deactivate_ObjectReference();
        for (POAInfo* r : records)
            servant_support::destroy_poa(r);
    }

    CORBA::Object* reference(int poa, const std::string& id)
    {
        CORBA::Environment ev;
        return records[poa]->create_reference_with_id(make_oid(id), kIntf, ev);
    }

    // Stores a reference for (poa, id) and checks the outcome against the walk.
    void set(int poa, const std::string& id, unsigned char dsi)
    {
        PortableServer::POA* facade = records[poa]->poa_object;
        const bool present = walk_find(servant, facade, id) != nullptr;
        const size_t before = walk(servant).size();
        CORBA::Object* ior = reference(poa, id);
        CORBA::Object* stored = servant.set_ObjectReference(facade, ior, dsi, POAInfo::_boa, nullptr);
        const std::vector<PortableServer::ObjectRefList*> after = walk(servant);
        if (present) {
            EXPECT_EQ(stored, nullptr) << id;
            EXPECT_EQ(after.size(), before);
            CORBA::release(ior);
            return;
        }
        ASSERT_NE(stored, nullptr) << id;
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back()->get_object_ref(), stored);  // appended at the tail
        EXPECT_EQ(after.back()->get_poa(), facade);
        if (dsi == 1)
            CORBA::release(ior);  // the list holds its own object
    }
    void clear(int poa, const std::string& id)
    {
        PortableServer::POA* facade = records[poa]->poa_object;
        PortableServer::ObjectRefList* expected = walk_find(servant, facade, id);
        const std::vector<PortableServer::ObjectRefList*> before = walk(servant);
        PortableServer::ObjectId oid = make_oid(id);
        servant.clear_ObjectReference(facade, &oid);
        EXPECT_EQ(walk(servant), before);  // nothing moves
        if (expected) {
            EXPECT_EQ(expected->get_poa(), nullptr);
            EXPECT_EQ(expected->get_oid(), nullptr);
            EXPECT_EQ(expected->get_object_ref(), nullptr);
        }
    }
    void expect_agree(int poa, const std::string& id)
    {
        PortableServer::POA* facade = records[poa]->poa_object;
        PortableServer::ObjectRefList* e = walk_find(servant, facade, id);
        PortableServer::ObjectId oid = make_oid(id);
        EXPECT_EQ(servant.get_ObjectReference(facade, &oid), e ? e->get_object_ref() : nullptr)
            << "poa " << poa << " id " << id;
        CORBA::Object* dup = servant.duplicate_ObjectReference(facade, &oid);
        EXPECT_EQ(dup != nullptr, e != nullptr);
        CORBA::release(dup);
    }

    POAInfo* records[2] = {nullptr, nullptr};
    CountedServant servant;
    std::unique_ptr<TraceCapture> trace;
};

TEST_P(ServantRefIndexTest, SameIdUnderTwoPoasAndClearedAndSetAgain)
{
    set(0, "obj", 0);
    set(1, "obj", 1);
    set(0, "ob", 0);   // a prefix is another id
    set(0, "objx", 0);  // so is a longer one
    set(0, "obj", 1);  // the pair is there: nothing stored
    clear(0, "obj");
    expect_agree(0, "obj");
    expect_agree(1, "obj");  // the other POA's entry stays
    set(0, "obj", 0);        // appended after the cleared entry
    expect_agree(0, "obj");
    clear(0, "obj");
    clear(0, "obj");  // nothing left for the pair
    set(0, "obj", 1);
    expect_agree(0, "obj");
    EXPECT_EQ(walk(servant).size(), 6u);
}

TEST_P(ServantRefIndexTest, EntriesAreSetAgainAfterDeactivation)
{
    set(0, "d1", 0);
    set(1, "d2", 0);
    servant.deactivate_ObjectReference();
    expect_agree(0, "d1");
    expect_agree(1, "d2");
    set(0, "d1", 1);
    set(1, "d2", 1);
    expect_agree(0, "d1");
    expect_agree(1, "d2");
    EXPECT_EQ(walk(servant).size(), 4u);
}

// Many pairs stored, cleared and stored again in a random order.
TEST_P(ServantRefIndexTest, RandomOperationsAgreeWithTheWalk)
{
    std::mt19937 rng(1812);
    const int kIds = 60;
    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        const int poa = static_cast<int>(rng() % 2);
        const std::string id = "r" + std::to_string(rng() % kIds);
        const unsigned r = rng() % 10;
        if (r < 5)
            set(poa, id, static_cast<unsigned char>(r % 2));
        else if (r < 8)
            clear(poa, id);
        expect_agree(poa, id);
        if (HasFailure())
            FAIL() << "first disagreement at step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Tracing, ServantRefIndexTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "On" : "Off");
                         });

}  // namespace
