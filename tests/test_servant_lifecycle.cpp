// Lifespan timers, condemnation, the delete and lifespan lists and the two
// passes of the tick, and the servant list operations.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <sys/time.h>
#include <string>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore_control.h"
#include "poainfo.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;
using servant_support::TraceCapture;

namespace {

// Counts to the end of the list instead of stopping at the first match, so a servant listed twice
// gives 2. The walk takes no lock and needs a list that no other thread is changing.
int nodes_holding(POA_ServantList* list, PortableServer::ServantBase* s)
{
    int n = 0;
    for (POA_ServantList* node = list; node; node = node->get_next())
        if (node->get_servant() == s)
            ++n;
    return n;
}

// A null list is an empty one and gives 0.
int length(POA_ServantList* list)
{
    int n = 0;
    for (POA_ServantList* node = list; node; node = node->get_next())
        ++n;
    return n;
}

// Ends one request as the dispatcher does: count back, then list the
// servant when it is condemned and idle, both under the request-count lock.
void end_request(PortableServer::ServantBase* s)
{
    // With two requests open, the first call leaves the count at 1 and lists nothing. The second
    // reaches 0 and lists a condemned servant.
    s->remove_ref_counter();
    poa_svt_ref_counter_mutex_reserve();
    if (s->get_to_be_deleted() == 1 && s->get_ref_counter() == 0)
        s->add_delete_list();
    poa_svt_ref_counter_mutex_release();
}

// The delete and lifespan lists are global, so a node left behind by one test would reach the
// next. Both ends of each test therefore check that they are empty.
class ServantLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        servant_support::root_record();
        ASSERT_EQ(servant_delete_list, nullptr);
        ASSERT_EQ(servant_lifespan_list, nullptr);
    }
    void TearDown() override
    {
        // The order matters: expiry moves servants from the lifespan list to the delete list, and
        // the second pass then empties that one. The time lies far enough ahead to end the
        // 1000-second timer that one test leaves running.
        POA_ServantList::end_expired_lifespans(std::time(nullptr) + 1000000);
        POA_ServantList::delete_listed_servants();
        EXPECT_EQ(servant_delete_list, nullptr);
        EXPECT_EQ(servant_lifespan_list, nullptr);
    }
    // The runtime deletes the servant once it is condemned or its lifespan ends; a test that does
    // neither must delete it itself. Each one reports its end to the fixture's counter.
    CountedServant* heap_servant() { return new CountedServant(&destroyed); }

    std::atomic<int> destroyed{0};
};

TEST_F(ServantLifecycleTest, TimerGoesOnTheListOnceMovesAndClears)
{
    CountedServant s;
    CORBA::Environment ev;
    // Taken before the call, so that the earliest possible end is this time plus the lifespan,
    // even if the second changes in between.
    std::time_t before = std::time(nullptr);
    s.set_timer(10, ev);
    // The upper bound is read from the clock set_timer reads: time() is a
    // coarser clock and may still show the previous second.
    timeval after{};
    ::gettimeofday(&after, nullptr);
    EXPECT_GE(s.get_timer(), before + 10);
    EXPECT_LE(s.get_timer(), after.tv_sec + 10);
    EXPECT_EQ(nodes_holding(servant_lifespan_list, &s), 1);

    {
        TraceCapture trace;
        s.set_timer(20, ev);
        // Setting a running timer moves its end. The servant keeps its one node instead of getting
        // a second, which the check below confirms.
        EXPECT_EQ(trace.matching("ServantBase::set_timer [timer is changed .. timer = ").size(), 1u);
    }
    EXPECT_GE(s.get_timer(), before + 20);
    EXPECT_EQ(nodes_holding(servant_lifespan_list, &s), 1);

    // A negative value is refused and changes nothing.
    int end = s.get_timer();
    try {
        s.set_timer(-1, ev);
        ADD_FAILURE() << "no exception";
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
    // The error arrives twice, as a thrown exception and stored in the environment, and both must
    // carry the same minor code.
    CORBA::StExcep::BAD_PARAM* stored = CORBA::StExcep::BAD_PARAM::_narrow(ev.exception());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->minor(), 0x5A580007u);
    EXPECT_EQ(s.get_timer(), end);
    EXPECT_EQ(nodes_holding(servant_lifespan_list, &s), 1);

    {
        TraceCapture trace;
        // Zero is not a lifespan that ends at once. It clears the timer and takes the servant off
        // the list.
        s.set_timer(0, ev);
        EXPECT_TRUE(trace.contains("ServantBase::set_timer [timer is cleared .. timer = 0]"));
    }
    EXPECT_EQ(s.get_timer(), 0);
    EXPECT_EQ(servant_lifespan_list, nullptr);

    // Clearing a timer that is not set changes nothing.
    TraceCapture trace;
    s.set_timer(0, ev);
    // The search text ends in an opening bracket after a space, so it finds only the messages
    // about a change. The lines for the start and end of the call do not match.
    EXPECT_EQ(trace.matching("ServantBase::set_timer [").size(), 0u);
}

