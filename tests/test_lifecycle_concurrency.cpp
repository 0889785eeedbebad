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

// Incarnates a new PingServant for every object; the servants are the POA
// runtime's to delete once condemned.
class MakingActivator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa,
                                           CORBA::Environment& env) override {
        ++made;
        return new PingServant;
    }
    std::atomic<int> made{0};
};

// Releases, keeps, or throws, as told.
class TestDisconnect : public PortableServer::POAdisconnect {
public:
    enum Mode { RELEASE, KEEP, THROW };
    Mode mode = RELEASE;
    std::atomic<int> offers{0};
    std::mutex mutex;
    std::vector<std::string> offered_ids;
    CORBA::Boolean release_instance(PortableServer::POA* poa, PortableServer::ServantBase* servant,
                                    PortableServer::ObjectId& oid, CORBA::Environment& env) override {
        ++offers;
        {
            std::lock_guard<std::mutex> g(mutex);
            offered_ids.push_back(oid_text(oid));
        }
        if (mode == THROW) throw CORBA::StExcep::INTERNAL();
        return mode == RELEASE;
    }
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var mgr = root->the_POAManager(env);
        mgr->activate(env);
        ORBCTL_tick();  // start from an empty delete list
        destroyed_before = PingServant::destroyed.load();
    }
    void TearDown() override {
        PortableServer::POAdisconnect::setDisconnect(nullptr, env);
        for (PortableServer::POA* p : poas) {
            try {
                p->destroy(0, 0, env);
            } catch (CORBA::Exception&) {
            }
            CORBA::release(p);
        }
        ORBCTL_tick();
    }
    PortableServer::POA* activator_poa(const char* base, MakingActivator* activator) {
        static int n = 0;
        std::string name = std::string(base) + std::to_string(++n);
        PortableServer::POA* poa =
            make_poa(root, name.c_str(), {{'a', PortableServer::USER_ID},
                                          {'p', PortableServer::USE_SERVANT_MANAGER}});
        poa->set_servant_manager(activator, env);
        poas.push_back(poa);
        return poa;
    }
    int destroyed() { return PingServant::destroyed.load() - destroyed_before; }

    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
    std::vector<PortableServer::POA*> poas;
    int destroyed_before = 0;
};

// Many clients activate objects, call them and go away while the tick runs;
// every released servant is deleted exactly once.
TEST_F(LifecycleTest, SoakOfClientsComingAndGoing) {
    MakingActivator activator;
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
    // The activator is this test's: the POA goes before it does.
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);
    poa->destroy(0, 0, env);
    CORBA::release(poa);
    poas.clear();
}

}  // namespace
