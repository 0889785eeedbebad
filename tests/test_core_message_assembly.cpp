// The engine's message assembler: whole messages out of reads of any size,
// fragments put together, and the refusals (bad header, too large, a
// fragment out of place, a GIOP 1.2 fragment of another request, too many
// fragments).
#include <gtest/gtest.h>

#include <algorithm>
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

// Feeds the stream in reads of `chunk` bytes. With `direct`, a body under
// way is read as the connections read a large one: straight into the room
// the assembler gives, each read bringing half the room it asked for.
Result assemble(const Bytes& stream, size_t chunk, orbcore::PartialBudget* budget = nullptr,
                bool direct = false)
{
    using Step = orbcore::MessageAssembler::Step;
    Result r;
    orbcore::MessageAssembler in(budget);
    Bytes out;
    for (size_t pos = 0; pos < stream.size() && !r.refused;) {
        Step step;
        if (direct && in.body_left() > 0) {
            size_t room = chunk;
            uint8_t* at = in.body_room(&room);
            const size_t got = std::min({(room + 1) / 2, stream.size() - pos});
            std::copy(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(pos + got), at);
            pos += got;
            step = in.body_read(room, got, out);
        } else {
            size_t used = 0;
            step = in.feed(stream.data() + pos, std::min(chunk, stream.size() - pos), &used, out);
            pos += used;
        }
        if (step == Step::error)
            r.refused = true;
        else if (step == Step::message)
            r.messages.push_back(out);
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
    for (bool direct : {false, true})
    for (size_t chunk : {size_t(1), size_t(5), size_t(12), size_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "chunk " << chunk << (direct ? ", bodies read in place" : ""));
        Result r = assemble(ping + locate + fragmented, chunk, nullptr, direct);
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
            for (bool direct : {false, true})
                EXPECT_TRUE(assemble(c.stream, chunk, nullptr, direct).refused);
    }
    ORBCTL_set_engine_setting("ORB_MAX_FRAGMENTS", 65536);
}

// A body of the largest size is taken whole however it is read, one octet
// more is refused from its header.
TEST(CoreMessageAssembly, LargestMessageAndOnePast)
{
    const uint32_t max = 1u << 20;
    const uint32_t before = __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED);
    __atomic_store_n(&WZ_sys_params.max_message, max, __ATOMIC_RELAXED);
    Bytes body = kId7 + Bytes(max - 4, 0);
    for (size_t i = 0; i < body.size(); i += 4093)
        body[i] = static_cast<uint8_t>(i);
    const Bytes largest = message(2, 0, body);
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "read in place" : "fed");
        Result r = assemble(largest + largest, 100000, nullptr, direct);
        ASSERT_FALSE(r.refused);
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[1], largest);
        EXPECT_TRUE(assemble(message(2, 0, body + Bytes{0}), 100000, nullptr, direct).refused);
    }
    __atomic_store_n(&WZ_sys_params.max_message, before, __ATOMIC_RELAXED);
}

// Only what is held between reads counts, and it all comes back.
TEST(CoreMessageAssembly, BudgetCountsWhatIsHeldBetweenReads)
{
    ORBCTL_set_engine_setting("ORB_MAX_PARTIAL_BYTES", 100);
    orbcore::PartialBudget budget;
    const Bytes big = message(2, 0, kId7 + Bytes(200, 0));
    EXPECT_FALSE(assemble(big, 1000, &budget).refused) << "in one read";
    EXPECT_TRUE(assemble(big, 64, &budget).refused) << "held across reads";
    EXPECT_TRUE(assemble(big, 64, &budget, true).refused) << "held across reads in place";
    EXPECT_EQ(budget.used.load(), 0u);
    ORBCTL_set_engine_setting("ORB_MAX_PARTIAL_BYTES", 256u << 20);
}

}  // namespace
