// Object keys of this core: the bytes a request carries to name its target,
// from which the server rebuilds the whole reference (implementation name,
// interface id, reference data) with nothing else to go by, in this process
// or in a later one of the same program. The codec slot is one atomic
// pointer, set by the layer when it loads; no lock of its own (dropping a
// record's kept keys takes the record's mutex, RefPriv::m, alone, in
// forget_request_key).
//
// Key layout, lengths as unsigned LEB128 varints (shortest form only):
//   0      3       0x00 'W' then the format byte: 0x60 | flags
//                  (a plain key is a C string: it never starts with 0x00)
//   (3     4       with kRunStamp: the run stamp of the process that made
//                  the transient reference, little-endian; the offsets
//                  below then move on by 4)
//   3      v + I   interface id; with kFramedId only the part between
//                  "IDL:" and ":1.0"
//   ..     v + M   implementation name, absent with kImplFromData: then it
//                  is the one the codec names for the reference data
//   ..     rest    reference data: as they are, or with kPackedData the
//                  codec's packed form of them
// The key of a transient reference made in this run, when the codec has an
// in-run form and the interface id has a number in this run (see
// run_interface_ids.cpp), is shorter:
//   0      3       0x00 'W' then 0x70 | flags (kImplFromData, kPackedData)
//   3      4       the run stamp, little-endian
//   7      v       the interface id's number in this run
//   ..     v + M   implementation name, absent with kImplFromData
//   ..     rest    reference data: as they are, or with kPackedData the
//                  codec's in-run packed form of them
// Only the run that wrote such a key reads it: in any other it is no key of
// this core, so a request with it reaches no object (OBJECT_NOT_EXIST).
// Keys of any other shape (the four-byte "WZK1" keys of earlier versions
// included) are no keys of this core: a request with one reaches no object.
#include <atomic>
#include <cstring>

#include "core_internal.h"
#include "cdr_inline.h"

