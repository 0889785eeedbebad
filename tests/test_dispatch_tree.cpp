// Requests routed through larger POA trees: every level of a deep path and
// the oldest and newest of many siblings, with POAs of the same names
// elsewhere in the tree; servant managers below the root; references of a
// POA that was destroyed and made again under its name. Each runs with
// tracing off and on, which take different ways through dispatch (with
// tracing on the names are walked again by each step, for its trace lines)
// and must give the same results.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "portableserver_servantlocator_impl.h"
#include "record_support.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

class DispatchTree : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
        if (GetParam()) trace.reset(new rectest::Trace);
    }
    void TearDown() override {
        trace.reset();
        // The POAs go before the servants that they hold.
        for (PortableServer::POA* p : tops) {
            try {
                p->destroy(0, 0, env);
            } catch (CORBA::Exception&) {
            }
        }
        for (PortableServer::POA* p : made) CORBA::release(p);
    }
    std::string unique(const char* base) {
        static int n = 0;
        return std::string(base) + std::to_string(++n);
    }
    // A USER_ID child; the fixture releases it (and destroys the tops).
    PortableServer::POA* poa(PortableServer::POA* parent, const std::string& name,
                             std::initializer_list<std::pair<char, int>> more = {}) {
        std::vector<std::pair<char, int>> policies = {{'a', PortableServer::USER_ID}};
        policies.insert(policies.end(), more.begin(), more.end());
        PortableServer::POA* p = nullptr;
        switch (policies.size()) {
        case 1: p = make_poa(parent, name.c_str(), {policies[0]}); break;
        case 3: p = make_poa(parent, name.c_str(), {policies[0], policies[1], policies[2]}); break;
        default: ADD_FAILURE() << "policy count"; return nullptr;
        }
        made.push_back(p);
        if (parent == root) tops.push_back(p);
        return p;
    }
    // A new servant, kept until the POAs are gone.
    PingServant* servant() {
        servants.emplace_back(new PingServant);
        return servants.back().get();
    }
    // A servant active under "obj" in `p`, and its reference.
    CORBA::Object* serve(PortableServer::POA* p, PingServant* servant) {
        PortableServer::ObjectId id = make_oid("obj");
        p->activate_object_with_id(id, servant, env);
        return p->id_to_reference(id, env);
    }
    std::string name_of(PortableServer::POA* p) {
        char* n = p->the_name(env);
        std::string s = n;
        CORBA::string_free(n);
        return s;
    }

    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
    std::vector<PortableServer::POA*> made, tops;
    std::unique_ptr<rectest::Trace> trace;
    std::vector<std::unique_ptr<PingServant>> servants;
};

// Every level of a 20-deep path is reached, never the POA of the same name
// that each level also has as a sibling of the next level down.
TEST_P(DispatchTree, EveryLevelOfADeepPath) {
    const int depth = 20;
    std::vector<PortableServer::POA*> path = {poa(root, unique("Deep"))};
    std::vector<PingServant*> levels, decoys;
    std::vector<CORBA::Object*> refs;
    for (int i = 0; i < depth; ++i) {
        const std::string next = "level" + std::to_string(i + 1);
        decoys.push_back(servant());
        CORBA::release(serve(poa(path.back(), next), decoys.back()));
        path.push_back(poa(path.back(), "level" + std::to_string(i)));
        levels.push_back(servant());
        refs.push_back(serve(path.back(), levels.back()));
    }
    for (int i = 0; i < depth; ++i) {
        SCOPED_TRACE(i);
        Reply reply = call(refs[i]);
        EXPECT_TRUE(reply.ok()) << reply.describe();
        EXPECT_EQ(levels[i]->calls, 1);
        EXPECT_EQ(levels[i]->seen_poa, "level" + std::to_string(i));
        EXPECT_EQ(levels[i]->seen_oid, "obj");
    }
    for (PingServant* d : decoys) EXPECT_EQ(d->calls, 0);

    if (GetParam()) {
        // With tracing on each of the four steps that find the POA (dispatch,
        // the servant lookup and its id, the request's id) walks the names
        // from the root and writes its lines.
        ORBCTL_trace_clear();
        Reply reply = call(refs.back());
        EXPECT_TRUE(reply.ok()) << reply.describe();
        std::string qualified = "  qualified_name=" + name_of(path[0]);
        for (int i = 0; i < depth; ++i) qualified += '\xFF' + ("level" + std::to_string(i));
        std::string reference = "  reference_name = ";
        for (int i = depth; i-- > 0;) reference += "level" + std::to_string(i) + '\xFF';
        reference += name_of(path[0]);
        int walks = 0, lookups = 0, qualified_lines = 0, reference_lines = 0;
        for (const std::string& line : trace->lines()) {
            walks += line == "findPOAInfoByReference called...";
            lookups += line == "POAInfo::findChildByName called...";
            qualified_lines += line == qualified;
            reference_lines += line == reference;
        }
        EXPECT_EQ(walks, 4);
        EXPECT_EQ(lookups, 4 * (depth + 1));
        EXPECT_EQ(qualified_lines, 4);
        EXPECT_EQ(reference_lines, 4);
    }
    for (CORBA::Object* r : refs) CORBA::release(r);
}

