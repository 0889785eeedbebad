// The client side of the request library: requests made on references,
// served collocated through the core's own server side when the target is
// an object of this process, or sent over GIOP to another ORB. Also the
// control interface's requests.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "client_request.h"
#include "cdr_inline.h"

namespace orbcore {
namespace {

// Spare request records per thread (requests nest: a servant serving a
// collocated request may make requests of its own).
constexpr size_t kSpareRequests = 4;
// Finished records wait here with their buffers, so that a later request on the same thread needs
// no new allocation. They are destroyed with the thread.
struct SpareRequests {
    std::vector<std::unique_ptr<ClientRequest>> list;
};
thread_local SpareRequests spare_requests;

// A spare record arrives as finish_client_request left it. The creator has to set the target,
// operation, type, request id and response flag, which may still hold the values of the former
// request.
ClientRequest* new_client_request()
{
    if (spare_requests.list.empty())
        return new ClientRequest;
    ClientRequest* cr = spare_requests.list.back().release();
    spare_requests.list.pop_back();
    return cr;
}

void complete_other(void* request);

// Gives a request record back; `request` is its handle, for one that is
// not of the usual kind (cr null then).
void finish_client_request(ClientRequest* cr, void* request)
{
    if (!cr) {
        complete_other(request);
        return;
    }
    if (cr->link && cr->response_expected && !cr->wait.done)
        network_abandon(cr->link, &cr->wait);   // when sent and never waited for
    ref_release(cr->target);
    ref_release(cr->effective);
    cr->target = cr->effective = nullptr;
    if (__builtin_expect(cr->cdr_priv.cap > 64 * 1024, 0)) {   // a large request: its buffer goes to the thread's spare
        keep_large_block(cr->cdr_priv.own, cr->cdr_priv.cap);
        cr->cdr_priv.own = nullptr;
        cr->cdr_priv.cap = 0;
    }
    if (spare_requests.list.size() >= kSpareRequests || core_exiting()) {
        delete cr;
        return;
    }
    cr->method = nullptr;
    cr->stage = Stage::created;
    cr->reply_len = 0;
    cr->header_end = 0;
    if (__builtin_expect(cr->reply_msg.capacity() > 64 * 1024, 0))
        keep_large_message(cr->reply_msg);
    cr->reply_msg.clear();
    if (__builtin_expect(cr->wait.reply.capacity() > 64 * 1024, 0))
        keep_large_message(cr->wait.reply);
    cr->slot.reset();
    cr->conn.reset();
    cr->link.reset();
    std::memset(&cr->cdr, 0, sizeof cr->cdr);
    spare_requests.list.emplace_back(cr);
}

struct MethodTable {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, void*> methods;
    // The size of the map, kept so that request creation can skip the mutex while no method is
    // registered.
    std::atomic<size_t> count{0};
    // Zero means that the type is chosen for each request in the normal way.
    std::atomic<uint32_t> forced_type{0};
};
// Not deleted, so requests made during process exit can still look up methods.
MethodTable& methods()
{
    static MethodTable* t = new MethodTable;
    return *t;
}

}  // namespace

bool intra_process_methods()
{
    MethodTable& mt = methods();
    return mt.count.load(std::memory_order_acquire) != 0 || mt.forced_type.load() != 0;
}

namespace {

// Serves a collocated request whose message is cr's encoder: on this thread
// when its queue group lets it through now (the reply then takes the place
// of the request message in cr's buffer), else through the request threads
// (the reply comes into cr->slot).
bool serve_collocated(ClientRequest* cr)
{
    if (__builtin_expect(cdr_tail_size(&cr->cdr) != 0, 0) && !cdr_flatten(&cr->cdr))
        return false;
    std::unique_ptr<ServerCall> sc = acquire_call();
    // The message was written here: its header is not read back.
    take_local_request(*sc, cdr_bytes_of(&cr->cdr), cdr_size_of(&cr->cdr), cr->header_end,
                       cr->request_id, cr->response_expected, cr->operation, cr->effective);
    sc->conn = cr->conn;
    if (cr->response_expected) {
        RunHere r = run_here(*sc);
        if (r == RunHere::ran) {
            cr->reply_len = sc->reply_size();
            cdr_swap_buffers(&cr->cdr_priv, &sc->cdr_priv);
            std::memset(&cr->cdr, 0, sizeof cr->cdr);
            recycle_call(std::move(sc));
            cr->stage = Stage::served;
            return true;
        }
        if (r == RunHere::refused) {
            recycle_call(std::move(sc));
            set_last_error("TRANSIENT", 0);
            return false;
        }
    }
    own_message(*sc);
    cr->slot = std::make_shared<ReplySlot>();
    sc->slot = cr->slot;
    cr->stage = Stage::sent;
    if (!submit_call(std::move(sc))) {
        set_last_error("TRANSIENT", 0);
        return false;
    }
    return true;
}

// TRANSIENT's minor code when no address of a reference takes a connection:
// the standard "no usable profile in IOR" (the OMG's own minor code set).
constexpr uint32_t kMinorNoUsableProfile = 0x4F4D0002;

// Null when the request went out, else the system exception it fails with
// (also set as the last error): TRANSIENT when none of the reference's
// addresses could be connected to, COMM_FAILURE when a connection broke as
// the message was written. Lent: the request ends in a tail lent by its
// caller.
template <bool Lent>
inline __attribute__((always_inline)) const char* send_remote(ClientRequest* cr)
{
    const Endpoint& ep = priv(cr->effective)->endpoint;
    cr->stage = Stage::sent;
    cr->wait.request_id = cr->request_id;
    ReplyWait* wait = cr->response_expected ? &cr->wait : nullptr;
    // The reference's addresses in turn, the next one when the request
    // cannot be sent to one.
    const std::vector<Endpoint>& more = priv(cr->effective)->alternates;
    // A TLS server that does not verify ends the attempt: no other address
    // is tried in its place.
    bool unreachable = true;
    ConnectFailure why = ConnectFailure::none;
    for (size_t i = 0; !cr->link && i <= more.size() && why == ConnectFailure::none; ++i) {
        bool refused = false;
        const Endpoint& to = i == 0 ? ep : more[i - 1];
        if constexpr (Lent)
            cr->link = network_send_lent(to,
                                         {cdr_bytes_of(&cr->cdr), cdr_size_of(&cr->cdr) - cr->cdr_priv.tail_len,
                                          cr->cdr_priv.tail, cr->cdr_priv.tail_len},
                                         wait, &refused);
        else
            cr->link = network_send(to, cdr_bytes_of(&cr->cdr), cdr_size_of(&cr->cdr), wait, &refused);
        unreachable = unreachable && refused;
        if (!cr->link && refused)
            why = last_connect_failure();
    }
    if (cr->link)
        return nullptr;
    if (why == ConnectFailure::tls_refused) {
        set_last_error("NO_PERMISSION", 0);
        return "NO_PERMISSION";
    }
    if (unreachable) {
        set_last_error("TRANSIENT", kMinorNoUsableProfile);
        return "TRANSIENT";
    }
    set_last_error("COMM_FAILURE", 0);
    return "COMM_FAILURE";
}

// A request the interceptors see: its starting points run before its
// message is begun, so that the contexts they add go into its header; it
// always goes as a message (never to an in-process method). When they
// answer it (an exception, a forward), it is not sent: the answer waits in
// its reply slot.
__attribute__((noinline)) unsigned char create_intercepted(boa_obj_ref_type* t, const char* operation,
                                                           bool response_expected,
                                                           const WZ_client_interception* points,
                                                           void** request, uint32_t* type)
{
    InterceptedRequest* cr = new InterceptedRequest;
    cr->target = ref_dup(t);
    cr->effective = ref_effective(t);
    cr->operation = operation;
    cr->response_expected = response_expected;
    cr->request_id = next_request_id();
    cr->type = WZ_REQ_TYPE_UNO_IIOP;
    cr->interception = points->start(static_cast<ReqLib*>(cr));
    reuse_as_encoder(&cr->cdr, &cr->cdr_priv);
    cr->cdr_priv.lends_tail = false;   // its interceptors may read the whole message
    write_request_header_with_contexts(&cr->cdr, cr->request_id, cr->response_expected, cr->effective,
                                       operation, cr->request_contexts, &cr->header_end);
    if (cr->answered) {
        cr->slot = std::make_shared<ReplySlot>();
        cr->slot->deliver(true, std::move(cr->answer));
        cr->answer.clear();
        cr->answered = false;
    }
    *request = static_cast<ReqLib*>(cr);
    *type = cr->type;
    return 1;
}

// The request is given back: the interceptors' end, then the record goes.
__attribute__((noinline)) void complete_intercepted(InterceptedRequest* cr)
{
    if (const WZ_client_interception* points = client_interception())
        points->end(static_cast<ReqLib*>(cr), cr->interception);
    if (cr->link && cr->response_expected && !cr->wait.done)
        network_abandon(cr->link, &cr->wait);   // when sent and never waited for
    delete cr;
}

// A handle that is no usual request: an intercepted one is completed, any
// other is left alone.
__attribute__((noinline)) void complete_other(void* request)
{
    if (InterceptedRequest* cr = intercepted(client_request(request)))
        complete_intercepted(cr);
}

// The outcome is known: the interceptors' finish. True when they answered
// in its place (its `answer` holds the reply to read).
__attribute__((noinline)) bool finish_intercepted(ClientRequest* request, const char* failure,
                                                   uint32_t minor)
{
    InterceptedRequest* cr = intercepted(request);
    const WZ_client_interception* points = client_interception();
    if (!cr || !points)
        return false;
    cr->failure = failure ? failure : "";
    cr->failure_minor = minor;
    points->finish(static_cast<ReqLib*>(cr), cr->interception);
    return cr->answered;
}

}  // namespace
}  // namespace orbcore