namespace orbcore {

namespace {

constexpr uint8_t kMagic0 = 0x00, kMagic1 = 'W';
constexpr uint8_t kFormat = 0x60, kInRunFormat = 0x70, kFormatMask = 0xF0;
constexpr uint8_t kFramedId = 0x1, kImplFromData = 0x2, kPackedData = 0x4, kRunStamp = 0x8;
constexpr char kIdHead[] = "IDL:", kIdTail[] = ":1.0";
constexpr size_t kIdHeadLen = 4, kIdTailLen = 4;

std::atomic<const WZ_reference_data_codec*> codec_slot{nullptr};

uint8_t* put_varint(uint8_t* p, size_t n)
{
    while (n >= 0x80) {
        *p++ = static_cast<uint8_t>(n | 0x80);
        n >>= 7;
    }
    *p++ = static_cast<uint8_t>(n);
    return p;
}

// A varint of at most `limit`, shortest form only; never reads past `end`.
bool take_varint(const uint8_t*& p, const uint8_t* end, size_t limit, size_t* n)
{
    size_t v = 0;
    for (int shift = 0; shift < 21; shift += 7) {
        if (p == end)
            return false;
        const uint8_t b = *p++;
        v |= static_cast<size_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            if (b == 0 && shift > 0)
                return false;   // an overlong form
            if (v > limit)
                return false;
            *n = v;
            return true;
        }
    }
    return false;
}

// A length-prefixed piece without NUL bytes, at most `limit` long.
bool take_text(const uint8_t*& p, const uint8_t* end, size_t limit, const uint8_t** text,
               size_t* len)
{
    if (!take_varint(p, end, limit, len) || static_cast<size_t>(end - p) < *len)
        return false;
    *text = p;
    p += *len;
    return std::memchr(*text, 0, *len) == nullptr;
}

// A run stamp as a key carries it: four bytes, little-endian.
uint32_t read_stamp(const uint8_t* p)
{
    uint32_t stamp = 0;
    for (int i = 0; i < 4; ++i)
        stamp |= static_cast<uint32_t>(p[i]) << (8 * i);
    return stamp;
}

bool framed(const char* id, size_t len)
{
    return len >= kIdHeadLen + kIdTailLen && std::memcmp(id, kIdHead, kIdHeadLen) == 0 &&
           std::memcmp(id + len - kIdTailLen, kIdTail, kIdTailLen) == 0;
}

// kImplFromData when the codec names r's implementation name from its data.
uint8_t implementation_flag(const boa_obj_ref_type* r, const WZ_reference_data_codec* codec)
{
    char named[WZ_REF_NAME_MAX + 1];
    return codec &&
                   codec->implementation_name(r->reference_data, r->reference_data_length, named,
                                              sizeof named) &&
                   std::strcmp(named, r->impl_id) == 0
               ? kImplFromData
               : 0;
}

uint8_t* put_stamp(uint8_t* p, uint32_t stamp)
{
    for (int i = 0; i < 4; ++i)
        *p++ = static_cast<uint8_t>(stamp >> (8 * i));
    return p;
}

// The end of a key: the implementation name unless *flags has
// kImplFromData, then the reference data, packed (in the run's own form or
// the lasting one) when that is shorter, which adds kPackedData to *flags.
uint8_t* put_implementation_and_data(uint8_t* p, const boa_obj_ref_type* r,
                                     const WZ_reference_data_codec* codec, bool in_run,
                                     uint8_t* flags)
{
    if (!(*flags & kImplFromData)) {
        const size_t impl = std::strlen(r->impl_id);
        p = put_varint(p, impl);
        std::memcpy(p, r->impl_id, impl);
        p += impl;
    }
    const uint32_t data = r->reference_data_length;
    const uint32_t packed =
        !codec ? 0
        : in_run ? codec->pack_in_run(r->reference_data, data, p, data)
                 : codec->pack(r->reference_data, data, p, data);
    if (packed > 0 && packed < data) {
        *flags |= kPackedData;
        return p + packed;
    }
    if (data)
        std::memcpy(p, r->reference_data, data);
    return p + data;
}

// Reads the end of a key (see put_implementation_and_data) from [p, end)
// into r; false when it is malformed.
bool take_implementation_and_data(boa_obj_ref_type* r, uint8_t flags, const uint8_t* p,
                                  const uint8_t* end, const WZ_reference_data_codec* codec,
                                  bool in_run)
{
    const uint8_t* impl = nullptr;
    size_t impl_len = 0;
    if (!(flags & kImplFromData) && !take_text(p, end, WZ_REF_NAME_MAX, &impl, &impl_len))
        return false;
    const size_t rest = static_cast<size_t>(end - p);
    if ((flags & (kImplFromData | kPackedData)) && !codec)
        return false;
    if (flags & kPackedData) {
        const int32_t n =
            (in_run ? codec->unpack_in_run : codec->unpack)(p, static_cast<uint32_t>(rest),
                                                            r->reference_data, WZ_REF_DATA_MAX);
        // A packed form is always shorter than the data it stands for.
        if (n < 0 || static_cast<size_t>(n) <= rest || n > WZ_REF_DATA_MAX)
            return false;
        r->reference_data_length = static_cast<uint32_t>(n);
    } else {
        if (rest > WZ_REF_DATA_MAX)
            return false;
        if (rest)
            std::memcpy(r->reference_data, p, rest);
        r->reference_data_length = static_cast<uint32_t>(rest);
    }
    if (flags & kImplFromData)
        return codec->implementation_name(r->reference_data, r->reference_data_length, r->impl_id,
                                          sizeof r->impl_id) != 0;
    std::memcpy(r->impl_id, impl, impl_len);
    r->impl_id[impl_len] = '\0';
    return true;
}

// The number of r's interface id in this run, asked once per record.
int32_t interface_number_of(const boa_obj_ref_type* r)
{
    std::atomic<int32_t>& kept = static_cast<RefPriv*>(r->_core)->run_interface;
    int32_t n = kept.load(std::memory_order_relaxed);
    if (n == -2) {
        n = run_interface_number(r->intf_id);
        kept.store(n, std::memory_order_relaxed);
    }
    return n;
}

// The in-run key of r (see above); 0 when r has none.
size_t encode_in_run_key(const boa_obj_ref_type* r, const WZ_reference_data_codec* codec,
                         uint32_t stamp, uint8_t* out)
{
    const int32_t number = interface_number_of(r);
    if (number < 0)
        return 0;
    uint8_t flags = implementation_flag(r, codec);
    uint8_t* p = out;
    *p++ = kMagic0;
    *p++ = kMagic1;
    uint8_t* format = p++;
    p = put_stamp(p, stamp);
    p = put_varint(p, static_cast<size_t>(number));
    p = put_implementation_and_data(p, r, codec, true, &flags);
    *format = static_cast<uint8_t>(kInRunFormat | flags);
    return static_cast<size_t>(p - out);
}

// Reads the in-run key key[0, len) (format byte checked) into r: false when
// another run wrote it or it is malformed.
bool fill_from_in_run_key(boa_obj_ref_type* r, const uint8_t* key, size_t len)
{
    const uint8_t flags = key[2] & ~kFormatMask;
    const WZ_reference_data_codec* codec = codec_slot.load(std::memory_order_acquire);
    if ((flags & ~(kImplFromData | kPackedData)) || len < 7 || !codec || !codec->unpack_in_run)
        return false;
    const uint32_t stamp = read_stamp(key + 3);
    if (stamp != process_run_stamp())
        return false;
    const uint8_t* p = key + 7;
    const uint8_t* end = key + len;
    size_t number = 0;
    const char* intf = nullptr;
    if (!take_varint(p, end, kRunInterfaceIds - 1, &number) ||
        (intf = run_interface_id(number)) == nullptr ||
        !take_implementation_and_data(r, flags, p, end, codec, true))
        return false;
    std::strcpy(r->intf_id, intf);
    priv(r)->run_stamp = stamp;
    priv(r)->run_interface.store(static_cast<int32_t>(number), std::memory_order_relaxed);
    return true;
}

}  // namespace

