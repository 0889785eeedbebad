// Requests through the core's collocated server side: routing by reference
// data, the reply for each kind of failure, and the order in which servants
// are sought (map or default servant, activator, locator).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "poamanagerinfo.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Fixture for the dispatch tests. The root POA lives on from one test to the next, and some tests
// leave child POAs in it, so a test takes a fresh name for what it puts directly under the root
// and deactivates the objects it activates in the root itself.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // root without checking it again.
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        // A POA manager starts out holding, and requests are queued until it is activated, so this
        // has to come before a test makes its first call.
        mgr->activate(env);
    }
    // A child of the root with a name unique in this process.
    std::string unique(const char* base) {
        // One counter serves all bases and all tests in the process, so the number alone already
        // tells names apart: a first call with "Impl" gives "Impl1" and a following one with
        // "Intf" gives "Intf2". A repeated name under the root would make the creation of the POA
        // fail.
        static int n = 0;
        return std::string(base) + std::to_string(++n);
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

TEST_F(DispatchTest, RootReferenceReachesRootPOA) {
    PingServant servant;
    PortableServer::ObjectId_var oid = root->activate_object(&servant, env);
    CORBA::Object_var ref = root->id_to_reference(*oid, env);
    Reply reply = call(ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(servant.calls, 1);
    EXPECT_EQ(servant.seen_poa, "rootPOA");
    EXPECT_EQ(servant.seen_oid, oid_text(*oid));
    // The servant is a local of this test, so its entry must leave the root's active object map
    // before the test returns; otherwise the map would keep a pointer to a dead object.
    root->deactivate_object(*oid, env);

    // Implicit activation by the root POA.
    PingServant implicit;
    // The servant has not been activated here, so asking for its reference makes the root activate
    // it under an id of its own choosing.
    CORBA::Object_var implicit_ref = root->servant_to_reference(&implicit, env);
    Reply second = call(implicit_ref);
    EXPECT_TRUE(second.ok()) << second.describe();
    EXPECT_EQ(implicit.seen_poa, "rootPOA");
    // The servant is active by now, so this gives back the id that the implicit activation chose
    // and adds no second activation. It is fetched only to be able to deactivate the object.
    PortableServer::ObjectId_var implicit_oid = root->servant_to_id(&implicit, env);
    root->deactivate_object(*implicit_oid, env);
}

TEST_F(DispatchTest, NestedReferenceReachesInnermostPOA) {
    // Only the outermost name has to be unique. "B" and "C" are looked up within their parents, so
    // they cannot clash with POAs elsewhere in the tree.
    std::string a = unique("A");
    PortableServer::POA_var pa = make_poa(root, a.c_str(), {});
    PortableServer::POA_var pb = make_poa(pa, "B", {});
    PortableServer::POA_var pc = make_poa(pb, "C", {});
    PingServant servant;
    PortableServer::ObjectId_var oid = pc->activate_object(&servant, env);
    CORBA::Object_var ref = pc->id_to_reference(*oid, env);
    Reply reply = call(ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    // The servant sees the plain name of the POA that dispatched to it and not a path, so "C"
    // shows that routing went through all three levels and did not stop at an outer POA.
    EXPECT_EQ(servant.seen_poa, "C");
    EXPECT_EQ(servant.seen_oid, oid_text(*oid));
    pc->deactivate_object(*oid, env);
}

TEST_F(DispatchTest, EmptyReferenceDataRoutedByImplementationAndInterface) {
    // Without QJ_IMPLID: root child named by the implementation id, its child
    // named by the interface id. With it: root child named by the interface id.
    std::string impl = unique("Impl"), intf = unique("Intf"), direct = unique("Direct");
    // The implementation-level POA gets no servant: it is only a step on the way to its child. The
    // two POAs that answer have a default servant, which the standard allows only together with
    // MULTIPLE_ID.
    PortableServer::POA_var pi = make_poa(root, impl.c_str(), {});
    PortableServer::POA_var pt = make_poa(pi, intf.c_str(), {{'p', PortableServer::USE_DEFAULT_SERVANT},
                                                            {'u', PortableServer::MULTIPLE_ID}});
    PortableServer::POA_var pd = make_poa(root, direct.c_str(), {{'p', PortableServer::USE_DEFAULT_SERVANT},
                                                                {'u', PortableServer::MULTIPLE_ID}});
    PingServant by_impl, by_intf;
    // No object is activated in either POA, so a request that arrives there can only be served by
    // the default servant. The call counts of the two servants therefore tell which route was
    // taken.
    pt->set_servant(&by_impl, env);
    pd->set_servant(&by_intf, env);

    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    // A null first argument leaves the reference without data, so only the two names remain to
    // route by. The flat reference carries "ignored" as its implementation id to show that this id
    // plays no part once QJ_IMPLID is set.
    void* nested = QJ_create_object_reference(nullptr, intf.c_str(), impl.c_str(), &cenv);
    void* flat = QJ_create_object_reference(nullptr, direct.c_str(), "ignored", &cenv);
    void* missing = QJ_create_object_reference(nullptr, "NoSuchIntf", "NoSuchImpl", &cenv);
    ASSERT_NE(nested, nullptr);

    const char* saved = std::getenv("QJ_IMPLID");
    // The text is copied because changing the environment may invalidate the pointer getenv
    // returned. After this, saved is only tested for null, which keeps a variable that was unset
    // apart from one that was set but empty.
    std::string saved_value = saved ? saved : "";
    unsetenv("QJ_IMPLID");
    Reply r1 = call_ref(nested);
    EXPECT_TRUE(r1.ok()) << r1.describe();
    EXPECT_EQ(by_impl.calls, 1);
    EXPECT_EQ(by_impl.seen_poa, intf);
    EXPECT_EQ(by_impl.seen_oid, "") << "no object id for empty reference data";
    Reply r_missing = call_ref(missing);
    EXPECT_TRUE(r_missing.system_exception("UNKNOWN")) << r_missing.describe();

    // The flat reference was made before this change and is still routed by the new setting, so
    // the variable counts at the time of the call and not when the reference is created.
    setenv("QJ_IMPLID", "SomeImplementation", 1);
    Reply r2 = call_ref(flat);
    EXPECT_TRUE(r2.ok()) << r2.describe();
    EXPECT_EQ(by_intf.calls, 1);
    EXPECT_EQ(by_intf.seen_poa, direct);
    // The environment belongs to the whole process, so the earlier state is put back, including
    // the state of not being set at all, before other tests run.
    if (saved) setenv("QJ_IMPLID", saved_value.c_str(), 1); else unsetenv("QJ_IMPLID");

    CORBA_object_release(nested, &cenv);
    CORBA_object_release(flat, &cenv);
    CORBA_object_release(missing, &cenv);
    // Both POAs hold pointers to default servants that are locals of this test, so they are
    // destroyed while those servants still exist.
    pt->destroy(0, 0, env);
    pd->destroy(0, 0, env);
}

TEST_F(DispatchTest, MalformedReferenceDataIsRefusedWithBadParam) {
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    };
    // The cases fail at successive steps of reading the data: three bytes cannot hold the
    // four-byte length, a length of zero names no POA, and the last one claims far more than the
    // two bytes that follow its length.
    std::vector<Case> cases = {
        {"three bytes", {1, 0, 0}},
        {"name length zero", {0, 0, 0, 0, 'x'}},
        {"name length past the data", {50, 0, 0, 0, 'A', 0}},
    };
    for (const Case& c : cases) {
        // The sequence points into the case's own vector, which stays alive until the reference is
        // released at the end of the pass. The const_cast is needed because the C sequence type
        // has a non-const buffer pointer.
        CORBA_sequence_octet data{(uint32_t)c.data.size(), (uint32_t)c.data.size(),
                                  const_cast<unsigned char*>(c.data.data())};
        CORBA_Environment cenv;
        std::memset(&cenv, 0, sizeof cenv);
        // Creating the reference succeeds even with bad data; the refusal comes only when it is
        // called. The implementation id names an existing POA, so BAD_PARAM also shows that
        // malformed data is not treated like empty data and routed by the names instead.
        void* ref = QJ_create_object_reference(&data, "IDL:reqtest/Ping:1.0", "rootPOA", &cenv);
        ASSERT_NE(ref, nullptr) << c.what;
        Reply reply = call_ref(ref);
        EXPECT_TRUE(reply.system_exception("BAD_PARAM")) << c.what << ": " << reply.describe();
        EXPECT_EQ(reply.r.minor, 0x5A580007u) << c.what;
        CORBA_object_release(ref, &cenv);
    }
}

TEST_F(DispatchTest, FailuresAndWhatTheClientReceives) {
    std::string name = unique("Fail");
    PortableServer::POA_var poa = make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID}});
    PingServant servant;
    PortableServer::ObjectId oid = make_oid("known");
    poa->activate_object_with_id(oid, &servant, env);
    CORBA::Object_var known = poa->id_to_reference(oid, env);
    // This makes a reference without activating anything, so the POA is found but its active
    // object map has no entry for "never".
    CORBA::Object_var inactive = poa->create_reference_with_id(make_oid("never"), "IDL:x:1.0", env);

    // Here the object is found and the servant turns the name down, so the client learns the
    // precise reason. With the inactive object below, the failure comes before any servant is
    // reached and the client sees only UNKNOWN.
    Reply unknown_op = call(known, "no_such_operation");
    EXPECT_TRUE(unknown_op.system_exception("BAD_OPERATION")) << unknown_op.describe();
    EXPECT_EQ(unknown_op.r.minor, 0x5A580306u);

    Reply not_active = call(inactive);
    EXPECT_TRUE(not_active.system_exception("UNKNOWN")) << not_active.describe();

    // The servant that refused an unknown name still answers this one, as _non_existent belongs to
    // the operations of every CORBA object and needs no entry in the servant's own interface.
    Reply base_op = call(known, "_non_existent");
    EXPECT_TRUE(base_op.ok()) << base_op.describe();
    poa->destroy(0, 0, env);
}

