// What the portable interceptors (the POA layer's library) read and change
// of requests: the interception points of client requests, the facts and
// outcomes of client and server requests, their service contexts, and the
// answers that take a reply's place. Takes no lock: a request belongs to
// its thread, and the interception points are set once, before requests
// are made.
#include <cstdio>
#include <cstring>

#include "client_request.h"
#include "cdr_inline.h"

namespace orbcore {

// Lets code outside the core look at and change a request through an opaque pointer. Client
// functions resolve that pointer with intercepted_of and server functions with server_of; when it
// does not resolve they report 0 or do nothing. Outcomes are not kept as results: they are decoded
// again from the reply bytes, received on the client side and written so far on the server side. A
// client answer is stored on the request, while added server contexts make the reply be encoded a
// second time just before finish_reply.
std::atomic<bool> interception_on{false};

namespace {

// Null means that no client points are set. Otherwise it points at kept_points, and the acquire
// load in client_interception pairs with the release store, so a reader that sees the pointer also
// sees the copied fields.
std::atomic<const WZ_client_interception*> client_points{nullptr};
WZ_client_interception kept_points;

// Both outcome functions start from this status and leave it in place when there is no reply to
// read.
constexpr uint32_t kNoReply = 6;
constexpr const char* kCorePrefix = "IDL:CORBA/StExcep/";

ServerCall* server_of(void* request)
{
    // The magic is read through the pointer, so a request must be null or point at a live ReqLib.
    // Any other magic gives null, which callers take as "not a server request".
    ReqLib* rl = static_cast<ReqLib*>(request);
    return rl && rl->magic == REQLIB_MAGIC_SERVER ? static_cast<ServerCall*>(rl) : nullptr;
}

// The outcome a reply message tells.
bool read_outcome(const uint8_t* msg, size_t len, WZ_reply_outcome* out)
{
    ParsedReply parsed;
    if (!parse_reply(msg, len, &parsed))
        return false;
    out->status = parsed.status;
    // Only statuses 1, 2 and 3 (user exception, system exception, location forward) have a body
    // that is read here. Status 0, for example, succeeds with just the status filled in.
    if (parsed.status != 1 && parsed.status != 2 && parsed.status != 3)
        return true;
    CdrPriv p;
    p.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &p, msg, len, parsed.body_offset, machine_swap_flag(parsed.little));
    if (parsed.status == 3) {
        c.action = CDR_DECODE;
        void* forward = nullptr;
        if (!WZ_cdr_object(&c, &forward))
            return false;
        // The decoded reference is handed to the caller through out and is not released here.
        out->forward = forward;
        return true;
    }
    char* id = nullptr;
    if (!WZ_cdr_string(&c, &id))
        return false;
    // Only a system exception's id is translated; a user exception's id is taken as it came. In
    // that case named is id itself, so the copy has to be made before CORBA_free.
    const char* named = parsed.status == 2 ? WZ_exception_id_from_wire(id) : id;
    std::strncpy(out->id, named, WZ_EXCEPTION_ID_MAX);
    CORBA_free(id);
    // In a system exception the minor code and completion status follow the id. The members of a
    // user exception are left unread.
    if (parsed.status == 2)
        return cdr_read_ulong(&c, &out->minor) && cdr_read_ulong(&c, &out->completed);
    return true;
}

InterceptedRequest* intercepted_of(void* request)
{
    return intercepted(client_request(request));
}

// Where a GIOP 1.2 reply body starts when it has one, and for 1.0 and 1.1
// where the header ends: CDR alignment counts from the message's start.
size_t reply_body_start(const ServerCall& sc)
{
    if (sc.giop_minor < 2 || sc.cdr.offset <= sc.header_end)
        return sc.header_end;
    // Rounds up to a multiple of eight: a header ending at 28 gives 35 & ~7 = 32, and one ending
    // at 24 stays at 24.
    return (sc.header_end + 7) & ~size_t(7);
}

// Writes the reply again with the added contexts in its header, the body
// moved behind it. A 1.0 or 1.1 body follows its header without padding:
// when the header's length changes by four modulo eight, an empty-valued
// context of our own fills the gap so that the body keeps its alignment.
void write_reply_contexts(ServerCall& sc, ServiceContexts contexts)
{
    if (!cdr_flatten(&sc.cdr)) {   // the body is read whole, from the buffer
        core_exception_reply(sc, "IDL:CORBA/StExcep/NO_MEMORY:1.0", 0, CORBA_COMPLETED_YES);
        return;
    }
    const size_t body_at = reply_body_start(sc);
    const uint8_t* bytes = cdr_bytes_of(&sc.cdr);
    // The body is copied out first because the loop below resets the same stream and writes over
    // it.
    std::vector<uint8_t> body(bytes + body_at, bytes + sc.cdr.offset);
    const uint32_t status = sc.reply_status;
    // The second pass is needed only when the first one shows that the body would lose its
    // alignment.
    for (int attempt = 0; attempt < 2; ++attempt) {
        reuse_as_encoder(&sc.cdr, &sc.cdr_priv);
        CDR* c = &sc.cdr;
        // The octets after the version are the little-endian flag and the Reply message type. The
        // last four, the message size, are written as zero here.
        const unsigned char head[12] = {'G', 'I', 'O', 'P', 1, sc.giop_minor, 1, 1, 0, 0, 0, 0};
        cdr_bytes(c, const_cast<unsigned char*>(head), 12);
        uint32_t id = sc.request_id, st = status;
        auto put_contexts = [&] {
            uint32_t n = static_cast<uint32_t>(contexts.size());
            cdr_write_ulong(c, &n);
            for (auto& entry : contexts) {
                uint32_t cid = entry.first, clen = static_cast<uint32_t>(entry.second.size());
                cdr_write_ulong(c, &cid);
                cdr_write_ulong(c, &clen);
                if (clen)
                    cdr_bytes(c, entry.second.data(), clen);
            }
        };
        // GIOP 1.0 and 1.1 put the contexts before the request id and status, GIOP 1.2 puts them
        // after.
        if (sc.giop_minor < 2) {
            put_contexts();
            cdr_write_ulong(c, &id);
            cdr_write_ulong(c, &st);
            // The filler takes twelve bytes (id, length, four zero octets), so it moves the end of
            // the header by four modulo eight. With an old body at 24, one context of four bytes
            // ends the header at 36, which is off by 12; with the filler it ends at 48, off by 24,
            // and the body keeps its alignment.
            if ((c->offset - body_at) % 8 != 0 && attempt == 0) {
                contexts.emplace_back(0x5A580000u, std::vector<uint8_t>(4, 0));
                continue;
            }
            sc.header_end = c->offset;
        } else {
            cdr_write_ulong(c, &id);
            cdr_write_ulong(c, &st);
            put_contexts();
            // Taken before the padding, because reply_body_start works out the padded position
            // from the unpadded header end.
            sc.header_end = c->offset;
            if (!body.empty())
                WZ_cdr_align(c, 8);
        }
        if (!body.empty())
            cdr_bytes(c, body.data(), static_cast<uint32_t>(body.size()));
        return;
    }
}

}  // namespace