size_t encode_object_key(const boa_obj_ref_type* r, uint8_t* out)
{
    const size_t impl = std::strlen(r->impl_id), intf = std::strlen(r->intf_id);
    const uint32_t data = r->reference_data_length;
    if (impl > WZ_REF_NAME_MAX || intf > WZ_REF_NAME_MAX || data > WZ_REF_DATA_MAX)
        return 0;
    const WZ_reference_data_codec* codec = codec_slot.load(std::memory_order_acquire);
    const uint32_t run_stamp = static_cast<const RefPriv*>(r->_core)->run_stamp;
    if (run_stamp && codec && codec->pack_in_run && run_stamp == process_run_stamp()) {
        if (const size_t n = encode_in_run_key(r, codec, run_stamp, out))
            return n;
    }
    uint8_t flags = implementation_flag(r, codec);
    const char* id = r->intf_id;
    size_t id_len = intf;
    if (framed(id, id_len)) {
        flags |= kFramedId;
        id += kIdHeadLen;
        id_len -= kIdHeadLen + kIdTailLen;
    }
    uint8_t* p = out;
    *p++ = kMagic0;
    *p++ = kMagic1;
    uint8_t* format = p++;
    if (run_stamp) {
        flags |= kRunStamp;
        p = put_stamp(p, run_stamp);
    }
    p = put_varint(p, id_len);
    std::memcpy(p, id, id_len);
    p += id_len;
    p = put_implementation_and_data(p, r, codec, false, &flags);
    *format = static_cast<uint8_t>(kFormat | flags);
    return static_cast<size_t>(p - out);
}

void forget_object_keys(boa_obj_ref_type* r)
{
    priv(r)->run_stamp = 0;   // part of the names: the writer sets it again
    priv(r)->other_run = false;
    priv(r)->names_serial = next_names_serial();
    priv(r)->copied_from = 0;
    priv(r)->decoded_len = 0;
    priv(r)->run_interface.store(-2, std::memory_order_relaxed);
    forget_request_key(r);
}

std::vector<uint8_t> object_key_of(boa_obj_ref_type* r)
{
    uint8_t key[kObjectKeyMax];
    const size_t n = encode_object_key(r, key);
    return std::vector<uint8_t>(key, key + n);
}