// --- servant managers ---------------------------------------------------------

// Incarnates one PingServant per object id and remembers them.
class CountingActivator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa,
                                           CORBA::Environment& env) override {
        // Counted before the null check, so attempts that yield no servant count as well; the test
        // relies on this to see that the activator is asked again.
        ++incarnations;
        if (return_null) return nullptr;
        PingServant* s = new PingServant;
        servants.push_back(s);
        return s;
    }
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* poa,
                     PortableServer::ServantBase* servant, CORBA::Boolean cleanup,
                     CORBA::Boolean remaining, CORBA::Environment& env) override {
        // The servant is only counted here and not deleted. It stays in servants until the
        // activator itself goes, so a test can still read its call count after the object is gone.
        ++etherealizations;
    }
    ~CountingActivator() override {
        for (PingServant* s : servants) delete s;
    }
    int incarnations = 0;
    int etherealizations = 0;
    bool return_null = false;
    std::vector<PingServant*> servants;
};

// Hands out one servant per request and checks that postinvoke gets back
// exactly what preinvoke handed out.
class CheckingLocator : public PortableServer_ServantLocator_impl {
public:
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa, const char* operation,
                                           PortableServer::ServantLocator::Cookie& cookie,
                                           CORBA::Environment& env) override {
        // The index is taken before pre goes up, so postinvoke has to look at pre - 1: the first
        // request gets marks[0], leaves pre at 1, and is checked against marks[(1 - 1) % 4]. This
        // only holds while one request ends before the next begins.
        cookie = &marks[pre % 4];
        ++pre;
        last_operation = operation;
        // The cookie and the operation are recorded even when no servant is given, because
        // postinvoke is expected to run and be checked in that case too.
        return return_null ? nullptr : &servant;
    }
    void postinvoke(const PortableServer::ObjectId& oid, PortableServer::POA* poa,
                    const char* operation, PortableServer::ServantLocator::Cookie cookie,
                    PortableServer::ServantBase* s, CORBA::Environment& env) override {
        ++post;
        // The cookie is compared by address, while the operation below is compared by its text, so
        // the operation may arrive in a different buffer.
        if (cookie != &marks[(pre - 1) % 4]) ++mismatches;
        if (last_operation != operation) ++mismatches;
        if (s != (return_null ? nullptr : &servant)) ++mismatches;
    }
    PingServant servant;
    char marks[4] = {};  // each request's cookie points at one
    int pre = 0, post = 0, mismatches = 0;
    bool return_null = false;
    std::string last_operation;
};

