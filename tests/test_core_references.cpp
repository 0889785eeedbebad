// Core references, reference data, binds, initial references, repositories
// and fault injection of the core stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

// Exercises the core's reference calls directly in this process, with no request sent. The tests
// build references through make_ref, pass a zeroed CoreEnv to the calls, then judge the outcome by
// the returned pointer and by the exception class, id and minor code left in that environment.
// Call records and injected faults belong to the core rather than to a test, so the CoreReferences
// and CoreFaults fixtures reset them on both sides of every test. In the fault tests, run_call
// turns a call number and a name into one call under test and hands back its environment.
struct CoreEnv : CORBA_Environment {
    // The cast limits the clearing to the CORBA_Environment part. A test may therefore read _major
    // == 0 as "no exception" even before a call has written to the environment.
    CoreEnv() { std::memset(static_cast<CORBA_Environment*>(this), 0, sizeof(CORBA_Environment)); }
    // Returns a std::string so that EXPECT_EQ compares the text of the id, not its address.
    std::string id() const { return _id; }
};

// The data travel with their length, so zero bytes inside them survive; the two names go as C
// strings and end at their first zero. The caller owns the returned reference and must release it.
void* make_ref(const std::string& data, const std::string& intf, const std::string& impl,
               CORBA_Environment* env)
{
    CORBA_sequence_octet seq;
    seq._maximum = seq._length = static_cast<uint32_t>(data.size());
    // The sequence only borrows the string's bytes. Callers often pass a temporary, so this buffer
    // is valid for the duration of the call and no longer.
    seq._buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
    return QJ_create_object_reference(&seq, intf.c_str(), impl.c_str(), env);
}

class CoreReferences : public ::testing::Test {
protected:
    // BindTableCountsBindsAndRecordsThem expects exact record counts and reads record 0, which
    // only works if no earlier test's calls are still recorded.
    void SetUp() override { ORBCTL_reset(); }
    void TearDown() override { ORBCTL_reset(); }
};

TEST_F(CoreReferences, GetIdReturnsAFreshCopyOfTheReferenceData)
{
    CoreEnv env;
    // The explicit length 7 is needed because the second byte is zero: built as a plain C string,
    // the data would be one byte long and the check for embedded zeros would be lost.
    std::string data("\x01\x00\xff\x7fxyz", 7);
    void* ref = make_ref(data, "IDL:T:1.0", "impl", &env);
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(env._major, 0u);
    CORBA_sequence_octet* a = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
    CORBA_sequence_octet* b = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->_buffer, b->_buffer);
    ASSERT_EQ(a->_length, data.size());
    EXPECT_EQ(0, std::memcmp(a->_buffer, data.data(), data.size()));
    a->_buffer[0] = 0x55;   // the caller's copy; the reference keeps its own
    CORBA_free(a);
    CORBA_sequence_octet* c = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
    EXPECT_EQ(c->_buffer[0], 0x01);
    CORBA_free(b);
    CORBA_free(c);
    // Unlike the sequences from CORBA_BOA_get_id, these strings are not freed by the caller.
    EXPECT_STREQ(QJ_object_get_IntfID(ref, 0, &env), "IDL:T:1.0");
    EXPECT_STREQ(QJ_object_get_ImplID(ref, 0, &env), "impl");
    CORBA_object_release(ref, &env);
}

// Gives lengths only; the test fills each input with a repeated letter, so the length read back is
// enough to show truncation.
struct LimitCase {
    const char* what;
    size_t data_len, intf_len, impl_len;
    bool accepted;
};

class CoreReferenceLimits : public ::testing::TestWithParam<LimitCase> {};

