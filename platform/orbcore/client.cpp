// The client side of the request library: requests made on references,
// served collocated through the core's own server side when the target is
// an object of this process, or sent over GIOP to another ORB. Also the
// control interface's requests.
#include <chrono>
#include <cstring>
#include <map>

#include "core_internal.h"

namespace orbcore {
namespace {

struct ClientRequest : ReqLib {
    boa_obj_ref_type* target = nullptr;     // the reference asked for (own count)
    boa_obj_ref_type* effective = nullptr;  // where it goes (own count)
    std::string operation;
    bool response_expected = true;
    uint32_t type = WZ_REQ_TYPE_UNO_IIOP;
    uint32_t request_id = 0;
    void* method = nullptr;
    size_t header_end = 0;
    bool sent = false;
    bool decoded = false;
    ParsedReply parsed;
    std::shared_ptr<ReplySlot> slot;
    std::shared_ptr<Connection> conn;       // control interface: simulated client

    ClientRequest()
    {
        magic = REQLIB_MAGIC_CLIENT;
        std::memset(&cdr, 0, sizeof cdr);
    }
    ~ClientRequest()
    {
        cdr_release(&cdr);
        ref_release(target);
        ref_release(effective);
        magic = 0;
    }
};

ClientRequest* client_request(void* request)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (!rl || rl->magic != REQLIB_MAGIC_CLIENT)
        return nullptr;
    return static_cast<ClientRequest*>(rl);
}

struct MethodTable {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, void*> methods;
    std::atomic<uint32_t> forced_type{0};
};
MethodTable& methods()
{
    static MethodTable* t = new MethodTable;
    return *t;
}

// Hands a finished request message to where its target lives; the reply
// comes into `slot`.
bool route(boa_obj_ref_type* effective, std::vector<uint8_t> msg, bool response_expected,
           uint32_t request_id, std::shared_ptr<Connection> conn, std::shared_ptr<ReplySlot> slot)
{
    if (ref_is_local(effective)) {
        std::string why;
        std::unique_ptr<ServerCall> sc = parse_request(std::move(msg), &why);
        if (!sc) {
            set_last_error("MARSHAL", 0);
            return false;
        }
        sc->conn = std::move(conn);
        sc->slot = slot;
        if (!submit_call(std::move(sc))) {
            set_last_error("TRANSIENT", 0);
            return false;
        }
        return true;
    }
    Endpoint ep;
    {
        std::lock_guard<std::mutex> lock(priv(effective)->m);
        ep = priv(effective)->endpoint;
    }
    bool ok = network_send(ep, request_id, std::move(msg), response_expected,
                           [slot](bool good, std::vector<uint8_t> reply) {
                               slot->deliver(good, std::move(reply));
                           });
    if (!ok)
        set_last_error("COMM_FAILURE", 0);
    return ok;
}

// The reply a waiting client receives: what the server sent, or UNKNOWN
// when the handler answered nothing although an answer was expected.
std::vector<uint8_t> wait_reply(ReplySlot& slot, uint32_t request_id, bool* ok)
{
    std::unique_lock<std::mutex> lock(slot.m);
    slot.cv.wait(lock, [&] { return slot.done; });
    *ok = slot.ok;
    if (slot.ok && slot.reply.empty())
        return system_exception_reply(2, request_id, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0,
                                      CORBA_COMPLETED_MAYBE);
    return slot.reply;
}

}  // namespace
}  // namespace orbcore

