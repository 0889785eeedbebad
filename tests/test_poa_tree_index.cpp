// The children's name index and the set of records in the tree answer what
// the tree's own links answer: the same name under several parents, a name
// reused after destroy, a new record at a destroyed record's address, a deep
// path, a subtree unlinked at once, and all of it with tracing on (where
// is_existent walks the tree for its trace lines).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "poainfo.h"
#include "record_support.h"

namespace {

// Each record ever made (destroyed ones included, whose addresses are only
// compared): is_existent agrees with the walk of is_existent_sub; for each
// record in the tree every child is found by its name from its parent, and
// the_children lists the children in the order of the sibling links.
void expect_indexes_agree(const std::vector<POAInfo*>& ever) {
    CORBA::Environment env;
    for (POAInfo* r : ever) {
        const bool in_tree = POAInfo::is_existent_sub(rectest::root_info(), r) != 0;
        EXPECT_EQ(POAInfo::is_existent(r) != 0, in_tree) << (void*)r;
        if (!in_tree) continue;
        poa_mutex_reserve();
        EXPECT_EQ(POAInfo::linked_record_of_facade(r->poa_object), r);
        poa_mutex_release();
        std::vector<POAInfo*> linked;
        for (POAInfo* c = r->the_first_child(); c != nullptr; c = c->siblings) {
            linked.push_back(c);
            EXPECT_EQ(r->findChildByName(c->the_adapter_name(), env, 0), c);
        }
        PortableServer::POAList* list = r->the_children(env);
        EXPECT_EQ(list->length(), linked.size());
        for (CORBA::ULong i = 0; i < list->length() && i < linked.size(); ++i)
            EXPECT_EQ(rectest::info_of((*list)[i]), linked[i]) << "child " << i;
        delete list;
    }
}

POAInfo* child(POAInfo* parent, const char* name) {
    CORBA::Environment env;
    PortableServer::POA* facade = parent->create_POA(name, nullptr, CORBA::PolicyList(), env);
    return rectest::info_of(facade);
}

bool finds(POAInfo* parent, const char* name) {
    CORBA::Environment env;
    try {
        parent->findChildByName(name, env, 0);
        return true;
    } catch (PortableServer::POA::AdapterNonExistent&) {
        return false;
    }
}

class PoaTreeIndex : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        rectest::root();
        if (GetParam()) trace_.reset(new rectest::Trace);
    }
    void TearDown() override { trace_.reset(); }
    std::unique_ptr<rectest::Trace> trace_;
};

TEST_P(PoaTreeIndex, SameNameUnderSeveralParents) {
    CORBA::Environment env;
    std::vector<POAInfo*> parents, shared, ever;
    for (int i = 0; i < 3; ++i) {
        parents.push_back(rectest::make_poa({}, nullptr, "Parent"));
        shared.push_back(child(parents[i], "shared"));
        child(parents[i], ("only" + std::to_string(i)).c_str());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parents[i]->findChildByName("shared", env, 0), shared[i]);
        EXPECT_EQ(finds(parents[i], "only0"), i == 0);
        ever.push_back(parents[i]);
        for (POAInfo* c = parents[i]->the_first_child(); c != nullptr; c = c->siblings)
            ever.push_back(c);
    }
    expect_indexes_agree(ever);

    // One parent's "shared" goes; the others keep theirs.
    rectest::destroy_poa(shared[1]);
    EXPECT_FALSE(finds(parents[1], "shared"));
    EXPECT_EQ(parents[0]->findChildByName("shared", env, 0), shared[0]);
    EXPECT_EQ(parents[2]->findChildByName("shared", env, 0), shared[2]);
    expect_indexes_agree(ever);
    for (POAInfo* p : parents) rectest::destroy_poa(p);
    expect_indexes_agree(ever);
}

TEST_P(PoaTreeIndex, NameReusedAfterDestroy) {
    CORBA::Environment env;
    POAInfo* parent = rectest::make_poa({}, nullptr, "Reuse");
    POAInfo* older = child(parent, "older");
    std::vector<POAInfo*> ever = {parent, older};
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        POAInfo* again = child(parent, "again");
        ever.push_back(again);
        EXPECT_EQ(parent->findChildByName("again", env, 0), again);
        EXPECT_THROW(parent->create_POA("again", nullptr, CORBA::PolicyList(), env),
                     PortableServer::POA::AdapterAlreadyExists);
        expect_indexes_agree(ever);
        rectest::destroy_poa(again);
        EXPECT_FALSE(finds(parent, "again"));
        EXPECT_EQ(parent->findChildByName("older", env, 0), older);
        expect_indexes_agree(ever);
    }
    rectest::destroy_poa(parent);
    expect_indexes_agree(ever);
}