// Input is either kept whole or refused with a null reference and BAD_PARAM. An interface id of
// 257 characters, for example, must not come back as a reference with the first 256.
TEST_P(CoreReferenceLimits, LongInputIsRefusedNeverTruncated)
{
    const LimitCase& c = GetParam();
    CoreEnv env;
    void* ref = make_ref(std::string(c.data_len, 'd'), std::string(c.intf_len, 'i'),
                         std::string(c.impl_len, 'm'), &env);
    if (c.accepted) {
        ASSERT_NE(ref, nullptr);
        EXPECT_EQ(env._major, 0u);
        CORBA_sequence_octet* d = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->_length, c.data_len);
        EXPECT_EQ(std::strlen(QJ_object_get_IntfID(ref, 0, &env)), c.intf_len);
        EXPECT_EQ(std::strlen(QJ_object_get_ImplID(ref, 0, &env)), c.impl_len);
        CORBA_free(d);
        CORBA_object_release(ref, &env);
    } else {
        EXPECT_EQ(ref, nullptr);
        EXPECT_EQ(env._major, 2u);
        EXPECT_EQ(env.id(), "IDL:CORBA/StExcep/BAD_PARAM:1.0");
    }
}

// The limits are inclusive: 1024 bytes of data and 256 characters for each name pass together.
// Each refused case exceeds a single limit by one and keeps the other inputs at 10, so a failure
// points at one check.
INSTANTIATE_TEST_SUITE_P(Limits, CoreReferenceLimits,
                         ::testing::Values(LimitCase{"empty", 0, 0, 0, true},
                                           LimitCase{"all at their limit", 1024, 256, 256, true},
                                           LimitCase{"data too long", 1025, 10, 10, false},
                                           LimitCase{"interface id too long", 10, 257, 10, false},
                                           LimitCase{"implementation name too long", 10, 10, 257,
                                                     false}));

// Creation gives one count and the two duplicates add one each. All three variables hold the same
// address, so what matters is the number of releases, not which variable is released: after two of
// three, the record must still answer.
TEST_F(CoreReferences, DuplicatesShareOneRecordUntilTheLastRelease)
{
    CoreEnv env;
    void* ref = make_ref("abcd", "IDL:T:1.0", "impl", &env);
    void* dup = CORBA_object_duplicate(ref, &env);
    void* dup2 = server_CORBA_object_duplicate(ref, &env);
    EXPECT_EQ(dup, ref);
    EXPECT_EQ(dup2, ref);
    CORBA_object_release(ref, &env);
    CORBA_object_release(dup, &env);
    CORBA_sequence_octet* d = CORBA_BOA_get_id(WZ_orb_boa(), dup2, &env);
    ASSERT_NE(d, nullptr) << "one count is still held";
    CORBA_free(d);
    CORBA_object_release(dup2, &env);
    // Released for good: the handle is recognised as dead, not followed.
    CoreEnv after;
    EXPECT_EQ(CORBA_BOA_get_id(WZ_orb_boa(), ref, &after), nullptr);
    EXPECT_EQ(after._major, 2u);
    // Null is accepted by both duplicate and release, so callers need no check of their own.
    EXPECT_EQ(CORBA_object_duplicate(nullptr, &env), nullptr);
    CORBA_object_release(nullptr, &env);
}

// The main thread keeps its own count throughout, so the number never reaches zero while the 4
// threads run 2000 pairs each. If an increment were lost, a release could end the record early and
// the final CORBA_BOA_get_id would return null.
TEST_F(CoreReferences, ConcurrentDuplicateAndReleaseKeepTheCount)
{
    CoreEnv env;
    void* ref = make_ref("x", "IDL:T:1.0", "impl", &env);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([ref] {
            for (int i = 0; i < 2000; ++i) {
                // The threads pass no environment, since writing to one shared env from several
                // threads would be a data race.
                void* d = CORBA_object_duplicate(ref, nullptr);
                CORBA_object_release(d, nullptr);
            }
        });
    for (auto& t : threads)
        t.join();
    CORBA_sequence_octet* d = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
    ASSERT_NE(d, nullptr);
    CORBA_free(d);
    CORBA_object_release(ref, &env);
}

