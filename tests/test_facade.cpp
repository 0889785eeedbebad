// The POA facade: forwarding, missing results, destroy of a subtree with
// etherealization, adapter activators, and every operation of a facade whose
// POA is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "poainfo.h"
#include "portableserver_adapteractivator_impl.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Each test gets a fresh fixture, but the tests hang their POAs under the same kind of root. They
// therefore name them through unique(), drive them through the facade, and destroy them before
// ending. SetUp activates the root's manager, so that requests sent with call() can be served.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
        // root.
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
    }
    // The counter is static and shared by the tests of the process, so a base used again still
    // gives a new name: "Own" might become "Own1", a later "Top" "Top2".
    std::string unique(const char* base) {
        static int n = 0;
        return std::string(base) + std::to_string(++n);
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

// Two reads of the name must give two buffers, each freed by the caller. Likewise find_POA must
// give another facade than the one make_poa returned, so the two are released separately.
TEST_F(FacadeTest, NameIsAFreshCopyAndResultsAreFacadesOfTheirOwn) {
    char* a = root->the_name(env);
    char* b = root->the_name(env);
    EXPECT_STREQ(a, "rootPOA");
    EXPECT_NE(a, b);
    CORBA::string_free(a);
    CORBA::string_free(b);

    std::string name = unique("Own");
    PortableServer::POA* created = make_poa(root, name.c_str(), {});
    PortableServer::POA* found = root->find_POA(name.c_str(), 0, env);
    EXPECT_NE(created, found);
    CORBA::release(created);  // the POA stays alive
    CORBA::String_var n = found->the_name(env);
    EXPECT_EQ(std::string(n), name);
    // Destroying the POA does not give up the caller's facade; that still takes the release that
    // follows.
    found->destroy(0, 0, env);
    CORBA::release(found);
}

// Four calls that have nothing to give back or may not succeed. The minor code is checked only
// when BAD_PARAM arrives; another CORBA exception also passes, but returning normally fails.
TEST_F(FacadeTest, MissingResultsRaiseBadParam) {
    std::string name = unique("Missing");
    PortableServer::POA_var poa = make_poa(root, name.c_str(), {});
    struct Case {
        const char* what;
        std::function<void()> op;
    };
    std::vector<Case> cases = {
        {"the_activator without one", [&] { poa->the_activator(env); }},
        {"get_servant_manager without one", [&] { poa->get_servant_manager(env); }},
        {"the_parent of the root", [&] { root->the_parent(env); }},
        {"destroy of the root", [&] { root->destroy(0, 0, env); }},
    };
    for (Case& c : cases) {
        try {
            c.op();
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            // BAD_PARAM is caught ahead of its base Exception; in the other order this check would
            // never be reached.
            EXPECT_EQ(e.minor(), 0x5A580007u) << c.what;
        } catch (CORBA::Exception& e) {
            // the record may raise its own exception first (e.g. WrongPolicy)
            SUCCEED() << c.what << ": " << e.id();
        }
    }
    poa->destroy(0, 0, env);
}

// Runs one table of operations over three stale facades, 31 x 3 = 93 calls. Each call must both
// throw BAD_PARAM and leave the same exception in the environment passed to it.
TEST_F(FacadeTest, EveryOperationAfterDestroyRaisesBadParam) {
    std::string name = unique("Gone");
    PortableServer::POA* poa = make_poa(root, name.c_str(), {});
    PortableServer::POA* child = make_poa(poa, "child", {});
    // The duplicate holds a reference of its own, to be released apart from poa's.
    PortableServer::POA* dup = PortableServer::POA::_duplicate(poa);
    // Only the parent is destroyed by name; the child goes with it, which is what makes the
    // child's facade stale as well.
    poa->destroy(0, 0, env);

    PingServant servant;
    PortableServer::ObjectId oid = make_oid("x");
    CORBA::PolicyList policies;
    // Made by the root, which stays alive, so the reference operations below get a real object and
    // not a nil one.
    CORBA::Object_var some_ref = root->create_reference("IDL:x:1.0", env);
    struct Case {
        const char* what;
        std::function<void(PortableServer::POA*)> op;
    };
    // The facade is a parameter and not a capture, so the same table serves all three. It includes
    // destroy, which must fail when repeated.
    std::vector<Case> cases = {
        {"the_name", [&](PortableServer::POA* p) { p->the_name(env); }},
        {"the_parent", [&](PortableServer::POA* p) { p->the_parent(env); }},
        {"the_children", [&](PortableServer::POA* p) { p->the_children(env); }},
        {"the_POAManager", [&](PortableServer::POA* p) { p->the_POAManager(env); }},
        {"the_activator set", [&](PortableServer::POA* p) { p->the_activator(nullptr, env); }},
        {"the_activator get", [&](PortableServer::POA* p) { p->the_activator(env); }},
        {"create_POA", [&](PortableServer::POA* p) { p->create_POA("n", nullptr, policies, env); }},
        {"find_POA", [&](PortableServer::POA* p) { p->find_POA("child", 0, env); }},
        {"destroy", [&](PortableServer::POA* p) { p->destroy(0, 0, env); }},
        {"create_thread_policy",
         [&](PortableServer::POA* p) { p->create_thread_policy(PortableServer::ORB_CTRL_MODEL, env); }},
        {"create_lifespan_policy",
         [&](PortableServer::POA* p) { p->create_lifespan_policy(PortableServer::TRANSIENT, env); }},
        {"create_id_uniqueness_policy",
         [&](PortableServer::POA* p) { p->create_id_uniqueness_policy(PortableServer::UNIQUE_ID, env); }},
        {"create_id_assignment_policy",
         [&](PortableServer::POA* p) { p->create_id_assignment_policy(PortableServer::USER_ID, env); }},
        {"create_implicit_activation_policy",
         [&](PortableServer::POA* p) {
             p->create_implicit_activation_policy(PortableServer::IMPLICIT_ACTIVATION, env);
         }},
        {"create_servant_retention_policy",
         [&](PortableServer::POA* p) { p->create_servant_retention_policy(PortableServer::RETAIN, env); }},
        {"create_request_processing_policy",
         [&](PortableServer::POA* p) {
             p->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER, env);
         }},
        {"get_servant_manager", [&](PortableServer::POA* p) { p->get_servant_manager(env); }},
        {"set_servant_manager", [&](PortableServer::POA* p) { p->set_servant_manager(nullptr, env); }},
        {"get_servant", [&](PortableServer::POA* p) { p->get_servant(env); }},
        {"set_servant", [&](PortableServer::POA* p) { p->set_servant(&servant, env); }},
        {"activate_object", [&](PortableServer::POA* p) { p->activate_object(&servant, env); }},
        {"activate_object_with_id",
         [&](PortableServer::POA* p) { p->activate_object_with_id(oid, &servant, env); }},
        {"deactivate_object", [&](PortableServer::POA* p) { p->deactivate_object(oid, env); }},
        {"create_reference", [&](PortableServer::POA* p) { p->create_reference("IDL:x:1.0", env); }},
        {"create_reference_with_id",
         [&](PortableServer::POA* p) { p->create_reference_with_id(oid, "IDL:x:1.0", env); }},
        {"servant_to_id", [&](PortableServer::POA* p) { p->servant_to_id(&servant, env); }},
        {"servant_to_reference", [&](PortableServer::POA* p) { p->servant_to_reference(&servant, env); }},
        {"reference_to_servant", [&](PortableServer::POA* p) { p->reference_to_servant(some_ref, env); }},
        {"reference_to_id", [&](PortableServer::POA* p) { p->reference_to_id(some_ref, env); }},
        {"id_to_servant", [&](PortableServer::POA* p) { p->id_to_servant(oid, env); }},
        {"id_to_reference", [&](PortableServer::POA* p) { p->id_to_reference(oid, env); }},
    };
    // Guards the table against a case lost or added unnoticed: the number has to change along with
    // it.
    ASSERT_EQ(cases.size(), 31u);
    // The record's own facade, a duplicate, and a facade of a destroyed child.
    for (PortableServer::POA* facade : {poa, dup, child}) {
        for (Case& c : cases) {
            // The previous case left its exception here. Without the clear, a call that threw but
            // stored nothing would pass on the old one.
            env.clear();
            try {
                c.op(facade);
                ADD_FAILURE() << c.what << ": no exception";
            } catch (CORBA::StExcep::BAD_PARAM& e) {
                EXPECT_EQ(e.minor(), 0x5A580007u) << c.what;
                // The narrow gives null when nothing, or an exception of another type, was stored,
                // hence the assertion before the minor is read.
                auto* stored = CORBA::StExcep::BAD_PARAM::_narrow(env.exception());
                ASSERT_NE(stored, nullptr) << c.what;
                EXPECT_EQ(stored->minor(), 0x5A580007u) << c.what;
            } catch (CORBA::Exception& e) {
                // Stricter than the test of missing results: here no other exception is accepted
                // in place of BAD_PARAM.
                ADD_FAILURE() << c.what << ": " << e.id();
            }
        }
    }
    CORBA::release(poa);
    CORBA::release(dup);
    CORBA::release(child);
}

