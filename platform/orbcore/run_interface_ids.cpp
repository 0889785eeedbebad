// The interface ids this process run has put in the keys of its transient
// references: each gets a small number for the run, and such a key carries
// the number in place of the id (no other run reads the key). At most
// kRunInterfaceIds ids get one; keys of any further ids carry the id
// itself. One mutex, a leaf held for the lookup alone, guards the numbering;
// an id is read back from its number without it.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core_internal.h"

namespace orbcore {
namespace {

struct RunInterfaceIds {
    std::mutex m;
    std::unordered_map<std::string, uint32_t> numbers;   // its nodes never move
    std::atomic<const char*> ids[kRunInterfaceIds] = {};
};

RunInterfaceIds& run_interface_ids()
{
    static RunInterfaceIds* t = new RunInterfaceIds;   // outlives every thread
    return *t;
}

}  // namespace

int32_t run_interface_number(const char* id)
{
    RunInterfaceIds& t = run_interface_ids();
    std::lock_guard<std::mutex> lock(t.m);
    auto found = t.numbers.find(id);
    if (found != t.numbers.end())
        return static_cast<int32_t>(found->second);
    if (t.numbers.size() >= kRunInterfaceIds)
        return -1;
    const uint32_t n = static_cast<uint32_t>(t.numbers.size());
    auto added = t.numbers.emplace(id, n).first;
    t.ids[n].store(added->first.c_str(), std::memory_order_release);
    return static_cast<int32_t>(n);
}

const char* run_interface_id(size_t n)
{
    return n < kRunInterfaceIds ? run_interface_ids().ids[n].load(std::memory_order_acquire)
                                : nullptr;
}

}  // namespace orbcore
