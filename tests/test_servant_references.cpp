// A servant's reference list: storing, finding and clearing references,
// removing them all (also for POAs that were destroyed meanwhile), and the
// map operations that withdraw a POA's references and etherealize its
// objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "activeobjectmap.h"
#include "orbcore.h"
#include "orbcore_control.h"
#include "poainfo.h"
#include "servant_support.h"

using servant_support::CountedServant;
using servant_support::make_oid;
using servant_support::TraceCapture;

namespace {

// The tests drive a servant's reference list through its own calls and through the active object
// map, then check the outcome in the public list, the map, the trace text and the recorded unbind
// calls. Each test gets a fresh child POA from the fixture, and references are made in that POA
// without being active in it. A reference that set_ObjectReference accepts with a _dsi_routine of
// 0 belongs to the list; after a null result the caller must still release it. Entries are cleared
// in place rather than unlinked, so the checks tell live entries from cleared ones by their null
// fields.
const char* const kIntf = "IDL:Test/Counted:1.0";

int list_length(PortableServer::ServantBase& s)
{
    // Counts cleared entries as well as live ones, because the walk looks only at the links. Two
    // stored, one cleared and one more stored gives 3.
    int n = 0;
    for (PortableServer::ObjectRefList* e = s._object_ref; e; e = e->get_next())
        ++n;
    return n;
}

class ServantReferenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        servant_support::root_record();
        record = servant_support::make_child_poa();
        // A failure here leaves SetUp before the null record is read on the next line.
        ASSERT_NE(record, nullptr);
        poa = record->poa_object;
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp gave up, so record may be null. The servants are fixture
        // members and are destroyed only after this, so a test may end with them still active in
        // the POA.
        if (record)
            servant_support::destroy_poa(record);
    }

    // A new reference of this POA for `id` (not bound).
    CORBA::Object* reference(const std::string& id, POAInfo* in = nullptr)
    {
        CORBA::Environment ev;
        // The caller owns the result and must either release it or hand it to a servant's list.
        return (in ? in : record)->create_reference_with_id(make_oid(id), kIntf, ev);
    }
    void activate(const std::string& id, PortableServer::ServantBase* s)
    {
        CORBA::Environment ev;
        record->activate_object_with_id(make_oid(id), s, ev);
    }

    POAInfo* record = nullptr;
    PortableServer::POA* poa = nullptr;
    CountedServant servant;
    CountedServant other;  // outlives the POA like servant
};

TEST_F(ServantReferenceTest, OneEntryPerPoaAndId)
{
    PortableServer::ObjectId oid = make_oid("obj");
    CORBA::Object* ior = reference("obj");
    // _dsi_routine 0: the list takes the reference itself.
    EXPECT_EQ(servant.set_ObjectReference(poa, ior, 0, POAInfo::_boa, nullptr), ior);
    EXPECT_EQ(servant.get_ObjectReference(poa, &oid), ior);

    // The same pair again: nothing stored, the caller keeps its reference.
    CORBA::Object* again = reference("obj");
    EXPECT_EQ(servant.set_ObjectReference(poa, again, 0, POAInfo::_boa, nullptr), nullptr);
    EXPECT_EQ(servant.get_ObjectReference(poa, &oid), ior);
    CORBA::release(again);

    // _dsi_routine 1: the request's reference stays the request's; a new
    // object for the same core reference is stored.
    CORBA::Object* request_target = reference("other");
    // With no id argument the entry is filed under the id inside the reference, here "other", so
    // it does not collide with the live "obj" entry.
    CORBA::Object* stored = servant.set_ObjectReference(poa, request_target, 1, POAInfo::_boa, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, request_target);
    EXPECT_EQ(stored->get_ref(), request_target->get_ref());
    CORBA::release(request_target);  // the stored one still holds its own count

    // Three references were offered: "obj" and "other" were stored, and the repeated "obj" added
    // no entry.
    EXPECT_EQ(list_length(servant), 2);
    // Clears both entries while the POA still exists, since TearDown destroys it next.
    servant.deactivate_ObjectReference();
}

