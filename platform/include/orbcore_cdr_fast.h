/* Numbers and strings of a CDR stream inline, for code that marshals many
 * values in a row (generated code, the core's message code): the fast case
 * (the stream's action, room enough, a string with its NUL) is done here,
 * anything else goes to the WZ_cdr_* function given, which does the same
 * with every check. C++ only; no locks.
 *
 * `origin` is the stream's alignment origin as an offset from cdrbuf
 * (WZ_cdr_origin). It stays the same while one value is marshalled: an
 * encapsulation opened inside it restores the origin when it closes. */
#ifndef ORBCORE_CDR_FAST_H
#define ORBCORE_CDR_FAST_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "orbcore.h"

namespace orbcore {

inline void cdr_sync(CDR* c)
{
    c->offset = static_cast<uint32_t>(c->current - c->cdrbuf);
    c->avail = static_cast<uint32_t>(c->last - c->current);
}

// Bytes up to the next multiple of `align` (1, 2, 4 or 8) from the
// alignment origin; the position may lie before the origin.
inline uint32_t cdr_padding_at(const CDR* c, long origin, uint32_t align)
{
    const long pos = static_cast<long>(c->current - c->cdrbuf) - origin;
    return static_cast<uint32_t>(-pos) & (align - 1);
}

template <uint32_t N>
inline void cdr_copy_value(void* dst, const void* src, bool swap)
{
    if constexpr (N == 1) {
        *static_cast<char*>(dst) = *static_cast<const char*>(src);
    } else {
        using U = std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
        U x;
        std::memcpy(&x, src, N);
        if (swap) {
            if constexpr (N == 2)
                x = __builtin_bswap16(x);
            else if constexpr (N == 4)
                x = __builtin_bswap32(x);
            else
                x = __builtin_bswap64(x);
        }
        std::memcpy(dst, &x, N);
    }
}

// One number of N bytes (1, 2, 4 or 8) read at its alignment when the
// stream (a decoder) holds it: true done, false not done (untouched).
template <uint32_t N, class T>
inline bool cdr_get_fast(CDR* c, long origin, T* v)
{
    static_assert(sizeof(T) == N, "a number of N bytes");
    const uint32_t pad = N > 1 ? cdr_padding_at(c, origin, N) : 0;
    if (static_cast<size_t>(c->last - c->current) < static_cast<size_t>(pad) + N)
        return false;
    cdr_copy_value<N>(v, c->current + pad, c->byte_swap != 0);
    c->current += pad + N;
    cdr_sync(c);
    return true;
}

// The same written by an encoder that has room for it.
template <uint32_t N, class T>
inline bool cdr_put_fast(CDR* c, long origin, const T* v)
{
    static_assert(sizeof(T) == N, "a number of N bytes");
    const uint32_t pad = N > 1 ? cdr_padding_at(c, origin, N) : 0;
    if (static_cast<size_t>(c->last - c->current) < static_cast<size_t>(pad) + N)
        return false;
    char* at = c->current;
    if (pad)
        std::memset(at, 0, pad);
    cdr_copy_value<N>(at + pad, v, c->byte_swap != 0);
    c->current = at + pad + N;
    cdr_sync(c);
    return true;
}

// One number by the stream's action; `slow` (a WZ_cdr_* function) takes
// every case but a decoder or an encoder with room.
template <uint32_t N, class T>
inline unsigned char cdr_number_at(CDR* c, long origin, T* v, unsigned char (*slow)(CDR*, T*))
{
    if (c->action == CDR_DECODE ? cdr_get_fast<N>(c, origin, v)
                                : c->action == CDR_ENCODE && cdr_put_fast<N>(c, origin, v))
        return 1;
    return slow(c, v);
}

// A string read (a new string of CORBA_string_alloc in *out) when the
// stream is a decoder that holds the whole string with its NUL: 1 done,
// 0 not done (the stream untouched: the caller takes the slow way, which
// tells the faults).
inline unsigned char cdr_read_string_at(CDR* c, long origin, char** out)
{
    if (c->action != CDR_DECODE)
        return 0;
    const uint32_t pad = cdr_padding_at(c, origin, 4);
    const size_t left = static_cast<size_t>(c->last - c->current);
    if (left < static_cast<size_t>(pad) + 4)
        return 0;
    uint32_t len;
    cdr_copy_value<4>(&len, c->current + pad, c->byte_swap != 0);
    const char* text = c->current + pad + 4;
    if (len == 0 || len > left - pad - 4 || text[len - 1] != '\0')
        return 0;
    char* s = CORBA_string_alloc(len - 1);
    if (!s)
        return 0;
    std::memcpy(s, text, len);
    c->current += pad + 4 + len;
    cdr_sync(c);
    *out = s;
    return 1;
}

// A string of `len` characters (its NUL at s[len]) written when the
// stream is an encoder with room: 1 done, 0 not done (the stream untouched).
inline unsigned char cdr_write_string_at(CDR* c, long origin, const char* s, size_t len)
{
    if (c->action != CDR_ENCODE || len >= 0xffffffffu)
        return 0;
    const uint32_t pad = cdr_padding_at(c, origin, 4);
    if (static_cast<size_t>(c->last - c->current) < static_cast<size_t>(pad) + 4 + len + 1)
        return 0;
    char* at = c->current;
    if (pad)
        std::memset(at, 0, pad);
    const uint32_t n = static_cast<uint32_t>(len + 1);
    cdr_copy_value<4>(at + pad, &n, c->byte_swap != 0);
    std::memcpy(at + pad + 4, s, n);
    c->current = at + pad + 4 + n;
    cdr_sync(c);
    return 1;
}

}  // namespace orbcore

#endif
