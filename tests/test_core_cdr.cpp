// CDR streams of the core: GIOP encodings in both byte orders, alignment
// from the stream's origin, encapsulations, object references, and
// decoders that fail on short or inconsistent input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orbcore.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the octets out, so the result stays usable after the stream is rewound or destroyed.
Bytes written(CDR* c)
{
    uint32_t n = 0;
    const unsigned char* p = WZ_cdr_data(c, &n);
    return Bytes(p, p + n);
}

// Each case writes one value after a leading octet, so that the alignment
// padding shows, and names the exact bytes of both byte orders.
struct PrimitiveCase {
    const char* what;
    unsigned char (*write)(CDR*);
    unsigned char (*read_back)(CDR*);   // decodes and checks the value
    Bytes little, big;                  // after the leading octet 0xAA
};

// One octet moves the stream to offset 1, where a value aligned to 2, 4 or 8 needs 1, 3 or 7
// padding octets.
unsigned char lead(CDR* c)
{
    unsigned char a = 0xAA;
    return WZ_cdr_octet(c, &a);
}

// Reads the leading octets written by `lead`.
bool cdr_skip_lead(CDR* c, uint32_t n)
{
    // A count of 0 reads nothing and succeeds, which the block test relies on for its case without
    // a lead.
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char a = 0;
        if (!WZ_cdr_octet(c, &a) || a != 0xAA)
            return false;
    }
    return true;
}

// Defines a writer w_NAME and a checking reader r_NAME around one core function. The same FN
// encodes or decodes depending on the state of the stream, so both take the value by pointer. The
// reader compares only after FN has succeeded, and casts VALUE to TYPE so that both sides have the
// same type.
#define ROUND_TRIP(NAME, TYPE, FN, VALUE)                                          \
    unsigned char w_##NAME(CDR* c) { TYPE v = VALUE; return lead(c) && FN(c, &v); } \
    unsigned char r_##NAME(CDR* c)                                                \
    {                                                                             \
        unsigned char a;                                                          \
        TYPE v{};                                                                 \
        return WZ_cdr_octet(c, &a) && a == 0xAA && FN(c, &v) && v == (TYPE)(VALUE); \
    }

// The values are chosen so that the byte order shows: 0x1234 is 34 12 in little-endian and 12 34
// in big-endian, and -2 has its single fe octet at opposite ends. A palindromic value such as 0
// would hide a missing swap.
ROUND_TRIP(ushort, uint16_t, WZ_cdr_unsigned_short, 0x1234)
ROUND_TRIP(ulong, uint32_t, WZ_cdr_unsigned_long, 0x01020304u)
ROUND_TRIP(llong, int64_t, WZ_cdr_long_long, -2)
ROUND_TRIP(boolean, unsigned char, WZ_cdr_boolean, 1)
ROUND_TRIP(dbl, double, WZ_cdr_double, 1.0)

unsigned char w_string(CDR* c)
{
    // The call takes a char** in both directions, because decoding has to store a pointer; hence
    // the cast for a literal.
    char* s = const_cast<char*>("hi");
    return lead(c) && WZ_cdr_string(c, &s);
}
unsigned char r_string(CDR* c)
{
    unsigned char a;
    char* s = nullptr;
    bool ok = WZ_cdr_octet(c, &a) && WZ_cdr_string(c, &s) && std::strcmp(s, "hi") == 0;
    // Reached after a failed decode too, when s may still be the null it started with.
    CORBA_free(s);
    return ok;
}

