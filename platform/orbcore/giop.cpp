// GIOP messages: parsing requests (1.0, 1.1, 1.2, either byte order),
// building requests (1.2) and replies (in the version of the request), and
// the server side of the request library that skeletons write replies with.
#include <cstring>

#include "core_internal.h"

namespace orbcore {

namespace {

constexpr uint8_t kMsgRequest = 0;
constexpr uint8_t kMsgReply = 1;

bool read_ulong(CDR* c, uint32_t* v) { return WZ_cdr_unsigned_long(c, v) != 0; }

bool skip_octets(CDR* c)
{
    uint32_t len;
    if (!read_ulong(c, &len))
        return false;
    return cdr_skip(c, len);
}

// Service contexts are skipped: none is understood.
bool skip_service_contexts(CDR* c)
{
    uint32_t n;
    if (!read_ulong(c, &n))
        return false;
    if (n > c->avail / 8)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id;
        if (!read_ulong(c, &id) || !skip_octets(c))
            return false;
    }
    return true;
}

bool read_octets(CDR* c, std::vector<uint8_t>* out)
{
    uint32_t len;
    if (!read_ulong(c, &len) || len > c->avail)
        return false;
    out->assign(reinterpret_cast<uint8_t*>(c->current), reinterpret_cast<uint8_t*>(c->current) + len);
    return cdr_skip(c, len);
}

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
    if (!read_ulong(c, &tag) || !read_octets(c, &body) || tag != 0)
        return false;
    Endpoint ep;
    return iiop_profile_read(body.data(), body.size(), &ep, key);
}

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
    return false;
}

void write_header(CDR* c, uint8_t minor, uint8_t type)
{
    unsigned char head[12] = {'G', 'I', 'O', 'P', 1, minor, 1, type, 0, 0, 0, 0};
    cdr_bytes(c, head, 12);
}

void patch_size(CDR* c)
{
    cdr_patch_ulong(c, 8, c->offset - 12);
}

std::vector<uint8_t> bytes_of(const CDR* c)
{
    return std::vector<uint8_t>(cdr_bytes_of(c), cdr_bytes_of(c) + cdr_size_of(c));
}

// The implementation name inside a core key, "" for a foreign key.
std::string group_of_key(const std::vector<uint8_t>& key)
{
    boa_obj_ref_type* r = ref_from_key(key.data(), key.size());
    if (!r)
        return std::string();
    std::string name = r->impl_id;
    ref_release(r);
    return name;
}

ServerCall* server_call(void* request)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (!rl || rl->magic != REQLIB_MAGIC_SERVER)
        return nullptr;
    return static_cast<ServerCall*>(rl);
}

void start_reply(ServerCall& sc, uint32_t status)
{
    cdr_release(&sc.cdr);
    cdr_init_encoder(&sc.cdr, 0);
    CDR* c = &sc.cdr;
    write_header(c, sc.giop_minor, kMsgReply);
    uint32_t zero = 0, id = sc.request_id;
    if (sc.giop_minor < 2) {
        WZ_cdr_unsigned_long(c, &zero);
        WZ_cdr_unsigned_long(c, &id);
        WZ_cdr_unsigned_long(c, &status);
        sc.header_end = c->offset;
    } else {
        WZ_cdr_unsigned_long(c, &id);
        WZ_cdr_unsigned_long(c, &status);
        WZ_cdr_unsigned_long(c, &zero);
        sc.header_end = c->offset;
        WZ_cdr_align(c, 8);
    }
    sc.reply_started = true;
    sc.reply_status = status;
}

}  // namespace

ServerCall::ServerCall()
{
    magic = REQLIB_MAGIC_SERVER;
    std::memset(&cdr, 0, sizeof cdr);
}

ServerCall::~ServerCall()
{
    cdr_release(&cdr);
    if (request_ref)
        ref_release(request_ref);
    if (target)
        ref_release(target);
    CORBA_free(op_copy);
    magic = 0;
}