using namespace orbcore;

extern "C" void WZ_req_lib_client_poll(void* request)
{
    InterceptedRequest* cr = intercepted(client_request(request));
    const WZ_client_interception* points = client_interception();
    if (cr && points && points->poll)
        points->poll(static_cast<ReqLib*>(cr), cr->interception);
}

extern "C" unsigned char WZ_req_lib_initiator_request_create(void* target, const char* operation,
                                                             unsigned char response_expected,
                                                             void** request, uint32_t* type)
{
    if (request)
        *request = nullptr;
    boa_obj_ref_type* t = ref_checked(target);
    if (!t || !operation || !request || !type) {
        set_last_error(t ? "BAD_PARAM" : "INV_OBJREF", 0);
        return 0;
    }
    if (faults_armed.load(std::memory_order_acquire)) {
        CORBA_Environment env{};
        if (fault_hit_armed(ORBCTL_CALL_REQUEST_CREATE, operation, &env)) {
            set_last_error(std::strncmp(env._id, "IDL:CORBA/StExcep/", 18) == 0
                               ? std::string(env._id + 18, std::strlen(env._id + 18) - 4).c_str()
                               : "UNKNOWN",
                           env._minor);
            return 0;
        }
        if (const WZ_client_interception* points = client_interception())
            return create_intercepted(t, operation, response_expected != 0, points, request, type);
    }
    ClientRequest* cr = new_client_request();
    cr->target = ref_dup(t);
    cr->effective = ref_effective(t);
    if (std::strcmp(cr->operation.c_str(), operation) != 0)
        cr->operation = operation;   // a kept record often makes the same request again
    cr->response_expected = response_expected != 0;
    cr->request_id = next_request_id();

    MethodTable& mt = methods();
    uint32_t forced = mt.forced_type.load();
    if (mt.count.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(mt.m);
        auto it = mt.methods.find({cr->effective->intf_id, cr->operation});
        if (it != mt.methods.end())
            cr->method = it->second;
    }
    cr->type = forced ? forced : (cr->method ? WZ_REQ_TYPE_INTRA_PROCESS : WZ_REQ_TYPE_UNO_IIOP);
    if (cr->type == WZ_REQ_TYPE_UNO_IIOP) {
        // The request message is written in place: header now, arguments by
        // the stub, the size when it is sent.
        cdr_reuse_encoder(&cr->cdr, &cr->cdr_priv, 0);
        write_request_header(&cr->cdr, cr->request_id, cr->response_expected, cr->effective, nullptr,
                             operation, &cr->header_end);
    }
    *request = static_cast<ReqLib*>(cr);
    *type = cr->type;
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_get_cdr(void* request, CDR** cdr)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (__builtin_expect(!rl || (rl->magic != REQLIB_MAGIC_CLIENT && rl->magic != REQLIB_MAGIC_SERVER),
                         0) &&
        !(rl && rl->magic == REQLIB_MAGIC_CLIENT_INTERCEPTED)) {
        if (cdr)
            *cdr = nullptr;
        set_last_error("BAD_PARAM", 0);
        return 0;
    }
    if (cdr)
        *cdr = &rl->cdr;
    if (faults_armed.load(std::memory_order_acquire)) {
        const char* op = rl->magic != REQLIB_MAGIC_SERVER
                             ? static_cast<ClientRequest*>(rl)->operation.c_str()
                             : static_cast<ServerCall*>(rl)->operation.c_str();
        if (fault_hit_armed(ORBCTL_CALL_GET_CDR, op, nullptr)) {
            rl->cdr.cdrerr = 1;
            return 0;
        }
    }
    return cdr ? 1 : 0;
}

