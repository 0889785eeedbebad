// A POA destroyed while its record is still in use on other threads: a
// request blocked in application code of the POA (servant, servant
// activator's incarnate, servant locator's preinvoke), and facade calls that
// race the destroy. The record must stay until the last user is done (no
// use of freed memory under AddressSanitizer, no race under
// ThreadSanitizer) and be freed then (leak check of AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "poainfo.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "requests_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Lets one thread stop inside application code until the test opens it.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Answers "ping" with an empty normal reply, after `during_call`.
class Pinger : public PortableServer::ServantBase {
public:
    Pinger() { _intf = const_cast<char*>("IDL:reqtest/Ping:1.0"); }
    ~Pinger() override {
        deactivate_ObjectReference();
        ++destroyed;
    }
    CORBA::Boolean invoke(CORBA::ServerRequest* request, CORBA::Environment& env) override {
        CORBA_Environment cenv;
        std::memset(&cenv, 0, sizeof cenv);
        char* op = server_CORBA_ServerRequest_operation(request->get_ref(), &cenv);
        const bool ping = op != nullptr && std::strcmp(op, "ping") == 0;
        CORBA_free(op);
        if (!ping) return PortableServer::ServantBase::invoke(request, env);
        ++calls;
        if (during_call) during_call();
        void* req = server_CORBA_ServerRequest_request(request->get_ref(), &cenv);
        if (server_CORBA_ServerRequest_response_expected(request->get_ref(), &cenv))
            WZ_req_lib_UNO_IIOP_encode_reply_header(req, 0);
        return 1;
    }
    std::atomic<int> calls{0};
    std::function<void()> during_call;
    static std::atomic<int> destroyed;
};
std::atomic<int> Pinger::destroyed{0};

// What the POA's application code does while the request is inside it.
enum class Inside { SERVANT, INCARNATE, PREINVOKE };

class BlockingActivator : public PortableServer_ServantActivator_impl {
public:
    explicit BlockingActivator(Gate& gate, PortableServer::ServantBase* servant)
        : gate_(gate), servant_(servant) {}
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment&) override {
        gate_.arrive_and_wait();
        return servant_;
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase*, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override {
        ++etherealized;
    }
    std::atomic<int> etherealized{0};

private:
    Gate& gate_;
    PortableServer::ServantBase* servant_;
};

class BlockingLocator : public PortableServer_ServantLocator_impl {
public:
    explicit BlockingLocator(Gate& gate, PortableServer::ServantBase* servant)
        : gate_(gate), servant_(servant) {}
    PortableServer::ServantBase* preinvoke(const PortableServer::ObjectId&, PortableServer::POA*,
                                           const char*, PortableServer::ServantLocator::Cookie&,
                                           CORBA::Environment&) override {
        gate_.arrive_and_wait();
        return servant_;
    }
    void postinvoke(const PortableServer::ObjectId&, PortableServer::POA*, const char*,
                    PortableServer::ServantLocator::Cookie, PortableServer::ServantBase*,
                    CORBA::Environment&) override {
        ++postinvoked;
    }
    std::atomic<int> postinvoked{0};

private:
    Gate& gate_;
    PortableServer::ServantBase* servant_;
};

bool is_bad_param_0007(const CORBA::Exception& e) {
    auto* bad = dynamic_cast<const CORBA::StExcep::BAD_PARAM*>(&e);
    return bad != nullptr && bad->minor() == 0x5A580007;
}

// ---- A request inside the POA's application code while the POA goes --------

struct BlockedCase {
    const char* name;
    Inside inside;
    CORBA::Boolean etherealize;
};

class LifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = reqtest::root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
        ORBCTL_tick();
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

class BlockedRequest : public LifetimeTest, public ::testing::WithParamInterface<BlockedCase> {};