TEST_F(ServantReferenceTest, NullArgumentsStoreAndFindNothing)
{
    PortableServer::ObjectId oid = make_oid("obj");
    CORBA::Object* ior = reference("obj");
    TraceCapture trace;
    EXPECT_EQ(servant.set_ObjectReference(nullptr, ior, 0, POAInfo::_boa, nullptr), nullptr);
    EXPECT_EQ(servant.set_ObjectReference(poa, nullptr, 0, POAInfo::_boa, nullptr), nullptr);
    // The POA and the id are both valid here, so it is the empty list that ends this call early,
    // and likewise the clear that follows. Had either store above succeeded, neither trace text
    // would appear.
    EXPECT_EQ(servant.get_ObjectReference(poa, &oid), nullptr);
    servant.clear_ObjectReference(poa, &oid);
    EXPECT_TRUE(trace.contains("ServantBase::set_ObjectReference end...[poa or ior is NULL]"));
    EXPECT_TRUE(trace.contains("ServantBase::get_ObjectReference end...[poa or oid or _object_ref is NULL]"));
    EXPECT_TRUE(trace.contains(
        "ServantBase::clear_ObjectReference end...[poa or oid or ior or _object_ref = NULL]"));
    EXPECT_EQ(servant._object_ref, nullptr);
    // Both stores returned null, so this reference never changed hands.
    CORBA::release(ior);
}

TEST_F(ServantReferenceTest, ReferenceDataWithoutAWholeIdStoreNothing)
{
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    unsigned char junk[] = {9, 0, 0, 0, 'x'};  // says 9 name bytes, holds 1
    // Length and maximum are both 5, the real size of the array. Believing the 9 name bytes would
    // mean reading 8 bytes past its end, so the store has to refuse the data instead.
    CORBA_sequence_octet data{sizeof junk, sizeof junk, junk};
    CORBA::Object* ior = new CORBA::Object(QJ_create_object_reference(&data, kIntf, "junk", &env));
    EXPECT_EQ(servant.set_ObjectReference(poa, ior, 0, POAInfo::_boa, nullptr), nullptr);
    EXPECT_EQ(servant._object_ref, nullptr);
    CORBA::release(ior);
}

TEST_F(ServantReferenceTest, DefaultServantEntryKeepsItsOwnIdCopy)
{
    // Until the matching rem_default_servant_ref, a store without an id is refused, whereas for an
    // ordinary servant the id is taken from the reference.
    servant.add_default_servant_ref();
    PortableServer::ObjectId* default_id = new PortableServer::ObjectId(make_oid("default"));
    CORBA::Object* target = reference("some-request-target");
    // Without an id nothing is stored for a default servant.
    EXPECT_EQ(servant.set_ObjectReference(poa, target, 1, POAInfo::_boa, nullptr), nullptr);
    // The entry is filed under "default", not under the target's own id "some-request-target".
    CORBA::Object* stored = servant.set_ObjectReference(poa, target, 1, POAInfo::_boa, default_id);
    ASSERT_NE(stored, nullptr);
    delete default_id;  // the POA replaces its default servant: the entry stays valid
    // A separate object with the same bytes, so the lookup can succeed only by comparing contents,
    // not addresses.
    PortableServer::ObjectId lookup = make_oid("default");
    EXPECT_EQ(servant.get_ObjectReference(poa, &lookup), stored);
    CORBA::release(target);
    servant.rem_default_servant_ref();
    servant.deactivate_ObjectReference();
}

TEST_F(ServantReferenceTest, ClearedEntryStaysAndANewOneIsAppended)
{
    PortableServer::ObjectId oid = make_oid("obj");
    // The results can be ignored: with a _dsi_routine of 0 the list takes over each new reference.
    servant.set_ObjectReference(poa, reference("obj"), 0, POAInfo::_boa, nullptr);
    servant.set_ObjectReference(poa, reference("second"), 0, POAInfo::_boa, nullptr);
    {
        TraceCapture trace;
        servant.clear_ObjectReference(poa, &oid);
        EXPECT_TRUE(trace.contains(
            "ServantBase::clear_ObjectReference end...[poa_info is cleard and obj_ref is deleted]"));
        // The list still holds "second", so this call gets past the empty-list check and ends at
        // the search instead, which no longer matches the cleared entry.
        servant.clear_ObjectReference(poa, &oid);
        EXPECT_TRUE(trace.contains("ServantBase::clear_ObjectReference end...[ior is not found in _object_ref]"));
    }
    EXPECT_EQ(servant.get_ObjectReference(poa, &oid), nullptr);
    CORBA::Object* again = reference("obj");
    EXPECT_EQ(servant.set_ObjectReference(poa, again, 0, POAInfo::_boa, nullptr), again);
    // The three are the cleared "obj", "second" and the new "obj". This has to be an ASSERT
    // because the lines below follow two links without testing for null.
    ASSERT_EQ(list_length(servant), 3);
    PortableServer::ObjectRefList* head = servant._object_ref;
    EXPECT_EQ(head->get_poa(), nullptr);  // the cleared entry keeps its place
    EXPECT_EQ(head->get_next()->get_next()->get_object_ref(), again);
    servant.deactivate_ObjectReference();
}

