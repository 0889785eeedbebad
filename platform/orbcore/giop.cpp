// GIOP messages: parsing requests (1.0, 1.1, 1.2, either byte order),
// building requests (1.2) and replies (in the version of the request), and
// the server side of the request library that skeletons write replies with.
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "cdr_inline.h"

namespace orbcore {

namespace {

constexpr uint8_t kMsgRequest = 0;
constexpr uint8_t kMsgReply = 1;

bool read_ulong(CDR* c, uint32_t* v) { return cdr_read_ulong(c, v) != 0; }

// Steps over an octet sequence by its own length. The length is not compared with what is left
// here: the result of cdr_advance decides.
bool skip_octets(CDR* c)
{
    uint32_t len;
    if (!read_ulong(c, &len))
        return false;
    return cdr_advance(c, len);
}

// Service contexts are skipped: none is understood.
bool skip_service_contexts(CDR* c)
{
    uint32_t n;
    if (!read_ulong(c, &n))
        return false;
    // A context takes at least 8 octets, its id and its length, so a larger count cannot be true:
    // with 40 octets left, 6 contexts are refused before the loop starts.
    if (n > c->avail / 8)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id;
        if (!read_ulong(c, &id) || !skip_octets(c))
            return false;
    }
    return true;
}

// An octet sequence where it lies in the stream.
bool view_octets(CDR* c, const uint8_t** at, size_t* len)
{
    uint32_t n;
    // The length is checked before the pointer is handed out. What the caller gets lies in the
    // message itself, so it lasts as long as the message's buffer does.
    if (!read_ulong(c, &n) || n > c->avail)
        return false;
    *at = reinterpret_cast<const uint8_t*>(c->current);
    *len = n;
    return cdr_advance(c, n);
}

// Copies the octets, for callers that need them apart from the message. The length is held against
// what is left first, so a false one allocates nothing.
bool read_octets(CDR* c, std::vector<uint8_t>* out)
{
    uint32_t len;
    if (!read_ulong(c, &len) || len > c->avail)
        return false;
    out->assign(reinterpret_cast<uint8_t*>(c->current), reinterpret_cast<uint8_t*>(c->current) + len);
    return cdr_advance(c, len);
}

// Reads a string into `out` without a core allocation.
bool read_string_in_place(CDR* c, std::string* out)
{
    uint32_t len;
    if (!read_ulong(c, &len))
        return false;
    if (len == 0) {   // some peers send an empty string without its NUL
        out->clear();
        return true;
    }
    // The length counts the NUL, which must be the last octet: "ping" comes with length 5, and 4
    // characters go to `out`.
    if (len > c->avail || c->current[len - 1] != '\0')
        return false;
    out->clear();
    out->append(c->current, len - 1);   // in the string's own room when it fits
    return cdr_advance(c, len);
}

// Reads through the core's own string routine, which allocates the string; it is copied into `out`
// and freed here.
bool read_string(CDR* c, std::string* out)
{
    char* s = nullptr;
    if (!WZ_cdr_string(c, &s))
        return false;
    out->assign(s);
    CORBA_free(s);
    return true;
}

// A tagged profile (tag, encapsulated body) yielding the object key.
bool key_from_tagged_profile(CDR* c, std::vector<uint8_t>* key)
{
    uint32_t tag;
    std::vector<uint8_t> body;
    // The body is taken before the tag is judged. Tag 0 is the IIOP profile; no other kind yields
    // a key.
    if (!read_ulong(c, &tag) || !read_octets(c, &body) || tag != 0)
        return false;
    // iiop_profile_read fills an endpoint too, which is dropped: the request is here already and
    // just its key is wanted.
    Endpoint ep;
    return iiop_profile_read(body.data(), body.size(), &ep, key);
}

// Finds the key in the profile number `index` of an object reference: type id, profile count, then
// the profiles. A profile takes at least 8 octets (tag and length), which bounds the count as for
// service contexts; an index at or past the count is refused.
bool key_from_ior(CDR* c, uint32_t index, std::vector<uint8_t>* key)
{
    std::string type_id;
    uint32_t n;
    if (!read_string(c, &type_id) || !read_ulong(c, &n) || n > c->avail / 8 || index >= n)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == index)
            return key_from_tagged_profile(c, key);
        uint32_t tag;
        if (!read_ulong(c, &tag) || !skip_octets(c))
            return false;
    }
    // Not reached in practice: with index < n the loop returns at that profile or at a failed read
    // before it.
    return false;
}

// Writes the 12 octets a message starts with. Octet 6 is 1, little endian, and the size in octets
// 8 to 11 stays 0 until the message is complete, when patch_size or finish_message fills it in.
void write_header(CDR* c, uint8_t minor, uint8_t type)
{
    unsigned char head[12] = {'G', 'I', 'O', 'P', 1, minor, 1, type, 0, 0, 0, 0};
    cdr_bytes(c, head, 12);
}

// The size field counts what follows the 12 octet header: a message of 24 octets carries 12.
void patch_size(CDR* c)
{
    cdr_patch_ulong(c, 8, c->offset - 12);
}

// A copy that outlives the encoder, whose buffer the next message may use again.
std::vector<uint8_t> bytes_of(const CDR* c)
{
    return std::vector<uint8_t>(cdr_bytes_of(c), cdr_bytes_of(c) + cdr_size_of(c));
}

// Skeletons hand the request back as a bare pointer. The magic tells a ServerCall from another
// kind of ReqLib before the cast down; null or another magic gives null, which the entry points
// below answer with 0.
ServerCall* server_call(void* request)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (!rl || rl->magic != REQLIB_MAGIC_SERVER)
        return nullptr;
    return static_cast<ServerCall*>(rl);
}