TEST_F(DispatchTest, ServantActivatorIsAskedOncePerObject) {
    std::string name = unique("Act");
    PortableServer::POA_var poa =
        make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID},
                                      {'p', PortableServer::USE_SERVANT_MANAGER}});
    CountingActivator activator;
    // The POA is given the address of a local, so the activator has to exist until the POA is
    // destroyed at the end of the test.
    poa->set_servant_manager(&activator, env);
    CORBA::Object_var one = poa->create_reference_with_id(make_oid("one"), "IDL:x:1.0", env);
    CORBA::Object_var two = poa->create_reference_with_id(make_oid("two"), "IDL:x:1.0", env);

    // The POA retains its servants: the first call finds no active object and has one incarnated,
    // and the next two find it in the map. Three calls thus cost one incarnation.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(one).ok());
    EXPECT_EQ(activator.incarnations, 1);
    EXPECT_TRUE(call(two).ok());
    EXPECT_EQ(activator.incarnations, 2);
    // This check is fatal because the lines below index into the vector.
    ASSERT_EQ(activator.servants.size(), 2u);
    EXPECT_EQ(activator.servants[0]->calls, 3);
    EXPECT_EQ(activator.servants[0]->seen_oid, "one");

    // An activator that produces nothing: OBJ_ADAPTER inside, UNKNOWN outside,
    // and nothing entered, so it is asked again next time.
    activator.return_null = true;
    CORBA::Object_var three = poa->create_reference_with_id(make_oid("three"), "IDL:x:1.0", env);
    EXPECT_TRUE(call(three).system_exception("UNKNOWN"));
    EXPECT_TRUE(call(three).system_exception("UNKNOWN"));
    // One incarnation each for "one" and "two" and two failed attempts for "three" make four; had
    // the null result been remembered, the count would have stopped at three.
    EXPECT_EQ(activator.incarnations, 4);
    poa->destroy(0, 0, env);
}