std::unique_ptr<ServerCall> parse_request(std::vector<uint8_t> msg, std::string* why)
{
    auto fail = [&](const char* reason) {
        if (why)
            *why = reason;
        return std::unique_ptr<ServerCall>();
    };
    if (msg.size() < 12 || std::memcmp(msg.data(), "GIOP", 4) != 0)
        return fail("bad magic");
    if (msg[4] != 1 || msg[5] > 2)
        return fail("bad version");
    if (msg[7] != kMsgRequest)
        return fail("not a request");
    bool little = (msg[6] & 1) != 0;
    std::unique_ptr<ServerCall> sc(new ServerCall);
    sc->giop_minor = msg[5];
    sc->little = little;
    CDR* c = &sc->cdr;
    cdr_init_decoder(c, msg.data(), msg.size(), 8, machine_swap_flag(little));
    uint32_t size;
    if (!read_ulong(c, &size) || size != msg.size() - 12)
        return fail("bad size");
    if (sc->giop_minor < 2) {
        unsigned char resp;
        if (!skip_service_contexts(c) || !read_ulong(c, &sc->request_id) || !WZ_cdr_octet(c, &resp))
            return fail("bad request header");
        if (sc->giop_minor == 1 && !cdr_skip(c, 3))
            return fail("bad request header");
        sc->response_expected = resp != 0;
        if (!read_octets(c, &sc->key) || !read_string(c, &sc->operation) || !skip_octets(c))
            return fail("bad request header");
    } else {
        unsigned char flags;
        int16_t disc;
        if (!read_ulong(c, &sc->request_id) || !WZ_cdr_octet(c, &flags) || !cdr_skip(c, 3) ||
            !WZ_cdr_short(c, &disc))
            return fail("bad request header");
        sc->response_expected = (flags & 1) != 0;
        bool ok = false;
        if (disc == 0) {
            ok = read_octets(c, &sc->key);
        } else if (disc == 1) {
            ok = key_from_tagged_profile(c, &sc->key);
        } else if (disc == 2) {
            uint32_t index;
            ok = read_ulong(c, &index) && key_from_ior(c, index, &sc->key);
        }
        if (!ok || !read_string(c, &sc->operation) || !skip_service_contexts(c))
            return fail("bad request header");
        if (c->avail > 0 && !WZ_cdr_align(c, 8))
            return fail("bad request body");
    }
    sc->body_offset = c->offset;
    sc->msg = std::move(msg);
    sc->group = group_of_key(sc->key);
    c->cdrerr = 0;
    return sc;
}

std::vector<uint8_t> build_request(uint32_t request_id, bool response_expected,
                                   const std::vector<uint8_t>& key, const char* operation,
                                   const uint8_t* args, size_t args_len)
{
    CDR c;
    cdr_init_encoder(&c, 0);
    write_header(&c, 2, kMsgRequest);
    unsigned char flags = response_expected ? 3 : 0;
    unsigned char reserved[3] = {0, 0, 0};
    int16_t disc = 0;
    uint32_t klen = static_cast<uint32_t>(key.size()), zero = 0;
    char* op = const_cast<char*>(operation ? operation : "");
    WZ_cdr_unsigned_long(&c, &request_id);
    WZ_cdr_octet(&c, &flags);
    cdr_bytes(&c, reserved, 3);
    WZ_cdr_short(&c, &disc);
    WZ_cdr_unsigned_long(&c, &klen);
    cdr_bytes(&c, const_cast<uint8_t*>(key.data()), klen);
    WZ_cdr_string(&c, &op);
    WZ_cdr_unsigned_long(&c, &zero);
    if (args_len) {
        WZ_cdr_align(&c, 8);
        cdr_bytes(&c, const_cast<uint8_t*>(args), static_cast<uint32_t>(args_len));
    }
    patch_size(&c);
    std::vector<uint8_t> out = bytes_of(&c);
    cdr_release(&c);
    return out;
}

void finish_reply(ServerCall& sc)
{
    if (!sc.reply_started || !sc.response_expected)
        return;
    CDR* c = &sc.cdr;
    // A GIOP 1.2 reply without a body carries no padding after its header.
    size_t aligned = (sc.header_end + 7) & ~static_cast<size_t>(7);
    if (sc.giop_minor == 2 && c->offset == aligned) {
        c->current = c->cdrbuf + sc.header_end;
        c->offset = static_cast<uint32_t>(sc.header_end);
    }
    patch_size(c);
    sc.reply = bytes_of(c);
}

