// Plain object keys: readable keys ("NameService", "Bank") that a server
// gives to objects of its own, so that clients reach them through
// "corbaloc::host:port/<key>" without an IOR. Each plain key maps to the
// core key of its object; a request or LocateRequest whose key is not a core
// key is looked up here. Locks: its own mutex, taken alone.
#include <cstring>
#include <map>

#include "core_internal.h"

namespace orbcore {
namespace {

struct PlainKeys {
    std::mutex m;
    std::map<std::vector<uint8_t>, std::vector<uint8_t>> keys;   // plain -> core key
    std::atomic<size_t> count{0};
};

PlainKeys& plain_keys()
{
    static PlainKeys* k = new PlainKeys;
    return *k;
}

}  // namespace

bool plain_key_core_key(const uint8_t* key, size_t len, std::vector<uint8_t>* core_key)
{
    PlainKeys& k = plain_keys();
    if (k.count.load(std::memory_order_acquire) == 0 || !key)
        return false;
    std::vector<uint8_t> plain(key, key + len);
    std::lock_guard<std::mutex> lock(k.m);
    auto it = k.keys.find(plain);
    if (it == k.keys.end())
        return false;
    *core_key = it->second;
    return true;
}

bool ref_fill_from_plain_key(boa_obj_ref_type* r, const uint8_t* key, size_t len)
{
    std::vector<uint8_t> core_key;
    return plain_key_core_key(key, len, &core_key) &&
           ref_fill_from_key(r, core_key.data(), core_key.size());
}

bool key_is_served(const uint8_t* key, size_t len)
{
    std::vector<uint8_t> core_key;
    if (plain_key_core_key(key, len, &core_key))
        return true;
    boa_obj_ref_type* r = ref_from_key(key, len);
    const bool served = r && !ref_of_other_run(r);
    ref_release(r);
    return served;
}

}  // namespace orbcore

using namespace orbcore;

extern "C" void WZ_register_object_key(const char* key, void* ref, CORBA_Environment* env)
{
    boa_obj_ref_type* r = ref ? ref_checked(ref) : nullptr;
    if (!key || !*key || (ref && (!r || !ref_is_local(r)))) {
        set_system(env, "BAD_PARAM", WZ_MINOR_BAD_ARGUMENT, CORBA_COMPLETED_NO);
        return;
    }
    std::vector<uint8_t> plain(key, key + std::strlen(key));
    std::vector<uint8_t> core_key;
    if (r)
        core_key = object_key_of(r);
    PlainKeys& k = plain_keys();
    std::lock_guard<std::mutex> lock(k.m);
    if (r)
        k.keys[plain] = core_key;
    else
        k.keys.erase(plain);
    k.count.store(k.keys.size(), std::memory_order_release);
}