// A reply header is 24 bytes in every version: the message header and three
// ulongs (1.2: id, status, no service contexts; 1.0 and 1.1: no service
// contexts, id, status), which leaves a 1.2 body aligned on 8 already.
constexpr size_t kReplyHeader = 24;
// Both header writers set the byte order flag to 1 as a constant, and start_reply copies its words
// without swapping, so a big-endian build must not compile.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "replies are written in machine order");

// Turns the record's stream from the decoder of the request into the encoder of the reply, so
// arguments must have been read before. Calling it again drops what was written and starts over.
// The size stays 0 until finish_reply.
void start_reply(ServerCall& sc, uint32_t status)
{
    cdr_reuse_encoder(&sc.cdr, &sc.cdr_priv, 0);
    CDR* c = &sc.cdr;
    // With room for all 24 octets the header is stored in one go; otherwise the code after this
    // block writes the same octets one value at a time.
    if (cdr_ensure(c, kReplyHeader)) {
        // The whole header at once, in the machine's (little-endian) order.
        unsigned char* at = reinterpret_cast<unsigned char*>(c->current);
        const unsigned char head[12] = {'G', 'I', 'O', 'P', 1, sc.giop_minor, 1, kMsgReply,
                                        0,   0,   0,   0};
        std::memcpy(at, head, sizeof head);
        // Request 7 with status 0 gives the words 7, 0, 0 in GIOP 1.2 and 0, 7, 0 in 1.0 and 1.1,
        // where the count of service contexts comes first.
        const uint32_t words[3] = {sc.giop_minor < 2 ? 0 : sc.request_id,
                                   sc.giop_minor < 2 ? sc.request_id : status,
                                   sc.giop_minor < 2 ? status : 0};
        std::memcpy(at + sizeof head, words, sizeof words);
        c->current += kReplyHeader;
        // `current` was moved by hand, so the stream's counters must follow before the offset is
        // read as the header's end.
        cdr_sync(c);
        sc.header_end = c->offset;
        sc.reply_started = true;
        sc.replied = false;
        sc.reply_status = status;
        return;
    }
    write_header(c, sc.giop_minor, kMsgReply);
    uint32_t zero = 0, id = sc.request_id;
    if (sc.giop_minor < 2) {
        cdr_write_ulong(c, &zero);
        cdr_write_ulong(c, &id);
        cdr_write_ulong(c, &status);
        sc.header_end = c->offset;
    } else {
        cdr_write_ulong(c, &id);
        cdr_write_ulong(c, &status);
        cdr_write_ulong(c, &zero);
        // Taken before the alignment, because finish_message compares the two to tell whether a
        // body was written.
        sc.header_end = c->offset;
        WZ_cdr_align(c, 8);
    }
    sc.reply_started = true;
    sc.replied = false;
    sc.reply_status = status;
}

// Spare records per thread: enough for the nesting of collocated calls.
constexpr size_t kSpareCalls = 4;

// Records ready for use again, held per thread and so without a lock. A record goes to the list of
// the thread that recycles it, which need not be the one that acquired it.
struct Spares {
    std::vector<std::unique_ptr<ServerCall>> calls;
};
thread_local Spares spares;

// A reference kept for the next request when nobody else holds one.
bool keep_ref(boa_obj_ref_type* r)
{
    // With a count of 1 the record is the sole holder, so nobody else can see the reference being
    // filled again for another request.
    if (!r || __atomic_load_n(&r->_refcount, __ATOMIC_ACQUIRE) != 1)
        return false;
    RefPriv* p = priv(r);
    if (!p->forwarded.load(std::memory_order_acquire) && !p->remote)
        return true;   // nothing to put back
    boa_obj_ref_type* fwd;
    {
        // The reference was forwarded or points elsewhere: its forward, key and type id are
        // cleared, or the next request filled into it would inherit them.
        std::lock_guard<std::mutex> lock(p->m);
        fwd = p->forward;
        p->forward = nullptr;
        p->forwarded.store(false, std::memory_order_release);
        p->remote = false;
        p->key.clear();
        p->type_id.clear();
    }
    // Released after the block has given the lock back, so that dropping what may be the last
    // count on the forward does not run under this reference's lock.
    ref_release(fwd);
    return true;
}

}  // namespace

ServerCall::ServerCall()
{
    // The mark server_call looks for when a skeleton passes the request back.
    magic = REQLIB_MAGIC_SERVER;
    std::memset(&cdr, 0, sizeof cdr);
    cdr_priv.embedded = true;
    cdr_priv.reply_link = &link;
}

// Gives back what the record still holds: the stream's tail if it owns one, and the two references
// that recycle_call may have left in it for a next request.
ServerCall::~ServerCall()
{
    if (cdr_priv.owned)
        cdr_drop_tail(&cdr_priv);
    if (request_ref)
        ref_release(request_ref);
    if (target)
        ref_release(target);
    magic = 0;
}

// Takes the record recycled last on this thread, or a new one. A spare may still hold a target
// reference and the last operation name: find_target fills the first again, and
// parse_usual_request compares with the second.
std::unique_ptr<ServerCall> acquire_call()
{
    if (spares.calls.empty())
        return std::unique_ptr<ServerCall>(new ServerCall);
    std::unique_ptr<ServerCall> sc = std::move(spares.calls.back());
    spares.calls.pop_back();
    return sc;
}

