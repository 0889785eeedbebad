// The engine's limits and timeouts: read from the environment when the core
// is loaded, changed by -ORBRequestTimeout and the control interface. Also
// the count of bytes that partly received messages hold on the server side.
// No lock: every value is an atomic of its own.
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "engine.h"

namespace orbcore {

// The object is built on first use and never deleted, so code still running during process exit
// can go on reading the settings.
EngineSettings& engine_settings()
{
    static EngineSettings* s = new EngineSettings;
    return *s;
}

namespace {

// Exactly one of small and large is set in each row; store picks the target by testing small.
struct Named {
    const char* name;
    std::atomic<uint32_t>* small;
    std::atomic<uint64_t>* large;
    uint64_t lowest;   // a smaller value is raised to this
};

// Calls f on each row of the table. Both the environment load and the change by name go through
// it, so a setting without a row here can be reached by neither.
template <typename F>
void each_setting(F f)
{
    EngineSettings& s = engine_settings();
    const Named all[] = {
        {"ORB_MAX_CONNECTIONS", &s.max_connections, nullptr, 1},
        {"ORB_MAX_PARTIAL_BYTES", nullptr, &s.max_partial_bytes, 64},
        {"ORB_MAX_QUEUED_PER_CONNECTION", &s.max_queued_per_connection, nullptr, 1},
        {"ORB_MAX_HELD_REQUESTS", &s.max_held_requests, nullptr, 1},
        {"ORB_MAX_FRAGMENTS", &s.max_fragments, nullptr, 1},
        {"ORB_MESSAGE_TIMEOUT_MS", &s.message_timeout_ms, nullptr, 0},
        {"ORB_IDLE_TIMEOUT_MS", &s.idle_timeout_ms, nullptr, 0},
        {"ORB_CONNECT_TIMEOUT_MS", &s.connect_timeout_ms, nullptr, 0},
        {"ORB_REQUEST_TIMEOUT_MS", &s.request_timeout_ms, nullptr, 0},
        {"ORB_MAX_RUNNING_PER_CONNECTION", &s.max_running_per_connection, nullptr, 1},
        {"ORB_MAX_THREADS", &s.max_threads, nullptr, 0},
        {"ORB_THREAD_IDLE_MS", &s.thread_idle_ms, nullptr, 1},
    };
    for (const Named& n : all)
        f(n);
}

// Clamps instead of wrapping: 5000000000 for a 32-bit setting is stored as 4294967295, not
// 705032704, and 10 for ORB_MAX_PARTIAL_BYTES becomes 64.
void store(const Named& n, uint64_t v)
{
    if (v < n.lowest)
        v = n.lowest;
    if (n.small)
        n.small->store(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v));
    else
        n.large->store(v);
}

}  // namespace

void engine_settings_load()
{
    each_setting([](const Named& n) {
        const char* v = std::getenv(n.name);
        if (!v || !*v)
            return;
        char* end = nullptr;
        unsigned long long k = std::strtoull(v, &end, 10);
        // The whole text must be consumed: "30s" leaves end on the 's', so the value set before
        // stays. A leading minus is refused because strtoull would turn -1 into a huge number.
        if (*end == '\0' && v[0] != '-')
            store(n, k);
    });
}

bool engine_setting_set(const char* name, uint64_t value)
{
    bool found = false;
    each_setting([&](const Named& n) {
        if (name && std::strcmp(name, n.name) == 0) {
            store(n, value);
            found = true;
        }
    });
    return found;
}

uint32_t max_request_threads()
{
    const uint32_t base = WZ_sys_params.request_threads ? WZ_sys_params.request_threads : 1;
    uint32_t n = setting(engine_settings().max_threads);
    if (n == 0)
        n = base * 4 < 64 ? 64 : base * 4;
    // The base is tested first, so it wins even over the 4096 ceiling. With the setting at 0, a
    // base of 4 gives 64 and a base of 32 gives 128.
    return n < base ? base : (n > 4096 ? 4096 : n);
}

int running_share()
{
    const uint32_t base = WZ_sys_params.request_threads ? WZ_sys_params.request_threads : 1;
    // Holds one connection below the full base thread count when there is more than one: base 8
    // with a setting of 8 yields 7.
    const uint32_t most = base > 1 ? base - 1 : 1;
    const uint32_t n = setting(engine_settings().max_running_per_connection);
    return static_cast<int>(n < most ? n : most);
}

bool PartialBudget::charge(size_t n)
{
    uint64_t cap = engine_settings().max_partial_bytes.load(std::memory_order_relaxed);
    // Adding before comparing keeps two threads from both claiming the same last room. With a cap
    // of 100 and 90 used, charging 20 reaches 110 and is undone, so a refused caller must not call
    // give_back.
    uint64_t now = used.fetch_add(n, std::memory_order_relaxed) + n;
    if (now > cap) {
        used.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    return true;
}

PartialBudget& server_partial_budget()
{
    static PartialBudget* b = new PartialBudget;
    return *b;
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t coarse_now_ms()
{
    timespec t;
    // The fallback reads the steady clock, so its stamps stay comparable with the coarse ones.
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0)
        return now_ms();
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace orbcore

// Returns 1 for a known name even when the value was clamped, 0 otherwise.
extern "C" int ORBCTL_set_engine_setting(const char* name, unsigned long long value)
{
    return orbcore::engine_setting_set(name, value) ? 1 : 0;
}

extern "C" unsigned long long ORBCTL_partial_bytes(void)
{
    return orbcore::server_partial_budget().used.load();
}