using namespace orbcore;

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
    CORBA_Environment env{};
    if (fault_hit(ORBCTL_CALL_REQUEST_CREATE, operation, &env)) {
        set_last_error(std::strncmp(env._id, "IDL:CORBA/StExcep/", 18) == 0
                           ? std::string(env._id + 18, std::strlen(env._id + 18) - 4).c_str()
                           : "UNKNOWN",
                       env._minor);
        return 0;
    }
    ClientRequest* cr = new ClientRequest;
    cr->target = ref_dup(t);
    cr->effective = ref_effective(t);
    cr->operation = operation;
    cr->response_expected = response_expected != 0;
    cr->request_id = next_request_id();

    MethodTable& mt = methods();
    uint32_t forced = mt.forced_type.load();
    {
        std::lock_guard<std::mutex> lock(mt.m);
        auto it = mt.methods.find({cr->effective->intf_id, cr->operation});
        if (it != mt.methods.end())
            cr->method = it->second;
    }
    cr->type = forced ? forced : (cr->method ? WZ_REQ_TYPE_INTRA_PROCESS : WZ_REQ_TYPE_UNO_IIOP);
    if (cr->type == WZ_REQ_TYPE_UNO_IIOP) {
        // The request message is written in place: header now, arguments by
        // the stub, the size when it is sent.
        std::vector<uint8_t> head = build_request(cr->request_id, cr->response_expected,
                                                  request_key_of(cr->effective), operation,
                                                  nullptr, 0);
        cdr_init_encoder(&cr->cdr, 0);
        cdr_bytes(&cr->cdr, head.data(), static_cast<uint32_t>(head.size()));
        cr->header_end = cr->cdr.offset;
        WZ_cdr_align(&cr->cdr, 8);
    }
    *request = static_cast<ReqLib*>(cr);
    *type = cr->type;
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_get_cdr(void* request, CDR** cdr)
{
    ReqLib* rl = static_cast<ReqLib*>(request);
    if (!rl || (rl->magic != REQLIB_MAGIC_CLIENT && rl->magic != REQLIB_MAGIC_SERVER)) {
        if (cdr)
            *cdr = nullptr;
        set_last_error("BAD_PARAM", 0);
        return 0;
    }
    if (cdr)
        *cdr = &rl->cdr;
    const char* op = "";
    if (rl->magic == REQLIB_MAGIC_CLIENT)
        op = static_cast<ClientRequest*>(rl)->operation.c_str();
    else
        op = static_cast<ServerCall*>(rl)->operation.c_str();
    if (fault_hit(ORBCTL_CALL_GET_CDR, op, nullptr)) {
        rl->cdr.cdrerr = 1;
        return 0;
    }
    return cdr ? 1 : 0;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_send_request(void* request)
{
    ClientRequest* cr = client_request(request);
    if (!cr || cr->sent || cr->type != WZ_REQ_TYPE_UNO_IIOP) {
        set_last_error("BAD_INV_ORDER", 0);
        return 0;
    }
    if (fault_hit(ORBCTL_CALL_SEND, cr->operation.c_str(), nullptr)) {
        set_last_error("COMM_FAILURE", 0);
        return 0;
    }
    CDR* c = &cr->cdr;
    if (c->offset == ((cr->header_end + 7) & ~static_cast<size_t>(7))) {
        c->current = c->cdrbuf + cr->header_end;   // no arguments: no padding
        c->offset = static_cast<uint32_t>(cr->header_end);
    }
    cdr_patch_ulong(c, 8, c->offset - 12);
    std::vector<uint8_t> msg(cdr_bytes_of(c), cdr_bytes_of(c) + cdr_size_of(c));
    if (msg.size() > __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED)) {
        set_last_error("IMP_LIMIT", 0);
        return 0;
    }
    cr->slot = std::make_shared<ReplySlot>();
    cr->sent = true;
    return route(cr->effective, std::move(msg), cr->response_expected, cr->request_id, cr->conn,
                 cr->slot)
               ? 1
               : 0;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_recv_reply(void* request)
{
    ClientRequest* cr = client_request(request);
    if (!cr || !cr->sent || !cr->slot) {
        set_last_error("BAD_INV_ORDER", 0);
        return 0;
    }
    if (!cr->response_expected)
        return 1;
    bool ok = false;
    std::vector<uint8_t> reply = wait_reply(*cr->slot, cr->request_id, &ok);
    if (fault_hit(ORBCTL_CALL_RECV, cr->operation.c_str(), nullptr) || !ok) {
        set_last_error("COMM_FAILURE", 0);
        return 0;
    }
    if (!parse_reply(reply, &cr->parsed)) {
        set_last_error("MARSHAL", 0);
        return 0;
    }
    cdr_release(&cr->cdr);
    cdr_init_decoder(&cr->cdr, reply.data(), reply.size(), cr->parsed.body_offset,
                     machine_swap_flag(cr->parsed.little));
    cr->decoded = true;
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_reply_header(void* request, uint32_t* status)
{
    ClientRequest* cr = client_request(request);
    if (!cr || !cr->decoded || !status)
        return 0;
    *status = cr->parsed.status;
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(void* request, CORBA_Environment* env)
{
    ClientRequest* cr = client_request(request);
    if (!cr || !cr->decoded)
        return 0;
    cr->cdr.action = CDR_DECODE;
    char* id = nullptr;
    if (!WZ_cdr_string(&cr->cdr, &id))
        return 0;
    WZ_set_user_exception(env, id);
    CORBA_free(id);
    return 1;
}

extern "C" unsigned char WZ_req_lib_UNO_IIOP_decode_standard_excep(void* request, CORBA_Environment* env)
{
    ClientRequest* cr = client_request(request);
    if (!cr || !cr->decoded)
        return 0;
    cr->cdr.action = CDR_DECODE;
    char* id = nullptr;
    uint32_t minor = 0, completed = 0;
    if (!WZ_cdr_string(&cr->cdr, &id))
        return 0;
    bool ok = WZ_cdr_unsigned_long(&cr->cdr, &minor) && WZ_cdr_unsigned_long(&cr->cdr, &completed) &&
              completed <= 2;
    if (ok)
        CORBA_BOA_set_standard_exception(env, WZ_exception_id_from_wire(id), minor, completed);
    CORBA_free(id);
    return ok ? 1 : 0;
}

extern "C" void WZ_req_lib_UNO_IIOP_initiator_request_complete(void* request)
{
    delete client_request(request);
}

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
    delete client_request(request);
}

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
}

extern "C" void ORBCTL_force_request_type(uint32_t type) { methods().forced_type.store(type); }

// ---------------------------------------------------------------- control requests

struct ORBCTL_pending {
    std::shared_ptr<ReplySlot> slot;
    uint32_t request_id;
    bool submitted;
};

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
    if (t) {
        boa_obj_ref_type* e = ref_effective(t);
        key = request_key_of(e);
        ref_release(e);
    }
    return start_pending(fd, key, operation ? operation : "", response_expected, args, args_length);
}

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