// Clears a served record and keeps it for this thread's next request. The operation name stays,
// since the next request often has the same one. Whatever field is added to ServerCall and must
// not leak into the next request has to be reset here.
void recycle_call(std::unique_ptr<ServerCall> sc)
{
    if (!sc)
        return;
    // With four spares already, or at exit, the record is destroyed on return and its destructor
    // releases the references.
    if (spares.calls.size() >= kSpareCalls || core_exiting())
        return;
    ServerCall& c = *sc;
    // A reference that somebody else still holds cannot be filled again: the record gives up its
    // count, and find_target makes a new one when the record is next used.
    if (!keep_ref(c.target)) {
        ref_release(c.target);
        c.target = nullptr;
    }
    if (!keep_ref(c.request_ref)) {
        ref_release(c.request_ref);
        c.request_ref = nullptr;
    }
    if (c.msg.capacity() > 64 * 1024)
        keep_large_message(c.msg);   // with its size: not cleared again when used
    c.msg.clear();
    c.msg_data = nullptr;
    c.msg_len = 0;
    c.conn.reset();
    c.slot.reset();
    c.link.reset();
    c.executed = false;
    c.share = nullptr;
    if (c.done)
        c.done = nullptr;
    // `group` may point into the target's impl_id, which the next request overwrites.
    c.group = "";
    c.target_ok = false;
    c.reply_started = c.replied = false;
    c.reply_status = 0;
    c.header_end = 0;
    c.body_offset = 0;
    c.rec = ref_id_type1{};
    if (c.cdr_priv.cap > 64 * 1024) {   // a large reply: its buffer goes to the thread's spare
        keep_large_block(c.cdr_priv.own, c.cdr_priv.cap);
        // The block belongs to the thread's spare now; cleared here so that the record does not
        // use or free it as well.
        c.cdr_priv.own = nullptr;
        c.cdr_priv.cap = 0;
    }
    // The stream's pointers led into the message or the reply buffer, neither of which belongs to
    // this record's next request.
    std::memset(&c.cdr, 0, sizeof c.cdr);
    spares.calls.push_back(std::move(sc));
}

// Makes the record independent of the buffer it was parsed from, which the caller may then use for
// something else. To be called while that buffer still holds the message.
void own_message(ServerCall& sc)
{
    if (sc.msg_data == sc.msg.data() && sc.msg.size() == sc.msg_len)
        return;
    sc.msg.assign(sc.msg_data, sc.msg_data + sc.msg_len);
    const char* old = reinterpret_cast<const char*>(sc.msg_data);
    char* now = reinterpret_cast<char*>(sc.msg.data());
    // A decoder in the middle of the arguments goes on at the same place in the copy: 60 octets
    // into the old buffer becomes 60 into the new one. Once a reply has started the stream is an
    // encoder on another buffer and must be left alone.
    if (!sc.reply_started && sc.cdr.cdrbuf == old) {
        sc.cdr.current = now + (sc.cdr.current - sc.cdr.cdrbuf);
        sc.cdr.last = now + (sc.cdr.last - sc.cdr.cdrbuf);
        sc.cdr.cdrbuf = now;
    }
    sc.msg_data = sc.msg.data();
}

namespace {

// Copied rather than read through a cast, as the address need not be aligned in memory. The caller
// makes sure that 4 octets lie at `at`.
uint32_t native_ulong_at(const uint8_t* data, size_t at)
{
    uint32_t v;
    std::memcpy(&v, data + at, 4);
    return v;
}

// The usual request, GIOP 1.2 in the machine's byte order, addressed by key
// and without service contexts, read straight from its fixed layout: the
// same fields and checks as the stream reading of parse_request_into, whose
// outcome it gives for every message it takes. False (nothing of sc
// written) for any other message, which the stream reading then takes.
bool parse_usual_request(ServerCall& sc, const uint8_t* data, size_t len)
{
    // Header, request id, flags, 3 reserved octets, the KeyAddr
    // discriminator, 2 octets of padding, the key's length.
    constexpr size_t kKeyAt = 28;
    // The length comes first, since the reads up to octet 27 rely on it. Magic, major version and
    // message type are not looked at here; parse_request_into checks them before it calls.
    if (len < kKeyAt || data[5] != 2 || (data[6] & 1) == 0 || native_ulong_at(data, 8) != len - 12)
        return false;
    int16_t disc;
    std::memcpy(&disc, data + 20, 2);
    const uint32_t key_len = native_ulong_at(data, 24);
    if (disc != 0 || key_len > len - kKeyAt)
        return false;
    // Worked example: a key of 5 octets ends at 33, so the operation's length lies at 36. The
    // subtraction in the next check cannot wrap, as len is at least 28.
    const size_t op_at = (kKeyAt + key_len + 3) & ~size_t(3);
    if (op_at > len - 4)
        return false;
    const uint32_t op_len = native_ulong_at(data, op_at);
    size_t at = op_at + 4;
    // `at` is at most len here, so the subtraction holds. The last octet must be the NUL, as in
    // read_string_in_place.
    if (op_len > len - at || (op_len != 0 && data[at + op_len - 1] != '\0'))
        return false;
    const size_t op_text = at;
    at += op_len;
    // To go on with the example: "ping" with its NUL fills 40 to 44, the count of service contexts
    // lies at 48, and the header ends at 52.
    const size_t contexts_at = (at + 3) & ~size_t(3);
    if (contexts_at > len - 4 || native_ulong_at(data, contexts_at) != 0)
        return false;
    at = contexts_at + 4;
    if (at < len) {   // a body starts on 8
        // In the example a body starts at 56. A message of 54 octets has no room for the padding
        // and is left to the stream reading.
        at = (at + 7) & ~size_t(7);
        if (at > len)
            return false;
    }
    // No check can fail from here on, which keeps the promise that a refused message leaves sc as
    // it was.
    sc.msg_data = data;
    sc.msg_len = len;
    sc.giop_minor = 2;
    sc.little = true;
    sc.request_id = native_ulong_at(data, 12);
    sc.response_expected = (data[16] & 1) != 0;
    // Some peers send an empty string without its NUL. A kept record
    // often has the name already.
    const size_t name_len = op_len ? op_len - 1 : 0;
    const char* name = reinterpret_cast<const char*>(data + op_text);
    // Comparing first spares the copy when a kept record serves the same operation again.
    if (sc.operation.size() != name_len || std::memcmp(sc.operation.data(), name, name_len) != 0)
        sc.operation.assign(name, name_len);
    // The decoder is set down at the first argument, with offsets counted from the start of the
    // message, as CDR alignment requires.
    cdr_view_decoder(&sc.cdr, &sc.cdr_priv, data, len, at, machine_swap_flag(true));
    sc.body_offset = at;
    sc.key_length = key_len;
    return true;
}

// The target of a parsed request, from its key: a kept record is filled
// again.
void find_target(ServerCall& sc, const uint8_t* key, size_t key_len)
{
    // A spare record may bring its reference along, see keep_ref.
    if (!sc.target)
        sc.target = ref_new();
    // Two forms of key are tried in turn, and a reference made by another run does not count. A
    // key that fits neither is no parse error: the request stands with target_ok false and an
    // empty group.
    sc.target_ok = (ref_fill_from_key(sc.target, key, key_len) ||
                    ref_fill_from_plain_key(sc.target, key, key_len)) &&
                   !ref_of_other_run(sc.target);
    // Borrowed from the target, not copied: valid as long as the record keeps this target
    // unchanged.
    sc.group = sc.target_ok ? sc.target->impl_id : "";
}

}  // namespace

