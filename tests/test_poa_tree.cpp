// The POA tree: create, find (with the adapter activator), children order,
// destroy of a subtree in its order with etherealization, activators that
// call back into the POA, and the POA manager's deactivation walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "poainfo.h"
#include "poamanagerinfo.h"
#include "record_support.h"

using rectest::oid;

namespace {

// An adapter activator that creates the child it is asked for (or not).
class MakingAdapterActivator : public virtual PortableServer::AdapterActivator {
public:
    explicit MakingAdapterActivator(bool create, bool answer = true)
        : create_(create), answer_(answer) {}
    CORBA::Boolean unknown_adapter(PortableServer::POA* parent, const char* name,
                                   CORBA::Environment& env) override {
        ++calls;
        if (create_) {
            // Called without the tree lock: it may call back into the POA.
            PortableServer::POA* child = parent->create_POA(name, nullptr, CORBA::PolicyList(), env);
            CORBA::release(child);
        }
        return answer_;
    }
    int calls = 0;

private:
    bool create_;
    bool answer_;
};

std::vector<std::string> names_of(PortableServer::POAList* list) {
    std::vector<std::string> names;
    CORBA::Environment env;
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
        char* n = (*list)[i]->the_name(env);
        names.push_back(n);
        CORBA::string_free(n);
    }
    return names;
}

}  // namespace

TEST(PoaTree, CreateFindAndChildren) {
    CORBA::Environment env;
    POAInfo* parent = rectest::make_poa({});
    // The record hands out the new POA's own facade.
    PortableServer::POA* first = parent->create_POA("first", nullptr, CORBA::PolicyList(), env);
    PortableServer::POA* second = parent->create_POA("second", nullptr, CORBA::PolicyList(), env);
    EXPECT_THROW(parent->create_POA("first", nullptr, CORBA::PolicyList(), env),
                 PortableServer::POA::AdapterAlreadyExists);
    // The same name under another parent is fine.
    PortableServer::POA* nested = second->create_POA("first", nullptr, CORBA::PolicyList(), env);
    EXPECT_THROW(parent->create_POA(nullptr, nullptr, CORBA::PolicyList(), env),
                 CORBA::StExcep::BAD_PARAM);
    EXPECT_THROW(parent->create_POA("", nullptr, CORBA::PolicyList(), env),
                 CORBA::StExcep::BAD_PARAM);

    PortableServer::POAList* children = parent->the_children(env);
    EXPECT_EQ(names_of(children), (std::vector<std::string>{"second", "first"}));  // newest first
    delete children;
    PortableServer::POAList* none = rectest::info_of(first)->the_children(env);
    EXPECT_EQ(none->length(), 0u);
    delete none;

    EXPECT_EQ(parent->find_POA("second", 0, env), rectest::info_of(second)->poa_object);
    EXPECT_THROW(parent->find_POA("third", 0, env), PortableServer::POA::AdapterNonExistent);
    EXPECT_THROW(parent->find_POA("", 0, env), CORBA::StExcep::BAD_PARAM);
    EXPECT_THROW(parent->find_POA(nullptr, 0, env), CORBA::StExcep::BAD_PARAM);
    // Only direct children are searched.
    EXPECT_THROW(rectest::root_info()->find_POA("second", 0, env),
                 PortableServer::POA::AdapterNonExistent);
    EXPECT_EQ(rectest::info_of(nested)->the_parent(env), rectest::info_of(second)->poa_object);

    rectest::destroy_poa(parent);  // the records' own facades go with them
    CORBA::release(nested);        // made through a facade: the caller's duplicate
}

TEST(PoaTree, AdapterActivatorOnDemand) {
    CORBA::Environment env;
    POAInfo* parent = rectest::make_poa({});
    MakingAdapterActivator maker(true);
    parent->the_activator(&maker, env);
    EXPECT_THROW(parent->find_POA("lazy", 0, env), PortableServer::POA::AdapterNonExistent);
    EXPECT_EQ(maker.calls, 0);  // activate_it false: never asked
    PortableServer::POA* lazy = parent->find_POA("lazy", 1, env);
    EXPECT_EQ(maker.calls, 1);
    EXPECT_EQ(lazy, parent->find_POA("lazy", 1, env));
    EXPECT_EQ(maker.calls, 1);

    MakingAdapterActivator claims(false, true), refuses(false, false);
    parent->the_activator(&claims, env);
    EXPECT_THROW(parent->find_POA("claimed", 1, env), PortableServer::POA::AdapterNonExistent);
    parent->the_activator(&refuses, env);
    EXPECT_THROW(parent->find_POA("refused", 1, env), PortableServer::POA::AdapterNonExistent);
    EXPECT_EQ(claims.calls + refuses.calls, 2);
    parent->the_activator(nullptr, env);
    rectest::destroy_poa(parent);
}

