// The ORB: settings, the slots of the POA layer, start and end of the core,
// and initial references.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core_internal.h"
#include "tls_transport.h"
#include "engine.h"

extern "C" {
WZ_sys_param_type WZ_sys_params = {0, 1, 4, 1000, 16u * 1024u * 1024u};
void* (*_cpp_poa_init)(void* orb, void* boa) = nullptr;
void (*_call_cpp_)(void* target, void* request, CORBA_Environment* env) = nullptr;
void (*_call_disconnect_cpp_)(long fd, void* host_addr, unsigned char is_ipv6) = nullptr;
void (*_call_poa_inst_lifespan_)(void) = nullptr;
}

namespace {

struct Handle {
    const char* what;
};
Handle orb_handle{"orb"};
Handle boa_handle{"boa"};

WZ_sys_param_type start_params;   // settings as read at load

struct OrbState {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool shutdown = false;
    bool shut = false;        // shutdown has closed the connections
    std::map<std::string, boa_obj_ref_type*> initial;  // own counts
    boa_obj_ref_type* interface_repository = nullptr;
    boa_obj_ref_type* implementation_repository = nullptr;
    std::string listen;   // "-ORBListen" / ORB_LISTEN
};

OrbState& orb()
{
    static OrbState* s = new OrbState;
    return *s;
}

std::atomic<bool> exiting{false};
constexpr int64_t kJoinWaitMs = 2000;   // destroy waits this long for the engine threads
constexpr int64_t kExitJoinWaitMs = 100;   // and the end of the process this long
std::atomic<int> slot_calls{0};

uint32_t env_number(const char* name, uint32_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*end != '\0')
        return fallback;
    return static_cast<uint32_t>(n);
}

void at_exit()
{
    // The process ends: stop taking requests and give running ones a moment
    // to finish, so that no request thread runs in code being torn down.
    exiting.store(true);
    orbcore::SlotCall::drain();
    orbcore::tick_stop();
    orbcore::network_shutdown(false);
    orbcore::dispatcher_shutdown(true);
    // The threads that have ended by now are joined, the others let go.
    orbcore::tick_join();
    orbcore::loop_join(kExitJoinWaitMs);
    orbcore::extra_threads_join(kExitJoinWaitMs);
}

struct LoadTime {
    LoadTime() { orbcore::settings_load(); }
};
LoadTime load_time;

boa_obj_ref_type* make_service_ref(const char* name, const char* intf)
{
    boa_obj_ref_type* r = orbcore::ref_new();
    orbcore::ref_fill(r, reinterpret_cast<const unsigned char*>(name),
                      static_cast<uint32_t>(std::strlen(name)), intf, name);
    return r;
}

}  // namespace

namespace orbcore {

void settings_load()
{
    const char* t = std::getenv("ORB_TRACE");
    WZ_sys_params.logging = (t && std::strcmp(t, "1") == 0) ? 1 : 0;
    WZ_sys_params.iswitch = env_number("ORB_ISWITCH", 1) ? 1 : 0;
    // One request thread per CPU by default (at least 4): each serves the
    // connections of its ring of the connection engine.
    unsigned cpus = std::thread::hardware_concurrency();
    uint32_t threads = env_number("ORB_THREADS", cpus > 4 ? cpus : 4);
    WZ_sys_params.request_threads = threads == 0 ? 1 : (threads > 256 ? 256 : threads);
    WZ_sys_params.tick_ms = env_number("ORB_TICK_MS", 1000);
    uint32_t max = env_number("ORB_MAX_MESSAGE", 16u * 1024u * 1024u);
    WZ_sys_params.max_message = max < 64 ? 64 : max;
    start_params = WZ_sys_params;
    engine_settings_load();
    large_buffers_setup();
    const char* l = std::getenv("ORB_LISTEN");
    if (l)
        orb().listen = l;
    init_refs_load();
    tls_settings_load();
}

void control_reset_settings()
{
    ORBCTL_set_iswitch(start_params.iswitch);
    ORBCTL_force_request_type(0);
    ORBCTL_set_client_info(0, 0, 0, nullptr);
}

bool core_exiting() { return exiting.load(); }

SlotCall::SlotCall()
{
    slot_calls.fetch_add(1);
    allowed_ = !exiting.load();
}

SlotCall::~SlotCall() { slot_calls.fetch_sub(1); }

void SlotCall::drain()
{
    for (int i = 0; i < 1000 && slot_calls.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Registered when the core starts its first thread, i.e. after the static
// objects of the program and of the libraries above the core exist, so that
// it runs before they are destroyed.
void register_exit_handler()
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(at_exit); });
}