namespace {

// Sends the request: null when it went, else the system exception it fails
// with (also the last error).
inline __attribute__((always_inline)) unsigned char send_now(ClientRequest* cr)
{
    CDR* c = &cr->cdr;
    finish_message(c, cr->header_end);   // its size counts a lent tail
    if (c->offset > __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED)) {
        set_last_error("IMP_LIMIT", 0);
        return 0;
    }
    const char* failure = ref_is_local(cr->effective)
                              ? (serve_collocated(cr) ? nullptr : "TRANSIENT")
                              : cr->cdr_priv.tail_len ? send_remote<true>(cr) : send_remote<false>(cr);
    if (cr->stage == Stage::created)
        cr->stage = Stage::sent;   // sent or failed: not again
    trace_client_request_sent(cr->operation, cr->request_id, failure);
    return failure ? 0 : 1;
}

// The interceptors answered a request in place of its reply: the answer is
// read as the reply.
__attribute__((noinline)) unsigned char receive_answer(ClientRequest* request)
{
    InterceptedRequest* cr = intercepted(request);
    cr->reply_msg = std::move(cr->answer);
    cr->answer.clear();
    cr->answered = false;
    if (!parse_reply(cr->reply_msg, &cr->parsed)) {
        set_last_error("MARSHAL", 0);
        return 0;
    }
    cr->reply_at = cr->reply_msg.data();
    cr->reply_seen = cr->reply_msg.size();
    cdr_view_decoder(&cr->cdr, &cr->cdr_priv, cr->reply_msg.data(), cr->reply_msg.size(),
                     cr->parsed.body_offset, machine_swap_flag(cr->parsed.little));
    cr->stage = Stage::decoded;
    return 1;
}

