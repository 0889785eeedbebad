// The core's CDR decoders on outside bytes. Input: byte 0 sets the byte
// order and the alignment origin, bytes 1..8 are a program of reads, the
// rest is the stream. Holds after every read: the stream stays inside its
// data (current between start and end, avail and offset consistent); a
// failed read leaves the stream where it was and sets cdrerr; a decoded
// string is NUL-ended within what it announced; a decoded sequence is no
// longer than the data it came from.
#include <cstring>

#include "fuzz_support.h"

namespace {

struct Position {
    char* current;
    uint32_t avail;
    uint32_t offset;
};

Position where(const CDR* c) { return {c->current, c->avail, c->offset}; }

void check_inside(const CDR* c, uint32_t total)
{
    FUZZ_CHECK(c->current >= c->cdrbuf && c->current <= c->last);
    FUZZ_CHECK(c->avail == static_cast<uint32_t>(c->last - c->current));
    FUZZ_CHECK(c->offset == static_cast<uint32_t>(c->current - c->cdrbuf));
    FUZZ_CHECK(c->offset <= total);
}

void check_step(CDR* c, const Position& before, bool ok, uint32_t total)
{
    check_inside(c, total);
    if (!ok) {
        FUZZ_CHECK(c->cdrerr != 0);
        FUZZ_CHECK(c->current == before.current && c->avail == before.avail &&
                   c->offset == before.offset);
        c->cdrerr = 0;
    } else {
        FUZZ_CHECK(c->offset >= before.offset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsup::server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t* program = data + 1;
    const uint8_t* body = data + 9;
    const uint32_t n = static_cast<uint32_t>(size - 9);
    CDR* c = WZ_cdr_create_decoder(body, n, flags & 1);
    FUZZ_CHECK(c != nullptr);
    c->head_pad = (flags >> 1) & 7;
    int depth = 0;
    for (int step = 0; step < 8; ++step) {
        Position before = where(c);
        bool ok = false;
        switch (program[step] % 16) {
        case 0: { unsigned char v; ok = WZ_cdr_octet(c, &v); break; }
        case 1: { unsigned char v; ok = WZ_cdr_boolean(c, &v); break; }
        case 2: { uint16_t v; ok = WZ_cdr_wchar(c, &v); break; }
        case 3: { int16_t v; ok = WZ_cdr_short(c, &v); break; }
        case 4: { uint32_t v; ok = WZ_cdr_unsigned_long(c, &v); break; }
        case 5: { uint64_t v; ok = WZ_cdr_unsigned_long_long(c, &v); break; }
        case 6: { double v; ok = WZ_cdr_double(c, &v); break; }
        case 7: {
            char* s = nullptr;
            ok = WZ_cdr_string(c, &s);
            if (ok) {
                FUZZ_CHECK(s != nullptr);
                // The announced length (with its NUL) was consumed from the data.
                FUZZ_CHECK(std::strlen(s) < c->offset - before.offset);
            } else {
                FUZZ_CHECK(s == nullptr);
            }
            CORBA_free(s);
            break;
        }
        case 8: {
            CORBA_sequence_octet seq{};
            ok = WZ_cdr_octet_sequence(c, &seq);
            if (ok) {
                FUZZ_CHECK(seq._length <= before.avail);
                FUZZ_CHECK(seq._length == 0 || seq._buffer != nullptr);
                CORBA_free(seq._buffer);
            }
            break;
        }
        case 9: {
            void* ref = nullptr;
            ok = WZ_cdr_object(c, &ref);
            if (ok && ref) {
                CORBA_Environment env{};
                FUZZ_CHECK(!CORBA_object_is_nil(ref, &env));
                CORBA_object_release(ref, &env);
            } else if (!ok) {
                FUZZ_CHECK(ref == nullptr);
            }
            break;
        }
        case 10:
            ok = WZ_cdr_encapsulation_begin(c);
            if (ok)
                ++depth;
            break;
        case 11:
            if (depth == 0)
                continue;
            ok = WZ_cdr_encapsulation_end(c);
            if (ok)
                --depth;
            break;
        case 12: ok = WZ_cdr_align(c, 1u << (program[step] >> 6)); break;
        case 13: {
            unsigned char buf[64];
            ok = cdr_bytes(c, buf, (program[step] >> 4) * 4u);
            break;
        }
        case 14: { float v; ok = WZ_cdr_float(c, &v); break; }
        case 15: { int64_t v; ok = WZ_cdr_long_long(c, &v); break; }
        }
        if (program[step] % 16 == 11 && !ok) {
            // Leaving an encapsulation may fail only while inside none.
            FUZZ_CHECK(false);
        }
        check_step(c, before, ok, n);
    }
    WZ_cdr_destroy(c);
    return 0;
}
