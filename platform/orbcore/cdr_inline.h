// CDR primitives inline, for the core's own message code (GIOP headers):
// the same reading and writing as the WZ_cdr_* functions, which are built
// on these, without a call per number. Include after core_internal.h.
#ifndef ORBCORE_CDR_INLINE_H
#define ORBCORE_CDR_INLINE_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "orbcore_cdr_fast.h"

namespace orbcore {

// Passes n bytes when the stream has them (cdr_skip, inline); false and
// no move when it has fewer.
inline bool cdr_advance(CDR* c, uint32_t n)
{
    const bool room = static_cast<size_t>(c->last - c->current) >= n;
    if (room)
        c->current += n;
    cdr_sync(c);
    return room;
}

inline unsigned char cdr_failed(CDR* c)
{
    c->cdrerr = 1;
    return 0;
}

inline long cdr_origin_of(const CDR* c) { return static_cast<const CdrPriv*>(c->_core)->origin; }

inline uint32_t cdr_padding(CDR* c, uint32_t align) { return cdr_padding_at(c, cdr_origin_of(c), align); }

// Makes room for n more bytes in an encoder (cdr.cpp).
bool cdr_ensure(CDR* c, size_t n);

// One primitive of N bytes (1, 2, 4 or 8) at its alignment, by the stream's
// action: 1 done, 0 failed (the stream's error mark set).
template <uint32_t N>
inline unsigned char cdr_primitive(CDR* c, void* v)
{
    if (!c || !c->_core)
        return 0;
    const unsigned action = c->action;
    if (action == CDR_FREE)
        return 1;
    if (!v)
        return cdr_failed(c);
    const uint32_t pad = N > 1 ? cdr_padding(c, N) : 0;
    const size_t need = static_cast<size_t>(pad) + N;
    if (action == CDR_ENCODE) {
        if (static_cast<size_t>(c->last - c->current) < need && !cdr_ensure(c, need))
            return cdr_failed(c);
        char* at = c->current;
        if (pad)
            std::memset(at, 0, pad);
        cdr_copy_value<N>(at + pad, v, c->byte_swap != 0);
        c->current = at + need;
        cdr_sync(c);
        return 1;
    }
    if (action == CDR_DECODE) {
        if (static_cast<uint32_t>(c->last - c->current) < need) {
            cdr_sync(c);
            return cdr_failed(c);
        }
        cdr_copy_value<N>(v, c->current + pad, c->byte_swap != 0);
        c->current += need;
        cdr_sync(c);
        return 1;
    }
    return 0;
}

// Decoding and encoding with the fast case inline: a stream of the right
// action with room enough; anything else goes to the WZ_cdr_* function,
// which does the same with every check.
template <uint32_t N, class T>
inline unsigned char cdr_get(CDR* c, T* v, unsigned char (*slow)(CDR*, T*))
{
    if (c && c->_core && c->action == CDR_DECODE && v && cdr_get_fast<N>(c, cdr_origin_of(c), v))
        return 1;
    return slow(c, v);
}

template <uint32_t N, class T>
inline unsigned char cdr_put(CDR* c, T* v, unsigned char (*slow)(CDR*, T*))
{
    if (c && c->_core && c->action == CDR_ENCODE && v && cdr_put_fast<N>(c, cdr_origin_of(c), v))
        return 1;
    return slow(c, v);
}

inline unsigned char cdr_read_ulong(CDR* c, uint32_t* v) { return cdr_get<4>(c, v, WZ_cdr_unsigned_long); }
inline unsigned char cdr_read_short(CDR* c, int16_t* v) { return cdr_get<2>(c, v, WZ_cdr_short); }
inline unsigned char cdr_read_octet(CDR* c, unsigned char* v) { return cdr_get<1>(c, v, WZ_cdr_octet); }
inline unsigned char cdr_write_ulong(CDR* c, uint32_t* v) { return cdr_put<4>(c, v, WZ_cdr_unsigned_long); }

}  // namespace orbcore

#endif
