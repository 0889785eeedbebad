// Reference data of POA object references, system ids, GetOid on good and
// malformed data, and the two reference-making operations.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "orbcore_control.h"
#include "poa_system_id.h"
#include "poainfo.h"
#include "record_support.h"

using rectest::oid;
using Bytes = std::vector<unsigned char>;

namespace {

// Builds the id that the short form makes from a counter value, lowest byte first: 0x1234567
// becomes 67 45 23 01.
PortableServer::ObjectId short_sysid(CORBA::ULong counter) {
    PortableServer::ObjectId id(4);
    // The constructor argument sets only the maximum; without this call the length stays 0 and the
    // indexing below is out of range.
    id.length(4);
    for (int i = 0; i < 4; ++i) id[i] = (CORBA::Octet)((counter >> (8 * i)) & 0xFF);
    return id;
}

// Runs the two producers in the order they depend on each other: the name data come first and are
// then handed to createPOAReferenceData with the id. The result is copied into a vector, since
// both buffers end with this function.
Bytes poa_refdata(POAInfo* poa, PortableServer::ObjectId& id) {
    unsigned char name_buf[1024];
    // Maximum 1024, length 0: the producer fills the buffer and sets the length itself.
    CORBA_sequence_octet name = {1024, 0, name_buf};
    EXPECT_TRUE(poa->createNameReferenceData(&name));
    unsigned char buf[2056];
    CORBA_sequence_octet data = {2056, 0, buf};
    EXPECT_TRUE(poa->createPOAReferenceData(&data, &name, &id));
    return Bytes(buf, buf + data._length);
}

// Fixture for tests that change POA_UNIQUE_SYSID. Clearing it in TearDown also covers a test that
// an ASSERT ends early, so the setting does not reach later tests.
class SysIdForm : public ::testing::Test {
protected:
    void SetUp() override { rectest::root(); }
    void TearDown() override { unsetenv("POA_UNIQUE_SYSID"); }
};

}  // namespace

// The three examples of the reference data format, byte for byte, both from
// the producers and from a reference the POA made.
TEST(PoaReferenceData, ExamplesByteForByte) {
    CORBA::Environment env;
    PortableServer::POA* acct_facade =
        rectest::root()->create_POA("Acct", PortableServer::POAManager::_nil(),
                                    CORBA::PolicyList(), env);
    POAInfo* acct_info = rectest::info_of(acct_facade);
    PortableServer::ObjectId counter_id = short_sysid(0x1234567);
    // The name length 5 counts the terminating NUL of "Acct". Three pad bytes bring the name from
    // 5 to 8, so the next field starts at a multiple of 4. Then come the assignment tag 7
    // (SYSTEM_ID), the id length 4 and the id bytes.
    EXPECT_EQ(poa_refdata(acct_info, counter_id),
              (Bytes{0x05, 0, 0, 0, 'A', 'c', 'c', 't', 0, 0, 0, 0, 0x07, 0, 0, 0, 0x04, 0, 0, 0,
                     0x67, 0x45, 0x23, 0x01}));

    CORBA::PolicyList user_id(1);
    user_id.length(1);
    user_id[0] = rectest::root()->create_id_assignment_policy(PortableServer::USER_ID, env);
    PortableServer::POA* a = rectest::root()->create_POA("A", nullptr, CORBA::PolicyList(), env);
    PortableServer::POA* b = a->create_POA("B", nullptr, user_id, env);
    PortableServer::ObjectId key1 = oid("key1");
    // The names run from the POA itself up to its ancestors, with 0xFF between them and a NUL at
    // the end: 'B', 0xFF, 'A', 0. These 4 bytes need no pad. The tag is 6 because B was made with
    // USER_ID.
    const Bytes b_expected{0x04, 0, 0, 0, 0x42, 0xFF, 0x41, 0x00, 0x06, 0, 0, 0,
                           0x04, 0, 0, 0, 'k', 'e', 'y', '1'};
    EXPECT_EQ(poa_refdata(rectest::info_of(b), key1), b_expected);
    CORBA::Object* ref = b->create_reference_with_id(key1, "IDL:rectest/X:1.0", env);
    EXPECT_EQ(rectest::refdata(ref), b_expected);
    CORBA::release(ref);

    PortableServer::ObjectId long_id = oid("P0000012cT3b9aca00.000001f4C01234567");
    // The root's own name is not written, so its name part is only the NUL: length 1 and three pad
    // bytes. The header is 4 + 4 + 4 + 4 = 16 bytes, and with the 36-byte id the total is 52.
    Bytes root_expected{0x01, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x24, 0, 0, 0};
    root_expected.insert(root_expected.end(), long_id.get_buffer(), long_id.get_buffer() + 36);
    EXPECT_EQ(poa_refdata(rectest::root_info(), long_id), root_expected);
    EXPECT_EQ(root_expected.size(), 52u);

    rectest::destroy_poa(acct_info);
    // Destroying A takes its child B along, so B is not destroyed separately; its facade must
    // still be released below.
    rectest::destroy_poa(rectest::info_of(a));
    CORBA::release(acct_facade);
    CORBA::release(a);
    CORBA::release(b);
}