TEST_F(ServantLifecycleTest, ServantDeletedByItsApplicationLeavesTheLists)
{
    CORBA::Environment ev;
    {
        // Its destructor has to remove it from the lifespan list when the block ends, or the list
        // would keep a pointer to a dead stack object.
        CountedServant timed;
        timed.set_timer(50, ev);
        CountedServant* condemned = heap_servant();
        condemned->servant_delete();
        delete condemned;  // the application's own delete, before any tick
    }
    EXPECT_EQ(servant_lifespan_list, nullptr);
    EXPECT_EQ(servant_delete_list, nullptr);
    // A node left for the deleted servant would be processed here and the servant destroyed a
    // second time.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 0u);
    // Only the condemned servant was given the counter, so the end of the timed one does not show
    // here.
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ServantLifecycleTest, HugeLifespanDoesNotWrapIntoThePast)
{
    CountedServant s;
    CORBA::Environment ev;
    // The present time plus INT32_MAX seconds does not fit in 32 signed bits. A wrapped sum would
    // be negative, lie before now and let the servant expire in the next pass.
    s.set_timer(INT32_MAX, ev);
    EXPECT_GT(s.get_timer(), std::time(nullptr));
    EXPECT_EQ(POA_ServantList::end_expired_lifespans(std::time(nullptr)), 0u);
    s.set_timer(0, ev);
}

TEST_F(ServantLifecycleTest, IdleServantIsListedAtOnceAndLosesItsTimer)
{
    CountedServant* s = heap_servant();
    CORBA::Environment ev;
    s->set_timer(30, ev);
    // With no request open, one call does it all: it condemns the servant, clears its timer and
    // lists it.
    s->servant_delete();
    EXPECT_EQ(s->get_to_be_deleted(), 1);
    // This flag follows the listing, not the condemnation. For a servant with open requests it
    // stays 0 until the last one ends.
    EXPECT_EQ(s->get_deleted(), 1);
    EXPECT_EQ(nodes_holding(servant_delete_list, s), 1);
    EXPECT_EQ(servant_lifespan_list, nullptr);
    EXPECT_EQ(s->get_timer(), 0);

    // Condemned twice: still one node.
    s->servant_delete();
    EXPECT_EQ(nodes_holding(servant_delete_list, s), 1);

    // The pass reports how many servants it deleted, so the 1 also shows that the second
    // condemnation added nothing.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 1u);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 0u);  // an empty pass
}

TEST_F(ServantLifecycleTest, CondemningAnIdleServantTracesEachStep)
{
    CountedServant* s = heap_servant();
    CORBA::Environment ev;
    s->set_timer(30, ev);
    // The end time is read before the trace starts. The first set_timer line prints the timer as
    // it stood before it was cleared, so the expected text needs the old value.
    std::string end = std::to_string(s->get_timer());
    TraceCapture trace;
    s->servant_delete();
    // The timer is cleared before the servant is listed: once listed, the
    // tick may delete it at any moment.
    const std::vector<std::string> expected = {
        "ServantBase::servant_delete called...",
        "ServantBase::set_timer called...[timer = " + end + "]",
        "ServantBase::set_timer [timer is cleared .. timer = 0]",
        "ServantBase::set_timer end...",
        "ServantBase::servant_delete [timer of Servant is cleared...]",
        "ServantBase::add_delete_list called...",
        "ServantBase::add_delete_list [Servant is added on DeleteList]",
        "ServantBase::add_delete_list end...",
        "ServantBase::servant_delete [ServantBase::add_delete_list invoke]",
        "ServantBase::servant_delete end...",
    };
    // The whole list is compared, so an extra line or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(trace.lines(), expected);
    trace.clear();
    // The servant is still listed, so this second call must find it there and add no node. The
    // fixture's TearDown deletes it.
    s->add_delete_list();
    EXPECT_TRUE(trace.contains("ServantBase::add_delete_list [Servant is already added DeleteList]"));
}

