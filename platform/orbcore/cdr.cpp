// CDR streams: GIOP CDR primitives in either byte order, alignment counted
// from the start of the message or of the encapsulation being read or
// written. Every decoder checks what remains before it reads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core_internal.h"
#include "cdr_inline.h"

namespace orbcore {
namespace {

CdrPriv* cpriv(CDR* c) { return static_cast<CdrPriv*>(c->_core); }
inline void sync(CDR* c) { cdr_sync(c); }
inline unsigned char failed(CDR* c) { return cdr_failed(c); }
inline uint32_t padding(CDR* c, uint32_t align) { return cdr_padding(c, align); }
inline bool ensure(CDR* c, size_t n) { return cdr_ensure(c, n); }

// Copies n bytes, reversed when swap is set: 01 02 03 04 becomes 04 03 02 01. The two areas must
// not overlap.
void copy_swapped(void* dst, const void* src, size_t n, bool swap)
{
    if (!swap || n == 1) {
        std::memcpy(dst, src, n);
        return;
    }
    const unsigned char* s = static_cast<const unsigned char*>(src);
    unsigned char* d = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[n - 1 - i];
}

template <uint32_t N>
inline unsigned char primitive(CDR* c, void* v) { return cdr_primitive<N>(c, v); }

}  // namespace

constexpr size_t kLargeSlack = 4096;   // room after a large write sized for itself

void cdr_drop_tail(CdrPriv* p)
{
    WZ_large_block_give(p->owned);
    cdr_hand_over_tail(p);
}

bool cdr_flatten(CDR* c)
{
    CdrPriv* p = static_cast<CdrPriv*>(c->_core);
    if (!p->tail_len)
        return true;
    const char* tail = p->tail;
    const size_t len = p->tail_len;
    c->last = p->tail_last;
    p->tail_len = 0;
    cdr_sync(c);
    if (!cdr_ensure(c, len)) {
        if (p->owned == tail)
            cdr_drop_tail(p);
        return false;
    }
    std::memcpy(c->current, tail, len);
    c->current += len;
    cdr_sync(c);
    if (p->owned == tail)
        cdr_drop_tail(p);
    return true;
}

// Makes room for n more bytes in an encoder.
bool cdr_ensure(CDR* c, size_t n)
{
    if (static_cast<size_t>(c->last - c->current) >= n)
        return true;
    if (__builtin_expect(static_cast<CdrPriv*>(c->_core)->tail_len != 0, 0)) {
        if (!cdr_flatten(c))
            return false;
        if (static_cast<size_t>(c->last - c->current) >= n)
            return true;
    }
    if (!c->realloc)
        return false;
    size_t used = static_cast<size_t>(c->current - c->cdrbuf);
    size_t cap = static_cast<size_t>(c->last - c->cdrbuf);
    size_t want = used + n;
    if (want > 0xffffffffu)
        return false;
    size_t ncap = cap ? cap : 256;
    while (ncap < want)
        ncap *= 2;
    // One large write (a sequence of numbers) sizes the buffer for itself,
    // with room for what usually follows it, instead of doubling past it.
    if (ncap > 64 * 1024 && n > used)
        ncap = std::min(ncap, (want + kLargeSlack + 4095) & ~size_t(4095));
    char* nb = nullptr;
    size_t kept_cap = 0;
    if (__builtin_expect(ncap > 64 * 1024, 0) && c->cdrbuf == static_cast<CdrPriv*>(c->_core)->own &&
        (nb = take_large_block(want, &kept_cap)) != nullptr) {
        // A large block the thread kept: no pages to fault in again.
        if (used)
            std::memcpy(nb, c->cdrbuf, used);
        std::free(c->cdrbuf);
        ncap = kept_cap;
    } else {
        nb = static_cast<char*>(std::realloc(c->cdrbuf, ncap));
    }
    if (!nb)
        return false;
    static_cast<CdrPriv*>(c->_core)->own = nb;
    static_cast<CdrPriv*>(c->_core)->cap = ncap;
    c->cdrbuf = nb;
    c->current = nb + used;
    c->last = nb + ncap;
    cdr_sync(c);
    return true;
}

CdrPriv::~CdrPriv() { std::free(own); }   // a block it owns: cdr_drop_tail

void cdr_init_encoder(CDR* c, unsigned char swap)
{
    cdr_reuse_encoder(c, new CdrPriv, swap);
}

void cdr_reuse_encoder(CDR* c, CdrPriv* p, unsigned char swap)
{
    std::memset(c, 0, sizeof *c);
    c->byte_swap = swap;
    c->realloc = 1;
    c->action = CDR_ENCODE;
    p->origin = 0;
    p->frames.clear();
    p->tail_len = 0;
    c->_core = p;
    c->cdrbuf = c->current = p->own;
    c->last = p->own ? p->own + p->cap : nullptr;
    sync(c);
}

// Copies the data, so the decoder does not depend on the caller's bytes afterwards. At least one
// byte is allocated, so that null can only mean failure; the stream is then empty and its first
// read fails.
void cdr_init_decoder(CDR* c, const uint8_t* data, size_t len, size_t start, unsigned char swap)
{
    CdrPriv* p = new CdrPriv;
    p->own = static_cast<char*>(std::malloc(len ? len : 1));
    if (!p->own)
        len = 0;
    else
        p->cap = len;
    if (len)
        std::memcpy(p->own, data, len);
    cdr_view_decoder(c, p, reinterpret_cast<const uint8_t*>(p->own), len, start, swap);
}

// Reads the caller's bytes in place, so they must outlive the decoder. Reading begins at start,
// but alignment still counts from data: a reply body is aligned from the beginning of its message.
// The buffer owned by p is left alone, and data may point into it.
void cdr_view_decoder(CDR* c, CdrPriv* p, const uint8_t* data, size_t len, size_t start,
                      unsigned char swap)
{
    std::memset(c, 0, sizeof *c);
    c->byte_swap = swap;
    c->action = CDR_DECODE;
    p->origin = 0;
    p->frames.clear();
    c->_core = p;
    c->cdrbuf = const_cast<char*>(reinterpret_cast<const char*>(data));
    if (start > len)
        start = len;
    c->current = c->cdrbuf + start;
    c->last = c->cdrbuf + len;
    sync(c);
}

// Exchanges the buffers but not the CDR pointers into them. A CDR on either side still points at
// its former buffer and must be set up again before use.
void cdr_swap_buffers(CdrPriv* a, CdrPriv* b)
{
    std::swap(a->own, b->own);
    std::swap(a->cap, b->cap);
}

void cdr_release(CDR* c)
{
    if (!c || !c->_core)
        return;
    CdrPriv* p = cpriv(c);
    if (__builtin_expect(p->owned != nullptr, 0))
        cdr_drop_tail(p);
    std::free(p->own);
    p->own = nullptr;
    p->cap = 0;
    if (!p->embedded)
        delete p;
    c->_core = nullptr;
    c->cdrbuf = c->current = c->last = nullptr;
    c->avail = c->offset = 0;
}

// Overwrites four bytes already written, in the stream's byte order, without moving the position.
// A place outside the buffer is ignored.
void cdr_patch_ulong(CDR* c, uint32_t pos, uint32_t v)
{
    if (static_cast<size_t>(pos) + 4 > static_cast<size_t>(c->last - c->cdrbuf))
        return;
    copy_swapped(c->cdrbuf + pos, &v, 4, c->byte_swap != 0);
}

bool cdr_skip(CDR* c, uint32_t n)
{
    return cdr_advance(c, n);
}

}  // namespace orbcore