// The hand-written long form against the C library's formatting, at the edges
// of each field and for the documented example.
TEST(SysIdText, LongFormEqualsFormattedText) {
    struct Case {
        uint32_t pid, seconds, milliseconds, counter;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
        {300, 1000000000, 500, 19088743},
        {0x80000000u, 0x7fffffffu, 999, 0x1234567},
        {0x0a0b0c0du, 0xf0e0d0c0u, 0x10, 0xabcdef01u},
        {1, 0x10, 0x100, 0x1000},
    };
    for (const Case& c : cases) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "P%08xT%08x.%08xC%08x", c.pid, c.seconds,
                      c.milliseconds, c.counter);
        char text[SYSTEM_ID_LONG_LENGTH];
        write_long_system_id(text, c.pid, c.seconds, c.milliseconds, c.counter);
        EXPECT_EQ(std::string(text, sizeof text), expected);
    }
    char example[SYSTEM_ID_LONG_LENGTH];
    write_long_system_id(example, 300, 1000000000, 500, 19088743);
    EXPECT_EQ(std::string(example, sizeof example), "P0000012cT3b9aca00.000001f4C01234567");
}

TEST_F(SysIdForm, ShortFormIsTheCounterLittleEndianAndCounts) {
    setenv("POA_UNIQUE_SYSID", "FALSE", 1);
    POAInfo* root = rectest::root_info();
    // The counter is a static shared by all POA records, so the test holds the POA mutex while it
    // reads and sets it.
    poa_mutex_reserve();
    const CORBA::ULong saved = POAInfo::system_id;
    POAInfo::system_id = 0x1234567;
    poa_mutex_release();
    PortableServer::ObjectId_var first = root->genSystemId();
    PortableServer::ObjectId_var second = root->genSystemId();
    // The first id carries the value just set, the second that value plus one, so the counter is
    // used before it is stepped.
    EXPECT_EQ(rectest::text(*first), std::string("\x67\x45\x23\x01", 4));
    EXPECT_EQ(rectest::text(*second), std::string("\x68\x45\x23\x01", 4));
    setenv("POA_UNIQUE_SYSID", "true", 1);  // only "TRUE" selects the long form
    PortableServer::ObjectId_var third = root->genSystemId();
    EXPECT_EQ(third->length(), 4u);
    poa_mutex_reserve();
    POAInfo::system_id = saved > 0x1234569 ? saved : 0x1234569;
    poa_mutex_release();
}

static time_t precise_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(SysIdForm, LongFormWhenUnsetOrTrue) {
    for (const char* form : {static_cast<const char*>(nullptr), "TRUE"}) {
        if (form)
            setenv("POA_UNIQUE_SYSID", form, 1);
        else
            unsetenv("POA_UNIQUE_SYSID");
        // The precise clock, as the id's: time() may still give the second
        // before for a moment after a second has begun.
        const time_t before = precise_seconds();
        PortableServer::ObjectId_var a = rectest::root_info()->genSystemId();
        PortableServer::ObjectId_var b = rectest::root_info()->genSystemId();
        const time_t after = precise_seconds();
        const std::string ta = rectest::text(*a), tb = rectest::text(*b);
        ASSERT_EQ(ta.size(), 36u);
        EXPECT_EQ(std::stoul(ta.substr(1, 8), nullptr, 16), static_cast<unsigned long>(getpid()));
        const unsigned long seconds = std::stoul(ta.substr(10, 8), nullptr, 16);
        EXPECT_GE(seconds, static_cast<unsigned long>(before));
        EXPECT_LE(seconds, static_cast<unsigned long>(after));
        EXPECT_EQ(ta[0], 'P');
        EXPECT_EQ(ta[9], 'T');
        EXPECT_EQ(ta[18], '.');
        EXPECT_EQ(ta[27], 'C');
        for (size_t i : {1, 10, 19, 28})
            for (size_t j = i; j < i + 8; ++j) EXPECT_TRUE(std::isxdigit((unsigned char)ta[j]));
        EXPECT_LE(std::stoul(ta.substr(19, 8), nullptr, 16), 999u);  // milliseconds
        // Consecutive ids differ in the counter, also within one millisecond.
        EXPECT_EQ(std::stoul(tb.substr(28, 8), nullptr, 16),
                  std::stoul(ta.substr(28, 8), nullptr, 16) + 1);
    }
}