// Binds are counted per reference: after two binds, the first unbind leaves it bound and the
// second ends it.
TEST_F(CoreReferences, BindTableCountsBindsAndRecordsThem)
{
    CoreEnv env;
    void* ref = make_ref("key-1", "IDL:T:1.0", "implA", &env);
    EXPECT_FALSE(WZ_object_is_bound(ref));
    CORBA_ORB_bind_object2(nullptr, ref, nullptr, &env);
    CORBA_ORB_bind_object2(nullptr, ref, nullptr, &env);
    EXPECT_EQ(env._major, 0u);
    EXPECT_TRUE(WZ_object_is_bound(ref));
    CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &env);
    EXPECT_TRUE(WZ_object_is_bound(ref));
    CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &env);
    EXPECT_FALSE(WZ_object_is_bound(ref));
    CORBA_ORB_unbind_object2(nullptr, ref, nullptr, &env);   // unbound: accepted
    EXPECT_EQ(env._major, 0u);
    // Records count calls, not changes of state, so the unbind of an already unbound reference is
    // the third one here.
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_BIND), 2u);
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_UNBIND), 3u);
    ORBCTL_record rec;
    ASSERT_TRUE(ORBCTL_record_get(ORBCTL_CALL_BIND, 0, &rec));
    EXPECT_STREQ(rec.name, "implA");
    EXPECT_STREQ(rec.intf, "IDL:T:1.0");
    ASSERT_EQ(rec.reference_data_length, 5u);
    EXPECT_EQ(0, std::memcmp(rec.reference_data, "key-1", 5));
    CORBA_object_release(ref, &env);
}

// `call` selects the branch of run_call and `match` is the name for which the fault is armed.
struct FaultCase {
    const char* what;
    int call;
    const char* match;
    const char* other;   // a call with this name is not affected
};

class CoreFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { ORBCTL_reset(); }
    void TearDown() override { ORBCTL_reset(); }
};

// Runs the call of the case for `name`; returns the environment.
CoreEnv run_call(int call, const char* name)
{
    CoreEnv env;
    void* ref = nullptr;
    {
        CoreEnv e;
        // For the creation case nothing is made here, because this call would use up the one-time
        // fault and the measured call below would then succeed. Other cases prepare their
        // reference with a separate environment, so that only the call under test reports through
        // env.
        ref = (call == ORBCTL_CALL_CREATE_REFERENCE) ? nullptr : make_ref("d", "IDL:T:1.0", name, &e);
    }
    switch (call) {
    case ORBCTL_CALL_CREATE_REFERENCE:
        ref = make_ref("d", "IDL:T:1.0", name, &env);
        break;
    case ORBCTL_CALL_IMPL_LOOKUP:
        ZX_ImplementationRep_lookup_id(nullptr, name, &env);
        break;
    case ORBCTL_CALL_IMPL_IS_READY: {
        // The lookup gets its own environment, so that env shows the outcome of impl_is_ready
        // alone.
        CoreEnv e;
        void* def = ZX_ImplementationRep_lookup_id(nullptr, name, &e);
        CORBA_BOA_impl_is_ready(WZ_orb_boa(), def, &env);
        break;
    }
    case ORBCTL_CALL_BIND:
        CORBA_ORB_bind_object2(nullptr, ref, nullptr, &env);
        // Undone only if the bind succeeded; passing no environment keeps the bind's result in env
        // untouched.
        if (env._major == 0)
            CORBA_ORB_unbind_object2(nullptr, ref, nullptr, nullptr);
        break;
    case ORBCTL_CALL_QUEUE_GROUP:
        QJ_queue_control_queue_group(nullptr, name, 5, nullptr, &env);
        break;
    case ORBCTL_CALL_GET_ID: {
        CORBA_sequence_octet* d = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
        CORBA_free(d);
        break;
    }
    }
    // The reference is null when its creation was made to fail, which release accepts.
    CORBA_object_release(ref, nullptr);
    return env;
}