// Parses a message already known to be a GIOP 1 request: the usual layout is tried without a look
// at magic, major version or type. The key is found at 28, where that layout has it. No reason is
// reported on failure.
bool parse_read_request(ServerCall& sc, const uint8_t* data, size_t len)
{
    if (parse_usual_request(sc, data, len)) {
        find_target(sc, data + 28, sc.key_length);
        return true;
    }
    return parse_request_into(sc, data, len, nullptr);
}

// The record afterwards points into `data`, which must outlive it unless own_message is called. On
// failure sc may be partly filled and is fit just for recycling; `why` may be null.
bool parse_request_into(ServerCall& sc_ref, const uint8_t* data, size_t len, std::string* why)
{
    ServerCall* sc = &sc_ref;
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!data || len < 12 || std::memcmp(data, "GIOP", 4) != 0)
        return fail("bad magic");
    if (data[4] != 1 || data[5] > 2)
        return fail("bad version");
    if (data[7] != kMsgRequest)
        return fail("not a request");
    if (parse_usual_request(*sc, data, len)) {
        find_target(*sc, data + 28, sc->key_length);
        return true;
    }
    bool little = (data[6] & 1) != 0;
    sc->msg_data = data;
    sc->msg_len = len;
    sc->giop_minor = data[5];
    sc->little = little;
    CDR* c = &sc->cdr;
    // Starts at 8, the size field, the first value that depends on the sender's byte order.
    cdr_view_decoder(c, &sc->cdr_priv, data, len, 8, machine_swap_flag(little));
    uint32_t size;
    // The size must match exactly: a message of 56 octets has to say 44. Both a cut message and
    // one with octets left over are refused.
    if (!read_ulong(c, &size) || size != len - 12)
        return fail("bad size");
    const uint8_t* key = nullptr;
    size_t key_len = 0;
    // GIOP 1.0 and 1.1 put the service contexts first, then id, response flag, key, operation and
    // the principal, which is skipped. Version 1.1 adds three reserved octets after the flag. The
    // body follows without padding to 8.
    if (sc->giop_minor < 2) {
        unsigned char resp;
        if (!skip_service_contexts(c) || !read_ulong(c, &sc->request_id) || !cdr_read_octet(c, &resp))
            return fail("bad request header");
        if (sc->giop_minor == 1 && !cdr_advance(c, 3))
            return fail("bad request header");
        sc->response_expected = resp != 0;
        if (!view_octets(c, &key, &key_len) || !read_string_in_place(c, &sc->operation) ||
            !skip_octets(c))
            return fail("bad request header");
    } else {
        unsigned char flags;
        int16_t disc;
        if (!read_ulong(c, &sc->request_id) || !cdr_read_octet(c, &flags) || !cdr_advance(c, 3) ||
            !cdr_read_short(c, &disc))
            return fail("bad request header");
        // Bit 0 alone decides, so the flag values 1 and 3 both ask for a reply.
        sc->response_expected = (flags & 1) != 0;
        bool ok = false;
        // The target comes in one of three forms: 0 a bare key, 1 a tagged profile, 2 a profile
        // index and a whole object reference. Another value leaves `ok` false.
        if (disc == 0) {
            ok = view_octets(c, &key, &key_len);
        } else if (disc == 1 || disc == 2) {
            uint32_t index;
            ok = disc == 1 ? key_from_tagged_profile(c, &sc->profile_key)
                           : read_ulong(c, &index) && key_from_ior(c, index, &sc->profile_key);
            // A key out of a profile was copied into the record, since the profile's body was a
            // temporary; a bare key is used where it lies in the message.
            key = sc->profile_key.data();
            key_len = sc->profile_key.size();
        }
        if (!ok || !read_string_in_place(c, &sc->operation) || !skip_service_contexts(c))
            return fail("bad request header");
        // A GIOP 1.2 body starts on a multiple of 8 from the start of the message. Without a body
        // there is no padding, so nothing is aligned.
        if (c->avail > 0 && !WZ_cdr_align(c, 8))
            return fail("bad request body");
    }
    sc->body_offset = c->offset;
    sc->key_length = key_len;
    find_target(*sc, key, key_len);
    // Whoever reads the arguments next starts with a clean error state.
    c->cdrerr = 0;
    return true;
}