// Notes the POA name of every etherealization, in order.
class LoggingActivator : public PortableServer_ServantActivator_impl {
public:
    // The log is borrowed and must outlive the activator.
    explicit LoggingActivator(std::vector<std::string>* log) : log_(log) {}
    // Makes a new servant per call, whatever the id, and keeps it in made, which owns it until the
    // destructor.
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa,
                                           CORBA::Environment& env) override {
        PingServant* s = new PingServant;
        made.push_back(s);
        return s;
    }
    // Logs "POA/id", or "?/id" if the name cannot be read. It leaves the servant alone whatever
    // cleanup says, since deleting it here would make the destructor delete it twice.
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* poa,
                     PortableServer::ServantBase* servant, CORBA::Boolean cleanup,
                     CORBA::Boolean remaining, CORBA::Environment& env) override {
        // The POA may be used from the callback.
        std::string name = "?";
        try {
            // A separate environment keeps a failed name lookup out of the one the caller passed.
            CORBA::Environment local;
            CORBA::String_var n = poa->the_name(local);
            name = (const char*)n;
        } catch (CORBA::Exception&) {
        }
        log_->push_back(name + "/" + oid_text(oid));
    }
    // Frees the servants, so the POAs must be done with them before the activator goes.
    ~LoggingActivator() override {
        for (PingServant* s : made) delete s;
    }
    std::vector<PingServant*> made;