std::recursive_mutex& init_mutex()
{
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

std::string listen_setting()
{
    std::lock_guard<std::mutex> lock(orb().m);
    return orb().listen;
}

void set_listen_setting(const std::string& text)
{
    std::lock_guard<std::mutex> lock(orb().m);
    orb().listen = text;
}

}  // namespace orbcore

extern "C" void* WZ_orb_init(int* argc, char** argv, CORBA_Environment* env)
{
    CORBA_Environment local{};
    if (!orbcore::take_init_options(argc, argv, env ? env : &local))
        return nullptr;
    OrbState& s = orb();
    std::lock_guard<std::mutex> lock(s.m);
    s.started = true;
    return &orb_handle;
}

extern "C" void* WZ_orb_start(int* argc, char** argv) { return WZ_orb_init(argc, argv, nullptr); }

extern "C" void* WZ_orb_boa(void) { return &boa_handle; }

extern "C" void WZ_orb_serve(void)
{
    orbcore::tick_start();
    orbcore::Endpoint ep;
    orbcore::listen_endpoint(&ep);
}

extern "C" unsigned char WZ_orb_is_shut_down(void)
{
    OrbState& s = orb();
    std::lock_guard<std::mutex> lock(s.m);
    return s.shutdown || exiting.load() ? 1 : 0;
}

extern "C" void WZ_orb_run(void)
{
    WZ_orb_serve();
    OrbState& s = orb();
    std::unique_lock<std::mutex> lock(s.m);
    // Returns once shutdown has let the connections close (or the ORB ends).
    s.cv.wait(lock, [&] { return s.shut || exiting.load(); });
}

extern "C" unsigned char WZ_orb_listen(CORBA_Environment* env)
{
    if (orbcore::listen_start(nullptr) != orbcore::ListenState::failed)
        return 1;
    orbcore::set_system(env, "INITIALIZE", WZ_MINOR_NO_LISTENER, CORBA_COMPLETED_NO);
    return 0;
}

