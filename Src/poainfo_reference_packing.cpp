// The packed form of POA reference data that the core puts in object keys
// (see the layout at the head of poainfo_references.cpp), and the
// implementation name a POA gives its references. Given to the core as its
// reference data codec when the library loads. No locks. The packed form
// is a pure function of the data, the same in every process; the in-run
// form (keys of transient references, read only in the run that wrote
// them) also leans on this run's base: the process id and the seconds of
// the clock when the library loaded, never changed (a forked child keeps
// its parent's, as it keeps its parent's run stamp and objects).
//
// Packed form, numbers as unsigned LEB128 varints (shortest form only):
//   0      1       flags: kSystemId (the policy tag is 7, else 6),
//                  kLongSystemId (the ObjectId is a long system id),
//                  kRunRelative (in-run form only: see below)
//   1      v + K   the POA names without their terminator (K = N - 1)
//   ..     rest    with kLongSystemId, four varints: the process id, the
//                  seconds, the milliseconds and the counter the id's text
//                  spells; with kRunRelative instead three: the process id
//                  XOR the base's, the seconds less the base's (zigzag)
//                  times 1000 plus the milliseconds (below 1000), and the
//                  counter less its start (modulo 2^32); else the
//                  ObjectId's bytes as they are
// Only data in the exact layout have a packed form (zero padding, nothing
// after the ObjectId); packing then unpacking gives the same bytes back.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "poa_system_id.h"
#include "poainfo.h"

namespace {

constexpr unsigned char kSystemId = 0x1, kLongSystemId = 0x2, kRunRelative = 0x4;
constexpr uint32_t kLongIdLength = SYSTEM_ID_LONG_LENGTH;
// The letters before each eight-digit field of a long system id.
constexpr char kLongIdLetters[4] = {'P', 'T', '.', 'C'};

uint32_t get_le32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint64_t kBytes01 = 0x0101010101010101ull;

// The value of eight lower-case hex digits (the first the most significant);
// false when one is no such digit. Eight bytes at a time: every byte below
// 0x80 keeps the sums below from carrying into the next byte.
bool read_hex8(const unsigned char* p, uint32_t* out) {
    const uint64_t x = load64(p);
    const uint64_t high = 0x80 * kBytes01;
    const uint64_t digit = (x + 0x50 * kBytes01) & ~(x + 0x46 * kBytes01);   // '0'..'9'
    const uint64_t letter = (x + 0x1F * kBytes01) & ~(x + 0x19 * kBytes01);  // 'a'..'f'
    if ((x & high) != 0 || ((digit | letter) & high) != high) return false;
    // Digit values, then each pair of digits as one byte.
    uint64_t v = (x & 0x0F * kBytes01) + 9 * ((x >> 6) & kBytes01);
    v = ((v & 0x000F000F000F000Full) << 4) | ((v >> 8) & 0x000F000F000F000Full);
    *out = (uint32_t)((v & 0xFF) << 24 | ((v >> 16) & 0xFF) << 16 | ((v >> 32) & 0xFF) << 8 |
                      ((v >> 48) & 0xFF));
    return true;
}

// Eight lower-case hex digits of v, the most significant first.
void write_hex8(unsigned char* p, uint32_t v) {
    // One nibble per byte, the most significant in the lowest byte.
    uint64_t x = __builtin_bswap32(v);
    x = ((x & 0xFFFF0000ull) << 16) | (x & 0xFFFFull);
    x = ((x & 0x0000FF000000FF00ull) << 8) | (x & 0x000000FF000000FFull);
    x = ((x & 0x00F000F000F000F0ull) >> 4) | ((x & 0x000F000F000F000Full) << 8);
    const uint64_t letters = ((x + 6 * kBytes01) >> 4) & kBytes01;   // nibbles above 9
    x += 0x30 * kBytes01 + 39 * letters;
    std::memcpy(p, &x, 8);
}

// The four numbers of a long system id ("P%08xT%08x.%08xC%08x", lower case).
bool read_long_id(const unsigned char* id, uint32_t fields[4]) {
    for (int f = 0; f < 4; ++f) {
        const unsigned char* p = id + 9 * f;
        if (p[0] != (unsigned char)kLongIdLetters[f] || !read_hex8(p + 1, &fields[f])) return false;
    }
    return true;
}

void write_long_id(unsigned char* out, const uint32_t fields[4]) {
    for (int f = 0; f < 4; ++f) {
        out[9 * f] = (unsigned char)kLongIdLetters[f];
        write_hex8(out + 9 * f + 1, fields[f]);
    }
}

// Writes v at out[*at]; false when it does not fit below cap.
bool put_varint(unsigned char* out, uint32_t cap, uint32_t* at, uint64_t v) {
    do {
        if (*at >= cap) return false;
        unsigned char b = (unsigned char)(v & 0x7F);
        v >>= 7;
        out[(*at)++] = v ? (unsigned char)(b | 0x80) : b;
    } while (v);
    return true;
}

// A varint of at most `bits` bits (below 64) in its shortest form.
bool take_varint64(const unsigned char*& p, const unsigned char* end, int bits, uint64_t* v) {
    uint64_t n = 0;
    for (int shift = 0; shift < bits + 6; shift += 7) {
        if (p == end) return false;
        const unsigned char b = *p++;
        n |= (uint64_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) {
            if ((b == 0 && shift > 0) || (n >> bits) != 0) return false;
            *v = n;
            return true;
        }
    }
    return false;
}

// A varint of at most 32 bits in its shortest form.
bool take_varint(const unsigned char*& p, const unsigned char* end, uint32_t* v) {
    uint64_t n = 0;
    if (!take_varint64(p, end, 32, &n)) return false;
    *v = (uint32_t)n;
    return true;
}

// The base of this run's in-run form (see above).
struct RunBase {
    uint32_t pid;
    uint32_t seconds;
};
const RunBase run_base = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(time(nullptr))};

