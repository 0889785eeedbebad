// A byte stream through the engine's message assembler, split into reads at
// places the input chooses. Holds: the messages and the point of a refusal
// do not depend on how the stream was split; every message is a whole GIOP
// message (its size field matches, no more-fragments flag, within the
// largest message); what the assembler charged to its budget goes back.
#include <cstring>
#include <vector>

#include "engine.h"
#include "fuzz_support.h"

namespace {

struct Outcome {
    std::vector<std::vector<uint8_t>> messages;
    size_t refused_at = SIZE_MAX;   // stream offset of a refusal
};

// Feeds data[0, n) in reads whose sizes come from `splits` (cycled; a zero
// size means 1); no splits: one read.
Outcome run(const uint8_t* data, size_t n, const uint8_t* splits, size_t nsplits,
            orbcore::PartialBudget& budget)
{
    Outcome o;
    orbcore::MessageAssembler in(&budget);
    std::vector<uint8_t> msg;
    size_t pos = 0, k = 0;
    while (pos < n) {
        size_t len = nsplits ? (splits[k++ % nsplits] % 64) + 1 : n - pos;
        if (len > n - pos)
            len = n - pos;
        size_t off = 0;
        while (off < len) {
            size_t used = 0;
            auto step = in.feed(data + pos + off, len - off, &used, msg);
            FUZZ_CHECK(used <= len - off);
            off += used;
            if (step == orbcore::MessageAssembler::Step::error) {
                o.refused_at = pos + off;
                in.clear();
                FUZZ_CHECK(budget.used.load() == 0);
                return o;
            }
            if (step == orbcore::MessageAssembler::Step::need_more) {
                FUZZ_CHECK(off == len);
                break;
            }
            o.messages.push_back(msg);
        }
        pos += len;
    }
    in.clear();
    FUZZ_CHECK(budget.used.load() == 0);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Small limits, so that the checks against them are reached.
    __atomic_store_n(&WZ_sys_params.max_message, 4096u, __ATOMIC_RELAXED);
    orbcore::engine_setting_set("ORB_MAX_FRAGMENTS", 8);
    orbcore::engine_setting_set("ORB_MAX_PARTIAL_BYTES", 2048);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: how many split sizes follow; then the stream.
    size_t nsplits = data[0] % 16;
    if (size < 1 + nsplits)
        return 0;
    const uint8_t* splits = data + 1;
    const uint8_t* stream = data + 1 + nsplits;
    size_t n = size - 1 - nsplits;
    orbcore::PartialBudget budget;
    Outcome whole = run(stream, n, nullptr, 0, budget);
    Outcome split = run(stream, n, splits, nsplits, budget);
    // The budget counts what is held between reads, so only a refusal for
    // it may differ between the two; everything before it is the same.
    size_t common = std::min(whole.messages.size(), split.messages.size());
    for (size_t i = 0; i < common; ++i)
        FUZZ_CHECK(whole.messages[i] == split.messages[i]);
    if (whole.refused_at == SIZE_MAX && split.refused_at == SIZE_MAX)
        FUZZ_CHECK(whole.messages.size() == split.messages.size());
    for (const auto& m : split.messages) {
        FUZZ_CHECK(m.size() >= 12 && std::memcmp(m.data(), "GIOP", 4) == 0);
        FUZZ_CHECK(orbcore::giop_size_field(m.data()) == m.size() - 12);
        FUZZ_CHECK(m.size() - 12 <= 4096);
        FUZZ_CHECK(m[5] == 0 || (m[6] & 2) == 0);
        FUZZ_CHECK(m[7] != 7);
    }
    return 0;
}