using namespace orbcore;

extern "C" unsigned char WZ_cdr_boolean(CDR* cdr, unsigned char* v)
{
    if (cdr && cdr->action == CDR_ENCODE && v) {
        // Any nonzero value goes out as 1, since the decoder below accepts nothing but 0 and 1.
        unsigned char b = *v ? 1 : 0;
        return primitive<1>(cdr, &b);
    }
    if (cdr && cdr->action == CDR_DECODE && v) {
        char* at = cdr->current;
        unsigned char b;
        if (!primitive<1>(cdr, &b))
            return 0;
        // A bad octet is given back to the stream, and the caller's variable stays unchanged.
        if (b > 1) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        *v = b;
        return 1;
    }
    return primitive<1>(cdr, v);
}

extern "C" unsigned char WZ_cdr_octet(CDR* cdr, unsigned char* v) { return primitive<1>(cdr, v); }
extern "C" unsigned char WZ_cdr_char(CDR* cdr, char* v) { return primitive<1>(cdr, v); }
extern "C" unsigned char WZ_cdr_short(CDR* cdr, int16_t* v) { return primitive<2>(cdr, v); }
extern "C" unsigned char WZ_cdr_unsigned_short(CDR* cdr, uint16_t* v) { return primitive<2>(cdr, v); }
extern "C" unsigned char WZ_cdr_long(CDR* cdr, int32_t* v) { return primitive<4>(cdr, v); }
extern "C" unsigned char WZ_cdr_unsigned_long(CDR* cdr, uint32_t* v) { return primitive<4>(cdr, v); }
extern "C" unsigned char WZ_cdr_long_long(CDR* cdr, int64_t* v) { return primitive<8>(cdr, v); }
extern "C" unsigned char WZ_cdr_unsigned_long_long(CDR* cdr, uint64_t* v) { return primitive<8>(cdr, v); }
// Floating-point values travel as their bit pattern, swapped like an integer of the same width,
// with no conversion.
extern "C" unsigned char WZ_cdr_float(CDR* cdr, float* v) { return primitive<4>(cdr, v); }
extern "C" unsigned char WZ_cdr_double(CDR* cdr, double* v) { return primitive<8>(cdr, v); }