TEST_F(ServantReferenceTest, DeactivateRemovesMapEntriesAndUnbindsEveryReference)
{
    activate("a1", &servant);
    activate("a2", &servant);
    CORBA::Environment ev;
    CORBA::Object* r1 = record->id_to_reference(make_oid("a1"), ev);
    CORBA::Object* r2 = record->id_to_reference(make_oid("a2"), ev);
    ASSERT_NE(r1, nullptr);
    ASSERT_NE(r2, nullptr);
    void* core1 = r1->get_ref();
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    // This extra count keeps the core reference alive after the list lets go of its own, so its
    // bound state can still be asked for.
    void* keep1 = CORBA_object_duplicate(core1, &env);  // to look at it afterwards
    CORBA::release(r1);
    CORBA::release(r2);
    // The binding outlasts the release of the caller's references; it is deactivation that must
    // end it.
    EXPECT_TRUE(WZ_object_is_bound(keep1));

    servant.deactivate_ObjectReference();
    EXPECT_FALSE(WZ_object_is_bound(keep1));
    PortableServer::ObjectId a1 = make_oid("a1"), a2 = make_oid("a2");
    // Deactivation reaches beyond the list: both ids must also be gone from the POA's map.
    EXPECT_EQ(record->active_object_map->findServantById(&a1), nullptr);
    EXPECT_EQ(record->active_object_map->findServantById(&a2), nullptr);
    for (PortableServer::ObjectRefList* e = servant._object_ref; e; e = e->get_next()) {
        EXPECT_EQ(e->get_poa(), nullptr);
        EXPECT_EQ(e->get_oid(), nullptr);
        EXPECT_EQ(e->get_object_ref(), nullptr);
    }
    // A second call finds nothing left to do.
    ORBCTL_records_clear();
    servant.deactivate_ObjectReference();
    // The records were emptied just before the second call, so an unbind counted here could come
    // only from that call.
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_UNBIND), 0u);
    CORBA_object_release(keep1, &env);
}

TEST_F(ServantReferenceTest, EntriesOfADestroyedPoaAreNeverFollowed)
{
    // The servant met a POA that is gone now (for example through a servant
    // manager): its entry names a facade that no longer exists.
    POAInfo* gone = servant_support::make_child_poa();
    CORBA::Object* ior = reference("met", gone);
    void* core = ior->get_ref();
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    // Bound by hand because the object was never activated, so that deactivation has a binding to
    // undo.
    CORBA_ORB_bind_object2(POAInfo::_orb, core, nullptr, &env);
    void* keep = CORBA_object_duplicate(core, &env);
    PortableServer::POA* dead_facade = gone->poa_object;
    ASSERT_EQ(servant.set_ObjectReference(dead_facade, ior, 0, POAInfo::_boa, nullptr), ior);
    servant.set_ObjectReference(poa, reference("here"), 0, POAInfo::_boa, nullptr);
    // The servant's list still holds an entry with this POA's address when the POA goes.
    servant_support::destroy_poa(gone);

    std::vector<PortableServer::ObjectRefEntry> live = servant.live_ObjectReferences();
    // Two entries were stored, but the one for the destroyed POA must be left out, leaving only
    // "here".
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].poa, poa);

    // Under AddressSanitizer a read through the dead facade would fail here.
    servant.deactivate_ObjectReference();
    EXPECT_FALSE(WZ_object_is_bound(keep));  // unbound and cleared all the same
    // The entry for the destroyed POA was stored first, so it is the head of the list.
    EXPECT_EQ(servant._object_ref->get_poa(), nullptr);
    EXPECT_TRUE(servant.live_ObjectReferences().empty());
    CORBA_object_release(keep, &env);
}

