// Control interface: fault injection and the record of core calls.
#include <cstring>

#include "core_internal.h"

namespace {

// Lets tests make chosen core calls fail and look at the calls made, using two lists under one
// mutex. ORBCTL_fail appends a fault and sets faults_armed, the flag that spares fault_hit the
// lock while no fault exists; fault_hit_armed then applies the first match in the order of arming.
// record_call appends copies of call details, which the record functions read back by call number,
// with 0 selecting every call. ORBCTL_reset empties both lists and resets the trace, settings and
// dispatcher groups.
struct Fault {
    int call;
    bool any;
    std::string match;
    uint32_t major;
    std::string id;
    uint32_t minor;
    int times;   // < 0: until cleared
};

// A recorded call, kept small: a server that never looks at its records
// still makes them.
struct Record {
    int call;
    std::string name, intf;
    uint32_t command;
    std::vector<unsigned char> data;
    bool failed;
};
constexpr size_t kMaxRecords = 100000;   // later calls are not recorded

struct ControlState {
    std::mutex m;
    std::vector<Fault> faults;
    std::vector<Record> records;
};

ControlState& control()
{
    static ControlState* s = new ControlState;
    return *s;
}

}  // namespace

namespace orbcore {

std::atomic<bool> faults_armed{false};

bool fault_hit_armed(int call, const char* match, CORBA_Environment* env)
{
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    for (size_t i = 0; i < s.faults.size(); ++i) {
        Fault& f = s.faults[i];
        if (f.call != call)
            continue;
        if (!f.any && f.match != (match ? match : ""))
            continue;
        if (env) {
            if (f.major == CORBA_USER_EXCEPTION)
                WZ_set_user_exception(env, f.id.c_str());
            else
                CORBA_BOA_set_standard_exception(env, f.id.c_str(), f.minor, CORBA_COMPLETED_NO);
        }
        if (f.times > 0 && --f.times == 0)
            s.faults.erase(s.faults.begin() + static_cast<long>(i));
        faults_armed.store(!s.faults.empty() || interception_on.load(), std::memory_order_release);
        return true;
    }
    return false;
}

void record_call(int call, const char* name, const char* intf, uint32_t command,
                 const unsigned char* refdata, uint32_t refdata_len, bool failed)
{
    Record r;
    r.call = call;
    r.name = name ? name : "";
    r.intf = intf ? intf : "";
    r.command = command;
    // Reference data over the limit is left out and the record shows length 0, which bounds the
    // later copy in ORBCTL_record_get to WZ_REF_DATA_MAX bytes.
    if (refdata && refdata_len <= WZ_REF_DATA_MAX)
        r.data.assign(refdata, refdata + refdata_len);
    r.failed = failed;
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.records.size() < kMaxRecords)
        s.records.push_back(std::move(r));
}

}  // namespace orbcore

extern "C" void ORBCTL_fail(int call, const char* match, uint32_t major, const char* id,
                            uint32_t minor, int times)
{
    // A stored count of 0 would never reach the removal step in fault_hit_armed, so the fault
    // would act as a permanent one.
    if (times == 0)
        return;
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    Fault f;
    f.call = call;
    f.any = (match == nullptr);
    f.match = match ? match : "";
    // Any major other than CORBA_USER_EXCEPTION becomes a system exception.
    f.major = major == CORBA_USER_EXCEPTION ? CORBA_USER_EXCEPTION : CORBA_SYSTEM_EXCEPTION;
    f.id = id ? id : "IDL:CORBA/StExcep/UNKNOWN:1.0";
    f.minor = minor;
    f.times = times;
    s.faults.push_back(f);
    orbcore::faults_armed.store(true, std::memory_order_release);
}

extern "C" void ORBCTL_clear_faults(void)
{
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    s.faults.clear();
    orbcore::faults_armed.store(orbcore::interception_on.load(), std::memory_order_release);
}

extern "C" size_t ORBCTL_record_count(int call)
{
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    if (call == 0)
        return s.records.size();
    size_t n = 0;
    for (const Record& r : s.records)
        n += (r.call == call);
    return n;
}

extern "C" int ORBCTL_record_get(int call, size_t index, ORBCTL_record* out)
{
    if (!out)
        return 0;
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    for (const Record& r : s.records) {
        if (call != 0 && r.call != call)
            continue;
        // The index counts matching records only. For call 5 and index 1 over calls 5, 7, 5, the
        // first record lowers index to 0, the 7 is skipped and the third is returned.
        if (index-- == 0) {
            // Cleared first because strncpy adds no terminator when a name fills the limit.
            std::memset(out, 0, sizeof *out);
            out->call = r.call;
            std::strncpy(out->name, r.name.c_str(), WZ_REF_NAME_MAX);
            std::strncpy(out->intf, r.intf.c_str(), WZ_REF_NAME_MAX);
            out->command = r.command;
            out->reference_data_length = static_cast<uint32_t>(r.data.size());
            if (!r.data.empty())
                std::memcpy(out->reference_data, r.data.data(), r.data.size());
            out->failed = r.failed ? 1 : 0;
            return 1;
        }
    }
    return 0;
}

extern "C" void ORBCTL_records_clear(void)
{
    ControlState& s = control();
    std::lock_guard<std::mutex> lock(s.m);
    s.records.clear();
}

extern "C" void ORBCTL_reset(void)
{
    // Each of these two takes the control mutex itself; it is not recursive, so it must not be
    // held here.
    ORBCTL_clear_faults();
    ORBCTL_records_clear();
    ORBCTL_trace_capture(0);
    ORBCTL_trace_clear();
    orbcore::control_reset_settings();
    orbcore::dispatcher_reset_groups();
}