// A wide character is a length octet of 2, then the high byte and the low byte, whatever the
// stream's byte order and with no alignment. 0x20AC is written as 02 20 AC.
extern "C" unsigned char WZ_cdr_wchar(CDR* cdr, uint16_t* v)
{
    if (!cdr || !cdr->_core)
        return 0;
    if (cdr->action == CDR_FREE)
        return 1;
    if (!v)
        return failed(cdr);
    if (cdr->action == CDR_ENCODE) {
        if (!ensure(cdr, 3))
            return failed(cdr);
        cdr->current[0] = 2;
        cdr->current[1] = static_cast<char>(*v >> 8);
        cdr->current[2] = static_cast<char>(*v & 0xff);
        cdr->current += 3;
        sync(cdr);
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        sync(cdr);
        if (cdr->avail < 3 || static_cast<unsigned char>(cdr->current[0]) != 2)
            return failed(cdr);
        *v = static_cast<uint16_t>((static_cast<unsigned char>(cdr->current[1]) << 8) |
                                   static_cast<unsigned char>(cdr->current[2]));
        cdr->current += 3;
        sync(cdr);
        return 1;
    }
    return 0;
}

extern "C" unsigned char cdr_bytes(CDR* cdr, unsigned char* buf, uint32_t len)
{
    if (!cdr || !cdr->_core)
        return 0;
    if (cdr->action == CDR_FREE)
        return 1;
    // This comes before the null check, so an empty block may be passed with a null buffer.
    if (len == 0)
        return 1;
    if (!buf)
        return failed(cdr);
    if (cdr->action == CDR_ENCODE) {
        if (!ensure(cdr, len))
            return failed(cdr);
        std::memcpy(cdr->current, buf, len);
        cdr->current += len;
        sync(cdr);
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        sync(cdr);
        if (cdr->avail < len)
            return failed(cdr);
        std::memcpy(buf, cdr->current, len);
        cdr->current += len;
        sync(cdr);
        return 1;
    }
    return 0;
}