// The seconds and milliseconds of a long id as one number of the in-run
// form, and back; the seconds' distance from the base in zigzag form.
uint64_t time_in_run(uint32_t seconds, uint32_t milliseconds) {
    const int64_t delta = (int64_t)seconds - (int64_t)run_base.seconds;
    const uint64_t zigzag = delta < 0 ? (uint64_t)(-delta) * 2 - 1 : (uint64_t)delta * 2;
    return zigzag * 1000 + milliseconds;
}

bool time_from_run(uint64_t v, uint32_t* seconds, uint32_t* milliseconds) {
    const uint64_t zigzag = v / 1000;
    const int64_t delta = (zigzag & 1) ? -(int64_t)((zigzag + 1) / 2) : (int64_t)(zigzag / 2);
    const int64_t s = (int64_t)run_base.seconds + delta;
    if (s < 0 || s > 0xFFFFFFFFll) return false;
    *seconds = (uint32_t)s;
    *milliseconds = (uint32_t)(v % 1000);
    return true;
}

// Where the names, the policy tag and the ObjectId lie in well-formed data.
struct Layout {
    uint32_t names;      // N, the terminator included
    uint32_t policy_at;  // A
    uint32_t id_length;  // L
};

bool read_layout(const unsigned char* data, uint32_t len, Layout* l) {
    if (data == nullptr || len < 4) return false;
    const uint64_t n = get_le32(data);
    const uint64_t a = (4 + n + 3) & ~uint64_t(3);
    if (n == 0 || a + 8 > len || data[4 + n - 1] != 0) return false;
    for (uint64_t i = 4 + n; i < a; ++i)
        if (data[i] != 0) return false;
    const uint64_t id_length = get_le32(data + a + 4);
    if (a + 8 + id_length != len) return false;
    l->names = (uint32_t)n;
    l->policy_at = (uint32_t)a;
    l->id_length = (uint32_t)id_length;
    return true;
}

// The varints of a long id's four numbers, as they are or relative to the
// run's base; their length.
uint32_t put_long_id(unsigned char* out, uint32_t cap, const uint32_t fields[4], bool relative) {
    const uint64_t numbers[4] = {
        relative ? fields[0] ^ run_base.pid : fields[0], relative ? 0 : fields[1],
        relative ? time_in_run(fields[1], fields[2]) : fields[2],
        relative ? (uint32_t)(fields[3] - SYSTEM_ID_COUNTER_START) : fields[3]};
    uint32_t at = 0;
    for (int f = 0; f < 4; ++f)
        if ((f != 1 || !relative) && !put_varint(out, cap, &at, numbers[f])) return 0;
    return at;
}

uint32_t pack_data(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t cap,
                   bool in_run) {
    Layout l;
    if (!read_layout(data, len, &l)) return 0;
    const uint32_t policy = get_le32(data + l.policy_at);
    if (policy != idAssignmentPolicy_SYSTEM_ID_tag && policy != idAssignmentPolicy_USER_ID_tag)
        return 0;
    const unsigned char* id = data + l.policy_at + 8;
    uint32_t fields[4];
    const bool long_id = l.id_length == kLongIdLength && read_long_id(id, fields);
    // A long id's numbers; in a run's own form relative to the run's base
    // when that is shorter (an id made in this run: nearly always).
    unsigned char id_form[4 * 10];
    uint32_t id_form_length = 0;
    bool relative = false;
    if (long_id) {
        id_form_length = put_long_id(id_form, sizeof id_form, fields, false);
        if (in_run && fields[2] < 1000) {
            unsigned char in_base[4 * 10];
            const uint32_t n = put_long_id(in_base, sizeof in_base, fields, true);
            if (n < id_form_length) {
                std::memcpy(id_form, in_base, n);
                id_form_length = n;
                relative = true;
            }
        }
    } else {
        id_form_length = l.id_length;
    }
    uint32_t at = 0;
    if (cap < 1) return 0;
    out[at++] = (unsigned char)((policy == idAssignmentPolicy_SYSTEM_ID_tag ? kSystemId : 0) |
                                (long_id ? kLongSystemId : 0) | (relative ? kRunRelative : 0));
    const uint32_t names = l.names - 1;
    if (!put_varint(out, cap, &at, names) || cap - at < names) return 0;
    std::memcpy(out + at, data + 4, names);
    at += names;
    if (cap - at < id_form_length) return 0;
    std::memcpy(out + at, long_id ? id_form : id, id_form_length);
    return at + id_form_length;
}

