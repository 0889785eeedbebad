// ObjectId <-> text: the narrow and the wide pair accept exactly printable
// ASCII (0x20..0x7E), refuse everything else with BAD_PARAM, and are inverse
// to each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "poa.h"

namespace PS = PortableServer;

namespace {

// The two refusals carry different minor codes, so a test can tell a character outside the range
// from a missing argument even though both arrive as BAD_PARAM.
const CORBA::ULong kRangeOver = 0x5A580000;
const CORBA::ULong kNullArgument = 0x5A580007;

// The constructor argument sets the capacity and length() sets the number of valid elements.
// Without the second call the indexed writes would land past the sequence's length. An empty
// vector gives an id of length 0 and the loop does nothing.
PS::ObjectId make_id(const std::vector<unsigned char>& octets) {
    PS::ObjectId id(static_cast<CORBA::ULong>(octets.size()));
    id.length(static_cast<CORBA::ULong>(octets.size()));
    for (size_t i = 0; i < octets.size(); ++i) id[static_cast<CORBA::ULong>(i)] = octets[i];
    return id;
}

std::vector<unsigned char> octets_of(const PS::ObjectId& id) {
    std::vector<unsigned char> out;
    for (CORBA::ULong i = 0; i < id.length(); ++i) out.push_back(id[i]);
    return out;
}

// Octets are unsigned, so each widens without sign extension: 0xE9 becomes 0x00E9, not 0xFFE9. The
// appended 0 is the terminator, so the result is one element longer than the input, and an empty
// input gives {0}.
std::vector<CORBA::UShort> wide(const std::vector<unsigned char>& octets) {
    std::vector<CORBA::UShort> w(octets.begin(), octets.end());
    w.push_back(0);
    return w;
}

// Minor code of the BAD_PARAM that `f` throws; 0 when it throws nothing.
template <class F>
CORBA::ULong bad_param_minor(F f) {
    // Any other exception type passes through and fails the calling test. The 0 for "nothing
    // thrown" differs from both expected codes, so a conversion that wrongly succeeds also fails
    // the comparison.
    try {
        f();
    } catch (const CORBA::StExcep::BAD_PARAM& e) {
        return e.minor();
    }
    return 0;
}

// The name becomes part of the generated test name, so it must be unique and made of letters,
// digits or underscores.
struct TextCase {
    const char* name;
    std::vector<unsigned char> octets;
    bool accepted;
};

// The cases sit on both sides of each bound: 0x20 and 0x7E are accepted, 0x1F and 0x7F are
// refused. The bad octet comes first, in the middle or last in different cases, so checking just
// one end of the id is not enough to pass.
std::vector<TextCase> text_cases() {
    return {
        {"Empty", {}, true},
        {"Abc", {'a', 'b', 'c'}, true},
        {"SpaceAndTilde", {' ', '~'}, true},
        {"AllPrintable",
         [] {
             // The range includes both ends, which gives 0x7E - 0x20 + 1 = 95 octets.
             std::vector<unsigned char> v;
             for (int c = 0x20; c <= 0x7E; ++c) v.push_back(static_cast<unsigned char>(c));
             return v;
         }(),
         true},
        {"Tab", {'a', 0x09, 'b'}, false},
        {"BelowSpace", {0x1F}, false},
        {"Del", {'x', 0x7F}, false},
        {"HighOctetE9", {0xE9}, false},
        {"Octet80", {'a', 0x80}, false},
        {"OctetFF", {0xFF, 'a'}, false},
        {"ZeroOctetInside", {'a', 0x00, 'b'}, false},
    };
}

}  // namespace

class ObjectIdTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ObjectIdTextTest, NarrowFromObjectId) {
    const TextCase& c = GetParam();
    const PS::ObjectId id = make_id(c.octets);
    if (c.accepted) {
        // The caller owns the returned text, and the array form of unique_ptr releases it with
        // delete[].
        std::unique_ptr<char[]> text(PS::ObjectId_to_string(id));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get()), std::string(c.octets.begin(), c.octets.end()));
    } else {
        // The delete[] runs just when the conversion wrongly returns. It keeps that failure from
        // also showing up as a leak.
        EXPECT_EQ(bad_param_minor([&] { delete[] PS::ObjectId_to_string(id); }), kRangeOver);
    }
}

TEST_P(ObjectIdTextTest, WideFromObjectId) {
    const TextCase& c = GetParam();
    const PS::ObjectId id = make_id(c.octets);
    if (c.accepted) {
        std::unique_ptr<CORBA::UShort[]> text(PS::ObjectId_to_wstring(id));
        ASSERT_NE(text, nullptr);
        const std::vector<CORBA::UShort> expected = wide(c.octets);
        // The expected vector includes the terminator, so the loop checks that too. For the Empty
        // case it makes one comparison, text[0] against 0.
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(text[i], expected[i]) << i;
    } else {
        EXPECT_EQ(bad_param_minor([&] { delete[] PS::ObjectId_to_wstring(id); }), kRangeOver);
    }
}

TEST_P(ObjectIdTextTest, NarrowAndWideToObjectIdAndBack) {
    const TextCase& c = GetParam();
    // For {'a', 0, 'b'} the conversions from text would see just "a", which is acceptable, so the
    // refusal expected of this case could not occur.
    if (c.octets.end() != std::find(c.octets.begin(), c.octets.end(), 0)) {
        GTEST_SKIP() << "a NUL ends the text: no text holds this id";
    }
    std::string narrow(c.octets.begin(), c.octets.end());
    std::vector<CORBA::UShort> w = wide(c.octets);
    if (c.accepted) {
        std::unique_ptr<PS::ObjectId> from_narrow(PS::string_to_ObjectId(narrow.c_str()));
        std::unique_ptr<PS::ObjectId> from_wide(PS::wstring_to_ObjectId(w.data()));
        ASSERT_NE(from_narrow, nullptr);
        ASSERT_NE(from_wide, nullptr);
        EXPECT_EQ(octets_of(*from_narrow), c.octets);
        EXPECT_EQ(octets_of(*from_wide), c.octets);
        // The new id must report _release as 1, and its capacity must equal the octet count: 3 for
        // "abc", with no extra place for the terminator.
        EXPECT_EQ(from_narrow->_release, 1);
        EXPECT_EQ(from_narrow->maximum(), c.octets.size());

        std::unique_ptr<char[]> back(PS::ObjectId_to_string(*from_narrow));
        EXPECT_EQ(std::string(back.get()), narrow);
        std::unique_ptr<CORBA::UShort[]> wback(PS::ObjectId_to_wstring(*from_wide));
        // Here w also holds the terminator, so the way back is compared up to and including the
        // final 0.
        for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(wback[i], w[i]);
    } else {
        EXPECT_EQ(bad_param_minor([&] { delete PS::string_to_ObjectId(narrow.c_str()); }),
                  kRangeOver);
        EXPECT_EQ(bad_param_minor([&] { delete PS::wstring_to_ObjectId(w.data()); }), kRangeOver);
    }
}

// ValuesIn copies the cases out of the temporary vector, so the parameters outlive this statement.
INSTANTIATE_TEST_SUITE_P(Inputs, ObjectIdTextTest, ::testing::ValuesIn(text_cases()),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                             return std::string(info.param.name);
                         });

// The low octet of each offending unit is printable: 0x0161 ends in 0x61 'a', 0x4E2D in 0x2D '-',
// 0xFF41 in 0x41 'A'. A conversion that cut units to one octet before the range check would accept
// them.
TEST(ObjectIdTextTest, WideUnitsBeyondOneOctetAreRefused) {
    const CORBA::UShort units[][3] = {{0x0161, 0, 0}, {'a', 0x4E2D, 0}, {0xFF41, 'b', 0}};
    for (const auto& u : units)
        EXPECT_EQ(bad_param_minor([&] { delete PS::wstring_to_ObjectId(u); }), kRangeOver);
}