// Fills a record from a request built in this process without parsing its header: the caller
// passes what the header says, and the target's names are copied instead of looked up by key.
// `data` is viewed, as in parse_request_into.
void take_local_request(ServerCall& sc, const uint8_t* data, size_t len, size_t header_end,
                        uint32_t request_id, bool response_expected, const std::string& operation,
                        const boa_obj_ref_type* target)
{
    const bool little = (data[6] & 1) != 0;
    sc.msg_data = data;
    sc.msg_len = len;
    sc.giop_minor = data[5];
    sc.little = little;
    sc.request_id = request_id;
    sc.response_expected = response_expected;
    sc.operation = operation;
    sc.key_length = 0;
    CDR* c = &sc.cdr;
    // The body as parse_request_into finds it: after the header, aligned
    // to 8 when there is one.
    cdr_view_decoder(c, &sc.cdr_priv, data, len, header_end, machine_swap_flag(little));
    // With a header ending at 52, a message of 60 octets has its body at 56; one of 52 octets has
    // none and the offset stays at 52.
    if (c->avail > 0)
        WZ_cdr_align(c, 8);
    sc.body_offset = c->offset;
    if (!sc.target)
        sc.target = ref_new();
    ref_copy_names(sc.target, target);
    sc.target_ok = !ref_of_other_run(sc.target);
    sc.group = sc.target->impl_id;
    c->cdrerr = 0;
}

// The message is moved into the record before it is parsed, so that the pointers the parser sets
// lead into the record's own copy. On failure the record goes back to the spares.
std::unique_ptr<ServerCall> parse_request(std::vector<uint8_t> msg, std::string* why)
{
    std::unique_ptr<ServerCall> sc = acquire_call();
    sc->msg = std::move(msg);
    if (!parse_request_into(*sc, sc->msg.data(), sc->msg.size(), why)) {
        recycle_call(std::move(sc));
        return nullptr;
    }
    return sc;
}

namespace {

void put_native_ulong(char* at, uint32_t v) { std::memcpy(at, &v, 4); }

// write_request_header on a fresh encoder in the machine's byte order
// (little endian): the header's bytes are put in place in one go, the key
// copied from the reference's cached encoding. False when the stream is
// not such a one (the caller then writes it piece by piece).
bool write_request_header_at_once(CDR* c, uint32_t request_id, bool response_expected,
                                  boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                                  const char* operation, size_t* header_end)
{
    // The offsets below count from the start of the buffer, so they hold just for a stream that is
    // still empty and begins at origin 0.
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__ || !c->_core || c->action != CDR_ENCODE ||
        c->byte_swap != 0 || c->current != c->cdrbuf || static_cast<CdrPriv*>(c->_core)->origin != 0)
        return false;
    // The cached encoding covers everything from octet 22: two octets of padding, the key's length
    // and the key. A target without one is left to the stream, which calls append_request_key.
    const std::vector<uint8_t>* cached = target ? cached_request_key(target) : nullptr;
    if (target && !cached)
        return false;
    const char* op = operation ? operation : "";
    const size_t op_len = std::strlen(op) + 1;
    const size_t klen = cached ? 0 : (key ? key->size() : 0);
    // Example without a target: a 5 octet key ends at 33, the operation's length goes to 36,
    // "ping" and its NUL to 40, the context count to 48; the header ends at 52 and the total is
    // 56.
    const size_t key_end = cached ? 22 + cached->size() : 28 + klen;
    const size_t op_at = (key_end + 3) & ~size_t(3);
    const size_t contexts_at = (op_at + 4 + op_len + 3) & ~size_t(3);
    const size_t end = contexts_at + 4;
    const size_t total = (end + 7) & ~size_t(7);
    // Last check before anything is written: after a false the stream is still at its start, so
    // the caller can write the header from the beginning.
    if (total > 0xffffffffu || !cdr_ensure(c, total))
        return false;
    char* b = c->cdrbuf;
    static const char head[12] = {'G', 'I', 'O', 'P', 1, 2, 1, static_cast<char>(kMsgRequest), 0, 0, 0, 0};
    std::memcpy(b, head, 12);
    put_native_ulong(b + 12, request_id);
    b[16] = response_expected ? 3 : 0;
    std::memset(b + 17, 0, 5);   // reserved octets, the KeyAddr discriminator
    if (cached) {
        std::memcpy(b + 22, cached->data(), cached->size());
    } else {
        b[22] = b[23] = 0;
        put_native_ulong(b + 24, static_cast<uint32_t>(klen));
        if (klen)
            std::memcpy(b + 28, key->data(), klen);
    }
    // Padding: up to three zero octets before the operation and before the
    // service contexts (written over by what follows), four at the end.
    put_native_ulong(b + key_end, 0);
    put_native_ulong(b + op_at, static_cast<uint32_t>(op_len));
    std::memcpy(b + op_at + 4, op, op_len);
    // In the example this clears 45 to 48; the context count then covers 48. It stays within the
    // header, because the count's four octets always follow.
    put_native_ulong(b + op_at + 4 + op_len, 0);
    put_native_ulong(b + contexts_at, 0);   // no service contexts
    // `end` is a multiple of 4, so the padding to 8 is either nothing or exactly four octets.
    if (total != end)
        put_native_ulong(b + end, 0);
    c->current = b + total;
    cdr_sync(c);
    // The end before the padding, which finish_message needs to take the padding off again when no
    // body follows.
    if (header_end)
        *header_end = end;
    return true;
}

}  // namespace