TEST_F(DispatchTest, ServantLocatorBracketsEveryRequestWithTheSameCookie) {
    std::string name = unique("Loc");
    PortableServer::POA_var poa =
        make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID},
                                      {'r', PortableServer::NON_RETAIN},
                                      {'p', PortableServer::USE_SERVANT_MANAGER}});
    CheckingLocator locator;
    poa->set_servant_manager(&locator, env);
    CORBA::Object_var ref = poa->create_reference_with_id(make_oid("located"), "IDL:x:1.0", env);
    // With NON_RETAIN there is no active object map to consult, so the locator is asked for each
    // of the three calls, where an activator would have been asked once.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(call(ref).ok());
    EXPECT_EQ(locator.pre, 3);
    EXPECT_EQ(locator.post, 3);
    EXPECT_EQ(locator.mismatches, 0);
    EXPECT_EQ(locator.servant.calls, 3);
    EXPECT_EQ(locator.servant.seen_oid, "located");

    // No servant from preinvoke: nothing is invoked, OBJ_ADAPTER reaches the
    // client, and postinvoke still runs.
    locator.return_null = true;
    Reply reply = call(ref);
    EXPECT_TRUE(reply.system_exception("OBJ_ADAPTER")) << reply.describe();
    EXPECT_EQ(reply.r.minor, 0x5A580302u);
    EXPECT_EQ(locator.pre, 4);
    EXPECT_EQ(locator.post, 4);
    EXPECT_EQ(locator.mismatches, 0);
    EXPECT_EQ(locator.servant.calls, 3);
    poa->destroy(0, 0, env);
}

// --- the two forms of servant managers -------------------------------------

// What a servant manager does when it is asked for a servant.
enum class Act { Serve, NotExist, Forward, Nothing };

// The act as a manager in the standard form does it: by returning or throwing.
PortableServer::Servant act_standard(Act act, PingServant& servant, CORBA::Object* forward) {
    // Nothing leaves the switch by break and reaches the null return, so a manager without a
    // servant returns normally and only NotExist and Forward throw. The minor code 7 is the value
    // the test looks for when it catches the exception.
    switch (act) {
    case Act::Serve:
        return &servant;
    case Act::NotExist:
        throw CORBA::OBJECT_NOT_EXIST(7, CORBA::COMPLETED_NO);
    case Act::Forward:
        throw PortableServer::ForwardRequest(forward);
    case Act::Nothing:
        break;
    }
    return nullptr;
}

