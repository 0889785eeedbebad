// A program that ends without shutting the ORB down: its request threads
// and its tick thread neither keep it alive nor crash it, and it ends with
// its own exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

void slow_handler(void*, void* request, CORBA_Environment*)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WZ_req_lib_UNO_IIOP_encode_reply_header(WZ_server_request_record(request)->req_lib_req, 0);
}

void* fake_root(void*, void*)
{
    CORBA_Environment env{};
    return QJ_create_object_reference(nullptr, "IDL:Root:1.0", "root", &env);
}

void busy_program_then_exit()
{
    WZ_sys_params.tick_ms = 5;
    _call_cpp_ = slow_handler;
    _call_poa_inst_lifespan_ = [] {};
    _cpp_poa_init = fake_root;
    CORBA_Environment env{};
    void* root = CORBA_ORB_resolve_initial_references(WZ_orb_start(nullptr, nullptr), "RootPOA", &env);
    if (!root)
        std::exit(3);
    // Requests still running and waiting, and one group held, at exit.
    QJ_queue_control_queue_group(nullptr, "root", 6, nullptr, &env);
    // The handles stay reachable: the program ends while they are open.
    static ORBCTL_pending* open_requests[10];
    for (ORBCTL_pending*& p : open_requests)
        p = ORBCTL_request_async(0, root, "op", 1, nullptr, 0);
    QJ_queue_control_queue_group(nullptr, "root", 5, nullptr, &env);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::exit(7);
}

TEST(CoreExit, ProcessEndsCleanlyWithItsOwnStatusWithoutShutdown)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(busy_program_then_exit(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