bool write_header_by_stream(CDR* c, uint32_t request_id, bool response_expected,
                            boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                            const char* operation, const ServiceContexts& contexts,
                            size_t* header_end);

// Writes a header without service contexts and leaves the stream on a multiple of 8, ready for the
// arguments. A target takes precedence over `key`; with neither, the key is empty. finish_message
// must follow once the arguments are written.
bool write_request_header(CDR* c, uint32_t request_id, bool response_expected,
                          boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                          const char* operation, size_t* header_end)
{
    if (write_request_header_at_once(c, request_id, response_expected, target, key, operation,
                                     header_end))
        return true;
    static const ServiceContexts none;
    return write_header_by_stream(c, request_id, response_expected, target, key, operation, none,
                                  header_end);
}

// Goes straight to the stream: the version written at once has a fixed count of zero contexts.
bool write_request_header_with_contexts(CDR* c, uint32_t request_id, bool response_expected,
                                        boa_obj_ref_type* target, const char* operation,
                                        const ServiceContexts& contexts, size_t* header_end)
{
    return write_header_by_stream(c, request_id, response_expected, target, nullptr, operation,
                                  contexts, header_end);
}

namespace {

// Writes the count, then id, length and octets of each context, and stops at the first write that
// fails. An empty context has no octets to copy.
bool write_contexts(CDR* c, const ServiceContexts& contexts)
{
    uint32_t n = static_cast<uint32_t>(contexts.size());
    bool ok = cdr_write_ulong(c, &n) != 0;
    for (size_t i = 0; ok && i < contexts.size(); ++i) {
        uint32_t id = contexts[i].first;
        uint32_t len = static_cast<uint32_t>(contexts[i].second.size());
        ok = cdr_write_ulong(c, &id) && cdr_write_ulong(c, &len) &&
             (len == 0 || cdr_bytes(c, const_cast<uint8_t*>(contexts[i].second.data()), len));
    }
    return ok;
}

}  // namespace

// The general writer, field by field in the same order and with the same layout as
// write_request_header_at_once.
bool write_header_by_stream(CDR* c, uint32_t request_id, bool response_expected,
                            boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                            const char* operation, const ServiceContexts& contexts,
                            size_t* header_end)
{
    write_header(c, 2, kMsgRequest);
    unsigned char flags = response_expected ? 3 : 0;
    unsigned char reserved[3] = {0, 0, 0};
    int16_t disc = 0;
    char* op = const_cast<char*>(operation ? operation : "");
    bool ok = cdr_write_ulong(c, &request_id) && WZ_cdr_octet(c, &flags) &&
              cdr_bytes(c, reserved, 3) && WZ_cdr_short(c, &disc);
    if (ok && target) {
        ok = append_request_key(c, target);
    } else if (ok) {
        uint32_t klen = static_cast<uint32_t>(key ? key->size() : 0);
        ok = cdr_write_ulong(c, &klen) &&
             cdr_bytes(c, const_cast<uint8_t*>(key ? key->data() : nullptr), klen);
    }
    ok = ok && WZ_cdr_string(c, &op) && write_contexts(c, contexts);
    // Noted between the contexts and the padding, as in the other writer.
    if (header_end)
        *header_end = c->offset;
    return ok && WZ_cdr_align(c, 8);
}

// Completes a message once its body is written. An offset equal to the padded header means that no
// body came: a header ending at 52 was padded to 56, so the stream goes back to 52 and the size
// becomes 40. With one octet of body the offset is 57 and the size 45.
void finish_message(CDR* c, size_t header_end)
{
    if (c->offset == ((header_end + 7) & ~static_cast<size_t>(7))) {
        c->current = c->cdrbuf + header_end;   // no body: no padding
        c->offset = static_cast<uint32_t>(header_end);
        c->avail = static_cast<uint32_t>(c->last - c->current);
    }
    cdr_patch_ulong(c, 8, c->offset - 12);
}

// `args` is copied as it stands, so it must be encoded in the machine's byte order for a start on
// a multiple of 8.
std::vector<uint8_t> build_request(uint32_t request_id, bool response_expected,
                                   const std::vector<uint8_t>& key, const char* operation,
                                   const uint8_t* args, size_t args_len)
{
    thread_local CdrPriv scratch;   // keeps its buffer for the next message
    scratch.embedded = true;
    CDR c;
    cdr_reuse_encoder(&c, &scratch, 0);
    size_t header_end = 0;
    write_request_header(&c, request_id, response_expected, nullptr, &key, operation, &header_end);
    if (args_len)
        cdr_bytes(&c, const_cast<uint8_t*>(args), static_cast<uint32_t>(args_len));
    finish_message(&c, header_end);
    std::vector<uint8_t> out = bytes_of(&c);
    // The message has been copied out; a buffer beyond 64 KB is not kept for the thread's
    // lifetime.
    if (scratch.cap > 64 * 1024)
        cdr_release(&c);
    return out;
}