TEST(PoaTree, RootCannotBeDestroyedAndHasNoParent) {
    CORBA::Environment env;
    POAInfo* root = rectest::root_info();
    for (int op = 0; op < 2; ++op) {
        testing::internal::CaptureStderr();
        try {
            if (op == 0)
                root->the_parent(env);
            else
                root->destroy(1, 1, env);
            ADD_FAILURE() << "no exception";
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            EXPECT_EQ(e.minor(), 0x5A580007u);
        }
        const std::string said = testing::internal::GetCapturedStderr();
        if (op == 1) {
            // The refused destroy says why, in one line.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("root POA"), std::string::npos) << said;
        }
    }
    EXPECT_TRUE(POAInfo::is_existent(root));
}

// destroy takes grandchildren before children, and a POA's own objects are
// etherealized only after all its descendants are gone. Facades of every
// destroyed POA find no record afterwards.
TEST(PoaTree, DestroyOrderAndEtherealization) {
    CORBA::Environment env;
    const std::initializer_list<std::pair<char, int>> sm = {
        {'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}};
    POAInfo* top = rectest::make_poa(sm, nullptr, "Top");
    POAInfo* older = rectest::make_poa(sm, top->poa_object, "Older");
    POAInfo* newer = rectest::make_poa(sm, top->poa_object, "Newer");
    POAInfo* grand = rectest::make_poa(sm, older->poa_object, "Grand");
    rectest::RecordingActivator activator;
    rectest::Servant s1, s2, s3, s4;
    struct {
        POAInfo* poa;
        rectest::Servant* servant;
    } objects[] = {{top, &s1}, {older, &s2}, {newer, &s3}, {grand, &s4}};
    std::vector<PortableServer::POA*> facades;
    for (auto& o : objects) {
        o.poa->set_servant_manager(&activator, env);
        o.poa->activate_object_with_id(oid(o.poa->the_adapter_name()), o.servant, env);
        facades.push_back(PortableServer::POA::_duplicate(o.poa->poa_object));
    }
    CORBA::Object* ref = grand->id_to_reference(oid(grand->the_adapter_name()), env);
    EXPECT_TRUE(WZ_object_is_bound(ref->get_ref()));

    rectest::destroy_poa(top, /*etherealize=*/true);

    std::vector<std::string> order;
    for (const auto& c : activator.calls) order.push_back(c.oid);
    // List order is newest first: Newer's subtree, then Older's (Grand first).
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0].substr(0, 5), "Newer");
    EXPECT_EQ(order[1].substr(0, 5), "Grand");
    EXPECT_EQ(order[2].substr(0, 5), "Older");
    EXPECT_EQ(order[3].substr(0, 3), "Top");
    EXPECT_FALSE(WZ_object_is_bound(ref->get_ref()));
    for (PortableServer::POA* f : facades) {
        EXPECT_EQ(rectest::info_of(f), nullptr);
        CORBA::release(f);
    }
    CORBA::release(ref);
}

