// Requests on several core threads at once: against activations and
// deactivations in other threads, against the tick deleting their condemned
// servant, under the two thread policies, and nested calls from inside a
// servant.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "requests_support.h"

using namespace reqtest;

namespace {

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

// Counts how many calls run in a group of servants at the same moment.
struct Overlap {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    void enter() {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
};

TEST_F(ConcurrencyTest, RequestsRaceActivationsAndDeactivations) {
    PortableServer::POA_var poa = make_poa(root, "Racing", {{'a', PortableServer::USER_ID}});
    const int objects = 8;
    std::vector<std::unique_ptr<PingServant>> servants;
    std::vector<CORBA::Object*> refs;
    for (int i = 0; i < objects; ++i) {
        servants.emplace_back(new PingServant);
        std::string id = "race" + std::to_string(i);
        poa->activate_object_with_id(make_oid(id.c_str()), servants.back().get(), env);
        refs.push_back(poa->id_to_reference(make_oid(id.c_str()), env));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<ORBCTL_pending*> batch;
            for (int n = 0; n < 200; ++n) {
                // A few requests in flight at once, so several core threads work.
                batch.push_back(ORBCTL_request_async(0, refs[(n + t) % objects]->get_ref(), "ping",
                                                     1, nullptr, 0));
                if (batch.size() < 4) continue;
                for (ORBCTL_pending* p : batch) {
                    Reply r;
                    r.ran = ORBCTL_request_wait(p, -1, &r.r);
                    ORBCTL_request_free(p);
                    if (r.ok()) ++served;
                    else if (r.system_exception("UNKNOWN")) ++refused;
                    else ++wrong;
                }
                batch.clear();
            }
            for (ORBCTL_pending* p : batch) ORBCTL_request_free(p);
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            CORBA::Environment local;
            int n = 0;
            while (!stop) {
                int i = (n++ * 2 + t) % objects;
                std::string id = "race" + std::to_string(i);
                try {
                    poa->deactivate_object(make_oid(id.c_str()), local);
                } catch (CORBA::Exception&) {
                }
                try {
                    poa->activate_object_with_id(make_oid(id.c_str()), servants[i].get(), local);
                } catch (CORBA::Exception&) {
                }
            }
        });
    }
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(served + refused, 4 * 200 - 4 * (200 % 4));
    EXPECT_GT(served, 0);
    int calls = 0;
    for (auto& s : servants) calls += s->calls;
    EXPECT_EQ(calls, served);
    for (CORBA::Object* r : refs) CORBA::release(r);
    poa->destroy(0, 0, env);
}

