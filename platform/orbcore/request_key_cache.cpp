// The request key of a reference, encoded once: the bytes append_request_key
// writes at the key's place in a request header are kept in the reference's
// record, so a request copies them instead of encoding the key again. The
// bytes are taken as they come, whatever the key's layout. Takes the
// reference's own lock (RefPriv::m) only while the copy is made.
#include "core_internal.h"
#include "cdr_inline.h"

namespace orbcore {

namespace {
// Where the key starts in a GIOP 1.2 request header: after the message
// header, the request id, the flags, the reserved octets and the target's
// discriminator.
constexpr size_t kKeyOffset = 22;
}  // namespace

const std::vector<uint8_t>* cached_request_key(boa_obj_ref_type* r)
{
    RefPriv* p = priv(r);
    if (p->request_key_ready.load(std::memory_order_acquire))
        return &p->request_key;
    // Encoded at the same place (mod 8) as in a header, so its alignment
    // padding is the same.
    thread_local CdrPriv scratch;
    scratch.embedded = true;
    CDR c;
    cdr_reuse_encoder(&c, &scratch, 0);
    unsigned char lead[kKeyOffset] = {};
    if (!cdr_bytes(&c, lead, kKeyOffset) || !append_request_key(&c, r))
        return nullptr;
    std::lock_guard<std::mutex> lock(p->m);
    if (!p->request_key_ready.load(std::memory_order_relaxed)) {
        p->request_key.assign(cdr_bytes_of(&c) + kKeyOffset, cdr_bytes_of(&c) + cdr_size_of(&c));
        p->request_key_ready.store(true, std::memory_order_release);
    }
    return &p->request_key;
}

void forget_request_key(boa_obj_ref_type* r)
{
    RefPriv* p = priv(r);
    if (!p || !p->request_key_ready.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(p->m);
    p->request_key_ready.store(false, std::memory_order_relaxed);
    p->request_key.clear();
}

}  // namespace orbcore
