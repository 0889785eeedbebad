// Every transition of a POA manager once the server is ready: the queue-group
// commands it sends, the state it ends in and the trace lines it writes,
// including the no-change cases that send nothing and write no end line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orbcore_control.h"
#include "poamanagerinfo.h"
#include "requests_support.h"

using namespace reqtest;
using State = PortableServer::POAManager::State;

namespace {

const char* const IMPL = "TransitionImpl";
[[maybe_unused]] const int implid_set = (setenv("QJ_IMPLID", IMPL, 1), 0);

enum Op { ACTIVATE, HOLD, DISCARD, DEACTIVATE };

struct Transition {
    const char* label;
    State from;
    Op op;
    std::vector<uint32_t> commands;  // sent to the queue group, in order
    State to;
    std::vector<std::string> trace;  // the lines that follow the "called..." line
};

std::vector<std::string> captured() {
    std::vector<std::string> lines;
    for (size_t i = 0; i < ORBCTL_trace_count(); ++i) {
        char* line = ORBCTL_trace_line(i);
        lines.push_back(line);
        CORBA_free(line);
    }
    return lines;
}

std::vector<uint32_t> commands_sent() {
    std::vector<uint32_t> commands;
    ORBCTL_record r;
    for (size_t i = 0; ORBCTL_record_get(ORBCTL_CALL_QUEUE_GROUP, i, &r); ++i)
        commands.push_back(r.command);
    return commands;
}

// The lines of the manager itself: the queue-group control, the readiness step
// and the POA walk of deactivate write lines of their own in between.
std::vector<std::string> manager_lines(const std::vector<std::string>& all) {
    std::vector<std::string> mine;
    for (const std::string& line : all) {
        if (line.rfind("POAManagerInfo::", 0) != 0 && line.rfind("state", 0) != 0 &&
            line.rfind("  poa_info->", 0) != 0)
            continue;
        // activate's state line ends with the record's address.
        const size_t address = line.find(" this=0x");
        mine.push_back(address == std::string::npos ? line : line.substr(0, address) + " this=");
    }
    return mine;
}

class ManagerTransitionTest : public ::testing::TestWithParam<Transition> {
protected:
    void SetUp() override {
        root = root_poa();
        ASSERT_NE(root, nullptr);
        // The root manager's first change makes the server ready, so that the
        // queue group of IMPL exists for every manager of this process.
        PortableServer::POAManager_var root_mgr = root->the_POAManager(env);
        if (root_mgr->get_state(env) == PortableServer::POAManager::HOLDING)
            root_mgr->activate(env);
    }
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

TEST_P(ManagerTransitionTest, SendsItsCommandsAndWritesItsLines) {
    const Transition& t = GetParam();
    POAManagerInfo* manager = new POAManagerInfo(env);  // lives for the process
    if (t.from != PortableServer::POAManager::HOLDING) manager->activate(env);
    if (t.from == PortableServer::POAManager::DISCARDING) manager->discard_requests(0, env);
    ASSERT_EQ(manager->get_state(env), t.from);

    ORBCTL_records_clear();
    ORBCTL_trace_capture(1);
    ORBCTL_trace_clear();
    switch (t.op) {
    case ACTIVATE: manager->activate(env); break;
    case HOLD: manager->hold_requests(0, env); break;
    case DISCARD: manager->discard_requests(0, env); break;
    case DEACTIVATE: manager->deactivate(0, 0, env); break;
    }
    std::vector<std::string> lines = manager_lines(captured());
    ORBCTL_trace_capture(0);

    EXPECT_EQ(manager->get_state(env), t.to);
    EXPECT_EQ(commands_sent(), t.commands);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // the "called..." line
    EXPECT_EQ(lines, t.trace);
    // The test's managers serve no POA; their queue group is the process's
    // own, so a closed group is opened again for the next case.
    if (t.to == PortableServer::POAManager::INACTIVE) ORBCTL_reset();
}

std::string this_line(State from, int to) {
    return "state=" + std::to_string((int)from) + " -> " + std::to_string(to) +
           (to == 1 ? " this=" : "");
}
std::string set_state(State from, State to) {
    return "state = " + std::to_string((int)from) + " -> " + std::to_string((int)to);
}

const State H = PortableServer::POAManager::HOLDING;
const State A = PortableServer::POAManager::ACTIVE;
const State D = PortableServer::POAManager::DISCARDING;
const State I = PortableServer::POAManager::INACTIVE;

std::vector<Transition> transitions() {
    return {
        {"HoldingToActive", H, ACTIVATE, {5}, A,
         {this_line(H, 1), "POAManagerInfo::set_state", set_state(H, A),
          "POAManagerInfo::activate end..."}},
        {"ActiveStaysActive", A, ACTIVATE, {}, A, {this_line(A, 1)}},
        {"DiscardingToActive", D, ACTIVATE, {}, A,
         {this_line(D, 1), "POAManagerInfo::set_state", set_state(D, A),
          "POAManagerInfo::activate end..."}},
        {"HoldingStaysHolding", H, HOLD, {}, H, {this_line(H, 0)}},
        {"ActiveToHolding", A, HOLD, {6}, H,
         {this_line(A, 0), "POAManagerInfo::set_state", set_state(A, H),
          "POAManagerInfo::hold_requests end..."}},
        {"DiscardingToHolding", D, HOLD, {6}, H,
         {this_line(D, 0), "POAManagerInfo::set_state", set_state(D, H),
          "POAManagerInfo::hold_requests end..."}},
        {"HoldingToDiscarding", H, DISCARD, {5}, D,
         {this_line(H, 2), "POAManagerInfo::set_state", set_state(H, D),
          "POAManagerInfo::discard_requests end..."}},
        {"ActiveToDiscarding", A, DISCARD, {}, D,
         {this_line(A, 2), "POAManagerInfo::set_state", set_state(A, D),
          "POAManagerInfo::discard_requests end..."}},
        {"DiscardingStaysDiscarding", D, DISCARD, {}, D, {this_line(D, 2)}},
        {"HoldingToInactive", H, DEACTIVATE, {4, 7}, I,
         {this_line(H, 3), "POAManagerInfo::set_state", set_state(H, I), "  poa_info->deactivate call",
          "POAManagerInfo::deactivate_requests end..."}},
        {"ActiveToInactive", A, DEACTIVATE, {4, 7}, I,
         {this_line(A, 3), "POAManagerInfo::set_state", set_state(A, I), "  poa_info->deactivate call",
          "POAManagerInfo::deactivate_requests end..."}},
        {"DiscardingToInactive", D, DEACTIVATE, {4, 7}, I,
         {this_line(D, 3), "POAManagerInfo::set_state", set_state(D, I), "  poa_info->deactivate call",
          "POAManagerInfo::deactivate_requests end..."}},
    };
}

INSTANTIATE_TEST_SUITE_P(Transitions, ManagerTransitionTest, ::testing::ValuesIn(transitions()),
                         [](const ::testing::TestParamInfo<Transition>& info) {
                             return std::string(info.param.label);
                         });

// Once INACTIVE, each operation writes its own refusal line (the misspelt
// ones included) and raises AdapterInactive, which is also left in the
// caller's environment.
TEST(ManagerInactiveTest, EveryOperationRefusesWithItsOwnLine) {
    CORBA::Environment env;
    ASSERT_NE(root_poa(), nullptr);
    POAManagerInfo* manager = new POAManagerInfo(env);  // lives for the process
    manager->activate(env);
    manager->deactivate(0, 0, env);
    struct Refusal {
        Op op;
        const char* line;
    } refusals[] = {
        {ACTIVATE, "POAManagerInfo::activate [state is INACTIVE.]"},
        {HOLD, "POAManagerInfo::hold_requests [state is INACTIVATE.]"},
        {DISCARD, "POAManagerInfo::discard_requests [state is INACTIVATE.]"},
        {DEACTIVATE, "POAManagerInfo::deactivate [state is INACTIVE.]"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        ORBCTL_records_clear();
        ORBCTL_trace_capture(1);
        ORBCTL_trace_clear();
        CORBA::Environment call_env;
        bool raised = false;
        try {
            switch (r.op) {
            case ACTIVATE: manager->activate(call_env); break;
            case HOLD: manager->hold_requests(0, call_env); break;
            case DISCARD: manager->discard_requests(0, call_env); break;
            case DEACTIVATE: manager->deactivate(1, 0, call_env); break;
            }
        } catch (PortableServer::POAManager::AdapterInactive&) {
            raised = true;
        }
        std::vector<std::string> lines = captured();
        ORBCTL_trace_capture(0);
        EXPECT_TRUE(raised);
        ASSERT_NE(call_env.exception(), nullptr);
        EXPECT_STREQ(call_env.exception()->id(),
                     "IDL:omg.org/PortableServer/POAManager/AdapterInactive:1.0");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], r.line);
        EXPECT_EQ(commands_sent(), std::vector<uint32_t>{});
        EXPECT_EQ(manager->get_state(env), PortableServer::POAManager::INACTIVE);
    }
    ORBCTL_reset();
}

}  // namespace