namespace {

// Copies `count` numbers of N bytes, reversing the bytes of each when
// `swap`.
template <uint32_t N>
void copy_numbers(void* dst, const void* src, size_t count, bool swap)
{
    if (!swap) {
        std::memcpy(dst, src, count * N);
        return;
    }
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    for (size_t i = 0; i < count; ++i)
        cdr_copy_value<N>(d + i * N, s + i * N, true);
}

template <uint32_t N>
unsigned char numbers(CDR* cdr, void* buf, uint32_t count)
{
    if (!cdr || !cdr->_core)
        return 0;
    if (cdr->action == CDR_FREE || count == 0)
        return 1;
    if (!buf)
        return failed(cdr);
    const uint32_t pad = padding(cdr, N);
    const uint64_t len = uint64_t(count) * N;
    const bool swap = cdr->byte_swap != 0;
    if (cdr->action == CDR_ENCODE) {
        if (pad + len > 0xffffffffu || !ensure(cdr, pad + len))
            return failed(cdr);
        std::memset(cdr->current, 0, pad);
        copy_numbers<N>(cdr->current + pad, buf, count, swap);
        cdr->current += pad + len;
        sync(cdr);
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        sync(cdr);
        if (cdr->avail < pad + len)
            return failed(cdr);
        copy_numbers<N>(buf, cdr->current + pad, count, swap);
        cdr->current += pad + len;
        sync(cdr);
        return 1;
    }
    return 0;
}

}  // namespace

namespace {

constexpr size_t kTailAtLeast = 64 * 1024;   // a block this large is lent, not copied

// A large block of numbers ending a client request is left where it lies
// (the request is sent before its caller's arguments go) when the stream
// is in its own byte order and the block is a multiple of 8 bytes long
// (so that copying it in later leaves every alignment as it was). With
// lent false, the same for a reply that takes the block over (it owns
// it from then on).
bool lend_as_tail(CDR* c, const void* buf, uint32_t count, uint32_t size, bool lent = true)
{
    CdrPriv* p = cpriv(c);
    const uint64_t len = uint64_t(count) * size;
    if (!(lent ? p->lends_tail : p->reply_link && *p->reply_link) || p->tail_len ||
        (size > 1 && c->byte_swap) || len < kTailAtLeast || len % 8 != 0)
        return false;
    const uint32_t pad = padding(c, size);
    if (uint64_t(c->offset) + pad + len > 0xffffffffu || !ensure(c, pad))
        return false;
    std::memset(c->current, 0, pad);
    c->current += pad;
    p->tail = static_cast<const char*>(buf);
    p->tail_len = static_cast<size_t>(len);
    p->tail_last = c->last;
    c->last = c->current;   // no room: a later write copies the tail in first
    sync(c);
    c->offset += static_cast<uint32_t>(len);   // the message's size counts it
    if (!lent) {
        WZ_large_block_give(p->owned);   // one a reply started again left
        p->owned = static_cast<char*>(const_cast<void*>(buf));
    }
    return true;
}

}  // namespace

extern "C" unsigned char cdr_numbers_taken(CDR* cdr, void** block, uint32_t count, uint32_t size)
{
    if (!cdr || !cdr->_core || cdr->action != CDR_ENCODE || !*block || !count ||
        !lend_as_tail(cdr, *block, count, size, false))
        return 0;
    *block = nullptr;
    return 1;
}