// A child made by fork writes its own process id into the ids it makes,
// not the parent's (the id is not read once for the life of the program).
TEST_F(SysIdForm, LongFormInAForkedChildCarriesTheChildsPid) {
    unsetenv("POA_UNIQUE_SYSID");
    // Made before the fork, so that a process id kept from an earlier call would show up in the
    // child's id.
    PortableServer::ObjectId_var in_parent = rectest::root_info()->genSystemId();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a child that cannot make its id ends instead of hanging
        PortableServer::ObjectId_var id = rectest::root_info()->genSystemId();
        const std::string text = rectest::text(*id);
        // The length is tested first, so a short id gives false instead of making substr or stoul
        // throw in the child.
        const bool own = text.size() == 36 &&
                         std::stoul(text.substr(1, 8), nullptr, 16) ==
                             static_cast<unsigned long>(getpid());
        // _exit leaves without running the exit handlers or flushing the output buffers that the
        // child copied from the test process.
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit; a child ended by the alarm stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::stoul(rectest::text(*in_parent).substr(1, 8), nullptr, 16),
              static_cast<unsigned long>(getpid()));
}

// A POA whose name data length is a multiple of 4 (no pad) and the empty id:
// GetOid reads back what the producer wrote.
TEST(PoaGetOid, ReadsBackWhatWasWritten) {
    CORBA::Environment env;
    POAInfo* abc = rectest::make_poa({{'a', PortableServer::USER_ID}}, nullptr, "Ab");  // "AbN"
    // The ids are 4, 0 and 31 bytes long. For the empty one GetOid must still return an id object,
    // of length 0, and not null.
    for (const char* text : {"key1", "", "a longer identifier with spaces"}) {
        PortableServer::ObjectId id = oid(text);
        Bytes bytes = poa_refdata(abc, id);
        CORBA_sequence_octet data = {(CORBA::ULong)bytes.size(), (CORBA::ULong)bytes.size(),
                                     bytes.data()};
        PortableServer::ObjectId* back = nullptr;
        POAInfo::GetOid(&data, &back, env);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(rectest::text(*back), text);
        // GetOid allocates the id and the caller deletes it.
        delete back;
    }
    rectest::destroy_poa(abc);
}

// Reference data may come from a client: GetOid never reads past _length and
// refuses what does not hold a whole id.
TEST(PoaGetOid, MalformedDataRaisesBadParam) {
    struct Case {
        const char* what;
        Bytes data;
    };
    // The rows cut the data off one field later each time. The two near 2^32 are aimed at 32-bit
    // sums: 0xFFFFFFFE + 4 wraps to 2, and the 16 bytes before the id plus 0xFFFFFFFF wrap to 15,
    // which would pass as lying within 17 bytes of data.
    const Case cases[] = {
        {"empty", {}},
        {"shorter than N", {0x01, 0, 0}},
        {"N beyond the data", {0xFF, 0xFF, 0, 0, 0}},
        {"N near 2^32", {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"no policy and length", {0x01, 0, 0, 0, 0, 0, 0, 0}},
        {"no id length", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0}},
        {"id longer than the data", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x05, 0, 0, 0, 'a'}},
        {"id length near 2^32",
         {0x01, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copy into a buffer of exactly the given size so that a read past
        // the end is caught by the address sanitizer.
        unsigned char* buf = c.data.empty() ? nullptr : new unsigned char[c.data.size()];
        if (buf) std::memcpy(buf, c.data.data(), c.data.size());
        CORBA_sequence_octet seq = {(CORBA::ULong)c.data.size(), (CORBA::ULong)c.data.size(), buf};
        CORBA::Environment env;
        PortableServer::ObjectId* id = nullptr;
        try {
            POAInfo::GetOid(&seq, &id, env);
            ADD_FAILURE() << "no exception";
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            EXPECT_EQ(e.minor(), 0x5A580007u);
        }
        // The error is reported in two ways, thrown and stored in the environment, and the output
        // pointer stays null.
        EXPECT_NE(env.exception(), nullptr);
        EXPECT_EQ(id, nullptr);
        delete[] buf;
    }
}

// reference_to_id of a reference whose name data are good but whose id part
// is cut short: WrongAdapter, the id reader's BAD_PARAM replaced.
TEST(PoaGetOid, TruncatedReferenceGivesWrongAdapter) {
    CORBA::Environment env;
    rectest::root();
    // The name part is that of the root and the tag is 7, so only the id is wrong: its length says
    // 0x40 = 64, but a single byte follows.
    const unsigned char bytes[] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x40, 0, 0, 0, 'x'};
    CORBA_sequence_octet seq = {sizeof bytes, sizeof bytes, const_cast<unsigned char*>(bytes)};
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    void* core_ref = QJ_create_object_reference(&seq, "IDL:rectest/X:1.0", "rootPOA", &cenv);
    ASSERT_NE(core_ref, nullptr);
    CORBA::Object forged(core_ref);
    EXPECT_THROW(rectest::root_info()->reference_to_id(&forged, env),
                 PortableServer::POA::WrongAdapter);
}