// The name of a core system exception id ("IDL:CORBA/StExcep/NAME:1.0").
std::string exception_name(const char* core_id)
{
    std::string id = core_id;
    const std::string prefix = "IDL:CORBA/StExcep/";
    if (id.compare(0, prefix.size(), prefix) == 0 && id.size() > prefix.size() + 4)
        return id.substr(prefix.size(), id.size() - prefix.size() - 4);
    return "UNKNOWN";
}

// An answer of the interceptors to a request that has no reply to read
// (one-way, or failed as it was sent): its exception becomes the last
// error; a forward of a one-way request is taken as sent.
__attribute__((noinline)) unsigned char answer_without_reply(InterceptedRequest* cr)
{
    ParsedReply parsed;
    std::vector<uint8_t> answer = std::move(cr->answer);
    cr->answer.clear();
    cr->answered = false;
    if (!parse_reply(answer, &parsed) || parsed.status != 2) {
        if (cr->response_expected) {   // the caller reads it as the reply
            cr->slot = std::make_shared<ReplySlot>();
            cr->slot->deliver(true, std::move(answer));
            cr->link.reset();
        }
        return 1;
    }
    CdrPriv p;
    p.embedded = true;
    CDR c;
    cdr_view_decoder(&c, &p, answer.data(), answer.size(), parsed.body_offset,
                     machine_swap_flag(parsed.little));
    char* id = nullptr;
    uint32_t minor = 0;
    if (WZ_cdr_string(&c, &id))
        cdr_read_ulong(&c, &minor);
    set_last_error(exception_name(id ? WZ_exception_id_from_wire(id) : "").c_str(), minor);
    CORBA_free(id);
    return 0;
}

// send_request with the faults of the control interface and the
// interceptors looked at.
__attribute__((noinline)) unsigned char send_checked(ClientRequest* cr)
{
    if (fault_hit_armed(ORBCTL_CALL_SEND, cr->operation.c_str(), nullptr)) {
        set_last_error("COMM_FAILURE", 0);
        if (finish_intercepted(cr, "COMM_FAILURE", 0))
            return answer_without_reply(intercepted(cr));
        return 0;
    }
    if (!intercepted(cr))
        return send_now(cr);
    if (cr->slot) {   // answered by a starting point: not sent
        cr->stage = Stage::sent;
        return 1;
    }
    const unsigned char sent = send_now(cr);
    if (sent && cr->response_expected)
        return 1;   // its finish comes with the reply
    if (!sent) {
        // The last error names the failure; it is read back as set.
        CORBA_Environment env{};
        SetStdExReqLib(CORBA_COMPLETED_NO, &env);
        if (!finish_intercepted(cr, exception_name(env._id).c_str(), env._minor))
            return 0;
    } else if (!finish_intercepted(cr, nullptr, 0)) {
        return 1;
    }
    return answer_without_reply(intercepted(cr));
}

}  // namespace