// Sets the size and marks the reply as ready. Does nothing when no header was started or when the
// client expects no reply.
void finish_reply(ServerCall& sc)
{
    if (!sc.reply_started || !sc.response_expected)
        return;
    CDR* c = &sc.cdr;
    // A GIOP 1.2 reply without a body carries no padding after its header.
    if (sc.giop_minor == 2)
        finish_message(c, sc.header_end);
    else
        patch_size(c);
    sc.replied = true;
}

// Replaces whatever reply was begun with a system exception (status 2): id in its wire form, minor
// code, completion.
void core_exception_reply(ServerCall& sc, const char* core_id, uint32_t minor, uint32_t completed)
{
    start_reply(sc, 2);
    char* id = const_cast<char*>(WZ_exception_id_to_wire(core_id));
    WZ_cdr_string(&sc.cdr, &id);
    cdr_write_ulong(&sc.cdr, &minor);
    cdr_write_ulong(&sc.cdr, &completed);
    bool expected = sc.response_expected;
    // finish_reply passes over a request without a response, yet the exception must be complete in
    // the record in that case too; the client's wish is put back afterwards.
    sc.response_expected = true;
    finish_reply(sc);
    sc.response_expected = expected;
}

// For a caller with no request record at hand: a temporary one carries version and id, and its
// octets are copied out before it goes.
std::vector<uint8_t> system_exception_reply(uint8_t giop_minor, uint32_t request_id,
                                            const char* core_id, uint32_t minor,
                                            uint32_t completed)
{
    ServerCall sc;
    sc.giop_minor = giop_minor;
    sc.request_id = request_id;
    sc.response_expected = true;
    core_exception_reply(sc, core_id, minor, completed);
    return sc.reply_copy();
}

// Status 3 tells the client to send the request again to the reference in the body.
std::vector<uint8_t> location_forward_reply(uint8_t giop_minor, uint32_t request_id, void* forward)
{
    ServerCall sc;
    sc.giop_minor = giop_minor;
    sc.request_id = request_id;
    sc.response_expected = true;
    start_reply(sc, 3);
    void* ref = forward;
    WZ_cdr_object(&sc.cdr, &ref);
    finish_reply(sc);
    return sc.reply_copy();
}

namespace {

// Unlike skip_service_contexts this keeps the data, added to the end of `out`. When it fails,
// `out` may hold the contexts read so far.
bool read_contexts(CDR* c, ServiceContexts* out)
{
    uint32_t n;
    if (!read_ulong(c, &n) || n > c->avail / 8)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id;
        std::vector<uint8_t> data;
        if (!read_ulong(c, &id) || !read_octets(c, &data))
            return false;
        out->emplace_back(id, std::move(data));
    }
    return true;
}

}  // namespace

// Reads the service contexts the parsers pass over, from a request or a reply. It starts at 12,
// behind the size field, which is not compared with `len` here.
bool read_message_contexts(const uint8_t* msg, size_t len, ServiceContexts* out)
{
    if (!msg || len < 12 || std::memcmp(msg, "GIOP", 4) != 0 || msg[4] != 1 || msg[5] > 2)
        return false;
    CdrPriv p;
    p.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &p, msg, len, 12, machine_swap_flag((msg[6] & 1) != 0));
    if (msg[5] < 2)   // 1.0 and 1.1: the contexts come first
        return read_contexts(&c, out);
    uint32_t id;
    if (msg[7] == kMsgReply) {
        uint32_t status;
        return read_ulong(&c, &id) && read_ulong(&c, &status) && read_contexts(&c, out);
    }
    unsigned char flags;
    int16_t disc;
    // In a 1.2 request the contexts come last, so the target in its three forms and the operation
    // must be read past first; their values are dropped.
    if (msg[7] != kMsgRequest || !read_ulong(&c, &id) || !cdr_read_octet(&c, &flags) ||
        !cdr_advance(&c, 3) || !cdr_read_short(&c, &disc))
        return false;
    std::vector<uint8_t> key;
    uint32_t index;
    bool ok = disc == 0   ? skip_octets(&c)
              : disc == 1 ? key_from_tagged_profile(&c, &key)
              : disc == 2 ? read_ulong(&c, &index) && key_from_ior(&c, index, &key)
                          : false;
    std::string operation;
    return ok && read_string_in_place(&c, &operation) && read_contexts(&c, out);
}

// Finds id, status and body of a reply. The fields of `out` count when true is returned; after a
// failure some may have been set.
bool parse_reply(const uint8_t* msg, size_t len, ParsedReply* out)
{
    if (!msg || len < 12 || std::memcmp(msg, "GIOP", 4) != 0 || msg[4] != 1 || msg[5] > 2 ||
        msg[7] != kMsgReply)
        return false;
    bool little = (msg[6] & 1) != 0;
    // The usual GIOP 1.2 reply, without service contexts, read in place.
    if (msg[5] == 2 && len >= 24) {
        auto ulong_at = [&](size_t at) {
            uint32_t v;
            std::memcpy(&v, msg + at, 4);
            // Swapped when the sender's byte order is not this machine's.
            return little == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? v : __builtin_bswap32(v);
        };
        // With a right size and no contexts the body starts at 24, already a multiple of 8. Other
        // replies go on to the stream reading, which also refuses a wrong size.
        if (ulong_at(8) == len - 12 && ulong_at(20) == 0) {
            out->request_id = ulong_at(12);
            out->status = ulong_at(16);
            out->little = little;
            out->body_offset = 24;
            // GIOP 1.2 defines the reply statuses 0 to 5.
            return out->status <= 5;
        }
    }
    CdrPriv p;
    p.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &p, msg, len, 8, machine_swap_flag(little));
    uint32_t size;
    bool ok = read_ulong(&c, &size) && size == len - 12;
    if (ok && msg[5] < 2) {
        ok = skip_service_contexts(&c) && read_ulong(&c, &out->request_id) && read_ulong(&c, &out->status);
    } else if (ok) {
        ok = read_ulong(&c, &out->request_id) && read_ulong(&c, &out->status) &&
             skip_service_contexts(&c);
        if (ok && c.avail > 0)
            ok = WZ_cdr_align(&c, 8) != 0;
    }
    out->little = little;
    out->body_offset = c.offset;
    return ok && out->status <= 5;
}