private:
    std::vector<std::string>* log_;
};

TEST_F(FacadeTest, DestroyGoesDepthFirstAndEtherealizesAfterTheDescendants) {
    std::vector<std::string> log;
    LoggingActivator activator(&log);
    // USER_ID lets the test choose the id "o"; USE_SERVANT_MANAGER makes the first request for it
    // go to the activator.
    std::initializer_list<std::pair<char, int>> managed = {
        {'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}};
    std::string top = unique("Top");
    PortableServer::POA* p = make_poa(root, top.c_str(), managed);
    PortableServer::POA* c1 = make_poa(p, "c1", managed);
    PortableServer::POA* c2 = make_poa(p, "c2", managed);
    // The tree is now the top POA over c1 and c2, with g under c1. All use the id "o", so log
    // entries differ only in the POA name.
    PortableServer::POA* g = make_poa(c1, "g", managed);
    std::vector<PortableServer::POA*> all = {p, c1, c2, g};
    for (PortableServer::POA* poa : all) {
        poa->set_servant_manager(&activator, env);
        CORBA::Object_var ref = poa->create_reference_with_id(make_oid("o"), "IDL:x:1.0", env);
        ASSERT_TRUE(call(ref).ok());  // incarnated and entered in the map
    }
    // The 1 asks for etherealization, the 0 for no waiting. The log is compared right after, so
    // the callbacks must have run before destroy returns.
    p->destroy(1, 0, env);
    // c2 is the newest child, so it goes first; g before its parent c1; the
    // top POA's own objects last.
    std::vector<std::string> expected = {"c2/o", "g/o", "c1/o", top + "/o"};
    EXPECT_EQ(log, expected);
    for (PortableServer::POA* poa : all) {
        // Looked up before the release, while the pointer is still a valid facade, though its POA
        // is gone.
        EXPECT_EQ(POAInfo::findPOAInfo(poa, env), nullptr);
        CORBA::release(poa);
    }
}

// Creates the missing child with a default servant, so that a request for
// the child's objects is served at once.
class CreatingAdapterActivator : public PortableServer_AdapterActivator_impl {
public:
    // Returns 1 to report that the child now exists, so the interrupted lookup or request can go
    // on.
    CORBA::Boolean unknown_adapter(PortableServer::POA* parent, const char* name,
                                   CORBA::Environment& env) override {
        ++calls;
        // USER_ID allows ids such as "again", and the default servant serves them without
        // activation. The standard requires MULTIPLE_ID with a default servant.
        PortableServer::POA* child =
            make_poa(parent, name, {{'a', PortableServer::USER_ID},
                                    {'p', PortableServer::USE_DEFAULT_SERVANT},
                                    {'u', PortableServer::MULTIPLE_ID}});
        child->set_servant(&servant, env);
        CORBA::release(child);
        return 1;
    }
    int calls = 0;
    // Children keep using this servant, so they must be destroyed before the activator goes.
    PingServant servant;
};

TEST_F(FacadeTest, AdapterActivatorCreatesPOAsOnDemand) {
    std::string name = unique("Parent");
    PortableServer::POA_var parent = make_poa(root, name.c_str(), {});
    CreatingAdapterActivator activator;
    parent->the_activator(&activator, env);

    // With 0 find_POA only looks and the activator is not asked; with 1 it is, and the count rises
    // to 1.
    EXPECT_THROW(parent->find_POA("lazy", 0, env), PortableServer::POA::AdapterNonExistent);
    EXPECT_EQ(activator.calls, 0);
    PortableServer::POA_var lazy = parent->find_POA("lazy", 1, env);
    EXPECT_EQ(activator.calls, 1);
    CORBA::String_var lazy_name = lazy->the_name(env);
    EXPECT_STREQ(lazy_name, "lazy");

    // A reference of a child that is gone: the request makes the activator
    // create it again, and the new child serves it.
    CORBA::Object_var ref = lazy->create_reference_with_id(make_oid("again"), "IDL:x:1.0", env);
    lazy->destroy(0, 0, env);
    Reply reply = call(ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    // One call came from find_POA and one from the request for the destroyed child.
    EXPECT_EQ(activator.calls, 2);
    EXPECT_EQ(activator.servant.calls, 1);
    EXPECT_EQ(activator.servant.seen_poa, "lazy");
    EXPECT_EQ(activator.servant.seen_oid, "again");
    // lazy still denotes the destroyed POA, so the new one has to be found again to be destroyed.
    PortableServer::POA_var again = parent->find_POA("lazy", 0, env);
    again->destroy(0, 0, env);
    // The activator is declared after parent and dies first, so it is detached while both still
    // exist.
    parent->the_activator(nullptr, env);
    parent->destroy(0, 0, env);
}

// Needs no POA: the defaults are called directly with null ones, and must return null without
// raising.
TEST(DefaultServantManagers, ProduceNothingAndTellTheirKind) {
    PortableServer_ServantActivator_impl activator;
    PortableServer_ServantLocator_impl locator;
    PortableServer_AdapterActivator_impl adapter_activator;
    CORBA::Environment env;
    EXPECT_EQ(activator.is_activator(), 1);
    EXPECT_EQ(locator.is_activator(), 0);
    // Both forms of each operation.
    EXPECT_EQ(activator.incarnate(make_oid("x"), nullptr, env), nullptr);
    EXPECT_EQ(activator.incarnate(make_oid("x"), nullptr), nullptr);
    int mark = 0;
    // Preset to a known address, so that the later check shows neither form of preinvoke touched
    // the cookie.
    PortableServer::ServantLocator::Cookie cookie = &mark;
    EXPECT_EQ(locator.preinvoke(make_oid("x"), nullptr, "op", cookie, env), nullptr);
    EXPECT_EQ(locator.preinvoke(make_oid("x"), nullptr, "op", cookie), nullptr);
    EXPECT_EQ(cookie, &mark);
    EXPECT_EQ(env.exception(), nullptr);
    // The default answers 1 although it creates no child.
    EXPECT_EQ(adapter_activator.unknown_adapter(nullptr, "anything", env), 1);
    // Each manager gives itself out only as its own kind and null for the other.
    EXPECT_NE(activator.get_servant_activator(), nullptr);
    EXPECT_EQ(activator.get_servant_locator(), nullptr);
    EXPECT_NE(locator.get_servant_locator(), nullptr);
    EXPECT_EQ(locator.get_servant_activator(), nullptr);
}

}  // namespace