std::vector<uint8_t> system_exception_reply(uint8_t giop_minor, uint32_t request_id,
                                            const char* core_id, uint32_t minor,
                                            uint32_t completed)
{
    ServerCall sc;
    sc.giop_minor = giop_minor;
    sc.request_id = request_id;
    sc.response_expected = true;
    start_reply(sc, 2);
    char* id = const_cast<char*>(WZ_exception_id_to_wire(core_id));
    WZ_cdr_string(&sc.cdr, &id);
    WZ_cdr_unsigned_long(&sc.cdr, &minor);
    WZ_cdr_unsigned_long(&sc.cdr, &completed);
    finish_reply(sc);
    return sc.reply;
}

bool parse_reply(const std::vector<uint8_t>& msg, ParsedReply* out)
{
    if (msg.size() < 12 || std::memcmp(msg.data(), "GIOP", 4) != 0 || msg[4] != 1 || msg[5] > 2 ||
        msg[7] != kMsgReply)
        return false;
    bool little = (msg[6] & 1) != 0;
    CDR c;
    cdr_init_decoder(&c, msg.data(), msg.size(), 8, machine_swap_flag(little));
    uint32_t size;
    bool ok = read_ulong(&c, &size) && size == msg.size() - 12;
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
    cdr_release(&c);
    return ok && out->status <= 5;
}

void fill_ctl_reply(const std::vector<uint8_t>& msg, ORBCTL_reply* reply)
{
    if (!reply)
        return;
    std::memset(reply, 0, sizeof *reply);
    ParsedReply pr;
    if (msg.empty() || !parse_reply(msg, &pr))
        return;
    reply->replied = 1;
    reply->status = pr.status;
    reply->byte_swap = machine_swap_flag(pr.little);
    size_t n = msg.size() - pr.body_offset;
    reply->body = static_cast<unsigned char*>(CORBA_alloc(n ? n : 1));
    if (reply->body && n)
        std::memcpy(reply->body, msg.data() + pr.body_offset, n);
    reply->body_length = static_cast<uint32_t>(n);
    if (pr.status == 1 || pr.status == 2) {
        CDR c;
        cdr_init_decoder(&c, msg.data(), msg.size(), pr.body_offset, reply->byte_swap);
        char* id = nullptr;
        if (WZ_cdr_string(&c, &id)) {
            const char* core_id = pr.status == 2 ? WZ_exception_id_from_wire(id) : id;
            std::strncpy(reply->exception_id, core_id, WZ_EXCEPTION_ID_MAX);
            CORBA_free(id);
            if (pr.status == 2) {
                WZ_cdr_unsigned_long(&c, &reply->minor);
                WZ_cdr_unsigned_long(&c, &reply->completed);
            }
        }
        cdr_release(&c);
    }
}

}  // namespace orbcore

using namespace orbcore;

extern "C" void ORBCTL_reply_free(ORBCTL_reply* reply)
{
    if (!reply)
        return;
    CORBA_free(reply->body);
    reply->body = nullptr;
    reply->body_length = 0;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_reply_header(void* request, uint32_t major)
{
    ServerCall* sc = server_call(request);
    if (!sc)
        return 0;
    if (fault_hit(ORBCTL_CALL_ENCODE_REPLY, sc->operation.c_str(), nullptr))
        return 0;
    if (!sc->response_expected || major > 3)
        return 0;
    // A second header starts the reply again: the last answer wins.
    start_reply(*sc, major);
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(void* request, CORBA_Environment* env)
{
    ServerCall* sc = server_call(request);
    if (!sc || !sc->reply_started)
        return 0;
    char* id = env ? env->_id : const_cast<char*>("");
    return WZ_cdr_string(&sc->cdr, &id);
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_encode_standard_excep(void* request, CORBA_Environment* env)
{
    ServerCall* sc = server_call(request);
    if (!sc || !sc->reply_started)
        return 0;
    const char* core_id = (env && env->_id[0]) ? env->_id : "IDL:CORBA/StExcep/UNKNOWN:1.0";
    char* id = const_cast<char*>(WZ_exception_id_to_wire(core_id));
    uint32_t minor = env ? env->_minor : 0;
    uint32_t completed = env ? env->_status : CORBA_COMPLETED_MAYBE;
    if (completed > 2)
        completed = CORBA_COMPLETED_MAYBE;
    return WZ_cdr_string(&sc->cdr, &id) && WZ_cdr_unsigned_long(&sc->cdr, &minor) &&
           WZ_cdr_unsigned_long(&sc->cdr, &completed);
}