// The order matters. The other name goes first, while the fault is still armed, to show that it
// neither fails nor uses the fault up; then the matching name fails once, and its repeat succeeds.
TEST_P(CoreFaults, NamedCallFailsWithTheGivenExceptionOnlyForItsName)
{
    const FaultCase& c = GetParam();
    ORBCTL_fail(c.call, c.match, 2, "IDL:CORBA/StExcep/BAD_INV_ORDER:1.0", 7, 1);
    CoreEnv other = run_call(c.call, c.other);
    EXPECT_EQ(other._major, 0u) << "another name is not affected";
    CoreEnv hit = run_call(c.call, c.match);
    EXPECT_EQ(hit._major, 2u);
    EXPECT_EQ(hit.id(), "IDL:CORBA/StExcep/BAD_INV_ORDER:1.0");
    EXPECT_EQ(hit._minor, 7u);
    CoreEnv again = run_call(c.call, c.match);
    EXPECT_EQ(again._major, 0u) << "the fault was for one call";
}

// One case for each branch of the switch in run_call; a new branch needs a case here to be tested.
INSTANTIATE_TEST_SUITE_P(
    Calls, CoreFaults,
    ::testing::Values(FaultCase{"reference creation", ORBCTL_CALL_CREATE_REFERENCE, "bad", "good"},
                      FaultCase{"implementation lookup", ORBCTL_CALL_IMPL_LOOKUP, "bad", "good"},
                      FaultCase{"impl_is_ready", ORBCTL_CALL_IMPL_IS_READY, "bad", "good"},
                      FaultCase{"bind", ORBCTL_CALL_BIND, "bad", "good"},
                      FaultCase{"queue group", ORBCTL_CALL_QUEUE_GROUP, "bad", "good"},
                      FaultCase{"get_id", ORBCTL_CALL_GET_ID, "bad", "good"}));

TEST_F(CoreReferences, FaultWithoutLimitLastsUntilCleared)
{
    // A null name matches any name, and -1 as the count keeps the fault armed after each hit,
    // where the cases above pass 1.
    ORBCTL_fail(ORBCTL_CALL_IMPL_LOOKUP, nullptr, 1, "IDL:Some/User:1.0", 0, -1);
    for (int i = 0; i < 3; ++i) {
        CoreEnv env;
        EXPECT_EQ(ZX_ImplementationRep_lookup_id(nullptr, "any", &env), nullptr);
        EXPECT_EQ(env._major, 1u);
        EXPECT_EQ(env.id(), "IDL:Some/User:1.0");
    }
    ORBCTL_clear_faults();
    CoreEnv env;
    EXPECT_NE(ZX_ImplementationRep_lookup_id(nullptr, "any", &env), nullptr);
}

TEST_F(CoreReferences, ImplementationDefinitionsAndReadiness)
{
    CoreEnv env;
    void* a = ZX_ImplementationRep_lookup_id(nullptr, "srv", &env);
    void* b = ZX_ImplementationRep_lookup_id(nullptr, "srv", &env);
    // Looking up the same name twice yields the same definition, so definitions can be compared by
    // address.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(WZ_impl_def_name(a), "srv");
    CORBA_BOA_impl_is_ready(WZ_orb_boa(), a, &env);
    EXPECT_EQ(env._major, 0u);
    ORBCTL_record rec;
    ASSERT_EQ(ORBCTL_record_count(ORBCTL_CALL_IMPL_IS_READY), 1u);
    ASSERT_TRUE(ORBCTL_record_get(ORBCTL_CALL_IMPL_IS_READY, 0, &rec));
    EXPECT_STREQ(rec.name, "srv");
    // A definition the core never made is refused, not followed.
    int not_a_definition = 0;
    CoreEnv bad;
    CORBA_BOA_impl_is_ready(WZ_orb_boa(), &not_a_definition, &bad);
    EXPECT_EQ(bad._major, 2u);
    CoreEnv too_long;
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    EXPECT_EQ(ZX_ImplementationRep_lookup_id(nullptr, std::string(300, 'x').c_str(), &too_long), nullptr);
    EXPECT_EQ(too_long._major, 2u);
}

