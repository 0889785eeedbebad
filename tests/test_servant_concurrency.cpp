// Servants under concurrent use: withdrawing a POA's references while the
// servants' references are removed, condemnation racing with requests, and
// the tick racing with timers and condemnation.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore.h"
#include "poainfo.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;

namespace {

// The dispatcher's first step: a count is taken only from a live servant.
bool begin_request(PortableServer::ServantBase* s)
{
    return poa_take_request_count(s);
}

// Its last: the last request of a condemned servant lists it.
void end_request(PortableServer::ServantBase* s)
{
    if (s->give_request())
        s->add_delete_list();
}

TEST(ServantConcurrency, WithdrawingAPoasReferencesNeverWaitsOnTheServants)
{
    servant_support::root_record();
    POAInfo* poa = servant_support::make_child_poa();
    CountedServant servant;
    CORBA::Environment ev;
    // The ids c0 to c15 come round again in each of the 24 rounds, so activations keep meeting
    // entries that the withdrawer may or may not have removed yet.
    const int kObjects = 16;
    std::atomic<bool> stop{false};
    // The map exists before the threads start; its first block never changes.
    poa->activate_object_with_id(make_oid("first"), &servant, ev);
    // The pointer is read once, before the threads exist, so the withdrawer never has to read the
    // POA's field while it runs.
    ActiveObjectMap* map = poa->active_object_map;

    std::thread remover([&] {
        while (!stop)
            servant.deactivate_ObjectReference();
    });
    // This thread goes from the map to its servants while the remover starts at the servant's
    // references. A lock order that differs between the two paths would show up here as a hang.
    std::thread withdrawer([&] {
        while (!stop)
            map->clear_servants(poa->poa_object);
    });
    for (int round = 0; round < 24; ++round)
        for (int i = 0; i < kObjects; ++i) {
            CORBA::Environment e;
            PortableServer::ObjectId oid = make_oid("c" + std::to_string(i));
            // An id from an earlier round may still be active, and activating it again raises an
            // exception. That is an expected outcome of the race, so the id is skipped.
            try {
                poa->activate_object_with_id(oid, &servant, e);
            } catch (const CORBA::Exception&) {
                continue;
            }
            // Record and bind a reference as the dispatcher records a target.
            CORBA::Object* ref = poa->create_reference_with_id(oid, "IDL:Test/Counted:1.0", e);
            CORBA_Environment cenv{};
            // The binding is made with the POA semaphore held, and the release has to follow
            // before the servant is told of the reference.
            QJ_poa_sem_reserve(0, __LINE__);
            CORBA_ORB_bind_object2(POAInfo::_orb, ref->get_ref(), nullptr, &cenv);
            QJ_poa_sem_release(0, __LINE__);
            servant.set_ObjectReference(poa->poa_object, ref, 1, POAInfo::_boa, nullptr);
            CORBA::release(ref);
        }
    // Both loops end only on this flag, so it must be set before the joins.
    stop = true;
    remover.join();
    withdrawer.join();
    // References recorded after the remover's last turn are still there. They are removed before
    // the POA is destroyed and the servant leaves its scope.
    servant.deactivate_ObjectReference();
    servant_support::destroy_poa(poa);
}

TEST(ServantConcurrency, CondemnedServantTakesNoNewRequestsAndIsListedOnce)
{
    servant_support::root_record();
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> destroyed{0};
        CountedServant* s = new CountedServant(&destroyed);
        std::atomic<bool> condemned{false};
        std::atomic<int> late_requests{0};
        std::vector<std::thread> requests;
        for (int t = 0; t < 4; ++t)
            requests.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    // Read before the request begins. If it is already true, servant_delete has
                    // returned and a request that still gets in is a real error. Read afterwards,
                    // it would also blame requests that began in time.
                    bool was_condemned = condemned.load();
                    if (!begin_request(s))
                        continue;
                    if (was_condemned)
                        ++late_requests;
                    end_request(s);
                }
            });
        std::thread killer([&] {
            s->servant_delete();
            // Set only after servant_delete has returned, so true means that the condemnation is
            // complete.
            condemned = true;
        });
        // The pass below deletes the servant, so each thread that uses it has to be joined first.
        killer.join();
        for (std::thread& t : requests)
            t.join();
        EXPECT_EQ(late_requests.load(), 0);
        EXPECT_EQ(s->get_deleted(), 1);
        // Either the condemnation or the end of a last request may list the servant. A result of
        // exactly 1 shows that it was listed, and only once.
        EXPECT_EQ(POA_ServantList::delete_listed_servants(), 1u);
        EXPECT_EQ(destroyed.load(), 1);
    }
}

TEST(ServantConcurrency, TickRacingTimersAndCondemnationDeletesEachServantOnce)
{
    servant_support::root_record();
    const int kServants = 200;
    std::atomic<int> destroyed{0};
    std::vector<CountedServant*> servants;
    for (int i = 0; i < kServants; ++i)
        servants.push_back(new CountedServant(&destroyed));

    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop) {
            POA_ServantList::delete_listed_servants();
            // The pass is given a time 100 seconds ahead. The lifespans are 1 to 7 seconds, so a
            // timed servant expires at the next pass without real waiting.
            POA_ServantList::end_expired_lifespans(std::time(nullptr) + 100);
        }
    });
    // Half expire through their lifespan, half are condemned directly; each
    // servant is touched only by the thread that owns it until it is handed
    // to the runtime.
    std::vector<std::thread> owners;
    // Each thread takes every fourth servant, 50 in all. The step of 4 keeps the parity of t, so
    // threads 1 and 3 set timers while threads 0 and 2 condemn.
    for (int t = 0; t < 4; ++t)
        owners.emplace_back([&, t] {
            CORBA::Environment ev;
            for (int i = t; i < kServants; i += 4) {
                // The lifespan is never 0, which would clear the timer instead of setting it: i =
                // 7 gives 1 and i = 13 gives 7.
                if (i % 2)
                    servants[i]->set_timer(1 + i % 7, ev);
                else
                    servants[i]->servant_delete();
            }
        });
    for (std::thread& t : owners)
        t.join();
    // The tick thread does the deleting, so it may be stopped only when the last servant is gone.
    while (destroyed.load() < kServants)
        std::this_thread::yield();
    stop = true;
    tick.join();
    // A higher number would mean that a servant was destroyed twice.
    EXPECT_EQ(destroyed.load(), kServants);
    EXPECT_EQ(servant_delete_list, nullptr);
    EXPECT_EQ(servant_lifespan_list, nullptr);
}

}  // namespace