extern "C" unsigned char WZ_req_lib_UNO_IIOP_send_request(void* request)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->stage != Stage::created || cr->type != WZ_REQ_TYPE_UNO_IIOP) {
        set_last_error("BAD_INV_ORDER", 0);
        return 0;
    }
    if (__builtin_expect(faults_armed.load(std::memory_order_acquire), 0))
        return send_checked(cr);
    return send_now(cr);
}

namespace {

// recv_reply past its checks of order. `checked`: with the faults of the
// control interface and the interceptors looked at.
template <bool checked>
inline __attribute__((always_inline)) unsigned char receive(ClientRequest* cr)
{
    if (!cr->response_expected)
        return 1;
    const uint8_t* reply;
    size_t len;
    bool ok = true;
    std::vector<uint8_t> unknown;
    bool parsed = false;
    if (cr->stage == Stage::served) {
        reply = reinterpret_cast<const uint8_t*>(cr->cdr_priv.own);
        len = cr->reply_len;
    } else if (cr->link) {
        AwaitResult r = network_await(cr->link, &cr->wait,
                                      setting(engine_settings().request_timeout_ms));
        if (r == AwaitResult::timed_out) {
            cr->stage = Stage::created;   // not received again
            set_last_error("TIMEOUT", 0);
            if (checked && finish_intercepted(cr, "TIMEOUT", 0))
                return receive_answer(cr);
            return 0;
        }
        ok = r == AwaitResult::replied;
        reply = cr->wait.reply.data();
        len = cr->wait.reply.size();
        // The reader read its header already.
        cr->parsed = cr->wait.parsed;
        parsed = ok;
    } else {
        ReplySlot& slot = *cr->slot;
        std::unique_lock<std::mutex> lock(slot.m);
        slot.cv.wait(lock, [&] { return slot.done; });
        ok = slot.ok;
        cr->reply_msg.swap(slot.reply);
        reply = cr->reply_msg.data();
        len = cr->reply_msg.size();
    }
    if ((checked && fault_hit_armed(ORBCTL_CALL_RECV, cr->operation.c_str(), nullptr)) || !ok) {
        trace_client_reply(cr->operation, cr->request_id, nullptr, 0, false);
        set_last_error("COMM_FAILURE", 0);
        if (checked && finish_intercepted(cr, "COMM_FAILURE", 0))
            return receive_answer(cr);
        return 0;
    }
    // The handler answered nothing although an answer was expected.
    if (len == 0) {
        cr->reply_msg = system_exception_reply(2, cr->request_id, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0,
                                               CORBA_COMPLETED_MAYBE);
        reply = cr->reply_msg.data();
        len = cr->reply_msg.size();
    }
    trace_client_reply(cr->operation, cr->request_id, reply, len, true);
    if (!parsed && !parse_reply(reply, len, &cr->parsed)) {
        set_last_error("MARSHAL", 0);
        if (checked && finish_intercepted(cr, "MARSHAL", 0))
            return receive_answer(cr);
        return 0;
    }
    if (checked) {
        if (InterceptedRequest* ir = intercepted(cr)) {
            ir->reply_at = reply;
            ir->reply_seen = len;
        }
        if (finish_intercepted(cr, nullptr, 0))
            return receive_answer(cr);
    }
    cdr_view_decoder(&cr->cdr, &cr->cdr_priv, reply, len, cr->parsed.body_offset,
                     machine_swap_flag(cr->parsed.little));
    cr->stage = Stage::decoded;
    return 1;
}

// recv_reply with the faults and the interceptors looked at.
__attribute__((noinline)) unsigned char receive_checked(ClientRequest* cr) { return receive<true>(cr); }

}  // namespace