// A stream made an encoder again, out of line: the request library's own
// calls of cdr_reuse_encoder stay the only ones on its paths.
__attribute__((noinline)) void reuse_as_encoder(CDR* c, CdrPriv* p)
{
    cdr_reuse_encoder(c, p, 0);
}

const WZ_client_interception* client_interception()
{
    return client_points.load(std::memory_order_acquire);
}

}  // namespace orbcore

using namespace orbcore;

extern "C" void WZ_set_request_interception(const WZ_client_interception* client, unsigned char on)
{
    // The struct is copied before the pointer is published, so the caller's own struct need not
    // outlive the call. A null client removes the client points whatever the value of on.
    if (client) {
        kept_points = *client;
        client_points.store(&kept_points, std::memory_order_release);
    } else {
        client_points.store(nullptr, std::memory_order_release);
    }
    interception_on.store(on != 0);
    // Turning interception off does not clear faults_armed here.
    if (on)
        faults_armed.store(true, std::memory_order_release);
}

extern "C" unsigned char WZ_req_lib_client_facts(void* request, WZ_client_request_facts* out)
{
    InterceptedRequest* cr = intercepted_of(request);
    if (!cr || !out)
        return 0;
    out->request_id = cr->request_id;
    // Points into the request's own string, so it is valid only while the request lives and its
    // operation is unchanged.
    out->operation = cr->operation.c_str();
    out->response_expected = cr->response_expected ? 1 : 0;
    out->target = cr->target;
    out->effective = cr->effective;
    return 1;
}