TEST_F(ServantReferenceTest, ClearServantsWithdrawsReferencesAndKeepsEntries)
{
    activate("c1", &servant);
    activate("c2", &other);
    CORBA::Environment ev;
    // The caller's references are dropped at once, so the two unbinds counted below are for what
    // the servants' lists hold.
    CORBA::release(record->id_to_reference(make_oid("c1"), ev));
    CORBA::release(record->id_to_reference(make_oid("c2"), ev));

    ORBCTL_records_clear();
    record->active_object_map->clear_servants(poa);
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_UNBIND), 2u);
    PortableServer::ObjectId c1 = make_oid("c1");
    EXPECT_EQ(servant.get_ObjectReference(poa, &c1), nullptr);
    // Unlike deactivate_ObjectReference, clear_servants withdraws the references but leaves the
    // objects active in the map.
    EXPECT_EQ(record->active_object_map->findServantById(&c1), &servant);

    ORBCTL_records_clear();
    record->active_object_map->clear_servants(poa);
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_UNBIND), 0u);
}

// Records what it is handed; optionally calls back into the map from
// another thread, or throws.
class RecordingActivator : public PortableServer::ServantActivator {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment&) override
    {
        return nullptr;
    }
    void etherealize(const PortableServer::ObjectId& oid, PortableServer::POA* adapter,
                     PortableServer::ServantBase* serv, CORBA::Boolean cleanup,
                     CORBA::Boolean remaining, CORBA::Environment&) override
    {
        // The id is bytes with a length and need not end in a null, so the length is passed, and
        // the copy stays valid after the callback.
        handed.push_back(std::string(reinterpret_cast<const char*>(oid.get_buffer()), oid.length()));
        servants.push_back(serv);
        EXPECT_EQ(adapter, expected_poa);
        // These are the 1 and 0 that both tests pass to the map's etherealize, expected to arrive
        // unchanged.
        EXPECT_EQ(cleanup, 1);
        EXPECT_EQ(remaining, 0);
        if (map_to_visit) {
            // Would wait for ever if the map lock were still held.
            PortableServer::ObjectId copy(oid);
            // A lookup on this thread would prove nothing if the lock let its holder in again, so
            // another thread makes it.
            std::thread other([&] { found_from_other_thread = map_to_visit->findServantById(&copy); });
            // Joining keeps the captured id alive for the lookup and makes the result safe to read
            // afterwards.
            other.join();
        }
        // The call is recorded before the throw, and the flag stays set, so one recorded id means
        // the map made no second call.
        if (throw_at_first)
            throw CORBA::StExcep::OBJ_ADAPTER(0x5A580302, CORBA::COMPLETED_NO);
    }
    std::vector<std::string> handed;
    std::vector<PortableServer::ServantBase*> servants;
    PortableServer::POA* expected_poa = nullptr;
    ActiveObjectMap* map_to_visit = nullptr;
    PortableServer::ServantBase* found_from_other_thread = nullptr;
    bool throw_at_first = false;
};

TEST_F(ServantReferenceTest, EtherealizeHandsEveryEntryToTheActivatorWithNoLockHeld)
{
    activate("e1", &servant);
    activate("e2", &servant);  // one servant under two ids: handed over twice
    RecordingActivator activator;
    activator.expected_poa = poa;
    activator.map_to_visit = record->active_object_map;
    CORBA::Environment ev;
    record->active_object_map->etherealize(poa, 1, 0, &activator, ev);
    ASSERT_EQ(activator.handed.size(), 2u);
    EXPECT_EQ(activator.handed[0], "e1");
    EXPECT_EQ(activator.handed[1], "e2");
    EXPECT_EQ(activator.servants[1], &servant);
    // Each callback overwrites this field, so it holds the result of the last lookup, the one for
    // "e2".
    EXPECT_EQ(activator.found_from_other_thread, &servant);
    PortableServer::ObjectId e1 = make_oid("e1");
    EXPECT_EQ(record->active_object_map->findServantById(&e1), &servant);  // entries stay
}

TEST_F(ServantReferenceTest, EtherealizeStopsAtTheActivatorsException)
{
    activate("x1", &servant);
    activate("x2", &servant);
    RecordingActivator activator;
    activator.expected_poa = poa;
    activator.throw_at_first = true;
    CORBA::Environment ev;
    EXPECT_THROW(record->active_object_map->etherealize(poa, 1, 0, &activator, ev),
                 CORBA::StExcep::OBJ_ADAPTER);
    EXPECT_EQ(activator.handed.size(), 1u);
    // The map is usable afterwards: its lock was given back.
    PortableServer::ObjectId x2 = make_oid("x2");
    // "x2" was not handed over before the exception, and its entry must still be found.
    EXPECT_EQ(record->active_object_map->findServantById(&x2), &servant);
}

}  // namespace