TEST_F(ServantLifecycleTest, BusyServantIsDeletedOnlyAfterItsLastRequest)
{
    CountedServant* s = heap_servant();
    // Two requests are open, so the servant has to survive the end of the first one.
    s->add_ref_counter();
    s->add_ref_counter();
    {
        TraceCapture trace;
        s->servant_delete();
        EXPECT_TRUE(trace.contains("ServantBase::servant_delete [Servant is to be deleted...]"));
    }
    EXPECT_EQ(s->get_to_be_deleted(), 1);
    // It is condemned but not listed, which is why the pass below finds nothing to delete.
    EXPECT_EQ(s->get_deleted(), 0);
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 0u);

    end_request(s);
    EXPECT_EQ(servant_delete_list, nullptr);
    // One request is still running, so the tick must not touch the servant although it is
    // condemned.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 0u);
    EXPECT_EQ(destroyed.load(), 0);

    end_request(s);  // the last one lists it
    EXPECT_EQ(nodes_holding(servant_delete_list, s), 1);
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 1u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ServantLifecycleTest, DefaultServantIsNeverCondemned)
{
    CountedServant s;
    // One use as a default servant is enough to make servant_delete leave the servant alone: it is
    // neither marked nor listed.
    s.add_default_servant_ref();
    s.servant_delete();
    EXPECT_EQ(s.get_to_be_deleted(), 0);
    EXPECT_EQ(servant_delete_list, nullptr);
    s.rem_default_servant_ref();
}