extern "C" void ORBCTL_request_free(ORBCTL_pending* pending)
{
    if (!pending)
        return;
    ORBCTL_request_wait(pending, -1, nullptr);
    delete pending;
}

static int run_pending(ORBCTL_pending* p, ORBCTL_reply* reply)
{
    int ran = p->submitted ? 1 : 0;
    ORBCTL_request_wait(p, -1, reply);
    {
        std::lock_guard<std::mutex> lock(p->slot->m);
        if (!p->slot->ok)
            ran = 0;
    }
    delete p;
    return ran;
}

extern "C" int ORBCTL_request(int32_t fd, void* target, const char* operation,
                              unsigned char response_expected, const unsigned char* args,
                              uint32_t args_length, ORBCTL_reply* reply)
{
    return run_pending(ORBCTL_request_async(fd, target, operation, response_expected, args, args_length),
                       reply);
}

extern "C" int ORBCTL_request_key(int32_t fd, const unsigned char* key, uint32_t key_length,
                                  const char* operation, unsigned char response_expected,
                                  const unsigned char* args, uint32_t args_length, ORBCTL_reply* reply)
{
    std::vector<uint8_t> k;
    if (key)
        k.assign(key, key + key_length);
    return run_pending(start_pending(fd, k, operation ? operation : "", response_expected, args, args_length),
                       reply);
}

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
        fill_ctl_reply({}, reply);
        return;
    }
    finish_reply(*sc);
    fill_ctl_reply(sc->reply, reply);
}

extern "C" void ORBCTL_server_request_destroy(void* request)
{
    delete server_call_of(request);
}