TEST_F(CoreReferences, InitialReferencesAndTheLightInterfaceRepository)
{
    CoreEnv env;
    void* orb = WZ_orb_start(nullptr, nullptr);
    void* lir = CORBA_ORB_resolve_initial_references(orb, "ZX_LightInterfaceRepository", &env);
    void* imp = CORBA_ORB_resolve_initial_references(orb, "ImplementationRepository", &env);
    ASSERT_NE(lir, nullptr);
    ASSERT_NE(imp, nullptr);
    EXPECT_EQ(env._major, 0u);

    // Expected failures get an environment of their own, so that the later checks of env._major ==
    // 0 are not disturbed.
    CoreEnv unknown;
    EXPECT_EQ(CORBA_Repository_lookup_id(lir, "IDL:Never/Registered:1.0", &unknown), nullptr);
    EXPECT_NE(unknown._major, 0u);
    ORBCTL_register_interface("IDL:Known/Iface:1.0");
    void* def = CORBA_Repository_lookup_id(lir, "IDL:Known/Iface:1.0", &env);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(env._major, 0u);
    CORBA_object_release(def, &env);

    CoreEnv invalid;
    EXPECT_EQ(CORBA_ORB_resolve_initial_references(orb, "NoSuchService", &invalid), nullptr);
    // An unknown service name raises a user exception, class 1, whereas the refusals by the core
    // elsewhere in these tests are class 2.
    EXPECT_EQ(invalid._major, 1u);
    EXPECT_EQ(invalid.id(), "IDL:omg.org/CORBA/ORB/InvalidName:1.0");

    // A registered name resolves to a duplicate of what was registered.
    void* mine = make_ref("m", "IDL:Mine:1.0", "mine", &env);
    WZ_register_initial_reference("MyService", mine, &env);
    void* got = CORBA_ORB_resolve_initial_references(orb, "MyService", &env);
    EXPECT_EQ(got, mine);
    // The duplicate has the same address as `mine` but holds its own count, so it needs a release
    // of its own besides the one for `mine`.
    CORBA_object_release(got, &env);
    WZ_register_initial_reference("MyService", nullptr, &env);
    CORBA_object_release(mine, &env);
    CORBA_object_release(lir, &env);
    CORBA_object_release(imp, &env);
}

TEST_F(CoreReferences, EnvironmentHelpersAndExceptionIds)
{
    CoreEnv env;
    EXPECT_EQ(CORBA_exception_id(&env), nullptr);
    CORBA_BOA_set_standard_exception(&env, "IDL:CORBA/StExcep/NO_MEMORY:1.0", 101, 1);
    EXPECT_STREQ(CORBA_exception_id(&env), "IDL:CORBA/StExcep/NO_MEMORY:1.0");
    EXPECT_EQ(env._minor, 101u);
    EXPECT_EQ(env._status, 1u);
    CORBA_exception_free(&env);
    EXPECT_EQ(env._major, 0u);
    // Standard exception ids swap their prefix between the local and the wire form, with the name
    // kept: BAD_PARAM under CORBA/StExcep becomes BAD_PARAM under omg.org/CORBA, and the reverse
    // on the way in. Ids of user exceptions pass unchanged.
    EXPECT_STREQ(WZ_exception_id_to_wire("IDL:CORBA/StExcep/BAD_PARAM:1.0"), "IDL:omg.org/CORBA/BAD_PARAM:1.0");
    EXPECT_STREQ(WZ_exception_id_from_wire("IDL:omg.org/CORBA/TRANSIENT:1.0"), "IDL:CORBA/StExcep/TRANSIENT:1.0");
    EXPECT_STREQ(WZ_exception_id_to_wire("IDL:My/User:1.0"), "IDL:My/User:1.0");
    // CORBA_free ignores memory the core did not hand out.
    char* s = CORBA_string_alloc(3);
    ASSERT_NE(s, nullptr);
    // The new string is already empty, so it can be read before anything is copied into it.
    EXPECT_EQ(s[0], '\0');
    CORBA_free(s);
    CORBA_free(nullptr);
}

}  // namespace