extern "C" unsigned char cdr_numbers(CDR* cdr, void* buf, uint32_t count, uint32_t size)
{
    if (cdr && cdr->_core && cdr->action == CDR_ENCODE && buf && count && lend_as_tail(cdr, buf, count, size))
        return 1;
    switch (size) {
    case 1:
        return cdr_bytes(cdr, static_cast<unsigned char*>(buf), count);
    case 2:
        return numbers<2>(cdr, buf, count);
    case 4:
        return numbers<4>(cdr, buf, count);
    case 8:
        return numbers<8>(cdr, buf, count);
    default:
        return cdr ? failed(cdr) : 0;
    }
}

extern "C" const void* cdr_numbers_in_place(CDR* cdr, uint32_t count, uint32_t size)
{
    if (!cdr || !cdr->_core || cdr->action != CDR_DECODE || count == 0 ||
        (size != 1 && size != 2 && size != 4 && size != 8) || (size > 1 && cdr->byte_swap))
        return nullptr;
    const uint32_t pad = padding(cdr, size);
    const uint64_t len = uint64_t(count) * size;
    sync(cdr);
    const char* at = cdr->current + pad;
    if (cdr->avail < pad + len || (reinterpret_cast<uintptr_t>(at) & (size - 1)) != 0)
        return nullptr;
    cdr->current += pad + len;
    sync(cdr);
    return at;
}

extern "C" unsigned char WZ_cdr_align(CDR* cdr, uint32_t n)
{
    if (!cdr || !cdr->_core || (n != 1 && n != 2 && n != 4 && n != 8))
        return 0;
    uint32_t pad = padding(cdr, n);
    if (cdr->action == CDR_ENCODE) {
        if (!ensure(cdr, pad))
            return failed(cdr);
        if (pad == 0)
            return 1;  // a new encoder may have no buffer yet
        std::memset(cdr->current, 0, pad);
        cdr->current += pad;
        sync(cdr);
        return 1;
    }
    if (cdr->action == CDR_DECODE)
        return cdr_skip(cdr, pad) ? 1 : failed(cdr);
    return 1;
}