// The act as a manager in the environment form does it: an exception is
// stored in the environment and a copy thrown.
PortableServer::Servant act_with_environment(Act act, PingServant& servant,
                                             CORBA::Object* forward, CORBA::Environment& env) {
    // Stays null for Serve and Nothing, which then go through act_standard and return as usual;
    // neither of them throws there.
    CORBA::Exception* e = nullptr;
    if (act == Act::NotExist) e = new CORBA::OBJECT_NOT_EXIST(7, CORBA::COMPLETED_NO);
    if (act == Act::Forward) e = new PortableServer::ForwardRequest(forward);
    if (!e) return act_standard(act, servant, forward);
    // The environment takes ownership of the exception, so it is not deleted here. It must be
    // stored before the raise, which leaves the function. _raise throws the exception as its own
    // class, so a handler for OBJECT_NOT_EXIST or ForwardRequest catches it.
    env.exception(e);
    e->_raise();
    return nullptr;  // not reached: _raise throws
}

// The part that all four managers share, so the test can set the act and read the count without
// knowing which manager it has. forward is borrowed and must outlive the calls; finished is never
// reset and adds up over the acts.
struct ManagerState {
    Act act = Act::Serve;
    CORBA::Object* forward = nullptr;
    PingServant servant;
    int finished = 0;  // etherealize or postinvoke calls
};

// Overrides only the forms without an Environment. A request that comes in through the environment
// form therefore depends on the base class to pass it on and to store what act_standard throws.
class StandardActivator : public PortableServer::ServantActivator, public ManagerState {
public:
    PortableServer::Servant incarnate(const PortableServer::ObjectId&,
                                      PortableServer::POA_ptr) override {
        return act_standard(act, servant, forward);
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA_ptr,
                     PortableServer::Servant, CORBA::Boolean, CORBA::Boolean) override {
        ++finished;
    }
};

// Overrides the environment form directly, so nothing is translated on the way. Its results are
// the measure the standard form is compared with.
class EnvironmentActivator : public PortableServer::ServantActivator, public ManagerState {
public:
    PortableServer::Servant incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                      CORBA::Environment& env) override {
        return act_with_environment(act, servant, forward, env);
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase*, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override {
        ++finished;
    }
};

class StandardLocator : public PortableServer::ServantLocator, public ManagerState {
public:
    PortableServer::Servant preinvoke(const PortableServer::ObjectId&, PortableServer::POA_ptr,
                                      const char*, Cookie& cookie) override {
        // Set before the act, since act_standard may throw. Using the manager's own address lets
        // postinvoke recognise the cookie without further state.
        cookie = this;
        return act_standard(act, servant, forward);
    }
    void postinvoke(const PortableServer::ObjectId&, PortableServer::POA_ptr, const char*,
                    Cookie cookie, PortableServer::Servant) override {
        // A cookie that came back changed is not counted, so the totals checked at the end of the
        // test also cover the cookie's way through the POA.
        if (cookie == this) ++finished;
    }
};

class EnvironmentLocator : public PortableServer::ServantLocator, public ManagerState {
public:
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                           const char*, Cookie& cookie,
                                           CORBA::Environment& env) override {
        cookie = this;
        return act_with_environment(act, servant, forward, env);
    }
    void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*,
                    Cookie cookie, PortableServer::ServantBase*, CORBA::Environment&) override {
        if (cookie == this) ++finished;
    }
};

