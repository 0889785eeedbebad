// The engine's message assembler: whole messages out of reads of any size,
// fragments put together, and the refusals (bad header, too large, a
// fragment out of place, a GIOP 1.2 fragment of another request, too many
// fragments).
#include <gtest/gtest.h>

#include <vector>

#include "../platform/orbcore/engine.h"
#include "orbcore_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A little-endian GIOP 1.<minor> message of `type` with the body given.
Bytes message(uint8_t minor, uint8_t type, const Bytes& body, bool more = false)
{
    Bytes m = {'G', 'I', 'O', 'P', 1, minor, uint8_t(1 | (more ? 2 : 0)), type};
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        m.push_back(static_cast<uint8_t>(n >> (8 * i)));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Result {
    std::vector<Bytes> messages;
    bool refused = false;
};

// Feeds the stream in reads of `chunk` bytes.
Result assemble(const Bytes& stream, size_t chunk, orbcore::PartialBudget* budget = nullptr)
{
    Result r;
    orbcore::MessageAssembler in(budget);
    Bytes out;
    for (size_t pos = 0; pos < stream.size() && !r.refused; pos += chunk) {
        size_t len = std::min(chunk, stream.size() - pos), off = 0;
        while (off < len) {
            size_t used = 0;
            auto step = in.feed(stream.data() + pos + off, len - off, &used, out);
            off += used;
            if (step == orbcore::MessageAssembler::Step::error) {
                r.refused = true;
                break;
            }
            if (step == orbcore::MessageAssembler::Step::need_more)
                break;
            r.messages.push_back(out);
        }
    }
    return r;
}

const Bytes kId7 = {7, 0, 0, 0};
const Bytes kId8 = {8, 0, 0, 0};

TEST(CoreMessageAssembly, WholeMessagesFromReadsOfAnySize)
{
    const Bytes ping = message(2, 0, kId7 + Bytes{1, 2, 3, 4});
    const Bytes locate = message(1, 3, kId8);
    // A 1.2 request in three parts: the fragments carry its id first.
    const Bytes fragmented = message(2, 0, kId7 + Bytes{1, 2}, true) +
                             message(2, 7, kId7 + Bytes{3}, true) + message(2, 7, kId7 + Bytes{4});
    for (size_t chunk : {size_t(1), size_t(5), size_t(12), size_t(1000)}) {
        SCOPED_TRACE(chunk);
        Result r = assemble(ping + locate + fragmented, chunk);
        ASSERT_FALSE(r.refused);
        ASSERT_EQ(r.messages.size(), 3u);
        EXPECT_EQ(r.messages[0], ping);
        EXPECT_EQ(r.messages[1], locate);
        // Put together: flag cleared, size of the whole body.
        EXPECT_EQ(r.messages[2], message(2, 0, kId7 + Bytes{1, 2, 3, 4}));
    }
}

TEST(CoreMessageAssembly, Refusals)
{
    ORBCTL_set_engine_setting("ORB_MAX_FRAGMENTS", 2);
    struct Case {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"bad magic", Bytes{'G', 'I', 'O', 'X', 1, 2, 1, 0, 0, 0, 0, 0}},
        {"version 1.3", Bytes{'G', 'I', 'O', 'P', 1, 3, 1, 0, 0, 0, 0, 0}},
        {"larger than the largest message", Bytes{'G', 'I', 'O', 'P', 1, 2, 1, 0, 0, 0, 0, 0x7f}},
        {"a fragment with no message", message(2, 7, kId7)},
        {"a fragment of another request", message(2, 0, kId7, true) + message(2, 7, kId8)},
        {"a fragment of another version", message(2, 0, kId7, true) + message(1, 7, Bytes{1})},
        {"a new request before the last fragment", message(2, 0, kId7, true) + message(2, 0, kId8)},
        {"too many fragments", message(2, 0, kId7, true) + message(2, 7, kId7, true) +
                                   message(2, 7, kId7, true) + message(2, 7, kId7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t chunk : {size_t(1), size_t(1000)})
            EXPECT_TRUE(assemble(c.stream, chunk).refused);
    }
    ORBCTL_set_engine_setting("ORB_MAX_FRAGMENTS", 65536);
}

// Only what is held between reads counts, and it all comes back.
TEST(CoreMessageAssembly, BudgetCountsWhatIsHeldBetweenReads)
{
    ORBCTL_set_engine_setting("ORB_MAX_PARTIAL_BYTES", 100);
    orbcore::PartialBudget budget;
    const Bytes big = message(2, 0, kId7 + Bytes(200, 0));
    EXPECT_FALSE(assemble(big, 1000, &budget).refused) << "in one read";
    EXPECT_TRUE(assemble(big, 64, &budget).refused) << "held across reads";
    EXPECT_EQ(budget.used.load(), 0u);
    ORBCTL_set_engine_setting("ORB_MAX_PARTIAL_BYTES", 256u << 20);
}

}  // namespace