extern "C" unsigned char WZ_req_lib_UNO_IIOP_recv_reply(void* request)
{
    ClientRequest* cr = client_request(request);
    if (!cr || (cr->stage != Stage::sent && cr->stage != Stage::served) ||
        (cr->stage == Stage::sent && !cr->slot && !cr->link)) {
        set_last_error("BAD_INV_ORDER", 0);
        return 0;
    }
    if (__builtin_expect(faults_armed.load(std::memory_order_acquire), 0))
        return receive_checked(cr);
    return receive<false>(cr);
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_reply_ready(void* request)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->stage != Stage::sent || !cr->response_expected)
        return 1;   // recv_reply answers at once
    if (cr->link)
        return network_poll(cr->link, &cr->wait) ? 1 : 0;
    if (!cr->slot)
        return 1;
    std::lock_guard<std::mutex> lock(cr->slot->m);
    return cr->slot->done ? 1 : 0;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_reply_header(void* request, uint32_t* status)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->stage != Stage::decoded || !status)
        return 0;
    *status = cr->parsed.status;
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(void* request, CORBA_Environment* env)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->stage != Stage::decoded)
        return 0;
    // WZ_cdr_string follows the stream's action, and the stub has had access to the stream, so
    // decoding is set again.
    cr->cdr.action = CDR_DECODE;
    char* id = nullptr;
    if (!WZ_cdr_string(&cr->cdr, &id))
        return 0;
    // Only the repository id is consumed. The stream now stands at the members of the exception,
    // which the stub reads itself.
    WZ_set_user_exception(env, id);
    CORBA_free(id);
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_standard_excep(void* request, CORBA_Environment* env)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->stage != Stage::decoded)
        return 0;
    cr->cdr.action = CDR_DECODE;
    char* id = nullptr;
    uint32_t minor = 0, completed = 0;
    if (!WZ_cdr_string(&cr->cdr, &id))
        return 0;
    // The completion status has three values, 0 to 2. A larger one counts as a damaged reply: the
    // call fails and env is not set.
    bool ok = WZ_cdr_unsigned_long(&cr->cdr, &minor) && WZ_cdr_unsigned_long(&cr->cdr, &completed) &&
              completed <= 2;
    if (ok)
        CORBA_BOA_set_standard_exception(env, WZ_exception_id_from_wire(id), minor, completed);
    CORBA_free(id);
    return ok ? 1 : 0;
}

// The usual record, or null (the handle of any other kind of request).
inline ClientRequest* usual_request(void* request)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    return rl && rl->magic == REQLIB_MAGIC_CLIENT ? static_cast<ClientRequest*>(rl) : nullptr;
}

extern "C" void WZ_req_lib_UNO_IIOP_initiator_request_complete(void* request)
{
    finish_client_request(usual_request(request), request);
}

// Succeeds whenever a method was found at creation, whatever type the request was given.
extern "C" unsigned char WZ_req_lib_INTRA_PROCESS_get_method(void* request, void** method)
{
    ClientRequest* cr = client_request(request);
    if (!cr || !method || !cr->method) {
        if (method)
            *method = nullptr;
        set_last_error("BAD_OPERATION", 0);
        return 0;
    }
    *method = cr->method;
    return 1;
}

extern "C" void WZ_req_lib_INTRA_PROCESS_initiator_request_complete(void* request)
{
    finish_client_request(usual_request(request), request);
}

// A null method removes the entry. Requests already created keep the pointer they found, so the
// method must stay callable until they are complete.
extern "C" void WZ_req_lib_INTRA_PROCESS_register_method(const char* intf_id, const char* operation,
                                                         void* method)
{
    if (!intf_id || !operation)
        return;
    MethodTable& mt = methods();
    std::lock_guard<std::mutex> lock(mt.m);
    if (method)
        mt.methods[{intf_id, operation}] = method;
    else
        mt.methods.erase({intf_id, operation});
    // Stored while the mutex is held, so the count follows the map through concurrent
    // registrations.
    mt.count.store(mt.methods.size(), std::memory_order_release);
}

// Takes effect for requests created from now on; 0 ends the forcing.
extern "C" void ORBCTL_force_request_type(uint32_t type) { methods().forced_type.store(type); }

// ---------------------------------------------------------------- control requests

struct ORBCTL_pending {
    std::shared_ptr<ReplySlot> slot;
    uint32_t request_id;
    // False when the call never reached the request threads. The slot is then marked as failed, so
    // waiting on it still ends.
    bool submitted;
};