// Requests for two objects of one POA, several at a time; reports the most
// that ran in the servants at once. Each call waits up to `wait` for a second
// one to enter before it leaves.
int most_at_once(PortableServer::POA* poa, const char* prefix, std::chrono::milliseconds wait) {
    CORBA::Environment env;
    Overlap overlap;
    PingServant a, b;
    for (PingServant* s : {&a, &b}) {
        s->during_call = [&overlap, wait] {
            overlap.enter();
            // Give a second request the chance to enter while this one runs.
            auto until = std::chrono::steady_clock::now() + wait;
            while (overlap.most.load() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            overlap.leave();
        };
    }
    std::string ida = std::string(prefix) + "a", idb = std::string(prefix) + "b";
    poa->activate_object_with_id(make_oid(ida.c_str()), &a, env);
    poa->activate_object_with_id(make_oid(idb.c_str()), &b, env);
    CORBA::Object_var ra = poa->id_to_reference(make_oid(ida.c_str()), env);
    CORBA::Object_var rb = poa->id_to_reference(make_oid(idb.c_str()), env);
    std::vector<ORBCTL_pending*> pending;
    for (int i = 0; i < 6; ++i)
        pending.push_back(
            ORBCTL_request_async(0, (i % 2 ? rb : ra)->get_ref(), "ping", 1, nullptr, 0));
    int ok = 0;
    for (ORBCTL_pending* p : pending) {
        Reply r;
        r.ran = ORBCTL_request_wait(p, -1, &r.r);
        ORBCTL_request_free(p);
        ok += r.ok();
    }
    EXPECT_EQ(ok, 6);
    poa->deactivate_object(make_oid(ida.c_str()), env);
    poa->deactivate_object(make_oid(idb.c_str()), env);
    return overlap.most.load();
}

// A POA with a default servant serves an id whose own servant is condemned
// while requests are on their way; the tick deletes that servant as soon as
// they let go of it. A request that finds the servant gone counts it on the
// default servant only when it is that servant.
TEST_F(ConcurrencyTest, RequestsRaceTheDeletionOfACondemnedServantBesideADefaultServant) {
    PortableServer::POA_var poa =
        make_poa(root, "CondemnedBesideDefault",
                 {{'a', PortableServer::USER_ID},
                  {'u', PortableServer::MULTIPLE_ID},
                  {'p', PortableServer::USE_DEFAULT_SERVANT}});
    PingServant fallback;
    poa->set_servant(&fallback, env);
    CORBA::Object_var ref = poa->create_reference_with_id(make_oid("x"), "IDL:x:1.0", env);
    for (int round = 0; round < 200; ++round) {
        PingServant* condemned = new PingServant;
        poa->activate_object_with_id(make_oid("x"), condemned, env);
        std::vector<ORBCTL_pending*> batch;
        for (int n = 0; n < 6; ++n)
            batch.push_back(ORBCTL_request_async(0, ref->get_ref(), "ping", 1, nullptr, 0));
        condemned->servant_delete();
        ORBCTL_tick();
        for (ORBCTL_pending* p : batch) {
            Reply r;
            r.ran = ORBCTL_request_wait(p, -1, &r.r);
            ORBCTL_request_free(p);
            EXPECT_TRUE(r.ran);
        }
        ORBCTL_tick();
    }
    poa->set_servant(nullptr, env);
    poa->destroy(0, 1, env);
}

TEST_F(ConcurrencyTest, SingleThreadModelServesOneRequestAtATime) {
    PortableServer::POA_var single =
        make_poa(root, "Single", {{'a', PortableServer::USER_ID},
                                  {'t', PortableServer::SINGLE_THREAD_MODEL}});
    PortableServer::POA_var shared =
        make_poa(root, "Shared", {{'a', PortableServer::USER_ID},
                                  {'t', PortableServer::ORB_CTRL_MODEL}});
    EXPECT_EQ(most_at_once(single, "s", std::chrono::milliseconds(100)), 1);
    // Without serialisation a second request enters at once; the long wait
    // only keeps a loaded machine from failing the test.
    EXPECT_GE(most_at_once(shared, "m", std::chrono::seconds(10)), 2);
    single->destroy(0, 0, env);
    shared->destroy(0, 0, env);
}

TEST_F(ConcurrencyTest, NestedCallIntoTheSameSingleThreadPOAKeepsBothContexts) {
    PortableServer::POA_var poa =
        make_poa(root, "Nested", {{'a', PortableServer::USER_ID},
                                  {'t', PortableServer::SINGLE_THREAD_MODEL}});
    PingServant outer, inner;
    poa->activate_object_with_id(make_oid("outer"), &outer, env);
    poa->activate_object_with_id(make_oid("inner"), &inner, env);
    CORBA::Object_var outer_ref = poa->id_to_reference(make_oid("outer"), env);
    CORBA::Object_var inner_ref = poa->id_to_reference(make_oid("inner"), env);
    std::pair<std::string, std::string> after_nested;
    outer.during_call = [&] {
        Reply nested = call(inner_ref);  // runs on this thread, same POA
        EXPECT_TRUE(nested.ok()) << nested.describe();
        after_nested = current_context();
    };
    Reply reply = call(outer_ref);
    EXPECT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(inner.calls, 1);
    EXPECT_EQ(inner.seen_oid, "inner");
    EXPECT_EQ(after_nested, std::make_pair(std::string("Nested"), std::string("outer")));
    poa->destroy(0, 0, env);
}

}  // namespace