extern "C" unsigned char WZ_req_lib_client_outcome(void* request, WZ_reply_outcome* out)
{
    InterceptedRequest* cr = intercepted_of(request);
    if (!cr || !out)
        return 0;
    std::memset(out, 0, sizeof *out);
    out->status = kNoReply;
    // A recorded failure takes precedence over any reply bytes. "TRANSIENT", for example, is
    // reported as status 2 with the id "IDL:CORBA/StExcep/TRANSIENT:1.0".
    if (!cr->failure.empty()) {
        out->status = 2;
        std::snprintf(out->id, sizeof out->id, "%s%s:1.0", kCorePrefix, cr->failure.c_str());
        out->minor = cr->failure_minor;
        // These two failures are reported as not completed; for the others the outcome at the
        // server is left open as "maybe".
        out->completed = cr->failure == "TRANSIENT" || cr->failure == "NO_PERMISSION"
                             ? CORBA_COMPLETED_NO
                             : CORBA_COMPLETED_MAYBE;
        return 1;
    }
    // A oneway request, or one whose reply has not arrived, is a valid answer and not an error:
    // the result is 1 with status kNoReply.
    if (!cr->response_expected || !cr->reply_at)
        return 1;
    return read_outcome(cr->reply_at, cr->reply_seen, out) ? 1 : 0;
}

extern "C" void WZ_req_lib_client_answer(void* request, const char* core_id, uint32_t minor,
                                         uint32_t completed, void* forward)
{
    InterceptedRequest* cr = intercepted_of(request);
    if (!cr)
        return;
    // A non-null forward wins, and core_id, minor and completed are then ignored.
    cr->answer = forward ? location_forward_reply(2, cr->request_id, forward)
                         : system_exception_reply(2, cr->request_id, core_id, minor, completed);
    cr->answered = true;
}

extern "C" unsigned char WZ_req_lib_service_context(void* request, unsigned char reply, uint32_t id,
                                                    unsigned char** data, uint32_t* length)
{
    if (!data || !length)
        return 0;
    *data = nullptr;
    *length = 0;
    // Owns the contexts parsed from a message. Since from may point at it, it has to live until
    // the search below is done.
    ServiceContexts read;
    const ServiceContexts* from = nullptr;
    InterceptedRequest* cr = intercepted_of(request);
    ServerCall* sc = server_of(request);
    if (cr && !reply) {
        from = &cr->request_contexts;
    } else if (cr) {
        if (!cr->reply_at || !read_message_contexts(cr->reply_at, cr->reply_seen, &read))
            return 0;
        from = &read;
    } else if (sc && !reply) {
        if (!read_message_contexts(sc->msg_data, sc->msg_len, &read))
            return 0;
        from = &read;
    }
    // Reached with null for a request of neither kind, and also for the reply contexts of a server
    // call, which are not offered here.
    if (!from)
        return 0;
    for (const auto& entry : *from) {
        if (entry.first != id)
            continue;
        // An empty context still gets a one-byte block, so a caller sees non-null data with length
        // 0, unlike a context that is absent. The block is a copy that the caller owns.
        const size_t n = entry.second.size();
        *data = static_cast<unsigned char*>(CORBA_alloc(n ? n : 1));
        if (!*data)
            return 0;
        if (n)
            std::memcpy(*data, entry.second.data(), n);
        *length = static_cast<uint32_t>(n);
        return 1;
    }
    return 0;
}

extern "C" unsigned char WZ_req_lib_add_service_context(void* request, uint32_t id,
                                                        const unsigned char* data, uint32_t length,
                                                        unsigned char replace)
{
    InterceptedRequest* cr = intercepted_of(request);
    if (!cr)
        return 0;
    // Null data gives an empty context, whatever length says.
    std::vector<uint8_t> bytes(data, data + (data ? length : 0));
    for (auto& entry : cr->request_contexts) {
        if (entry.first != id)
            continue;
        // Without replace an id already present makes the call fail and keeps the old value.
        if (!replace)
            return 0;
        entry.second = std::move(bytes);
        return 1;
    }
    cr->request_contexts.emplace_back(id, std::move(bytes));
    return 1;
}