TEST(PoaReferences, NameDataOverflowRaisesBadParam) {
    CORBA::Environment env;
    std::string long_name(200, 'n');
    // The root is duplicated so that the release loop at the end can treat chain[0] like the
    // facades create_POA returned. From there on, chain[i] is the POA at depth i.
    std::vector<PortableServer::POA*> chain{PortableServer::POA::_duplicate(rectest::root())};
    for (int depth = 0; depth < 6; ++depth)  // 6 names of 200 bytes: past 1024
        chain.push_back(chain.back()->create_POA(long_name.c_str(), nullptr, CORBA::PolicyList(),
                                                 env));
    POAInfo* deep = rectest::info_of(chain.back());
    try {
        // Each level takes 201 bytes, the name and one separator or the final NUL, so six levels
        // need 1206.
        CORBA::Object* ref = deep->create_reference("IDL:rectest/X:1.0", env);
        CORBA::release(ref);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
    // Four levels fit (five fit the name data but not the core's 1024 bytes of
    // reference data, which the core refuses: BAD_PARAM as well).
    EXPECT_THROW(rectest::info_of(chain[5])->create_reference("IDL:rectest/X:1.0", env),
                 CORBA::StExcep::BAD_PARAM);
    // Four levels give 804 bytes of names, and with three 4-byte fields and a 36-byte id 852 in
    // all. Five give 1005, padded to 1008, and the same additions make 1056, over the core's 1024.
    CORBA::Object* ok = rectest::info_of(chain[4])->create_reference("IDL:rectest/X:1.0", env);
    EXPECT_EQ(checkEmptyReferenceData(ok), 0);
    CORBA::release(ok);
    // Destroying the topmost POA of the chain takes all those below it; the facades are released
    // afterwards.
    rectest::destroy_poa(rectest::info_of(chain[1]));
    for (PortableServer::POA* p : chain) CORBA::release(p);
}

TEST(PoaReferences, CreateReferencePolicyAndArgumentChecks) {
    CORBA::Environment env;
    POAInfo* sys = rectest::make_poa({});
    POAInfo* user = rectest::make_poa({{'a', PortableServer::USER_ID}});
    PortableServer::ObjectId k = oid("k");
    PortableServer::ObjectId empty;
    // This POA would be refused for its policy as well, so BAD_PARAM shows that the null type id
    // is checked before the policy.
    EXPECT_THROW(user->create_reference(nullptr, env), CORBA::StExcep::BAD_PARAM);
    // The two operations exclude each other: create_reference makes the id itself and needs
    // SYSTEM_ID, while create_reference_with_id takes the caller's and needs USER_ID.
    EXPECT_THROW(user->create_reference("IDL:X:1.0", env), PortableServer::POA::WrongPolicy);
    EXPECT_THROW(sys->create_reference_with_id(k, "IDL:X:1.0", env),
                 PortableServer::POA::WrongPolicy);
    EXPECT_THROW(user->create_reference_with_id(empty, "IDL:X:1.0", env),
                 CORBA::StExcep::BAD_PARAM);
    EXPECT_THROW(user->create_reference_with_id(k, nullptr, env), CORBA::StExcep::BAD_PARAM);

    CORBA::Object* ref = sys->create_reference("IDL:X:1.0", env);
    EXPECT_EQ(checkEmptyReferenceData(ref), 0);
    // The result 1 stands for no data, which includes a null reference; 0 means that data are
    // present.
    EXPECT_EQ(checkEmptyReferenceData(nullptr), 1);
    PortableServer::ObjectId_var id = sys->reference_to_id(ref, env);
    // POA_UNIQUE_SYSID is not set here, so the id has the long form.
    EXPECT_EQ(id->length(), 36u);
    CORBA::release(ref);
    rectest::destroy_poa(sys);
    rectest::destroy_poa(user);
}

// With QJ_IMPLID naming an implementation for which the core makes no
// reference, the POA's name is used instead.
TEST(PoaReferences, FallsBackToTheAdapterName) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa({});
    setenv("QJ_IMPLID", "RefusedImpl", 1);
    // Makes the core's create call fail for this implementation name only, so that the second
    // attempt, under the adapter name, can succeed.
    ORBCTL_fail(ORBCTL_CALL_CREATE_REFERENCE, "RefusedImpl", 2, "IDL:CORBA/StExcep/BAD_PARAM:1.0",
                0, -1);
    CORBA::Object* ref = poa->create_reference("IDL:X:1.0", env);
    // The fault and the variable are cleared before the first ASSERT, which would otherwise leave
    // them in force for later tests when it fails.
    ORBCTL_clear_faults();
    unsetenv("QJ_IMPLID");
    ASSERT_NE(ref, nullptr);
    CORBA_Environment cenv;
    std::memset(&cenv, 0, sizeof cenv);
    // The implementation id stored in the reference shows which of the two names was used in the
    // end.
    EXPECT_STREQ(QJ_object_get_ImplID(ref->get_ref(), 0, &cenv), poa->the_adapter_name());
    CORBA::release(ref);
    rectest::destroy_poa(poa);
}