TEST(ObjectIdTextTest, NullTextIsRefusedAsBadArgument) {
    EXPECT_EQ(bad_param_minor([] { delete PS::string_to_ObjectId(nullptr); }), kNullArgument);
    EXPECT_EQ(bad_param_minor([] { delete PS::wstring_to_ObjectId(nullptr); }), kNullArgument);
}

// The capture must exist before the calls whose lines it checks. The minor codes returned here are
// dropped, since bad_param_minor serves just to swallow the exceptions.
TEST(ObjectIdTextTest, TraceLinesNameTheOperationAndTheRefusal) {
    mapping_support::TraceCapture trace;
    const PS::ObjectId bad = make_id({0x09});
    bad_param_minor([&] { delete[] PS::ObjectId_to_string(bad); });
    bad_param_minor([] { delete PS::string_to_ObjectId("a\tb"); });
    bad_param_minor([] { delete PS::string_to_ObjectId(nullptr); });
    EXPECT_TRUE(trace.contains("PortableServer::ObjectId_to_string"));
    EXPECT_TRUE(trace.contains("PortableServer::ObjectId_to_string [Range over.]"));
    EXPECT_TRUE(trace.contains("PortableServer::string_to_ObjectId"));
    EXPECT_TRUE(trace.contains("PortableServer::string_to_ObjectId [Range over.]"));
    EXPECT_TRUE(trace.contains("PortableServer::string_to_ObjectId [str is null.]"));
}

TEST(ObjectIdTextTest, OnlyTheIdsOwnOctetsAreRead) {
    // A buffer with a printable octet past the length: the text stops at
    // the length.
    CORBA::Octet data[4] = {'a', 'b', 'c', 'd'};
    // Capacity 4, length 2, and a release flag of 0, which leaves the buffer with the caller. That
    // is required here because data is a stack array that the sequence must not free.
    PS::ObjectId id(4, 2, data, 0);
    std::unique_ptr<char[]> text(PS::ObjectId_to_string(id));
    EXPECT_EQ(std::string(text.get()), "ab");
    std::unique_ptr<CORBA::UShort[]> wtext(PS::ObjectId_to_wstring(id));
    // Index 2 must hold the terminator. Reading the buffer past the length would put 'c' there
    // instead.
    EXPECT_EQ(wtext[2], 0);
}

namespace {

// The text of a large id is freed either way a program does it: with
// delete[], as the conversion documents, or with CORBA::string_free (here
// through String_var), as the standard mapping does. Neither leaks (the
// leak checker runs at exit) nor reads outside the block.
TEST(ObjectIdTextFree, LargeTextFreedWithDeleteOrStringFree) {
    const std::vector<unsigned char> octets(200 * 1024, 'k');
    const PS::ObjectId id = make_id(octets);
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to this plain function pointer type.
        void (*free_text)(char*);
    };
    const Case cases[] = {
        {"delete[]", [](char* text) { delete[] text; }},
        {"string_free", [](char* text) { CORBA::string_free(text); }},
        {"String_var", [](char* text) { CORBA::String_var held = text; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each way of freeing is tried with 204800 octets and with 3. The large id is built once
        // before the loop, the small one on each pass.
        for (const std::vector<unsigned char>& o : {octets, std::vector<unsigned char>(3, 's')}) {
            char* text = PS::ObjectId_to_string(o.size() > 3 ? id : make_id(o));
            ASSERT_NE(text, nullptr);
            // The std::string constructor scans to the first NUL, so an equal size shows that the
            // terminator stands exactly after the last octet.
            EXPECT_EQ(std::string(text).size(), o.size());
            c.free_text(text);
        }
    }
}

}  // namespace