// A record made after another is deleted often takes its address: the set
// then holds the address again for the new record only, and the name index
// knows the new name and not the old one.
TEST_P(PoaTreeIndex, NewRecordAtADestroyedRecordsAddress) {
    POAInfo* parent = rectest::make_poa({}, nullptr, "Address");
    std::vector<POAInfo*> ever = {parent};
    POAInfo* reused = nullptr;
    std::string old_name, new_name;
    for (int i = 0; i < 50 && reused == nullptr; ++i) {
        const std::string first = "first" + std::to_string(i);
        const std::string second = "second" + std::to_string(i);
        POAInfo* gone = child(parent, first.c_str());
        rectest::destroy_poa(gone);
        EXPECT_FALSE(POAInfo::is_existent(gone));
        POAInfo* made = child(parent, second.c_str());
        ever.push_back(made);
        if (made == gone) {
            reused = made;
            old_name = first;
            new_name = second;
        }
    }
    if (reused == nullptr) {
        rectest::destroy_poa(parent);
        GTEST_SKIP() << "the heap gave no address back";
    }
    EXPECT_TRUE(POAInfo::is_existent(reused));
    EXPECT_TRUE(finds(parent, new_name.c_str()));
    EXPECT_FALSE(finds(parent, old_name.c_str()));
    expect_indexes_agree(ever);
    rectest::destroy_poa(reused);
    EXPECT_FALSE(POAInfo::is_existent(reused));
    EXPECT_FALSE(finds(parent, new_name.c_str()));
    expect_indexes_agree(ever);
    rectest::destroy_poa(parent);
}

TEST_P(PoaTreeIndex, DeepPath) {
    CORBA::Environment env;
    POAInfo* top = rectest::make_poa({}, nullptr, "Deep");
    std::vector<POAInfo*> path = {top};
    for (int i = 0; i < 30; ++i) {
        POAInfo* below = child(path.back(), ("level" + std::to_string(i)).c_str());
        // Every level has a sibling of the name of the next level down.
        child(path.back(), ("level" + std::to_string(i + 1)).c_str());
        path.push_back(below);
    }
    for (size_t i = 1; i < path.size(); ++i) {
        const std::string name = "level" + std::to_string(i - 1);
        EXPECT_EQ(path[i - 1]->findChildByName(name.c_str(), env, 0), path[i]);
        EXPECT_EQ(rectest::info_of(path[i]->poa_object), path[i]);
    }
    std::vector<POAInfo*> ever;
    for (POAInfo* p : path) {
        ever.push_back(p);
        for (POAInfo* c = p->the_first_child(); c != nullptr; c = c->siblings) ever.push_back(c);
    }
    expect_indexes_agree(ever);

    // Destroying the middle takes every level below it out of the tree.
    std::vector<PortableServer::POA*> facades;
    std::vector<const PortableServer::POA*> own;  // the records' own facades, only compared
    for (POAInfo* p : path) {
        facades.push_back(PortableServer::POA::_duplicate(p->poa_object));
        own.push_back(p->poa_object);
    }
    rectest::destroy_poa(path[15]);
    for (size_t i = 0; i < path.size(); ++i) {
        EXPECT_EQ(POAInfo::is_existent(path[i]) != 0, i < 15) << "level " << i;
        EXPECT_EQ(rectest::info_of(facades[i]) != nullptr, i < 15) << "level " << i;
        poa_mutex_reserve();
        EXPECT_EQ(POAInfo::linked_record_of_facade(own[i]), i < 15 ? path[i] : nullptr);
        poa_mutex_release();
    }
    EXPECT_FALSE(finds(path[14], "level14"));
    expect_indexes_agree(ever);
    rectest::destroy_poa(top);
    expect_indexes_agree(ever);
    for (PortableServer::POA* f : facades) CORBA::release(f);
}

// Unlinking a record that still has children takes its whole subtree out of
// the tree, as the walk from the root would no longer reach it.
TEST_P(PoaTreeIndex, UnlinkedSubtreeLeavesTheTree) {
    POAInfo* parent = rectest::make_poa({}, nullptr, "Unlink");
    POAInfo* middle = child(parent, "middle");
    POAInfo* below = child(middle, "below");
    const std::vector<POAInfo*> ever = {parent, middle, below};
    POAInfo::remove_from_list(middle);
    EXPECT_FALSE(POAInfo::is_existent(middle));
    EXPECT_FALSE(POAInfo::is_existent(below));
    EXPECT_FALSE(finds(parent, "middle"));
    expect_indexes_agree(ever);
    // A child of the same name may come again.
    POAInfo* next = child(parent, "middle");
    EXPECT_TRUE(POAInfo::is_existent(next));
    POAInfo::remove_from_list(below);
    delete below;
    delete middle;
    rectest::destroy_poa(parent);
}

INSTANTIATE_TEST_SUITE_P(Tracing, PoaTreeIndex, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
