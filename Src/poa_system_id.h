// The two byte forms of a system id, written without the C library's
// formatting. Long form (36 octets, no terminator counted): "P%08xT%08x.%08xC%08x"
// of process id, seconds, milliseconds and counter, lower-case hexadecimal.
// Short form (4 octets): the counter, least significant octet first.
// Pure functions: no lock, no state.
#ifndef ORBPOA_POA_SYSTEM_ID_H
#define ORBPOA_POA_SYSTEM_ID_H

#include <cstdint>

const uint32_t SYSTEM_ID_LONG_LENGTH = 36;
const uint32_t SYSTEM_ID_SHORT_LENGTH = 4;

// Eight lower-case hexadecimal digits of v, most significant first.
inline void put_hex8(char* out, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i, v >>= 4) out[i] = digits[v & 0xF];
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
