// Tracing of the core: one line per call, only while logging is on; kept
// in memory by the control interface, or written to the file that
// ORB_TRACE_FILE names when ORB_TRACE=1 starts the process with tracing on.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "orbcore.h"
#include "orbcore_control.h"
#include "orbsock.h"

namespace {

std::string line(size_t i)
{
    char* s = ORBCTL_trace_line(i);
    std::string out = s ? s : "<none>";
    CORBA_free(s);
    return out;
}

TEST(CoreTrace, CaptureKeepsOneLinePerCallOnlyWhileLoggingIsOn)
{
    ORBCTL_reset();
    // Read before capture begins, because starting capture switches logging on and ending it must
    // bring this value back.
    unsigned char before = WZ_sys_params.logging;
    ORBCTL_trace_capture(1);
    EXPECT_EQ(WZ_sys_params.logging, 1);
    WZ_trace_select(1, "POAInfo::activate called...");
    WZ_trace("state = %d -> %d", 0, 1);
    // The message's own newline must not become part of the stored line, nor start a second one.
    WZ_trace_select(1, "ends with a newline\n");
    // A long line has to arrive whole, with all 2000 characters, so formatting can't be bound to a
    // small fixed buffer.
    WZ_trace_select(1, "%s", std::string(2000, 'x').c_str());
    ASSERT_EQ(ORBCTL_trace_count(), 4u);
    EXPECT_EQ(line(0), "POAInfo::activate called...");
    EXPECT_EQ(line(1), "state = 0 -> 1");
    EXPECT_EQ(line(2), "ends with a newline");
    EXPECT_EQ(line(3).size(), 2000u);
    EXPECT_EQ(line(4), "<none>");
    // Capture stays on here; clearing the flag alone must stop new lines while the four already
    // kept remain.
    WZ_sys_params.logging = 0;
    WZ_trace_select(1, "not written");
    EXPECT_EQ(ORBCTL_trace_count(), 4u);
    WZ_sys_params.logging = 1;
    ORBCTL_trace_clear();
    EXPECT_EQ(ORBCTL_trace_count(), 0u);
    ORBCTL_trace_capture(0);
    EXPECT_EQ(WZ_sys_params.logging, before);
}

// Runs in a child started with ORB_TRACE and ORB_TRACE_FILE set.
TEST(CoreTraceChild, WritesTwoLines)
{
    if (!std::getenv("CORE_TRACE_CHILD"))
        GTEST_SKIP() << "runs only as the child of CoreTrace.EnvironmentTurnsTracingOnIntoAFile";
    // Nothing in this test turns logging on, so the value can only come from how the process was
    // started.
    EXPECT_EQ(WZ_sys_params.logging, 1);
    WZ_trace_select(1, "first %d", 1);
    WZ_trace("second");
}

TEST(CoreTrace, EnvironmentTurnsTracingOnIntoAFile)
{
    // mkstemp replaces the six X characters in place, so path is the real name afterwards. Only
    // the name is needed, hence the early close.
    char path[] = "/tmp/core_trace_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set after the fork, so the parent's environment stays as it was. The exec then gives the
        // child a fresh start in which these variables are read.
        setenv("CORE_TRACE_CHILD", "1", 1);
        setenv("ORB_TRACE", "1", 1);
        setenv("ORB_TRACE_FILE", path, 1);
        execl("/proc/self/exe", "test_core_trace", "--gtest_filter=CoreTraceChild.*", static_cast<char*>(nullptr));
        // Reached only if exec fails. _exit skips the parent's inherited cleanup, and 127 fails
        // the exit status check.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The exit status alone is not enough, since a skipped child test also exits with 0; the exact
    // text proves that both lines were written.
    EXPECT_EQ(text.str(), "first 1\nsecond\n");
    unlink(path);
}

TEST(CoreSock, AddressTextAndItsFailures)
{
    const unsigned char v4[4] = {192, 168, 1, 20};
    unsigned char v6[16] = {0};
    v6[15] = 1;
    struct Case {
        int family;
        const void* addr;
        size_t size;
        const char* text;   // null: fails
    } cases[] = {
        {QJ_af_inet, v4, 22, "192.168.1.20"},
        {QJ_af_inet6, v6, 65, "::1"},
        {QJ_af_inet, v4, 5, nullptr},
        {QJ_af_inet, nullptr, 22, nullptr},
        {12345, v4, 22, nullptr},
    };
    for (const Case& c : cases) {
        char buf[65];
        const char* got = WZ_inet_ntop(c.family, c.addr, buf, c.size);
        if (c.text) {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.text);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

TEST(CoreSock, ClientInfoSwitch)
{
    ORBCTL_reset();
    EXPECT_EQ(WZ_boa_lib_get_iswitch(), 1) << "on by default";
    // Changes the switch so that the reset has something to restore.
    ORBCTL_set_iswitch(0);
    EXPECT_EQ(WZ_boa_lib_get_iswitch(), 0);
    ORBCTL_reset();
    EXPECT_EQ(WZ_boa_lib_get_iswitch(), 1);
}

void* g_root = nullptr;
int g_inits = 0;
// Stands in for the layer's initialisation. The first call creates the root and registers
// POACurrent; later calls only count and hand out another duplicate, which the caller releases.
void* fake_poa_init(void* orb, void* boa)
{
    ++g_inits;
    EXPECT_EQ(orb, WZ_orb_start(nullptr, nullptr));
    EXPECT_EQ(boa, WZ_orb_boa());
    if (!g_root) {
        CORBA_Environment env{};
        g_root = QJ_create_object_reference(nullptr, "IDL:org.omg/PortableServer/POA:1.0", "rootPOA", &env);
        void* current = QJ_create_object_reference(nullptr, "IDL:org.omg/PortableServer/Current:1.0",
                                                   "current", &env);
        WZ_register_initial_reference("POACurrent", current, &env);
        CORBA_object_release(current, &env);
    }
    return CORBA_object_duplicate(g_root, nullptr);
}

TEST(CoreOrb, RootPoaAndCurrentComeFromTheLayersInitialisation)
{
    void* (*saved)(void*, void*) = _cpp_poa_init;
    uint32_t tick = WZ_sys_params.tick_ms;
    WZ_sys_params.tick_ms = 0;   // no tick thread in this program
    // Without an initialisation hook there is no root to give, so the lookup must return null with
    // a system exception.
    _cpp_poa_init = nullptr;
    CORBA_Environment env{};
    void* orb = WZ_orb_start(nullptr, nullptr);
    EXPECT_EQ(CORBA_ORB_resolve_initial_references(orb, "RootPOA", &env), nullptr);
    EXPECT_EQ(env._major, 2u);
    _cpp_poa_init = fake_poa_init;
    CORBA_Environment ok{};
    void* current = CORBA_ORB_resolve_initial_references(orb, "POACurrent", &ok);
    ASSERT_NE(current, nullptr) << "the layer is initialised first";
    EXPECT_STREQ(QJ_object_get_IntfID(current, 0, &ok), "IDL:org.omg/PortableServer/Current:1.0");
    void* root = CORBA_ORB_resolve_initial_references(orb, "RootPOA", &ok);
    EXPECT_EQ(root, g_root);
    // Each of the two lookups ran the hook once, while the root was created only the first time.
    EXPECT_EQ(g_inits, 2);
    CORBA_object_release(root, &ok);
    CORBA_object_release(current, &ok);
    WZ_register_initial_reference("POACurrent", nullptr, &ok);
    CORBA_object_release(g_root, &ok);
    _cpp_poa_init = saved;
    WZ_sys_params.tick_ms = tick;
}

TEST(CoreOrb, StartTakesItsOwnArgumentsOut)
{
    char a0[] = "prog", a1[] = "-ORBTrace", a2[] = "0", a3[] = "keep", a4[] = "-ORBListen",
         a5[] = "127.0.0.1:0", a6[] = "last";
    char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    // Both options take a value, so four of the seven arguments go and "prog", "keep" and "last"
    // move up.
    int argc = 7;
    // Saved because -ORBTrace acts on this process-wide flag.
    unsigned char logging = WZ_sys_params.logging;
    WZ_orb_start(&argc, argv);
    ASSERT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "prog");
    EXPECT_STREQ(argv[1], "keep");
    EXPECT_STREQ(argv[2], "last");
    EXPECT_EQ(argv[3], nullptr);
    WZ_sys_params.logging = logging;
}

}  // namespace
