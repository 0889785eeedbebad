// Two requests for one inactive object of a servant-activator POA may both
// incarnate it, and both servants are entered under the id. When the client
// of the second goes away and the disconnect callback releases its servant,
// only that servant's entry goes: the first servant stays active under the
// id, is etherealized by deactivate_object, and both are deleted. (The
// release used to empty the first entry of the id, so the first servant was
// in no map any more and never given back.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "portableserver_servantactivator_impl.h"
#include "requests_support.h"

namespace {

using hardtest::CountedServant;

// Lets two incarnations meet, then returns them one after the other, and
// notes the connection each came on.
class PairActivator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment&) override
    {
        int32_t fd = 0;
        unsigned char is_ipv6 = 0, addr[16];
        CORBA_Environment cenv{};
        WZ_ext_get_client_info_ip6(&fd, &is_ipv6, addr, nullptr, nullptr, &cenv);
        std::unique_lock<std::mutex> lock(m);
        int me = arrived++;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
        if (me == 1) {
            lock.unlock();   // the other one is entered first
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            lock.lock();
        }
        CountedServant* s = new CountedServant('p');
        made.push_back(s);
        fds.push_back(fd);
        return s;
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override
    {
        std::lock_guard<std::mutex> g(m);
        etherealized.push_back(servant);
        servant->servant_delete();
    }

    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<CountedServant*> made;
    std::vector<int32_t> fds;
    std::vector<PortableServer::ServantBase*> etherealized;
};

class ReleaseAll : public PortableServer::POAdisconnect {
public:
    CORBA::Boolean release_instance(PortableServer::POA*, PortableServer::ServantBase*,
                                    PortableServer::ObjectId&, CORBA::Environment&) override
    {
        ++released;
        return 1;
    }
    std::atomic<int> released{0};
};

TEST(FaultsIncarnationConcurrency, DisconnectReleasesOnlyItsOwnServant)
{
    CORBA::Environment env;
    PortableServer::POA* root = reqtest::root_poa();
    PortableServer::POAManager_var mgr = root->the_POAManager(env);
    mgr->activate(env);
    PortableServer::POA* poa = reqtest::make_poa(
        root, "pair", {{'a', PortableServer::USER_ID}, {'p', PortableServer::USE_SERVANT_MANAGER}});
    PairActivator activator;
    poa->set_servant_manager(&activator, env);
    ReleaseAll release;
    PortableServer::POAdisconnect::setDisconnect(&release, env);
    const long deleted_before = CountedServant::deleted.load();

    PortableServer::ObjectId id = reqtest::make_oid("twice");
    CORBA::Object* ref = poa->create_reference_with_id(id, "IDL:Faults/Pair:1.0", env);
    const unsigned char a1[4] = {127, 0, 0, 11}, a2[4] = {127, 0, 0, 12};
    int32_t fd1 = ORBCTL_connection_open(0, a1), fd2 = ORBCTL_connection_open(0, a2);
    ORBCTL_pending* p1 = ORBCTL_request_async(fd1, ref->get_ref(), "ping", 1, nullptr, 0);
    ORBCTL_pending* p2 = ORBCTL_request_async(fd2, ref->get_ref(), "ping", 1, nullptr, 0);
    for (ORBCTL_pending* p : {p1, p2}) {
        ORBCTL_reply r;
        ASSERT_EQ(ORBCTL_request_wait(p, 10000, &r), 1);
        EXPECT_TRUE(r.replied && r.status == 0);
        ORBCTL_reply_free(&r);
        ORBCTL_request_free(p);
    }
    ASSERT_EQ(activator.made.size(), 2u);
    // The servant the id finds first; the other one's client goes away.
    PortableServer::ServantBase* first = poa->id_to_servant(id, env);
    ASSERT_TRUE(first == activator.made[0] || first == activator.made[1]);
    int32_t second_fd = activator.fds[first == activator.made[0] ? 1 : 0];
    ASSERT_TRUE(second_fd == fd1 || second_fd == fd2);

    ORBCTL_connection_close(second_fd);   // releases the second servant only
    EXPECT_EQ(release.released.load(), 1);
    EXPECT_EQ(poa->id_to_servant(id, env), first);
    poa->deactivate_object(id, env);
    ASSERT_EQ(activator.etherealized.size(), 1u);
    EXPECT_EQ(activator.etherealized[0], first);

    ORBCTL_connection_close(second_fd == fd1 ? fd2 : fd1);
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);
    CORBA::release(ref);
    poa->destroy(1, 1, env);
    CORBA::release(poa);
    for (int i = 0; i < 50 && CountedServant::deleted.load() - deleted_before < 2; ++i) {
        ORBCTL_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(CountedServant::deleted.load() - deleted_before, 2);
    EXPECT_EQ(CountedServant::deleted_twice.load(), 0);
}

}  // namespace