TEST_F(ServantLifecycleTest, ListedServantThatBecameADefaultServantIsKept)
{
    CountedServant* s = heap_servant();
    s->servant_delete();
    s->add_default_servant_ref();  // a POA took it meanwhile
    // The pass checks the default servant count again, since it may have risen after the listing.
    // It skips the servant but keeps its node, so a later pass can still delete it.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 0u);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(nodes_holding(servant_delete_list, s), 1);
    s->rem_default_servant_ref();
    // The node was kept, so no second condemnation is needed once the POA has given the servant
    // up.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 1u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(ServantLifecycleTest, DeletionTakesTheServantOutOfEveryMapFirst)
{
    // Activated in two POAs but never given a reference: its reference list
    // names none of its map entries.
    POAInfo* p1 = servant_support::make_child_poa();
    // The second POA shows that the search covers more than one map. The same id is used in both,
    // so each entry has to go from its own map.
    POAInfo* p2 = servant_support::make_child_poa();
    CountedServant* s = heap_servant();
    // This servant shares a map with the condemned one. Its entry must survive, which shows that
    // entries are removed by servant and not by clearing the map.
    CountedServant other;
    CORBA::Environment ev;
    p1->activate_object_with_id(make_oid("orphan"), s, ev);
    p1->activate_object_with_id(make_oid("orphan2"), s, ev);
    p1->activate_object_with_id(make_oid("neighbour"), &other, ev);
    p2->activate_object_with_id(make_oid("orphan"), s, ev);
    // This is the condition the test depends on. With no references recorded, the deletion can
    // find the entries only by looking through the maps.
    ASSERT_EQ(s->_object_ref, nullptr);

    s->servant_delete();
    // The maps have to be cleared before the object is destroyed, or a later lookup would return a
    // pointer to freed memory.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 1u);
    EXPECT_EQ(destroyed.load(), 1);

    PortableServer::ObjectId orphan = make_oid("orphan"), orphan2 = make_oid("orphan2"),
                             neighbour = make_oid("neighbour");
    EXPECT_EQ(p1->active_object_map->findServantById(&orphan), nullptr);
    EXPECT_EQ(p1->active_object_map->findServantById(&orphan2), nullptr);
    EXPECT_EQ(p2->active_object_map->findServantById(&orphan), nullptr);
    EXPECT_EQ(p1->active_object_map->findServantById(&neighbour), &other);
    // A lookup through the POA reports the object as not active, just as for an id that was never
    // activated.
    EXPECT_THROW(p1->id_to_servant(orphan, ev), PortableServer::POA::ObjectNotActive);

    // The neighbour is still active in this map, so the POA is destroyed while that servant
    // exists.
    servant_support::destroy_poa(p1);
    servant_support::destroy_poa(p2);
}

TEST_F(ServantLifecycleTest, ExpiredLifespansEndTogether)
{
    POAInfo* poa = servant_support::make_child_poa();
    CountedServant* first = heap_servant();
    CountedServant* second = heap_servant();
    CountedServant* later = heap_servant();
    CountedServant default_servant;
    CORBA::Environment ev;
    poa->activate_object_with_id(make_oid("first"), first, ev);
    // The caller owns the returned reference and needs no use of it, so it is released at once.
    CORBA::release(poa->id_to_reference(make_oid("first"), ev));
    // The timers are set out of order, with 5, 1, 1000 and 1 seconds, so the pass has to look
    // beyond a servant that is not yet due.
    second->set_timer(5, ev);
    first->set_timer(1, ev);
    later->set_timer(1000, ev);
    default_servant.add_default_servant_ref();
    default_servant.set_timer(1, ev);
    int first_end = first->get_timer();

    // At now plus 10 the ends at 1, 5 and 1 seconds have passed. The result is 3 because it counts
    // the default servant too, although that one is not condemned.
    EXPECT_EQ(POA_ServantList::end_expired_lifespans(std::time(nullptr) + 10), 3u);
    // Both expired servants are off the list, condemned and listed; the
    // expired one kept its old end.
    EXPECT_EQ(length(servant_lifespan_list), 1);
    EXPECT_EQ(nodes_holding(servant_lifespan_list, later), 1);
    // This differs from a direct servant_delete, which sets the timer back to 0.
    EXPECT_EQ(first->get_timer(), first_end);
    EXPECT_EQ(nodes_holding(servant_delete_list, first), 1);
    EXPECT_EQ(nodes_holding(servant_delete_list, second), 1);
    // Its references went at once.
    PortableServer::ObjectId oid = make_oid("first");
    // The servant still exists at this point and waits for the delete pass, but it can no longer
    // be reached through its reference or its id.
    EXPECT_EQ(first->get_ObjectReference(poa->poa_object, &oid), nullptr);
    EXPECT_EQ(poa->active_object_map->findServantById(&oid), nullptr);
    // The default servant leaves the list but is not condemned.
    EXPECT_EQ(default_servant.get_to_be_deleted(), 0);

    // Three lifespans ended but only two servants are deleted, as the default servant was never
    // listed. The one with 1000 seconds stays for TearDown.
    EXPECT_EQ(POA_ServantList::delete_listed_servants(), 2u);
    EXPECT_EQ(destroyed.load(), 2);
    default_servant.rem_default_servant_ref();
    servant_support::destroy_poa(poa);
}

TEST_F(ServantLifecycleTest, NothingExpiresBeforeItsTime)
{
    CountedServant s;
    CORBA::Environment ev;
    s.set_timer(100, ev);
    EXPECT_EQ(POA_ServantList::end_expired_lifespans(std::time(nullptr)), 0u);
    // One second before the end is the latest whole second at which the servant must still be
    // kept.
    EXPECT_EQ(POA_ServantList::end_expired_lifespans(s.get_timer() - 1), 0u);
    EXPECT_EQ(nodes_holding(servant_lifespan_list, &s), 1);
    // The timer is cleared before the servant leaves its scope, so the lifespan list is already
    // empty by then.
    s.set_timer(0, ev);
}

// Works on a local root, so the global lists and the fixture are not needed. The nodes only point
// at the servants, which stay on the stack.
TEST(ServantList, AddRemoveSearch)
{
    CountedServant a, b, c;
    POA_ServantList* root = nullptr;
    // A null root is a valid empty list for searching, removing and adding; the first add makes
    // the root.
    EXPECT_EQ(POA_ServantList::search_servant(root, &a), 0);
    POA_ServantList::remove_servant(root, &a);  // empty list: nothing
    EXPECT_EQ(root, nullptr);

    POA_ServantList::add_servant(root, &a);
    POA_ServantList::add_servant(root, &b);
    POA_ServantList::add_servant(root, &a);  // no duplicate test
    POA_ServantList::add_servant(root, &c);
    EXPECT_EQ(length(root), 4);
    // The first servant is still at the head after three more adds, so new nodes go to the tail.
    EXPECT_EQ(root->get_servant(), &a);
    // No node holds null, so searching for it finds nothing and removing it leaves all four nodes.
    EXPECT_EQ(POA_ServantList::search_servant(root, nullptr), 0);
    POA_ServantList::remove_servant(root, nullptr);
    EXPECT_EQ(length(root), 4);

    // The steps build on each other: each one works on the list that the step before has left.
    struct Step {
        PortableServer::ServantBase* remove;
        std::vector<PortableServer::ServantBase*> after;
    };
    // The list starts as a, b, a, c. Removing a drops only the head and leaves b, a, c, so the
    // second a goes in the last step.
    const Step steps[] = {
        {&a, {&b, &a, &c}},  // the first node holding it
        {&c, {&b, &a}},      // the tail
        {&c, {&b, &a}},      // not there: nothing
        {&b, {&a}},          // the head
        {&a, {}},
    };
    for (const Step& step : steps) {
        // The root is passed by reference, because removing the head has to move it to the next
        // node.
        POA_ServantList::remove_servant(root, step.remove);
        std::vector<PortableServer::ServantBase*> now;
        for (POA_ServantList* n = root; n; n = n->get_next())
            now.push_back(n->get_servant());
        EXPECT_EQ(now, step.after);
        for (PortableServer::ServantBase* s : step.after)
            EXPECT_EQ(POA_ServantList::search_servant(root, s), 1);
    }
    // Removing the last node sets the root back to null, so the list could be filled again from
    // here.
    EXPECT_EQ(root, nullptr);
}

}  // namespace