TEST(PoaReferences, ObjectIdDuplicateIsIndependent) {
    CORBA::Environment env;
    PortableServer::ObjectId source = oid("abc");
    // The copy has a buffer of its own and belongs to the caller, who deletes it. A null source
    // gives null, not an empty id.
    PortableServer::ObjectId* copy = POAInfo::PortableServer_ObjectId_duplicate(&source, env);
    (*copy)[0] = 'X';
    EXPECT_EQ(rectest::text(source), "abc");
    EXPECT_EQ(rectest::text(*copy), "Xbc");
    delete copy;
    EXPECT_EQ(POAInfo::PortableServer_ObjectId_duplicate(nullptr, env), nullptr);
}

// Name reference data that fill the capacity fail, and only a success writes
// the end line.
TEST(PoaReferenceData, NameDataAtTheCapacityFailWithoutTheEndLine) {
    struct Case {
        size_t name_length;
        bool fits;
    };
    // The two sides of the limit: a name of one byte less than the capacity leaves room for its
    // NUL, a name of the full capacity does not.
    const Case cases[] = {{POA_NAME_REFDATA_MAX - 1, true}, {POA_NAME_REFDATA_MAX, false}};
    CORBA::Environment env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_length);
        std::string name(c.name_length, 'n');
        PortableServer::POA_var poa =
            rectest::root()->create_POA(name.c_str(), nullptr, CORBA::PolicyList(), env);
        unsigned char buf[POA_NAME_REFDATA_MAX];
        CORBA_sequence_octet data = {POA_NAME_REFDATA_MAX, 0, buf};
        POAInfo* info = rectest::info_of(poa);
        std::vector<std::string> lines;
        {
            // The trace covers just the one call; its scope closes before destroy below, whose
            // lines would otherwise be captured too.
            rectest::Trace trace;
            EXPECT_EQ(info->createNameReferenceData(&data), c.fits ? 1 : 0);
            lines = trace.lines();
        }
        std::vector<std::string> expected = {"POAInfo::createNameReferenceData called..."};
        if (c.fits)
            expected.push_back("createNameReferenceData end...[length = " +
                               std::to_string(c.name_length) + "]");
        // The whole list is compared, so an end line after a failure, or any additional line,
        // fails the test. The length in the end line leaves out the NUL, unlike the one stored in
        // the reference data.
        EXPECT_EQ(lines, expected);
        poa->destroy(0, 0, env);
    }
}