// Padding is part of the expected octets. The unsigned long has three zeros for offsets 1 to 3 and
// its value at offset 4. The string's length is 3 for "hi" because CDR counts the terminating NUL.
// The boolean is a single octet and needs no padding.
const PrimitiveCase kPrimitives[] = {
    {"unsigned short", w_ushort, r_ushort, {0, 0x34, 0x12}, {0, 0x12, 0x34}},
    {"unsigned long", w_ulong, r_ulong, {0, 0, 0, 4, 3, 2, 1}, {0, 0, 0, 1, 2, 3, 4}},
    {"long long", w_llong, r_llong, {0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     {0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
    {"boolean", w_boolean, r_boolean, {1}, {1}},
    {"double", w_dbl, r_dbl, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f},
     {0, 0, 0, 0, 0, 0, 0, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
    {"string", w_string, r_string, {0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0}, {0, 0, 0, 0, 0, 0, 3, 'h', 'i', 0}},
};

class CorePrimitives : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(CorePrimitives, BytesOfBothOrdersAndRoundTrip)
{
    const PrimitiveCase& c = GetParam();
    for (int big = 0; big < 2; ++big) {
        CDR* e = WZ_cdr_create_encoder(static_cast<unsigned char>(big));
        ASSERT_TRUE(c.write(e));
        Bytes expect{0xAA};
        const Bytes& tail = big ? c.big : c.little;
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(written(e), expect) << (big ? "big-endian" : "little-endian");
        // Turns the same stream into a decoder of what was just written, so read_back sees the
        // encoder's own output in the same byte order.
        WZ_cdr_rewind_for_decode(e);
        EXPECT_TRUE(c.read_back(e));
        WZ_cdr_destroy(e);
    }
}

TEST_P(CorePrimitives, EveryShortInputFailsAndLeavesTheStreamInPlace)
{
    const PrimitiveCase& c = GetParam();
    Bytes full{0xAA};
    full.insert(full.end(), c.little.begin(), c.little.end());
    // Starts at 1 so that the lead octet is present and the failure falls in the value itself. For
    // the unsigned long, 8 octets in all, n from 1 to 3 cuts the padding, 4 leaves no value and 5
    // to 7 cut the value.
    for (size_t n = 1; n < full.size(); ++n) {
        CDR* d = WZ_cdr_create_decoder(full.data(), static_cast<uint32_t>(n), 0);
        EXPECT_FALSE(c.read_back(d)) << n << " of " << full.size() << " bytes";
        EXPECT_TRUE(d->cdrerr);
        // Padding must be given back too, so the offset is 1 and not 4. For the string, n of 8 to
        // 10 holds the whole length but not the whole text, and the length has to be unread as
        // well.
        EXPECT_EQ(d->offset, 1u) << "the failing primitive read nothing";
        WZ_cdr_destroy(d);
    }
}

INSTANTIATE_TEST_SUITE_P(Primitives, CorePrimitives, ::testing::ValuesIn(kPrimitives));

// A block of numbers moves exactly as that many single numbers would: in
// both byte orders, after leads of 0 to 7 octets (every start, aligned or
// not), empty and large; a block one octet short is refused whole.
TEST(CoreCdr, BlockOfNumbersIsItsNumbersOneByOne)
{
    // The lambdas give the three typed functions one signature, so that the loops below can step
    // through raw octets by size.
    struct Case {
        uint32_t size;
        unsigned char (*one)(CDR*, void*);
    } cases[] = {
        {2, [](CDR* c, void* v) { return WZ_cdr_unsigned_short(c, static_cast<uint16_t*>(v)); }},
        {4, [](CDR* c, void* v) { return WZ_cdr_unsigned_long(c, static_cast<uint32_t*>(v)); }},
        {8, [](CDR* c, void* v) { return WZ_cdr_unsigned_long_long(c, static_cast<uint64_t*>(v)); }},
    };
    for (const Case& k : cases)
        for (unsigned char big = 0; big < 2; ++big)
            for (uint32_t lead_octets = 0; lead_octets < 8; ++lead_octets)
                for (uint32_t count : {0u, 1u, 3u, 1000u}) {
                    SCOPED_TRACE(testing::Message() << k.size << "-octet numbers, " << count << " after "
                                                    << lead_octets << (big ? ", big-endian" : ", little-endian"));
                    Bytes values(size_t(count) * k.size);
                    // Neighbouring octets differ and the pattern repeats only after 256 of them,
                    // so a swapped, shifted or skipped number changes the result.
                    for (size_t i = 0; i < values.size(); ++i)
                        values[i] = static_cast<unsigned char>(i * 7 + 1);
                    CDR* one = WZ_cdr_create_encoder(big);
                    CDR* block = WZ_cdr_create_encoder(big);
                    for (uint32_t i = 0; i < lead_octets; ++i) {
                        ASSERT_TRUE(lead(one));
                        ASSERT_TRUE(lead(block));
                    }
                    for (uint32_t i = 0; i < count; ++i)
                        ASSERT_TRUE(k.one(one, values.data() + size_t(i) * k.size));
                    // A count of 0 must succeed and add no padding, since the loop above then
                    // writes nothing either; values is empty in that case and its data() may be
                    // null. With 3 lead octets and one 8-octet number, both streams hold 3 + 5
                    // padding + 8 = 16 octets.
                    ASSERT_TRUE(cdr_numbers(block, values.data(), count, k.size));
                    const Bytes wire = written(block);
                    ASSERT_EQ(wire, written(one));

                    CDR* d = WZ_cdr_create_decoder(wire.data(), static_cast<uint32_t>(wire.size()), big);
                    Bytes back(values.size());
                    ASSERT_TRUE(cdr_skip_lead(d, lead_octets));
                    ASSERT_TRUE(cdr_numbers(d, back.data(), count, k.size));
                    EXPECT_EQ(back, values);
                    // The block read has to consume the padding and the last number exactly, with
                    // nothing left over.
                    EXPECT_EQ(d->avail, 0u);
                    WZ_cdr_destroy(d);
                    // Without numbers, the octet cut off would belong to the lead, or size() - 1
                    // would wrap around on an empty stream.
                    if (count) {
                        d = WZ_cdr_create_decoder(wire.data(), static_cast<uint32_t>(wire.size() - 1), big);
                        ASSERT_TRUE(cdr_skip_lead(d, lead_octets));
                        // Taken before any padding. Of 1000 numbers 999 are still complete in the
                        // shortened data, yet the refused block must not move the offset past even
                        // one of them.
                        const uint32_t at = d->offset;
                        EXPECT_FALSE(cdr_numbers(d, back.data(), count, k.size));
                        EXPECT_TRUE(d->cdrerr);
                        EXPECT_EQ(d->offset, at) << "nothing read";
                        WZ_cdr_destroy(d);
                    }
                    WZ_cdr_destroy(one);
                    WZ_cdr_destroy(block);
                }
}

TEST(CoreCdr, InconsistentInputIsRefused)
{
    struct Case {
        const char* what;
        Bytes data;
        bool (*read)(CDR*);
    };
    // All cases are decoded as little-endian. The octet sequence claims 0x7fffffff octets where
    // two follow. In the object, a type id of length 1 (just its NUL) is followed by padding and,
    // at offset 8, a count of 16 profiles with no data behind it.
    const Case cases[] = {
        {"string length past the data", {9, 0, 0, 0, 'a', 0},
         [](CDR* c) { char* s = nullptr; bool ok = WZ_cdr_string(c, &s); CORBA_free(s); return ok; }},
        {"string without its NUL", {2, 0, 0, 0, 'a', 'b'},
         [](CDR* c) { char* s = nullptr; bool ok = WZ_cdr_string(c, &s); CORBA_free(s); return ok; }},
        {"octet sequence length past the data", {0xff, 0xff, 0xff, 0x7f, 1, 2},
         [](CDR* c) {
             // The buffer starts null, so the free below has a defined pointer even when decoding
             // fails before storing one.
             CORBA_sequence_octet s{0, 0, nullptr};
             bool ok = WZ_cdr_octet_sequence(c, &s);
             CORBA_free(s._buffer);
             return ok;
         }},
        {"boolean other than 0 or 1", {2},
         [](CDR* c) { unsigned char b; return WZ_cdr_boolean(c, &b) != 0; }},
        {"encapsulation longer than the data", {8, 0, 0, 0, 1, 0},
         [](CDR* c) { return WZ_cdr_encapsulation_begin(c) != 0; }},
        {"encapsulation with a bad byte-order octet", {2, 0, 0, 0, 7, 0},
         [](CDR* c) { return WZ_cdr_encapsulation_begin(c) != 0; }},
        {"object with more profiles than data", {1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0},
         [](CDR* c) { void* r = nullptr; bool ok = WZ_cdr_object(c, &r); CORBA_object_release(r, nullptr); return ok; }},
    };
    for (const Case& c : cases) {
        CDR* d = WZ_cdr_create_decoder(c.data.data(), static_cast<uint32_t>(c.data.size()), 0);
        EXPECT_FALSE(c.read(d)) << c.what;
        // In most cases the leading length can itself be read, so this checks that a refused value
        // also gives back the parts already decoded.
        EXPECT_EQ(d->offset, 0u) << c.what;
        WZ_cdr_destroy(d);
    }
}

TEST(CoreCdr, EncapsulationHasItsOwnAlignmentOriginAndByteOrder)
{
    CDR* e = WZ_cdr_create_encoder(0);
    unsigned char a = 1;
    uint32_t v = 0x11223344;
    ASSERT_TRUE(WZ_cdr_octet(e, &a));
    ASSERT_TRUE(WZ_cdr_encapsulation_begin(e));   // length at 4, order octet at 8
    ASSERT_TRUE(WZ_cdr_unsigned_long(e, &v));     // aligned from the order octet: at 12
    ASSERT_TRUE(WZ_cdr_encapsulation_end(e));
    // The length 8 covers the order octet, 3 padding octets and the 4-octet value. The order octet
    // is 1 for little-endian, the reverse of the create functions' argument, where 0 means
    // little-endian.
    Bytes expect{1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(written(e), expect);
    WZ_cdr_destroy(e);

    // A big-endian encapsulation inside a little-endian stream.
    Bytes nested{1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0};
    // The order octet at 8 is 0, so the value at 12 is big-endian. The encapsulation ends at 8 + 8
    // = 16, where the outer little-endian 0x55 begins.
    CDR* d = WZ_cdr_create_decoder(nested.data(), static_cast<uint32_t>(nested.size()), 0);
    uint32_t got = 0, after = 0;
    ASSERT_TRUE(WZ_cdr_octet(d, &a));
    ASSERT_TRUE(WZ_cdr_encapsulation_begin(d));
    ASSERT_TRUE(WZ_cdr_unsigned_long(d, &got));
    EXPECT_EQ(got, 0x11223344u);
    // Four more octets exist in the outer stream, so only the encapsulation's length can make this
    // read fail.
    EXPECT_FALSE(WZ_cdr_unsigned_long(d, &got)) << "reads stop at the encapsulation's end";
    // Must succeed even after the failed read, and must bring back the outer byte order: 55 00 00
    // 00 then reads as 0x55.
    ASSERT_TRUE(WZ_cdr_encapsulation_end(d));
    ASSERT_TRUE(WZ_cdr_unsigned_long(d, &after));
    EXPECT_EQ(after, 0x55u);
    WZ_cdr_destroy(d);
}

TEST(CoreCdr, ObjectReferenceRoundTripKeepsNamesAndData)
{
    CORBA_Environment env{};
    // Zeros at both ends and in no way text: handling the id as a C string would lose octets.
    unsigned char data[] = {0, 1, 2, 0xff, 0};
    CORBA_sequence_octet seq{5, 5, data};
    void* ref = QJ_create_object_reference(&seq, "IDL:Some/Iface:1.0", "implX", &env);
    ASSERT_NE(ref, nullptr);
    for (int big = 0; big < 2; ++big) {
        CDR* e = WZ_cdr_create_encoder(static_cast<unsigned char>(big));
        void* none = nullptr;
        ASSERT_TRUE(WZ_cdr_object(e, &ref));
        ASSERT_TRUE(WZ_cdr_object(e, &none));
        WZ_cdr_rewind_for_decode(e);
        void* back = nullptr;
        // Starts non-null, so that the check below proves the decoder stored a null and did not
        // merely leave the variable alone.
        void* nil = &env;
        ASSERT_TRUE(WZ_cdr_object(e, &back));
        ASSERT_TRUE(WZ_cdr_object(e, &nil));
        EXPECT_EQ(nil, nullptr) << "a null reference travels as the null IOR";
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(QJ_object_get_IntfID(back, 0, &env), "IDL:Some/Iface:1.0");
        EXPECT_STREQ(QJ_object_get_ImplID(back, 0, &env), "implX");
        CORBA_sequence_octet* got = CORBA_BOA_get_id(nullptr, back, &env);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->_length, 5u);
        EXPECT_EQ(0, std::memcmp(got->_buffer, data, 5));
        EXPECT_TRUE(CORBA_object_is_equivalent(ref, back, &env));
        CORBA_free(got);
        // With this action the same function neither reads nor writes the stream but releases the
        // reference and nulls the variable. That is why back gets no CORBA_object_release of its
        // own.
        e->action = CDR_FREE;
        EXPECT_TRUE(WZ_cdr_object(e, &back));
        EXPECT_EQ(back, nullptr);
        WZ_cdr_destroy(e);
    }
    // One reference serves both byte orders, so it is released only after the loop.
    CORBA_object_release(ref, &env);
}

TEST(CoreCdr, StringifiedReferenceRoundTripAndMalformedText)
{
    CORBA_Environment env{};
    unsigned char data[] = {9, 8, 7};
    CORBA_sequence_octet seq{3, 3, data};
    void* ref = QJ_create_object_reference(&seq, "IDL:S:1.0", "implS", &env);
    char* text = WZ_object_to_string(ref, &env);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strncmp(text, "IOR:", 4), 0);
    void* back = WZ_string_to_object(text, &env);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CORBA_object_is_equivalent(ref, back, &env));
    CORBA_free(text);
    CORBA_object_release(back, &env);
    CORBA_object_release(ref, &env);
    // In turn: no data, half an octet, digits that are not hexadecimal, an IOR that ends before
    // its type id, a port above 65535, a cut-off percent escape, and text with no known scheme.
    for (const char* bad : {"IOR:", "IOR:0", "IOR:zz", "IOR:01000000", "corbaloc:iiop:host:99999/k",
                            "corbaloc:iiop:host:1/k%4", "nonsense"}) {
        // A fresh environment for each text, so that the exception of one cannot stand in for a
        // missing one of the next.
        CORBA_Environment e{};
        EXPECT_EQ(WZ_string_to_object(bad, &e), nullptr) << bad;
        EXPECT_EQ(e._major, 2u) << bad;
    }
}

}  // namespace