// A manager in the standard form ends each request as one in the environment
// form does: the client gets the same reply, and the POA's call of the
// environment form finds the exception stored there and thrown as its class.
TEST_F(DispatchTest, ServantManagersOfEitherFormEndRequestsAlike) {
    // A real active object to forward to. It only lends its reference: the expected replies show
    // that the client gets an exception and is not sent on to it.
    PingServant elsewhere;
    PortableServer::ObjectId_var elsewhere_id = root->activate_object(&elsewhere, env);
    CORBA::Object_var forward = root->id_to_reference(*elsewhere_id, env);

    StandardActivator standard_activator;
    EnvironmentActivator environment_activator;
    StandardLocator standard_locator;
    EnvironmentLocator environment_locator;
    struct Manager {
        const char* form;
        // One object is entered under two of its bases: the POA and the direct calls use manager,
        // while the test steers it through state.
        PortableServer::ServantManager* manager;
        ManagerState* state;
        bool locator;
    };
    const Manager managers[] = {
        {"standard activator", &standard_activator, &standard_activator, false},
        {"environment activator", &environment_activator, &environment_activator, false},
        {"standard locator", &standard_locator, &standard_locator, true},
        {"environment locator", &environment_locator, &environment_locator, true},
    };
    struct Case {
        Act act;
        const char* activator_reply;  // null: served
        const char* locator_reply;
        const char* raised;  // the id the environment holds and the throw carries; null: none
    };
    // The two reply columns differ because a locator's own system exception reaches the client,
    // while a failing activator shows up as UNKNOWN whatever it raised. The raised column has no
    // such split and holds for all four managers.
    const Case cases[] = {
        {Act::Serve, nullptr, nullptr, nullptr},
        {Act::NotExist, "UNKNOWN", "OBJECT_NOT_EXIST", "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0"},
        {Act::Forward, "UNKNOWN", "UNKNOWN", "IDL:omg.org/PortableServer/ForwardRequest:1.0"},
        {Act::Nothing, "UNKNOWN", "OBJ_ADAPTER", nullptr},
    };
    for (const Manager& m : managers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(m.form) + ", act " + std::to_string(static_cast<int>(c.act)));
            m.state->act = c.act;
            m.state->forward = forward;
            // A new POA for each of the sixteen combinations, because the standard lets a servant
            // manager be set only once per POA.
            std::string name = unique("Forms");
            PortableServer::POA_var poa = make_poa(
                root, name.c_str(),
                {{'a', PortableServer::USER_ID},
                 {'r', m.locator ? PortableServer::NON_RETAIN : PortableServer::RETAIN},
                 {'p', PortableServer::USE_SERVANT_MANAGER}});
            poa->set_servant_manager(m.manager, env);
            CORBA::Object_var ref = poa->create_reference_with_id(make_oid("x"), "IDL:x:1.0", env);
            Reply reply = call(ref);
            const char* expected = m.locator ? c.locator_reply : c.activator_reply;
            if (expected)
                EXPECT_TRUE(reply.system_exception(expected)) << reply.describe();
            else
                EXPECT_TRUE(reply.ok()) << reply.describe();

            // The environment form, as the POA calls it.
            CORBA::Environment called;
            // Stays empty when the call returns normally, as with Serve and Nothing.
            std::string thrown;
            try {
                PortableServer::ServantLocator::Cookie cookie = nullptr;
                PortableServer::ObjectId oid = make_oid("x");
                // This call goes straight to the manager and not through the POA, so no
                // etherealize or postinvoke follows it and the finished counts are not disturbed.
                if (m.locator)
                    static_cast<PortableServer::ServantLocator*>(m.manager->get_servant_locator())
                        ->preinvoke(oid, poa, "ping", cookie, called);
                else
                    static_cast<PortableServer::ServantActivator*>(m.manager->get_servant_activator())
                        ->incarnate(oid, poa, called);
            } catch (const CORBA::OBJECT_NOT_EXIST& e) {
                EXPECT_EQ(e.minor(), 7u);
                thrown = e.id();
            } catch (const PortableServer::ForwardRequest& e) {
                // Equivalence is tested and not the pointer, since the exception may carry another
                // reference to the same object.
                EXPECT_TRUE(e.forward_reference()->_is_equivalent(forward));
                thrown = e.id();
            }
            // The id is checked twice, as thrown and as stored in the environment, since either
            // could be lost alone. The null in the table becomes an empty text because a null
            // pointer cannot be compared as a string.
            EXPECT_EQ(thrown, c.raised ? c.raised : "");
            EXPECT_STREQ(called.exception() ? called.exception()->id() : "", c.raised ? c.raised : "");
            // The first argument asks for active objects to be etherealized and the second waits
            // until that is done. Only the Serve pass leaves an object active, hence a single
            // etherealize per activator over the four acts.
            poa->destroy(1, 1, env);
        }
    }
    // Etherealize after the one incarnation; postinvoke after each servant
    // given and after no servant.
    EXPECT_EQ(standard_activator.finished, 1);
    EXPECT_EQ(environment_activator.finished, 1);
    // NotExist and Forward leave preinvoke by an exception and get no postinvoke, so two of the
    // four acts count: Serve and Nothing.
    EXPECT_EQ(standard_locator.finished, 2);
    EXPECT_EQ(environment_locator.finished, 2);
    // The object was activated in the long-lived root, and its servant is a local, so it is taken
    // out before the servant goes.
    root->deactivate_object(*elsewhere_id, env);
}

}  // namespace