// The request was dispatched and is inside application code when destroy
// runs; destroy waits for no request, so it returns while the request is
// still blocked. The request then finishes with a normal reply: its servant
// was found before the POA went (servant case) or is handed over afterwards
// by the servant manager and used for this request (incarnate, preinvoke).
// A locator's postinvoke is not called for it: the POA is gone, and with it
// the way to its locator. The stale facade answers BAD_PARAM 0x5A580007 at
// once, and the record is freed when the request gives it back.
TEST_P(BlockedRequest, FinishesCleanlyAfterItsPOAIsDestroyed) {
    const BlockedCase& c = GetParam();
    Gate gate;
    auto* servant = new Pinger;
    BlockingActivator activator(gate, servant);
    BlockingLocator locator(gate, servant);
    static int n = 0;
    const std::string name = std::string("lifetime_") + c.name + std::to_string(++n);

    PortableServer::POA* poa = nullptr;
    switch (c.inside) {
    case Inside::SERVANT:
        poa = reqtest::make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID}});
        servant->during_call = [&gate] { gate.arrive_and_wait(); };
        poa->activate_object_with_id(reqtest::make_oid("obj"), servant, env);
        break;
    case Inside::INCARNATE:
        poa = reqtest::make_poa(root, name.c_str(),
                                {{'a', PortableServer::USER_ID},
                                 {'p', PortableServer::USE_SERVANT_MANAGER}});
        poa->set_servant_manager(&activator, env);
        break;
    case Inside::PREINVOKE:
        poa = reqtest::make_poa(root, name.c_str(),
                                {{'a', PortableServer::USER_ID},
                                 {'r', PortableServer::NON_RETAIN},
                                 {'p', PortableServer::USE_SERVANT_MANAGER}});
        poa->set_servant_manager(&locator, env);
        break;
    }
    CORBA::Object* ref =
        poa->create_reference_with_id(reqtest::make_oid("obj"), "IDL:reqtest/Ping:1.0", env);

    ORBCTL_pending* pending = ORBCTL_request_async(0, ref->get_ref(), "ping", 1, nullptr, 0);
    ASSERT_TRUE(gate.wait_entered()) << "the request never reached the application code";

    poa->destroy(c.etherealize, 0, env);
    try {
        CORBA::String_var gone = poa->the_name(env);
        ADD_FAILURE() << "the_name of a destroyed POA answered " << gone.in();
    } catch (const CORBA::Exception& e) {
        EXPECT_TRUE(is_bad_param_0007(e)) << e.id();
    }
    env.clear();

    gate.open();
    ORBCTL_reply r;
    ASSERT_EQ(ORBCTL_request_wait(pending, 10000, &r), 1);
    EXPECT_TRUE(r.replied);
    EXPECT_EQ(r.status, 0u) << r.exception_id;
    ORBCTL_reply_free(&r);
    ORBCTL_request_free(pending);
    EXPECT_EQ(servant->calls.load(), 1);
    EXPECT_EQ(activator.etherealized.load(), 0);  // it was in no map when the POA went
    EXPECT_EQ(locator.postinvoked.load(), 0);

    // A new request finds no POA of that name any more.
    reqtest::Reply after = reqtest::call(ref);
    EXPECT_TRUE(after.ran && after.r.replied && after.r.status == 2) << after.describe();
    EXPECT_FALSE(after.ok());
    EXPECT_EQ(servant->calls.load(), 1);

    CORBA::release(ref);
    CORBA::release(poa);
    const int destroyed_before = Pinger::destroyed.load();
    servant->servant_delete();
    for (int i = 0; i < 100 && Pinger::destroyed.load() == destroyed_before; ++i) {
        ORBCTL_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Pinger::destroyed.load(), destroyed_before + 1);
}

const BlockedCase kBlockedCases[] = {
    {"servant", Inside::SERVANT, 0},
    {"servant_etherealize", Inside::SERVANT, 1},
    {"incarnate", Inside::INCARNATE, 1},
    {"preinvoke", Inside::PREINVOKE, 0},
};

INSTANTIATE_TEST_SUITE_P(Inside, BlockedRequest, ::testing::ValuesIn(kBlockedCases),
                         [](const ::testing::TestParamInfo<BlockedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- A record held across its destroy -----------------------------------------

// A hold taken by a lookup keeps the record of a POA destroyed meanwhile,
// and with it the parent it refers to, also when the parent is destroyed
// too: the POA is gone for every lookup, but the held record and its parent
// stay readable until the hold is given back, which frees both (the leak
// check of AddressSanitizer sees that they go).
TEST_F(LifetimeTest, HeldRecordOutlivesTheDestroyOfItsPOAAndParent) {
    PortableServer::POA* parent = reqtest::make_poa(root, "held_parent", {});
    PortableServer::POA* child = reqtest::make_poa(parent, "held_child", {});
    POAInfoHold held = POAInfo::findPOAInfo(child, env);
    ASSERT_TRUE(held);

    parent->destroy(1, 0, env);  // destroys the child first
    EXPECT_FALSE(POAInfo::findPOAInfo(child, env));
    EXPECT_FALSE(POAInfo::findPOAInfo(parent, env));
    EXPECT_FALSE(POAInfo::is_existent(held));
    EXPECT_STREQ(held->the_adapter_name(), "held_child");
    ASSERT_NE(held->parent, nullptr);
    EXPECT_STREQ(held->parent->the_adapter_name(), "held_parent");
    try {
        child->the_name(env);
        ADD_FAILURE() << "the_name of a destroyed POA answered";
    } catch (const CORBA::Exception& e) {
        EXPECT_TRUE(is_bad_param_0007(e)) << e.id();
    }
    env.clear();

    POAInfoHold second = held.another();
    held.reset();  // not the last one: the record stays
    EXPECT_STREQ(second->the_adapter_name(), "held_child");
    second.reset();  // the last one: the child goes, then the parent it held
    CORBA::release(child);
    CORBA::release(parent);
}

// ---- Facade calls and requests racing destroy ---------------------------------

// One facade call on the POA under destruction. Returns the outcome's name:
// "normal" for the operation's own result, "gone" for BAD_PARAM 0x5A580007,
// the exception's id otherwise. `allowed` lists the user exceptions that the
// POA's state during its destruction explains.
struct FacadeOp {
    const char* name;
    std::vector<std::string> allowed;
    void (*call)(PortableServer::POA* poa, int round, int k, CORBA::Environment& env);
};

const FacadeOp kFacadeOps[] = {
    {"the_name", {},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         CORBA::String_var s = poa->the_name(env);
         if (std::string(s.in()).rfind("race", 0) != 0) throw CORBA::StExcep::INTERNAL();
     }},
    {"the_parent", {},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         CORBA::release(poa->the_parent(env));
     }},
    {"the_children", {},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         delete poa->the_children(env);
     }},
    {"the_POAManager", {},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         CORBA::release(poa->the_POAManager(env));
     }},
    {"create_reference_with_id", {},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         CORBA::release(poa->create_reference_with_id(reqtest::make_oid("obj"),
                                                      "IDL:reqtest/Ping:1.0", env));
     }},
    {"id_to_servant", {"IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0"},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         poa->id_to_servant(reqtest::make_oid("obj"), env);
     }},
    {"find_POA", {"IDL:omg.org/PortableServer/POA/AdapterNonExistent:1.0"},
     [](PortableServer::POA* poa, int, int, CORBA::Environment& env) {
         CORBA::release(poa->find_POA("kid", 0, env));
     }},
    {"create_POA", {},
     [](PortableServer::POA* poa, int round, int k, CORBA::Environment& env) {
         const std::string name = "late" + std::to_string(round) + "_" + std::to_string(k);
         CORBA::release(poa->create_POA(name.c_str(), nullptr, CORBA::PolicyList(), env));
     }},
};