// Without a servant manager destroy leaves nothing in the environment; an
// activator that calls back into the POA tree during destroy does not
// deadlock, and a nested destroy of a POA already being destroyed is refused.
TEST(PoaTree, DestroyCallbacksMayCallBack) {
    CORBA::Environment env;
    POAInfo* plain = rectest::make_poa({});
    rectest::Servant s;
    PortableServer::ObjectId_var id = plain->activate_object(&s, env);
    env.clear();
    rectest::destroy_poa(plain);
    EXPECT_EQ(env.exception(), nullptr);

    const std::initializer_list<std::pair<char, int>> sm = {
        {'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}};
    POAInfo* poa = rectest::make_poa(sm);
    rectest::RecordingActivator activator;
    poa->set_servant_manager(&activator, env);
    poa->activate_object_with_id(oid("cb"), &s, env);
    std::string seen_name;
    bool nested_refused = false;
    activator.hook = [&](PortableServer::POA* adapter) {
        CORBA::Environment inner;
        char* name = adapter->the_name(inner);  // back into the POA being destroyed
        seen_name = name;
        CORBA::string_free(name);
        PortableServer::POA* other = rectest::root()->create_POA("made-in-callback", nullptr,
                                                                 CORBA::PolicyList(), inner);
        other->destroy(0, 0, inner);
        CORBA::release(other);
        try {
            adapter->destroy(0, 0, inner);
        } catch (CORBA::StExcep::BAD_PARAM&) {
            nested_refused = true;
        }
    };
    std::string expected = poa->the_adapter_name();
    rectest::destroy_poa(poa, true);
    EXPECT_EQ(activator.calls.size(), 1u);
    EXPECT_EQ(seen_name, expected);
    EXPECT_TRUE(nested_refused);
}

// A POA manager's deactivation reaches its POAs at every depth and skips the
// others while still walking their children.
TEST(PoaTree, ManagerDeactivationWalk) {
    CORBA::Environment env;
    const std::initializer_list<std::pair<char, int>> sm = {
        {'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}};
    PortableServer::POAManager* own = nullptr;
    POAInfo* outer = rectest::make_poa(sm);  // default manager
    {
        // A manager of its own for the inner POA.
        POAManagerInfo* info = new POAManagerInfo(env);
        own = info->poamanager_object;
    }
    CORBA::PolicyList policies(2);
    policies.length(2);
    policies[0] = outer->poa_object->create_id_assignment_policy(PortableServer::USER_ID, env);
    policies[1] = outer->poa_object->create_request_processing_policy(
        PortableServer::USE_SERVANT_MANAGER, env);
    PortableServer::POA* middle_f = outer->poa_object->create_POA("mid", own, policies, env);
    PortableServer::POA* deep_f = middle_f->create_POA("deep", nullptr, policies, env);
    POAInfo* middle = rectest::info_of(middle_f);
    POAInfo* deep = rectest::info_of(deep_f);
    rectest::RecordingActivator activator;
    rectest::Servant a, b, c;
    outer->set_servant_manager(&activator, env);
    middle->set_servant_manager(&activator, env);
    deep->set_servant_manager(&activator, env);
    outer->activate_object_with_id(oid("outer"), &a, env);
    middle->activate_object_with_id(oid("middle"), &b, env);
    deep->activate_object_with_id(oid("deep"), &c, env);

    // Walk for the default manager from the root: outer and deep, not middle.
    rectest::root_info()->deactivate(outer->get_poa_manager_info(), 1, 0, env);
    std::vector<std::string> reached;
    for (const auto& call : activator.calls) reached.push_back(call.oid);
    EXPECT_NE(std::find(reached.begin(), reached.end(), "outer"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "deep"), reached.end());
    EXPECT_EQ(std::find(reached.begin(), reached.end(), "middle"), reached.end());

    // A POA of the manager without a servant manager makes the walk fail with
    // AdapterInactive.
    POAInfo* lacking = rectest::make_poa(sm);
    lacking->activate_object_with_id(oid("x"), &a, env);
    EXPECT_THROW(rectest::root_info()->deactivate(lacking->get_poa_manager_info(), 1, 0, env),
                 PortableServer::POAManager::AdapterInactive);
    rectest::destroy_poa(lacking);
    rectest::destroy_poa(outer);
    CORBA::release(middle_f);
    CORBA::release(deep_f);
}

// findPOAInfo reads a pointer-width address and never follows it before the
// tree is found to hold it: short or forged reference data give null.
TEST(PoaTree, FindPOAInfoRefusesShortAndForgedData) {
    rectest::root();
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    };
    POAInfo* stale = reinterpret_cast<POAInfo*>(0x12345678);
    std::vector<unsigned char> forged(sizeof stale);
    std::memcpy(forged.data(), &stale, sizeof stale);
    POAInfo* real = rectest::root_info();
    std::vector<unsigned char> four(reinterpret_cast<unsigned char*>(&real),
                                    reinterpret_cast<unsigned char*>(&real) + 4);
    const Case cases[] = {{"empty", {}}, {"four bytes of a live record", four},
                          {"address of no record", forged}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CORBA_sequence_octet seq = {(CORBA::ULong)c.data.size(), (CORBA::ULong)c.data.size(),
                                    const_cast<unsigned char*>(c.data.data())};
        CORBA_Environment cenv{};
        void* ref = QJ_create_object_reference(&seq, "IDL:org.omg/PortableServer/POA:1.0",
                                               "IDL:org.omg/PortableServer/POA:1.0", &cenv);
        CORBA::Object holder(ref);
        PortableServer::POA* facade = PortableServer::POA::_narrow(&holder);
        EXPECT_EQ(rectest::info_of(facade), nullptr);
        CORBA::release(facade);
    }
    EXPECT_EQ(rectest::info_of(rectest::root()), rectest::root_info());
}

// The operations of the tree write their entry line before their end line.
TEST(PoaTree, TreeOperationsWriteTheirEntryLines) {
    CORBA::Environment env;
    POAInfo* root = rectest::root_info();
    struct Case {
        const char* entry;
        const char* end;
        void (*run)(POAInfo* root, PortableServer::POA* child);
    };
    const Case cases[] = {
        {"POAInfo::is_existent called...", "POAInfo::is_existent end...",
         [](POAInfo*, PortableServer::POA* child) {
             EXPECT_TRUE(POAInfo::is_existent(rectest::info_of(child)));
         }},
        {"POAInfo::is_existent_sub called...", "POAInfo::is_existent_sub end...[exist]",
         [](POAInfo* root, PortableServer::POA* child) {
             EXPECT_TRUE(POAInfo::is_existent_sub(root, rectest::info_of(child)));
         }},
        {"POAInfo::_destroy called...", "POAInfo::_destroy end...",
         [](POAInfo*, PortableServer::POA* child) {
             CORBA::Environment env;
             child->destroy(0, 0, env);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        PortableServer::POA_var child =
            rectest::root()->create_POA("Traced", nullptr, CORBA::PolicyList(), env);
        std::vector<std::string> lines;
        {
            rectest::Trace trace;
            c.run(root, child);
            lines = trace.lines();
        }
        auto entry = std::find(lines.begin(), lines.end(), c.entry);
        auto end = std::find(lines.begin(), lines.end(), c.end);
        EXPECT_NE(entry, lines.end());
        EXPECT_NE(end, lines.end());
        EXPECT_LT(entry, end);
        if (POAInfo::is_existent(rectest::info_of(child))) child->destroy(0, 0, env);
    }
}