extern "C" unsigned char WZ_server_request_outcome(void* request, WZ_reply_outcome* out)
{
    ServerCall* sc = server_of(request);
    if (!sc || !out)
        return 0;
    std::memset(out, 0, sizeof *out);
    out->status = kNoReply;
    if (!sc->reply_started)
        return 1;
    out->status = sc->reply_status;
    // Other statuses have no exception or forward to decode, so the status alone is the result.
    if (sc->reply_status < 1 || sc->reply_status > 3)
        return 1;
    // The body as written so far, read in place (machine order).
    if (!cdr_flatten(&sc->cdr))
        return 0;
    CdrPriv p;
    p.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &p, cdr_bytes_of(&sc->cdr), sc->cdr.offset, reply_body_start(*sc), 0);
    c.action = CDR_DECODE;
    if (sc->reply_status == 3) {
        void* forward = nullptr;
        if (WZ_cdr_object(&c, &forward))
            out->forward = forward;
        return 1;
    }
    char* id = nullptr;
    // Unlike read_outcome, a body that cannot be decoded still counts as success here, with only
    // the status known.
    if (!WZ_cdr_string(&c, &id))
        return 1;
    std::strncpy(out->id, sc->reply_status == 2 ? WZ_exception_id_from_wire(id) : id,
                 WZ_EXCEPTION_ID_MAX);
    CORBA_free(id);
    if (sc->reply_status == 2) {
        cdr_read_ulong(&c, &out->minor);
        cdr_read_ulong(&c, &out->completed);
    }
    return 1;
}

extern "C" void WZ_server_request_finish_reply(void* request, const WZ_service_context* contexts,
                                               uint32_t count)
{
    ServerCall* sc = server_of(request);
    if (!sc)
        return;
    // Contexts go only into a reply that was started and that the client waits for. In the other
    // cases the call goes straight on to finish_reply.
    if (count && contexts && sc->reply_started && sc->response_expected) {
        ServiceContexts list;
        for (uint32_t i = 0; i < count; ++i)
            list.emplace_back(contexts[i].id, std::vector<uint8_t>(contexts[i].data,
                                                                   contexts[i].data + contexts[i].length));
        write_reply_contexts(*sc, std::move(list));
    }
    finish_reply(*sc);
}

extern "C" unsigned char WZ_reference_profile(void* ref, unsigned char** data, uint32_t* length)
{
    if (!data || !length || !ref)
        return 0;
    *data = nullptr;
    *length = 0;
    CdrPriv wp;
    wp.embedded = true;
    CDR w;
    reuse_as_encoder(&w, &wp);
    void* r = ref;
    // The profile is obtained by encoding the whole reference and reading it back. For a local
    // object this may start the listener, and it fails if the listener cannot start.
    if (!WZ_cdr_object(&w, &r))
        return 0;
    CdrPriv rp;
    rp.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &rp, cdr_bytes_of(&w), w.offset, 0, 0);
    c.action = CDR_DECODE;
    char* type_id = nullptr;
    uint32_t count = 0, tag = 0, n = 0;
    // Reads past the type id and takes the first profile only. The check of n against c.avail
    // keeps the copy below inside the encoded bytes.
    const bool ok = WZ_cdr_string(&c, &type_id) && cdr_read_ulong(&c, &count) && count > 0 &&
                    cdr_read_ulong(&c, &tag) && cdr_read_ulong(&c, &n) && n <= c.avail;
    CORBA_free(type_id);
    if (!ok)
        return 0;
    *data = static_cast<unsigned char*>(CORBA_alloc(n ? n : 1));
    if (!*data)
        return 0;
    std::memcpy(*data, c.current, n);
    *length = n;
    return 1;
}

extern "C" uint32_t WZ_server_request_id(void* request)
{
    ServerCall* sc = server_of(request);
    return sc ? sc->request_id : 0;
}