// Always returns a pending request, even if the message could not be parsed or the connection is
// unknown. An fd of 0 means a request without a connection.
static ORBCTL_pending* start_pending(int32_t fd, const std::vector<uint8_t>& key, const char* operation,
                                     unsigned char response_expected, const unsigned char* args,
                                     uint32_t args_length)
{
    ORBCTL_pending* p = new ORBCTL_pending;
    p->slot = std::make_shared<ReplySlot>();
    p->request_id = next_request_id();
    std::shared_ptr<Connection> conn;
    if (fd)
        conn = connection_find(fd);
    std::vector<uint8_t> msg = build_request(p->request_id, response_expected != 0, key, operation,
                                             args, args ? args_length : 0);
    std::string why;
    std::unique_ptr<ServerCall> sc = parse_request(std::move(msg), &why);
    p->submitted = false;
    if (sc && (!fd || conn)) {
        sc->conn = conn;
        sc->slot = p->slot;
        p->submitted = submit_call(std::move(sc));
    }
    // Delivers the failure in place of a request thread, otherwise the waits below would not
    // return.
    if (!p->submitted)
        p->slot->deliver(false, {});
    return p;
}

extern "C" ORBCTL_pending* ORBCTL_request_async(int32_t fd, void* target, const char* operation,
                                                unsigned char response_expected,
                                                const unsigned char* args, uint32_t args_length)
{
    boa_obj_ref_type* t = ref_checked(target);
    std::vector<uint8_t> key;
    // An invalid target leaves the key empty and the request is still submitted, which lets the
    // server side's answer to an unknown object be observed.
    if (t) {
        boa_obj_ref_type* e = ref_effective(t);
        key = request_key_of(e);
        ref_release(e);
    }
    return start_pending(fd, key, operation ? operation : "", response_expected, args, args_length);
}

// Returns 1 once the slot is done, also for a failed call, and 0 when the time is up, in which
// case reply is not filled. A negative timeout waits without limit.
extern "C" int ORBCTL_request_wait(ORBCTL_pending* pending, int timeout_ms, ORBCTL_reply* reply)
{
    if (!pending)
        return 0;
    ReplySlot& s = *pending->slot;
    std::unique_lock<std::mutex> lock(s.m);
    if (timeout_ms < 0)
        s.cv.wait(lock, [&] { return s.done; });
    else if (!s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.done; }))
        return 0;
    if (reply)
        fill_ctl_reply(s.reply, reply);
    return 1;
}

extern "C" int ORBCTL_request_dispatched(ORBCTL_pending* pending)
{
    return pending && pending->slot->dispatched.load() ? 1 : 0;
}

// Waits for the call to finish before deleting, so it may block for as long as the operation runs.
extern "C" void ORBCTL_request_free(ORBCTL_pending* pending)
{
    if (!pending)
        return;
    ORBCTL_request_wait(pending, -1, nullptr);
    delete pending;
}

// Returns 1 only if the call was submitted and its slot was delivered as ok. It takes over p and
// deletes it.
static int run_pending(ORBCTL_pending* p, ORBCTL_reply* reply)
{
    int ran = p->submitted ? 1 : 0;
    ORBCTL_request_wait(p, -1, reply);
    {
        // The lock needs its own block: it must be released before p, which may hold the last
        // count on the slot and its mutex, is deleted.
        std::lock_guard<std::mutex> lock(p->slot->m);
        if (!p->slot->ok)
            ran = 0;
    }
    delete p;
    return ran;
}