bool ref_fill_from_key(boa_obj_ref_type* r, const uint8_t* key, size_t len)
{
    if (!key || len < 3 || key[0] != kMagic0 || key[1] != kMagic1 ||
        ((key[2] & kFormatMask) != kFormat && (key[2] & kFormatMask) != kInRunFormat))
        return false;
    RefPriv* cache = priv(r);
    if (cache->decoded_len == len && std::memcmp(cache->decoded, key, len) == 0)
        return true;   // filled from this very key and not written since
    forget_object_keys(r);
    if ((key[2] & kFormatMask) == kInRunFormat) {
        if (!fill_from_in_run_key(r, key, len))
            return false;
        if (len <= RefPriv::kShortKey) {
            std::memcpy(cache->decoded, key, len);
            cache->decoded_len = static_cast<uint8_t>(len);
        }
        return true;
    }
    const uint8_t flags = key[2];
    const uint8_t* p = key + 3;
    const uint8_t* end = key + len;
    if (flags & kRunStamp) {
        if (end - p < 4)
            return false;
        const uint32_t stamp = read_stamp(p);
        p += 4;
        if (stamp == 0)
            return false;   // never written: 0 means no stamp
        cache->run_stamp = stamp;
        cache->other_run = stamp != process_run_stamp();
    }
    const size_t frame = (flags & kFramedId) ? kIdHeadLen + kIdTailLen : 0;
    const uint8_t* id;
    size_t id_len;
    if (!take_text(p, end, WZ_REF_NAME_MAX - frame, &id, &id_len) ||
        !take_implementation_and_data(r, flags, p, end, codec_slot.load(std::memory_order_acquire),
                                      false))
        return false;
    char* q = r->intf_id;
    if (frame) {
        std::memcpy(q, kIdHead, kIdHeadLen);
        q += kIdHeadLen;
    }
    std::memcpy(q, id, id_len);
    q += id_len;
    if (frame) {
        std::memcpy(q, kIdTail, kIdTailLen);
        q += kIdTailLen;
    }
    *q = '\0';
    if (len <= RefPriv::kShortKey) {
        std::memcpy(cache->decoded, key, len);
        cache->decoded_len = static_cast<uint8_t>(len);
    }
    return true;
}

boa_obj_ref_type* ref_from_key(const uint8_t* key, size_t len)
{
    if (!key || len < 3 || key[0] != kMagic0 || key[1] != kMagic1)
        return nullptr;
    boa_obj_ref_type* r = ref_new();
    if (!ref_fill_from_key(r, key, len)) {
        ref_release(r);
        return nullptr;
    }
    return r;
}

bool append_request_key(CDR* c, boa_obj_ref_type* r)
{
    if (priv(r)->remote) {
        uint32_t n = static_cast<uint32_t>(priv(r)->key.size());
        return cdr_write_ulong(c, &n) && cdr_bytes(c, priv(r)->key.data(), n);
    }
    uint8_t key[kObjectKeyMax];
    uint32_t total = static_cast<uint32_t>(encode_object_key(r, key));
    return total > 0 && cdr_write_ulong(c, &total) && cdr_bytes(c, key, total);
}

}  // namespace orbcore

extern "C" void WZ_set_reference_data_codec(const WZ_reference_data_codec* codec)
{
    orbcore::codec_slot.store(codec, std::memory_order_release);
}

extern "C" unsigned char WZ_object_key_read(const unsigned char* key, uint32_t length,
                                            char* intf_id, char* impl_id, unsigned char* data,
                                            uint32_t* data_length, uint32_t* run_stamp)
{
    boa_obj_ref_type* r = orbcore::ref_from_key(key, length);
    if (!r) {
        // An in-run key of another run: its stamp alone can be read.
        if (!key || length < 7 || key[0] != orbcore::kMagic0 || key[1] != orbcore::kMagic1 ||
            (key[2] & orbcore::kFormatMask) != orbcore::kInRunFormat)
            return 0;
        const uint32_t stamp = orbcore::read_stamp(key + 3);
        if (stamp == 0 || stamp == orbcore::process_run_stamp())
            return 0;   // no run's, or this run's and malformed
        intf_id[0] = '\0';
        impl_id[0] = '\0';
        *data_length = 0;
        *run_stamp = stamp;
        return 1;
    }
    std::memcpy(intf_id, r->intf_id, sizeof r->intf_id);
    std::memcpy(impl_id, r->impl_id, sizeof r->impl_id);
    std::memcpy(data, r->reference_data, r->reference_data_length);
    *data_length = r->reference_data_length;
    *run_stamp = orbcore::priv(r)->run_stamp;
    orbcore::ref_release(r);
    return 1;
}