bool parse_reply(const std::vector<uint8_t>& msg, ParsedReply* out)
{
    return parse_reply(msg.data(), msg.size(), out);
}

void fill_ctl_reply(const std::vector<uint8_t>& msg, ORBCTL_reply* reply)
{
    fill_ctl_reply(msg.data(), msg.size(), reply);
}

// Turns a reply into the plain structure of the control interface. It is cleared first, so an
// unreadable message shows as replied 0, and a body from an earlier call must have been freed
// before.
void fill_ctl_reply(const uint8_t* msg, size_t len, ORBCTL_reply* reply)
{
    if (!reply)
        return;
    std::memset(reply, 0, sizeof *reply);
    ParsedReply pr;
    if (!msg || len == 0 || !parse_reply(msg, len, &pr))
        return;
    reply->replied = 1;
    reply->status = pr.status;
    // The body is handed over in the sender's byte order, so its reader needs this flag.
    reply->byte_swap = machine_swap_flag(pr.little);
    size_t n = len - pr.body_offset;
    // At least one octet is asked for, so that an empty body still gets a block. The caller owns
    // it and gives it back with ORBCTL_reply_free.
    reply->body = static_cast<unsigned char*>(CORBA_alloc(n ? n : 1));
    if (reply->body && n)
        std::memcpy(reply->body, msg + pr.body_offset, n);
    reply->body_length = static_cast<uint32_t>(n);
    // User (1) and system (2) exceptions both begin with their id. It is decoded from the whole
    // message, to keep the alignment right, and stays in the copied body as well.
    if (pr.status == 1 || pr.status == 2) {
        CdrPriv p;
        p.embedded = true;
        CDR c;
        cdr_view_decoder(&c, &p, msg, len, pr.body_offset, reply->byte_swap);
        char* id = nullptr;
        if (WZ_cdr_string(&c, &id)) {
            // Only system exceptions have a separate wire form of their id; a user exception's id
            // is taken as sent.
            const char* core_id = pr.status == 2 ? WZ_exception_id_from_wire(id) : id;
            std::strncpy(reply->exception_id, core_id, WZ_EXCEPTION_ID_MAX);
            CORBA_free(id);
            if (pr.status == 2) {
                cdr_read_ulong(&c, &reply->minor);
                cdr_read_ulong(&c, &reply->completed);
            }
        }
    }
}

}  // namespace orbcore

using namespace orbcore;

// Frees the body, not the structure, which is the caller's. The pointer is cleared so that a
// second call does not free the same block again.
extern "C" void ORBCTL_reply_free(ORBCTL_reply* reply)
{
    if (!reply)
        return;
    CORBA_free(reply->body);
    reply->body = nullptr;
    reply->body_length = 0;
}

// First step of a skeleton's answer; results or an exception are encoded after it. Despite its
// name, `major` is the reply status, 0 to 3. A return of 0 means that no reply was started, which
// includes requests that expect none.
extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_reply_header(void* request, uint32_t major)
{
    ServerCall* sc = server_call(request);
    if (!sc)
        return 0;
    // Tested before start_reply, so a fault set for this operation leaves the stream as it was.
    if (fault_hit(ORBCTL_CALL_ENCODE_REPLY, sc->operation.c_str(), nullptr))
        return 0;
    if (!sc->response_expected || major > 3)
        return 0;
    // A second header starts the reply again: the last answer wins.
    start_reply(*sc, major);
    return 1;
}

// Writes just the exception's id; its members follow from the skeleton. The header must have been
// started, or the id would go into a stream that still decodes the request.
extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(void* request, CORBA_Environment* env)
{
    ServerCall* sc = server_call(request);
    if (!sc || !sc->reply_started)
        return 0;
    char* id = env ? env->_id : const_cast<char*>("");
    return WZ_cdr_string(&sc->cdr, &id);
}

// Writes the body of a system exception in the order core_exception_reply uses, without finishing
// the message.
extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_standard_excep(void* request, CORBA_Environment* env)
{
    ServerCall* sc = server_call(request);
    if (!sc || !sc->reply_started)
        return 0;
    // An environment that is missing or names no exception is reported as UNKNOWN.
    const char* core_id = (env && env->_id[0]) ? env->_id : "IDL:CORBA/StExcep/UNKNOWN:1.0";
    char* id = const_cast<char*>(WZ_exception_id_to_wire(core_id));
    uint32_t minor = env ? env->_minor : 0;
    uint32_t completed = env ? env->_status : CORBA_COMPLETED_MAYBE;
    // The completion has three values, 0 to 2; a greater one in `_status` is sent as "maybe", the
    // answer that promises nothing.
    if (completed > 2)
        completed = CORBA_COMPLETED_MAYBE;
    return WZ_cdr_string(&sc->cdr, &id) && cdr_write_ulong(&sc->cdr, &minor) &&
           cdr_write_ulong(&sc->cdr, &completed);
}