// A control request waited for: served on the calling thread when its queue
// group lets it through now, else through the request threads.
static int request_now(int32_t fd, boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                       const char* operation, unsigned char response_expected,
                       const unsigned char* args, uint32_t args_length, ORBCTL_reply* reply)
{
    std::shared_ptr<Connection> conn;
    if (fd && !(conn = connection_find(fd))) {
        fill_ctl_reply(nullptr, 0, reply);
        return 0;
    }
    std::unique_ptr<ServerCall> sc = acquire_call();
    {
        // Shared by the control requests of this thread. A servant run below may make another one,
        // so the finished message is copied into the call before anything is served.
        thread_local CdrPriv scratch;   // keeps its buffer for the next message
        scratch.embedded = true;
        CDR c;
        cdr_reuse_encoder(&c, &scratch, 0);
        size_t header_end = 0;
        // The object is named either by target or by key; callers pass one and leave the other
        // null.
        write_request_header(&c, next_request_id(), response_expected != 0, target, key, operation,
                             &header_end);
        if (args && args_length)
            cdr_bytes(&c, const_cast<unsigned char*>(args), args_length);
        finish_message(&c, header_end);
        sc->msg.assign(cdr_bytes_of(&c), cdr_bytes_of(&c) + cdr_size_of(&c));
    }
    std::string why;
    // The call is parsed from its own msg, so it can go to a request thread later without a
    // further copy.
    if (!parse_request_into(*sc, sc->msg.data(), sc->msg.size(), &why)) {
        recycle_call(std::move(sc));
        fill_ctl_reply(nullptr, 0, reply);
        return 0;
    }
    sc->conn = conn;
    // Requests without a reply are tried here as well, unlike in serve_collocated, because the
    // caller of this function waits for the outcome anyway.
    RunHere r = run_here(*sc);
    if (r == RunHere::ran) {
        fill_ctl_reply(sc->reply_data(), sc->reply_size(), reply);
        recycle_call(std::move(sc));
        return 1;
    }
    if (r == RunHere::refused) {
        recycle_call(std::move(sc));
        fill_ctl_reply(nullptr, 0, reply);
        return 0;
    }
    ORBCTL_pending* p = new ORBCTL_pending;
    p->slot = std::make_shared<ReplySlot>();
    // Read before sc is moved into submit_call, after which it is null.
    p->request_id = sc->request_id;
    sc->slot = p->slot;
    p->submitted = submit_call(std::move(sc));
    if (!p->submitted)
        p->slot->deliver(false, {});
    return run_pending(p, reply);
}

extern "C" int ORBCTL_request(int32_t fd, void* target, const char* operation,
                              unsigned char response_expected, const unsigned char* args,
                              uint32_t args_length, ORBCTL_reply* reply)
{
    boa_obj_ref_type* t = ref_checked(target);
    boa_obj_ref_type* e = t ? ref_effective(t) : nullptr;
    std::vector<uint8_t> none;
    int ran = request_now(fd, e, e ? nullptr : &none, operation ? operation : "", response_expected,
                          args, args_length, reply);
    // e carries a count of its own from ref_effective and is needed until the header has been
    // written, so it is released last.
    ref_release(e);
    return ran;
}

extern "C" int ORBCTL_request_key(int32_t fd, const unsigned char* key, uint32_t key_length,
                                  const char* operation, unsigned char response_expected,
                                  const unsigned char* args, uint32_t args_length, ORBCTL_reply* reply)
{
    std::vector<uint8_t> k;
    if (key)
        k.assign(key, key + key_length);
    return request_now(fd, nullptr, &k, operation ? operation : "", response_expected, args,
                       args_length, reply);
}

// Builds a server request as if it had arrived, but does not dispatch it, so that skeleton code
// can be run on it directly. The record stays alive until ORBCTL_server_request_destroy is called
// on the returned reference.
extern "C" void* ORBCTL_server_request_create(void* target, const char* operation,
                                              unsigned char response_expected,
                                              const unsigned char* args, uint32_t args_length)
{
    boa_obj_ref_type* t = ref_checked(target);
    if (!t)
        return nullptr;
    std::vector<uint8_t> msg = build_request(next_request_id(), response_expected != 0,
                                             object_key_of(t), operation ? operation : "", args,
                                             args ? args_length : 0);
    std::string why;
    std::unique_ptr<ServerCall> sc = parse_request(std::move(msg), &why);
    if (!sc || !prepare_call(*sc))
        return nullptr;
    // The target is the caller's own reference.
    ref_release(sc->target);
    sc->target = ref_dup(t);
    sc->rec.target = t;
    return sc.release()->request_ref;
}

// Goes from the request reference to its record and from there to the ServerCall, checking the
// magic number on the way. Null at one of these steps gives null, which the callers accept.
static ServerCall* server_call_of(void* request)
{
    ref_id_type1* rec = WZ_server_request_record(ref_checked(request));
    if (!rec)
        return nullptr;
    ReqLib* rl = static_cast<ReqLib*>(rec->req_lib_req);
    return rl && rl->magic == REQLIB_MAGIC_SERVER ? static_cast<ServerCall*>(rl) : nullptr;
}

extern "C" void ORBCTL_server_request_reply(void* request, ORBCTL_reply* reply)
{
    ServerCall* sc = server_call_of(request);
    if (!sc) {
        fill_ctl_reply(nullptr, 0, reply);
        return;
    }
    // The reply has to be completed before its bytes and size are read.
    finish_reply(*sc);
    fill_ctl_reply(sc->reply_data(), sc->reply_size(), reply);
}

extern "C" void ORBCTL_server_request_destroy(void* request)
{
    delete server_call_of(request);
}
