// Clients that come and go on several threads while the tick runs: every
// servant that the disconnect callback releases is deleted exactly once. The
// application deletes what it owns while the runtime works on it: servants
// during the lifespan pass, the callback right after unregistering it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "poa_timeofday.h"
#include "poainfo.h"
#include "portableserver_servantactivator_impl.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Many clients activate objects, call them and go away while the tick runs;
// every released servant is deleted exactly once.
TEST_F(LifecycleTest, SoakOfClientsComingAndGoing) {
    PortableServer::POA* poa = activator_poa("Soak", &activator);
    TestDisconnect callback;
    PortableServer::POAdisconnect::setDisconnect(&callback, env);

    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            ORBCTL_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const int clients = 4, rounds = 25, objects = 3;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                unsigned char addr[4] = {192, 168, (unsigned char)c, (unsigned char)r};
                int32_t fd = ORBCTL_connection_open(0, addr);
                std::vector<CORBA::Object*> refs;
                for (int o = 0; o < objects; ++o) {
                    std::string id = "c" + std::to_string(c) + "r" + std::to_string(r) + "o" +
                                     std::to_string(o);
                    CORBA::Environment local;
                    refs.push_back(poa->create_reference_with_id(make_oid(id.c_str()),
                                                                 "IDL:x:1.0", local));
                }
                for (CORBA::Object* ref : refs)
                    for (int k = 0; k < 2; ++k)
                        if (!call(ref, "ping", fd).ok()) ++failures;
                ORBCTL_connection_close(fd);
                for (CORBA::Object* ref : refs) CORBA::release(ref);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    ticker.join();
    ORBCTL_tick();
    ORBCTL_tick();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(activator.made, clients * rounds * objects);
    EXPECT_EQ(callback.offers, clients * rounds * objects);
    EXPECT_EQ(destroyed(), clients * rounds * objects);
}

// Servants whose lifespan ends are deleted by their application while the
// lifespan pass works on them: the destructor waits for the pass.
TEST_F(LifecycleTest, ApplicationDeletesServantsDuringTheLifespanPass) {
    for (int round = 0; round < 50; ++round) {
        std::vector<PingServant*> servants;
        for (int i = 0; i < 16; ++i) {
            servants.push_back(new PingServant);
            servants.back()->set_timer(1, env);
        }
        std::atomic<int> ready{2};
        std::thread pass([&] {
            --ready;
            while (ready.load() > 0) std::this_thread::yield();
            POA_ServantList::end_expired_lifespans(std::time(nullptr) + 10);
        });
        --ready;
        while (ready.load() > 0) std::this_thread::yield();
        for (PingServant* s : servants) delete s;
        pass.join();
    }
    ORBCTL_tick();
}

// The callback is running on a core thread when the application unregisters
// it and deletes it: setDisconnect(nullptr) returns only once the callback
// has returned.
class BlockingDisconnect : public PortableServer::POAdisconnect {
public:
    std::atomic<int>* running;
    std::atomic<bool>* go;
    int offers = 0;
    CORBA::Boolean release_instance(PortableServer::POA*, PortableServer::ServantBase*,
                                    PortableServer::ObjectId&, CORBA::Environment&) override {
        ++*running;
        while (!go->load()) std::this_thread::yield();
        ++offers;  // the object is still there
        --*running;
        return 0;
    }
};

TEST_F(LifecycleTest, CallbackDeletedRightAfterItIsUnregistered) {
    PortableServer::POA* poa = make_poa(root, "UnregisterWhileRunning",
                                        {{'a', PortableServer::USER_ID}});
    poas.push_back(poa);
    PingServant servant;
    unsigned char addr[4] = {10, 0, 0, 31};
    int32_t fd = ORBCTL_connection_open(0, addr);
    ASSERT_GT(fd, 0);
    ORBCTL_set_client_info(1, fd, 0, addr);
    poa->activate_object_with_id(make_oid("held"), &servant, env);
    ORBCTL_set_client_info(0, 0, 0, nullptr);
    CORBA::Object_var ref = poa->id_to_reference(make_oid("held"), env);

    std::atomic<int> running{0};
    std::atomic<bool> go{false}, deleted{false};
    auto* callback = new BlockingDisconnect;
    callback->running = &running;
    callback->go = &go;
    PortableServer::POAdisconnect::setDisconnect(callback, env);
    std::thread closer([&] { ORBCTL_connection_close(fd); });
    while (running.load() == 0) std::this_thread::yield();

    std::thread unregister([&] {
        CORBA::Environment ev;
        PortableServer::POAdisconnect::setDisconnect(nullptr, ev);
        EXPECT_EQ(running.load(), 0);  // no callback runs any more
        delete callback;
        deleted = true;
    });
    // Waiting for the deletion is bounded: unregistering waits for the
    // callback, which waits for `go`.
    for (int i = 0; i < 200 && !deleted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    go = true;
    unregister.join();
    closer.join();
    poa->deactivate_object(make_oid("held"), env);
}

}  // namespace