int32_t unpack_data(const unsigned char* in, uint32_t len, unsigned char* out, uint32_t cap,
                    bool in_run) {
    const unsigned char known = kSystemId | kLongSystemId | (in_run ? kRunRelative : 0);
    if (in == nullptr || len < 1 || (in[0] & ~known) != 0) return -1;
    const unsigned char flags = in[0];
    if ((flags & kRunRelative) && !(flags & kLongSystemId)) return -1;
    const unsigned char* p = in + 1;
    const unsigned char* end = in + len;
    uint32_t names;
    if (!take_varint(p, end, &names) || names > (uint32_t)(end - p)) return -1;
    const unsigned char* name_bytes = p;
    p += names;
    uint32_t fields[4];
    uint32_t id_length;
    if (flags & kRunRelative) {
        uint32_t pid;
        uint64_t when;
        if (!take_varint(p, end, &pid) || !take_varint64(p, end, 44, &when) ||
            !time_from_run(when, &fields[1], &fields[2]) || !take_varint(p, end, &fields[3]))
            return -1;
        fields[0] = pid ^ run_base.pid;
        fields[3] += SYSTEM_ID_COUNTER_START;
        if (p != end) return -1;
        id_length = kLongIdLength;
    } else if (flags & kLongSystemId) {
        for (uint32_t& f : fields)
            if (!take_varint(p, end, &f)) return -1;
        if (p != end) return -1;
        id_length = kLongIdLength;
    } else {
        id_length = (uint32_t)(end - p);
    }
    const uint64_t n = (uint64_t)names + 1;
    const uint64_t a = (4 + n + 3) & ~uint64_t(3);
    const uint64_t total = a + 8 + id_length;
    if (total > cap || total > 0x7FFFFFFF) return -1;
    put_le32(out, (uint32_t)n);
    std::memcpy(out + 4, name_bytes, names);
    for (uint64_t i = 4 + names; i < a; ++i) out[i] = 0;
    put_le32(out + a, (flags & kSystemId) ? idAssignmentPolicy_SYSTEM_ID_tag
                                          : idAssignmentPolicy_USER_ID_tag);
    put_le32(out + a + 4, id_length);
    if (flags & kLongSystemId)
        write_long_id(out + a + 8, fields);
    else if (id_length)
        std::memcpy(out + a + 8, p, id_length);
    return (int32_t)total;
}

// A POA makes its references with its own name as the implementation name
// (the root POA's for the root): the first of the names in the data.
int reference_implementation_name(const unsigned char* data, uint32_t len, char* out,
                                  uint32_t cap) {
    if (data == nullptr || len < 4 || out == nullptr) return 0;
    const uint64_t n = get_le32(data);
    if (n == 0 || n > len - 4 || data[4 + n - 1] != 0) return 0;
    const unsigned char* names = data + 4;
    size_t first = 0;
    while (names[first] != 0 && names[first] != 0xFF) ++first;
    const char* name = first ? reinterpret_cast<const char*>(names) : ROOT_POA_NAME;
    const size_t name_length = first ? first : std::strlen(ROOT_POA_NAME);
    if (name_length + 1 > cap) return 0;
    std::memcpy(out, name, name_length);
    out[name_length] = '\0';
    return 1;
}

uint32_t pack_reference_data(const unsigned char* data, uint32_t len, unsigned char* out,
                             uint32_t cap) {
    return pack_data(data, len, out, cap, false);
}
int32_t unpack_reference_data(const unsigned char* in, uint32_t len, unsigned char* out,
                              uint32_t cap) {
    return unpack_data(in, len, out, cap, false);
}
uint32_t pack_reference_data_in_run(const unsigned char* data, uint32_t len, unsigned char* out,
                                    uint32_t cap) {
    return pack_data(data, len, out, cap, true);
}
int32_t unpack_reference_data_in_run(const unsigned char* in, uint32_t len, unsigned char* out,
                                     uint32_t cap) {
    return unpack_data(in, len, out, cap, true);
}

const WZ_reference_data_codec reference_data_codec = {
    pack_reference_data,        unpack_reference_data,       reference_implementation_name,
    pack_reference_data_in_run, unpack_reference_data_in_run};

}  // namespace

void register_reference_data_codec() { WZ_set_reference_data_codec(&reference_data_codec); }

namespace {
// Set when the library loads, before any request can arrive for a key.
const bool codec_registered = (register_reference_data_codec(), true);
}  // namespace