class RacingDestroy : public LifetimeTest {};

// Threads call the facade of a POA and send requests to its object while the
// main thread destroys it. Every facade call ends with its own result, a
// user exception that the destruction in progress explains, or BAD_PARAM
// 0x5A580007 once the POA is gone; every request with a normal reply or the
// system exceptions of a request whose POA is being destroyed or is gone.
TEST_F(RacingDestroy, CallsGetTheirResultOrBadParam) {
    const int rounds = 30;
    std::map<std::string, long> outcomes;
    std::mutex outcomes_mutex;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(outcomes_mutex);
        ++outcomes[what];
    };
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "race" + std::to_string(round);
        PortableServer::POA* poa =
            reqtest::make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID}});
        CORBA::release(reqtest::make_poa(poa, "kid", {}));
        auto* servant = new Pinger;
        poa->activate_object_with_id(reqtest::make_oid("obj"), servant, env);
        CORBA::Object* ref =
            poa->create_reference_with_id(reqtest::make_oid("obj"), "IDL:reqtest/Ping:1.0", env);

        std::atomic<bool> go{false}, gone{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t, round] {
                CORBA::Environment e;
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; !gone.load() || k < 8; ++k) {
                    const FacadeOp& op = kFacadeOps[(k + t) % (sizeof kFacadeOps / sizeof *kFacadeOps)];
                    std::string outcome = std::string(op.name) + " normal";
                    try {
                        op.call(poa, round, k * 3 + t, e);
                    } catch (const CORBA::Exception& ex) {
                        bool allowed = is_bad_param_0007(ex);
                        for (const std::string& id : op.allowed) allowed = allowed || id == ex.id();
                        outcome = std::string(op.name) + " " + (is_bad_param_0007(ex) ? "gone" : ex.id());
                        EXPECT_TRUE(allowed) << op.name << " raised " << ex.id();
                    }
                    e.clear();
                    note(outcome);
                    if (k > 10000) break;
                }
            });
        }
        // The destroy runs on a thread of its own; the requests go from this
        // thread.
        threads.emplace_back([&, round] {
            CORBA::Environment e;
            while (!go.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
            poa->destroy(round % 2, 0, e);
            gone = true;
        });
        go = true;
        for (int k = 0; !gone.load() || k < 4; ++k) {
            reqtest::Reply r = reqtest::call(ref);
            const bool explained =
                r.ok() || r.system_exception("UNKNOWN") ||
                (r.system_exception("OBJECT_NOT_EXIST") && r.r.minor == 0x5A580307);
            EXPECT_TRUE(explained) << r.describe();
            note(r.ok() ? "request normal"
                        : explained ? "request failed as its POA went" : "request " + r.describe());
            if (k > 10000) break;
        }
        for (std::thread& t : threads) t.join();

        // Once destroy has returned, every facade call finds the POA gone.
        for (const FacadeOp& op : kFacadeOps) {
            CORBA::Environment e;
            try {
                op.call(poa, round, -1, e);
                ADD_FAILURE() << op.name << " succeeded on a destroyed POA";
            } catch (const CORBA::Exception& ex) {
                EXPECT_TRUE(is_bad_param_0007(ex)) << op.name << " raised " << ex.id();
            }
        }
        CORBA::release(ref);
        CORBA::release(poa);
        servant->servant_delete();
    }
    for (int i = 0; i < 5; ++i) ORBCTL_tick();
    EXPECT_GT(outcomes["the_name gone"] + outcomes["the_parent gone"] + outcomes["find_POA gone"],
              0);
    for (const auto& kv : outcomes) std::printf("lifetime race: %-60s %ld\n", kv.first.c_str(), kv.second);
}

}  // namespace