// The oldest and the newest of 300 siblings, whose names also name the
// children of another parent.
TEST_P(DispatchTree, ManySiblings) {
    const int count = 300;
    PortableServer::POA* wide = poa(root, unique("Wide"));
    PortableServer::POA* other = poa(root, unique("Other"));
    std::vector<PingServant*> siblings, elsewhere;
    std::vector<CORBA::Object*> refs;
    for (int i = 0; i < count; ++i) {
        const std::string name = "s" + std::to_string(i);
        siblings.push_back(servant());
        refs.push_back(serve(poa(wide, name), siblings.back()));
        if (i == 0 || i == count - 1) {
            elsewhere.push_back(servant());
            CORBA::release(serve(poa(other, name), elsewhere.back()));
        }
    }
    for (int i : {0, count - 1, count / 2}) {
        SCOPED_TRACE(i);
        Reply reply = call(refs[i]);
        EXPECT_TRUE(reply.ok()) << reply.describe();
        EXPECT_EQ(siblings[i]->calls, 1);
        EXPECT_EQ(siblings[i]->seen_poa, "s" + std::to_string(i));
    }
    for (PingServant* e : elsewhere) EXPECT_EQ(e->calls, 0);
    for (CORBA::Object* r : refs) CORBA::release(r);
}

class CountingLocator : public PortableServer_ServantLocator_impl {
public:
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa, const char* operation,
                                           PortableServer::ServantLocator::Cookie& cookie,
                                           CORBA::Environment& env) override {
        ++pre;
        pre_oid = oid_text(oid);
        char* n = poa->the_name(env);
        pre_poa = n;
        CORBA::string_free(n);
        cookie = &mark;
        return &servant;
    }
    void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA* poa,
                    const char* operation, PortableServer::ServantLocator::Cookie cookie,
                    PortableServer::ServantBase* s, CORBA::Environment& env) override {
        ++post;
        post_oid = oid_text(oid);
        if (cookie != &mark || s != &servant) ++mismatches;
    }
    PingServant servant;
    int mark = 0;  // the cookie points at it
    int pre = 0, post = 0, mismatches = 0;
    std::string pre_oid, pre_poa, post_oid;
};

// A servant locator and a servant activator three levels below the root get
// the target's id and their own POA.
TEST_P(DispatchTree, ServantManagersBelowTheRoot) {
    PortableServer::POA* top = poa(root, unique("Managers"));
    PortableServer::POA* mid = poa(top, "mid");
    PortableServer::POA* loc = poa(mid, "loc", {{'r', PortableServer::NON_RETAIN},
                                                {'p', PortableServer::USE_SERVANT_MANAGER}});
    PortableServer::POA* act = poa(mid, "act", {{'r', PortableServer::RETAIN},
                                                {'p', PortableServer::USE_SERVANT_MANAGER}});
    CountingLocator locator;
    MakingActivator activator;
    loc->set_servant_manager(&locator, env);
    act->set_servant_manager(&activator, env);

    CORBA::Object_var located = loc->create_reference_with_id(make_oid("where"), "IDL:Ping:1.0", env);
    Reply first = call(located);
    EXPECT_TRUE(first.ok()) << first.describe();
    EXPECT_EQ(locator.pre, 1);
    EXPECT_EQ(locator.post, 1);
    EXPECT_EQ(locator.mismatches, 0);
    EXPECT_EQ(locator.pre_oid, "where");
    EXPECT_EQ(locator.post_oid, "where");
    EXPECT_EQ(locator.pre_poa, "loc");
    EXPECT_EQ(locator.servant.seen_poa, "loc");
    EXPECT_EQ(locator.servant.seen_oid, "where");

    CORBA::Object_var activated = act->create_reference_with_id(make_oid("made"), "IDL:Ping:1.0", env);
    for (int i = 0; i < 2; ++i) {
        Reply reply = call(activated);
        EXPECT_TRUE(reply.ok()) << reply.describe();
    }
    EXPECT_EQ(activator.made, 1);  // the second request finds it in the map
    // The managers go with the test: their POAs go first.
    loc->destroy(0, 0, env);
    act->destroy(1, 0, env);
    ORBCTL_tick();
}

// An adapter activator that makes the POA it is asked for.
class RemakingAdapterActivator : public virtual PortableServer::AdapterActivator {
public:
    CORBA::Boolean unknown_adapter(PortableServer::POA* parent, const char* name,
                                   CORBA::Environment& env) override {
        ++calls;
        CORBA::release(parent->create_POA(name, nullptr, CORBA::PolicyList(), env));
        return 1;
    }
    int calls = 0;
};

// A reference outlives its POA: the POA is gone, then made again under its
// name (empty, then with the object), then made on demand by an adapter
// activator.
TEST_P(DispatchTree, ReferenceOfAPOAMadeAgain) {
    PortableServer::POA* parent = poa(root, unique("Again"));
    PortableServer::POA* first = poa(parent, "again");
    PingServant old_servant, new_servant;
    CORBA::Object_var ref = serve(first, &old_servant);
    first->destroy(0, 0, env);

    Reply gone = call(ref);
    EXPECT_TRUE(gone.system_exception("UNKNOWN")) << gone.describe();

    PortableServer::POA* second = poa(parent, "again");
    Reply empty = call(ref);
    EXPECT_TRUE(empty.system_exception("UNKNOWN")) << empty.describe();
    CORBA::release(serve(second, &new_servant));
    Reply served = call(ref);
    EXPECT_TRUE(served.ok()) << served.describe();
    EXPECT_EQ(new_servant.calls, 1);
    EXPECT_EQ(old_servant.calls, 0);
    second->destroy(0, 0, env);

    RemakingAdapterActivator remaker;
    parent->the_activator(&remaker, env);
    Reply remade = call(ref);  // a fresh POA of that name, without the object
    EXPECT_TRUE(remade.system_exception("UNKNOWN")) << remade.describe();
    EXPECT_EQ(remaker.calls, 1);
    PortableServer::POA_var found = parent->find_POA("again", 0, env);
    EXPECT_EQ(name_of(found), "again");
    parent->the_activator(nullptr, env);
}

INSTANTIATE_TEST_SUITE_P(Tracing, DispatchTree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

}  // namespace
