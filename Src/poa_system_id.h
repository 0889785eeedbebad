// The two byte forms of a system id, written without the C library's
// formatting. Long form (36 octets, no terminator counted): "P%08xT%08x.%08xC%08x"
// of process id, seconds, milliseconds and counter, lower-case hexadecimal.
// Short form (4 octets): the counter, least significant octet first.
// Pure functions: no lock, no state.
#ifndef ORBPOA_POA_SYSTEM_ID_H
#define ORBPOA_POA_SYSTEM_ID_H

#include <cstdint>
#include <cstring>

const uint32_t SYSTEM_ID_LONG_LENGTH = 36;
const uint32_t SYSTEM_ID_SHORT_LENGTH = 4;
// The counter's value at initialisation: the first id's.
const uint32_t SYSTEM_ID_COUNTER_START = 0x1234567;

// Eight lower-case hexadecimal digits of v, most significant first. The
// eight nibbles are spread over the eight octets of one word (octet i holds
// nibble i), turned into characters all at once ('0' + n, and 39 more for
// n >= 10 to reach 'a'), and stored most significant nibble first.
inline void put_hex8(char* out, uint32_t v) {
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    x += 0x3030303030303030ull + letters * 39;
    x = __builtin_bswap64(x);
    std::memcpy(out, &x, sizeof x);
}

// Writes the 36 characters of the long form to out (no terminator).
inline void write_long_system_id(char* out, uint32_t pid, uint32_t seconds,
                                 uint32_t milliseconds, uint32_t counter) {
    out[0] = 'P';
    put_hex8(out + 1, pid);
    out[9] = 'T';
    put_hex8(out + 10, seconds);
    out[18] = '.';
    put_hex8(out + 19, milliseconds);
    out[27] = 'C';
    put_hex8(out + 28, counter);
}

// Writes the 4 octets of the short form to out.
inline void write_short_system_id(unsigned char* out, uint32_t counter) {
    out[0] = (unsigned char)(counter & 0xFF);
    out[1] = (unsigned char)((counter >> 8) & 0xFF);
    out[2] = (unsigned char)((counter >> 16) & 0xFF);
    out[3] = (unsigned char)((counter >> 24) & 0xFF);
}

#endif
