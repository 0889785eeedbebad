// Clients that come and go on several threads while the tick runs: every
// servant that the disconnect callback releases is deleted exactly once.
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

}  // namespace