extern "C" void WZ_orb_shutdown(unsigned char wait_for_completion)
{
    {
        OrbState& s = orb();
        std::lock_guard<std::mutex> lock(s.m);
        s.shutdown = true;
        s.cv.notify_all();
    }
    orbcore::network_shutdown(wait_for_completion != 0);
    if (wait_for_completion && !orbcore::on_request_thread()) {
        for (int i = 0; i < 2000 && orbcore::dispatcher_running() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    OrbState& s = orb();
    std::lock_guard<std::mutex> lock(s.m);
    s.shut = true;
    s.cv.notify_all();
}

extern "C" void WZ_orb_destroy(void)
{
    WZ_orb_shutdown(1);
    if (exiting.load())
        return;
    // The server connections close; each one's disconnect report has
    // returned before we go on. From inside a request that would wait for
    // itself: the connections then close on their own.
    if (!orbcore::on_request_thread())
        orbcore::network_wait_closed();
    // The tick ends, and one last tick deletes the servants condemned so far.
    orbcore::tick_stop();
    orbcore::tick_now();
    // From here on the layer is not called any more: requests are refused,
    // ticks and disconnect reports are not made.
    exiting.store(true);
    {
        OrbState& s = orb();
        std::lock_guard<std::mutex> lock(s.m);
        s.cv.notify_all();
    }
    orbcore::SlotCall::drain();
    orbcore::dispatcher_shutdown(true);
    // The engine threads and the tick end before destroy returns (but for
    // one still in a request that has not returned within the moment it is
    // given, and the calling thread when a request destroys the ORB).
    orbcore::tick_join();
    orbcore::loop_join(kJoinWaitMs);
    orbcore::extra_threads_join(kJoinWaitMs);
}

extern "C" void WZ_register_initial_reference(const char* name, void* ref, CORBA_Environment* env)
{
    if (!name || !*name) {
        orbcore::set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return;
    }
    boa_obj_ref_type* r = nullptr;
    if (ref) {
        r = orbcore::ref_checked(ref);
        if (!r) {
            orbcore::set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
            return;
        }
        r = orbcore::ref_dup(r);
    }
    boa_obj_ref_type* old = nullptr;
    {
        OrbState& s = orb();
        std::lock_guard<std::mutex> lock(s.m);
        auto it = s.initial.find(name);
        if (it != s.initial.end()) {
            old = it->second;
            s.initial.erase(it);
        }
        if (r)
            s.initial[name] = r;
    }
    if (old)
        orbcore::ref_release(old);
}

static boa_obj_ref_type* registered(const char* name)
{
    OrbState& s = orb();
    std::lock_guard<std::mutex> lock(s.m);
    auto it = s.initial.find(name);
    return it == s.initial.end() ? nullptr : orbcore::ref_dup(it->second);
}

static void* root_poa(void* orb_arg, CORBA_Environment* env)
{
    std::lock_guard<std::recursive_mutex> lock(orbcore::init_mutex());
    if (!_cpp_poa_init) {
        orbcore::set_system(env, "OBJ_ADAPTER", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    void* r = _cpp_poa_init(orb_arg ? orb_arg : &orb_handle, &boa_handle);
    if (!r) {
        orbcore::set_system(env, "OBJ_ADAPTER", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    orbcore::tick_start();
    return r;
}

// The built-in names; register_initial_reference may not take them.
static const char* const kBuiltInServices[] = {"RootPOA", "POACurrent", "ZX_LightInterfaceRepository",
                                               "ImplementationRepository"};

static void* resolve_url(const std::string& url, CORBA_Environment* env)
{
    return WZ_string_to_object(url.c_str(), env);
}

extern "C" void* CORBA_ORB_resolve_initial_references(void* orb_arg, const char* name,
                                                      CORBA_Environment* env)
{
    if (!name || !*name) {
        orbcore::set_user(env, "IDL:omg.org/CORBA/ORB/InvalidName:1.0");
        return nullptr;
    }
    if (orbcore::fault_hit(ORBCTL_CALL_RESOLVE_INITIAL, name, env))
        return nullptr;
    // A name configured with -ORBInitRef (or ORB_INIT_REF) comes first.
    std::string url;
    if (orbcore::init_ref_url(name, &url))
        return resolve_url(url, env);
    OrbState& s = orb();
    if (std::strcmp(name, "ZX_LightInterfaceRepository") == 0 ||
        std::strcmp(name, "ImplementationRepository") == 0) {
        bool lir = name[0] == 'Z';
        std::lock_guard<std::mutex> lock(s.m);
        boa_obj_ref_type*& slot = lir ? s.interface_repository : s.implementation_repository;
        if (!slot)
            slot = make_service_ref(name, lir ? "IDL:ZX/LightInterfaceRepository:1.0"
                                              : "IDL:ZX/ImplementationRepository:1.0");
        return orbcore::ref_dup(slot);
    }
    if (std::strcmp(name, "RootPOA") == 0)
        return root_poa(orb_arg, env);
    if (boa_obj_ref_type* r = registered(name))
        return r;
    if (std::strcmp(name, "POACurrent") == 0 && _cpp_poa_init) {
        CORBA_Environment local{};
        void* root = root_poa(orb_arg, &local);
        if (root)
            CORBA_object_release(root, nullptr);
        if (boa_obj_ref_type* r = registered(name))
            return r;
    }
    // Any other name: -ORBDefaultInitRef (or ORB_DEFAULT_INIT_REF) with it.
    if (orbcore::default_init_ref_url(name, &url))
        return resolve_url(url, env);
    orbcore::set_user(env, "IDL:omg.org/CORBA/ORB/InvalidName:1.0");
    return nullptr;
}

extern "C" void WZ_add_initial_reference(const char* name, void* ref, CORBA_Environment* env)
{
    if (!name || !*name || !ref || !orbcore::ref_checked(ref)) {
        orbcore::set_system(env, "BAD_PARAM", WZ_MINOR_BAD_ARGUMENT, CORBA_COMPLETED_NO);
        return;
    }
    std::string url;
    bool taken = orbcore::init_ref_url(name, &url);
    for (const char* b : kBuiltInServices)
        taken = taken || std::strcmp(b, name) == 0;
    if (!taken) {
        OrbState& s = orb();
        std::lock_guard<std::mutex> lock(s.m);
        taken = s.initial.count(name) != 0;
        if (!taken)
            s.initial[name] = orbcore::ref_dup(static_cast<boa_obj_ref_type*>(ref));
    }
    if (taken)
        orbcore::set_user(env, "IDL:omg.org/CORBA/ORB/InvalidName:1.0");
}

extern "C" char** WZ_list_initial_services(uint32_t* count)
{
    std::vector<std::string> names = orbcore::init_ref_names();
    for (const char* b : kBuiltInServices)
        if (_cpp_poa_init || (b[0] != 'R' && b[0] != 'P'))   // the POA's names need the layer
            names.push_back(b);
    {
        OrbState& s = orb();
        std::lock_guard<std::mutex> lock(s.m);
        for (auto& kv : s.initial)
            names.push_back(kv.first);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    char** out = static_cast<char**>(CORBA_alloc(sizeof(char*) * (names.size() + 1)));
    if (!out) {
        if (count)
            *count = 0;
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        out[i] = CORBA_string_alloc(static_cast<uint32_t>(names[i].size()));
        if (out[i])
            std::memcpy(out[i], names[i].c_str(), names[i].size() + 1);
    }
    out[names.size()] = nullptr;
    if (count)
        *count = static_cast<uint32_t>(names.size());
    return out;
}