// The length on the wire counts the terminating NUL: "abc" is the number 4 followed by 61 62 63
// 00.
extern "C" unsigned char WZ_cdr_string(CDR* cdr, char** v)
{
    if (!cdr || !cdr->_core || !v)
        return cdr ? failed(cdr) : 0;
    if (cdr->action == CDR_FREE) {
        CORBA_free(*v);
        *v = nullptr;
        return 1;
    }
    if (cdr->action == CDR_ENCODE) {
        // A null string is sent as an empty one, with length 1 and a lone NUL, so the receiver
        // cannot tell them apart.
        const char* s = *v ? *v : "";
        size_t n = std::strlen(s) + 1;
        if (n > 0xffffffffu)
            return failed(cdr);
        uint32_t len = static_cast<uint32_t>(n);
        char* at = cdr->current;
        if (!WZ_cdr_unsigned_long(cdr, &len))
            return 0;
        if (!cdr_bytes(cdr, reinterpret_cast<unsigned char*>(const_cast<char*>(s)), len)) {
            cdr->current = at;
            sync(cdr);
            return 0;
        }
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        char* at = cdr->current;
        uint32_t len;
        if (!WZ_cdr_unsigned_long(cdr, &len))
            return 0;
        if (len == 0) {   // some peers send an empty string without its NUL
            *v = CORBA_string_alloc(0);
            return *v ? 1 : failed(cdr);
        }
        // The length is compared with what remains before it is used as an index. The last byte
        // must be NUL because the copy below takes the terminator from the message. On failure the
        // position returns to before the length.
        if (len > cdr->avail || cdr->current[len - 1] != '\0') {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        char* s = CORBA_string_alloc(len - 1);
        if (!s) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        std::memcpy(s, cdr->current, len);
        cdr->current += len;
        sync(cdr);
        *v = s;
        return 1;
    }
    return 0;
}

extern "C" unsigned char WZ_cdr_octet_sequence(CDR* cdr, CORBA_sequence_octet* v)
{
    if (!cdr || !cdr->_core || !v)
        return cdr ? failed(cdr) : 0;
    if (cdr->action == CDR_FREE) {
        CORBA_free(v->_buffer);
        v->_buffer = nullptr;
        v->_length = v->_maximum = 0;
        return 1;
    }
    if (cdr->action == CDR_ENCODE) {
        char* at = cdr->current;
        uint32_t len = v->_length;
        if (!WZ_cdr_unsigned_long(cdr, &len))
            return 0;
        if (len && !cdr_bytes(cdr, v->_buffer, len)) {
            cdr->current = at;
            sync(cdr);
            return 0;
        }
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        char* at = cdr->current;
        uint32_t len;
        if (!WZ_cdr_unsigned_long(cdr, &len))
            return 0;
        // Checking the count before allocating keeps a false length from asking for memory far
        // beyond the message size.
        if (len > cdr->avail) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        // An empty sequence still gets one byte, so null means that the allocation failed.
        unsigned char* b = static_cast<unsigned char*>(CORBA_alloc(len ? len : 1));
        if (!b) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        cdr_bytes(cdr, b, len);
        // The former buffer of v is replaced without being freed, so the caller should pass in an
        // empty sequence.
        v->_buffer = b;
        v->_length = v->_maximum = len;
        return 1;
    }
    return 0;
}

// Encoding writes a zero length to be patched by WZ_cdr_encapsulation_end; decoding checks the
// length and confines the stream to it. Either way the outer state goes onto a stack, so
// encapsulations can nest and must be closed in reverse order.
extern "C" unsigned char WZ_cdr_encapsulation_begin(CDR* cdr)
{
    if (!cdr || !cdr->_core)
        return 0;
    CdrPriv* p = cpriv(cdr);
    if (cdr->action == CDR_ENCODE) {
        uint32_t zero = 0;
        if (!WZ_cdr_unsigned_long(cdr, &zero))
            return 0;
        CdrFrame f{};
        // The length was just written, so it lies in the last four bytes. From position 5 it is
        // padded to 8, len_pos is 8 and the new origin is 12, where the byte order octet goes. A
        // number of four bytes after it lands at 16.
        f.len_pos = cdr->offset - 4;
        f.saved_origin = p->origin;
        f.saved_swap = cdr->byte_swap;
        p->frames.push_back(f);
        p->origin = cdr->offset;
        unsigned char order = cdr->byte_swap ? 0 : 1;   // 1: little-endian
        return WZ_cdr_octet(cdr, &order);
    }
    if (cdr->action == CDR_DECODE) {
        char* at = cdr->current;
        uint32_t len;
        if (!WZ_cdr_unsigned_long(cdr, &len))
            return 0;
        // There must be at least the byte order octet, and the contents must fit in what remains
        // of the stream.
        if (len < 1 || len > cdr->avail) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        unsigned char order = static_cast<unsigned char>(cdr->current[0]);
        if (order > 1) {
            cdr->current = at;
            sync(cdr);
            return failed(cdr);
        }
        CdrFrame f{};
        f.end_pos = cdr->offset + len;
        f.saved_origin = p->origin;
        f.saved_swap = cdr->byte_swap;
        f.saved_last = cdr->last;
        p->frames.push_back(f);
        p->origin = cdr->offset;
        // Moving the end inwards makes reads past the encapsulation fail, even though the message
        // goes on after it.
        cdr->last = cdr->current + len;
        cdr->current += 1;
        // The contents carry their own byte order, which may differ from that of the message
        // around them.
        cdr->byte_swap = machine_swap_flag(order == 1);
        sync(cdr);
        return 1;
    }
    return 1;
}

extern "C" unsigned char WZ_cdr_encapsulation_end(CDR* cdr)
{
    if (!cdr || !cdr->_core)
        return 0;
    CdrPriv* p = cpriv(cdr);
    if (p->frames.empty())
        return failed(cdr);
    CdrFrame f = p->frames.back();
    p->frames.pop_back();
    if (cdr->action == CDR_ENCODE) {
        // The length field itself is not counted: with len_pos 8 and the stream now at 20, the
        // length is 20 - 12 = 8. It is patched in the outer byte order, hence the restored swap
        // flag first.
        uint32_t len = cdr->offset - (f.len_pos + 4);
        cdr->byte_swap = f.saved_swap;
        cdr_patch_ulong(cdr, f.len_pos, len);
        p->origin = f.saved_origin;
        return 1;
    }
    if (cdr->action == CDR_DECODE) {
        cdr->last = f.saved_last;
        // Jumps to the recorded end, so contents that the reader did not consume are skipped.
        cdr->current = cdr->cdrbuf + f.end_pos;
        cdr->byte_swap = f.saved_swap;
        p->origin = f.saved_origin;
        sync(cdr);
        return 1;
    }
    return 1;
}

extern "C" CDR* WZ_cdr_create_encoder(unsigned char byte_swap)
{
    CDR* c = new CDR;
    cdr_init_encoder(c, byte_swap ? 1 : 0);
    return c;
}

// Null data gives an empty decoder, whatever length was passed.
extern "C" CDR* WZ_cdr_create_decoder(const unsigned char* data, uint32_t len, unsigned char byte_swap)
{
    CDR* c = new CDR;
    cdr_init_decoder(c, data, data ? len : 0, 0, byte_swap ? 1 : 0);
    return c;
}

extern "C" CDR* WZ_cdr_create_view_decoder(const unsigned char* data, uint32_t len,
                                          unsigned char byte_swap)
{
    CDR* c = new CDR;
    cdr_view_decoder(c, new CdrPriv, data, data ? len : 0, 0, byte_swap ? 1 : 0);
    return c;
}

extern "C" uint32_t WZ_cdr_position(CDR* cdr)
{
    if (!cdr || !cdr->_core)
        return 0;
    return static_cast<uint32_t>((cdr->current - cdr->cdrbuf) - cpriv(cdr)->origin);
}

extern "C" long WZ_cdr_origin(const CDR* cdr)
{
    return cdr && cdr->_core ? cdr_origin_of(cdr) : 0;
}

// For an encoder the length is what has been written, not the capacity. The pointer leads into the
// stream's buffer and stops being valid when the buffer grows or the stream is destroyed.
extern "C" const unsigned char* WZ_cdr_data(CDR* cdr, uint32_t* len)
{
    if (!cdr || !cdr->_core) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = cdr->action == CDR_ENCODE ? cdr->offset : static_cast<uint32_t>(cdr->last - cdr->cdrbuf);
    return reinterpret_cast<const unsigned char*>(cdr->cdrbuf);
}

extern "C" void WZ_cdr_rewind_for_decode(CDR* cdr)
{
    if (!cdr || !cdr->_core)
        return;
    CdrPriv* p = cpriv(cdr);
    if (cdr->action == CDR_ENCODE) {
        // The readable part ends where writing stopped; the rest of the buffer holds no message
        // data.
        cdr->last = cdr->current;
        // A closed encapsulation restored the outer byte order already.
        if (!p->frames.empty())
            cdr->byte_swap = p->frames.front().saved_swap;
    }
    p->frames.clear();
    // Alignment is counted as if head_pad bytes stood before the buffer. With a head_pad of 4, the
    // first byte is at position 4, and an eight-byte number there is preceded by 4 bytes of
    // padding.
    p->origin = -static_cast<long>(cdr->head_pad);
    cdr->current = cdr->cdrbuf;
    cdr->realloc = 0;
    cdr->action = CDR_DECODE;
    cdr->cdrerr = 0;
    sync(cdr);
}

extern "C" void WZ_cdr_destroy(CDR* cdr)
{
    if (!cdr)
        return;
    cdr_release(cdr);
    delete cdr;
}
