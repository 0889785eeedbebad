// Private declarations shared by the files of the ORB core.
#ifndef ORBCORE_CORE_INTERNAL_H
#define ORBCORE_CORE_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"

namespace orbcore {

// Code sets: TAG_CODE_SETS in the profiles of our IORs and the CodeSets
// service context of the first request on a client connection; char
// travels as ISO 8859-1, wchar as UTF-16.
constexpr uint32_t kTagCodeSets = 1, kCodeSetsContext = 1;
constexpr uint32_t kCodeSetLatin1 = 0x00010001, kCodeSetUtf16 = 0x00010109;

// ---------------------------------------------------------------- exceptions
// Stores the core system exception "IDL:CORBA/StExcep/<name>:1.0".
void set_system(CORBA_Environment* env, const char* name, uint32_t minor, uint32_t completed);
void set_user(CORBA_Environment* env, const char* id);
// The calling thread's last request-library failure, read by SetStdExReqLib.
void set_last_error(const char* name, uint32_t minor);

// ---------------------------------------------------------------- small blocks
// small_blocks.cpp: a block of `size` bytes from the small-block heap, null
// when it is too large for it or the heap has no room (the caller then
// takes malloc and the registry).
void* small_block_alloc(size_t size);
// 1: p was a live small block and is freed; 0: p lies in the heap's range
// but is no live block (untouched); -1: p is not in the range.
int small_block_free(void* p);
// Reserves the heap's range (once; memory.cpp calls it at load).
void small_blocks_setup();

// ---------------------------------------------------------------- control
// When a fault is set for `call` and `match`, stores its exception in env
// (when env is not null) and returns true. With no fault set (every call
// outside the tests) it is one atomic load.
// faults_armed is also set while request interceptors are registered
// (interception_on): the request library's checks of faults are where it
// looks for them, and local calls decline then as under faults.
extern std::atomic<bool> faults_armed;
extern std::atomic<bool> interception_on;
bool fault_hit_armed(int call, const char* match, CORBA_Environment* env);
inline bool fault_hit(int call, const char* match, CORBA_Environment* env)
{
    return faults_armed.load(std::memory_order_acquire) && fault_hit_armed(call, match, env);
}
void record_call(int call, const char* name, const char* intf, uint32_t command,
                 const unsigned char* refdata, uint32_t refdata_len, bool failed);
void control_reset_settings();

// ---------------------------------------------------------------- settings
void settings_load();   // once, at library load
// Large blocks come from mappings of their own (ORB_MALLOC_MMAP_THRESHOLD,
// large_buffers.cpp); once, at library load.
void large_buffers_setup();
// The kept large buffers (large_spares.cpp): take_large_message gives v a
// kept message buffer of at least `need` bytes (with the size it was kept
// with, its bytes stale; false when there is none), keep_large_message
// takes v's buffer with its size (kept or freed; v is left empty without
// capacity). take_large_block gives a kept malloc'd block
// of at least `need` bytes (its size in *cap) or null; keep_large_block
// takes a malloc'd block (kept or freed).
bool take_large_message(std::vector<uint8_t>& v, size_t need);
void keep_large_message(std::vector<uint8_t>& v);
char* take_large_block(size_t need, size_t* cap);
void keep_large_block(char* block, size_t cap);
std::string listen_setting();
void set_listen_setting(const std::string& text);

// ---------------------------------------------------------------- ORB_init options
// Takes the "-ORB" options out of argv (all of them or, when one is unknown
// or has no usable value, none: BAD_PARAM in env and false).
bool take_init_options(int* argc, char** argv, CORBA_Environment* env);
// Reads ORB_INIT_REF and ORB_DEFAULT_INIT_REF (once, at library load).
void init_refs_load();
// The URL configured for an initial reference name; false when none.
bool init_ref_url(const char* name, std::string* url);
// The default initial reference URL with the name added; false when none.
bool default_init_ref_url(const char* name, std::string* url);
// The names configured with URLs.
std::vector<std::string> init_ref_names();

// ---------------------------------------------------------------- references
struct Endpoint {
    std::string host;
    uint16_t port = 0;       // plain IIOP; 0: none
    uint16_t tls_port = 0;   // TLS (the IOR's SSL component); 0: none
    uint16_t tls_supports = 0, tls_requires = 0;   // its association options, as read
};
// The SSL component of an IIOP profile (ssl_component.cpp). `own`: the
// options this server gives its own references, else those read.
bool ssl_component_write(CDR* c, const Endpoint& ep, bool own);
// Reads its encapsulation; false when it is malformed, names no port or
// requires options it does not support. ssl_component_problem says why
// the last one this thread refused was (null: none since it was last
// asked) and forgets it.
bool ssl_component_read(const uint8_t* data, size_t len, Endpoint* ep);
const char* ssl_component_problem();

// `remote`, `endpoint`, `key` and `type_id` are set before the reference is
// handed out and never change afterwards: they are read without the lock.
// `forward` changes under the lock; `forwarded` tells without it whether
// there is one.
// A value no record's names had before (see RefPriv::names_serial).
uint64_t next_names_serial();

struct RefPriv {
    std::mutex m;
    // Changes whenever the names or the reference data are written (with
    // forget_object_keys, which every writer calls first), to a value no
    // record had before; written only while no other thread uses the record.
    uint64_t names_serial = next_names_serial();
    // The names_serial of the record that ref_copy_names last made this one
    // name (0: none since this record's own names were last written).
    uint64_t copied_from = 0;
    boa_obj_ref_type* forward = nullptr;  // location forward (own count)
    std::atomic<bool> forwarded{false};
    bool remote = false;                  // served by another ORB
    Endpoint endpoint;                    // remote endpoint
    std::vector<Endpoint> alternates;     // more remote endpoints, tried in order
    std::vector<uint8_t> key;             // remote object key
    std::string type_id;                  // full type id of a decoded IOR
    // What append_request_key writes for this reference, kept from its
    // first request (request_key_cache.cpp): filled once under `m`, then
    // read without it once `request_key_ready` is set.
    std::atomic<bool> request_key_ready{false};
    std::vector<uint8_t> request_key;
    // The short object key this record was last filled from (object_key.cpp),
    // so that a kept server record given the same key again is not decoded
    // again; written only while no other thread can use the record, and
    // cleared whenever the fields are written.
    static constexpr size_t kShortKey = 48;
    uint8_t decoded_len = 0;
    uint8_t decoded[kShortKey];
    // Nonzero for a reference that lives no longer than the process run it
    // was made in: that run's stamp (process_run_stamp), carried in its
    // object key; other_run when that is not this run (a key decoded here),
    // so that a call looks at one byte. Written with the names, under
    // their rules.
    uint32_t run_stamp = 0;
    bool other_run = false;
    // The number of the interface id in this run's numbering (see
    // run_interface_ids.cpp), once a key of this run needed it; -2 not yet
    // asked, -1 none. Cleared with the key caches.
    std::atomic<int32_t> run_interface{-2};
};

// This run's numbering of interface ids (run_interface_ids.cpp): the number
// of `id`, given it one if it has none (-1 once kRunInterfaceIds are given);
// the id of number n, or null.
constexpr size_t kRunInterfaceIds = 1024;
int32_t run_interface_number(const char* id);
const char* run_interface_id(size_t n);

boa_obj_ref_type* ref_new();
// This process run's stamp: random, never 0, drawn once (a forked child
// keeps its parent's, as it keeps its objects).
uint32_t process_run_stamp();
bool ref_live(const void* p);
boa_obj_ref_type* ref_checked(void* p);   // null unless live
void ref_release(boa_obj_ref_type* r);
boa_obj_ref_type* ref_dup(boa_obj_ref_type* r);
// The reference requests on `r` go to (location forwards followed); a new
// count the caller releases.
boa_obj_ref_type* ref_effective(boa_obj_ref_type* r);
inline RefPriv* priv(boa_obj_ref_type* r) { return static_cast<RefPriv*>(r->_core); }
// A reference that a transient object of another process run made: no
// request on it is served here.
inline bool ref_of_other_run(const boa_obj_ref_type* r)
{
    return static_cast<const RefPriv*>(r->_core)->other_run;
}
// Fills names and reference data, refusing input over the limits.
bool ref_fill(boa_obj_ref_type* r, const unsigned char* data, uint32_t len, const char* intf,
              const char* impl);

// Object keys (object_key.cpp): the core's encoding of implementation name,
// interface id and reference data. encode_object_key writes the key of `r`
// (at most kObjectKeyMax bytes) and gives its length; 0 for a record over
// the limits.
constexpr size_t kObjectKeyMax = 3 + 2 + WZ_REF_NAME_MAX + 2 + WZ_REF_NAME_MAX + WZ_REF_DATA_MAX;
size_t encode_object_key(const boa_obj_ref_type* r, uint8_t* out);
std::vector<uint8_t> object_key_of(boa_obj_ref_type* r);
// Drops the keys kept with a record whose fields are written again (only
// while no other thread can use the record).
void forget_object_keys(boa_obj_ref_type* r);
// A new local reference decoded from a core key; null when the key cannot
// be read.
boa_obj_ref_type* ref_from_key(const uint8_t* key, size_t len);
// Fills an existing record from a core key; false (record unchanged or
// partly written) when the key cannot be read.
bool ref_fill_from_key(boa_obj_ref_type* r, const uint8_t* key, size_t len);
// The key a request on `r` carries (remote key or own encoding).
std::vector<uint8_t> request_key_of(boa_obj_ref_type* r);
bool ref_is_local(boa_obj_ref_type* r);
// Plain keys (plain_keys.cpp): fills r for the object of a plain key; false
// when the key is not one.
bool ref_fill_from_plain_key(boa_obj_ref_type* r, const uint8_t* key, size_t len);
// True when a request with this key reaches an object here: a core key, or
// a plain key.
bool key_is_served(const uint8_t* key, size_t len);

// ---------------------------------------------------------------- CDR
struct CdrFrame {
    uint32_t len_pos;      // encode: where the length goes
    uint32_t end_pos;      // decode: end of the encapsulation
    long saved_origin;
    unsigned char saved_swap;
    char* saved_last;
};
struct ServerConn;
struct CdrPriv {
    char* own = nullptr;   // the buffer the stream owns (encoders write here)
    size_t cap = 0;        // its size
    bool embedded = false; // part of its owner's record: never deleted
    long origin = 0;       // offset of the alignment origin within the buffer
    std::vector<CdrFrame> frames;
    // A client request's encoder (lends_tail, set in its record) may end
    // in a large block of numbers that stays in the caller's buffer and is
    // sent from there (cdr_numbers): the tail, tail_len bytes (a multiple
    // of 8; 0: none) after the bytes written. While it is pending the
    // stream's offset (its size, cdr_size_of) counts it, and the stream
    // shows no room (its `last` is kept in tail_last), so that any later
    // write copies it in first, at an unchanged alignment. A new encoder
    // has none.
    bool lends_tail = false;
    const char* tail = nullptr;
    size_t tail_len = 0;
    char* tail_last = nullptr;
    // A server reply's encoder may take over, as its tail, the large block
    // of numbers a result sequence owns (cdr_numbers_taken) while its call
    // has a connection to send it on (*reply_link, set for the record's
    // life). `owned` is that block until it is copied in or sent; a reply
    // started again leaves it there (its stream is reused without a look,
    // as every other), and it is given back (WZ_large_block_give) when the
    // next one is taken or the record goes (cdr_drop_tail).
    const std::shared_ptr<ServerConn>* reply_link = nullptr;
    char* owned = nullptr;

    CdrPriv() = default;
    CdrPriv(const CdrPriv&) = delete;
    CdrPriv& operator=(const CdrPriv&) = delete;
    ~CdrPriv();            // frees the buffer it still owns
};
// Initialises an embedded CDR record as a growable encoder.
void cdr_init_encoder(CDR* c, unsigned char swap);
// Initialises it as a decoder over data[0, len) (copied), positioned at
// `start`, alignment origin at data[0].
void cdr_init_decoder(CDR* c, const uint8_t* data, size_t len, size_t start, unsigned char swap);
// Streams of a record that lives longer than one message: `p` (embedded)
// keeps its buffer between uses, so a reused record writes without
// allocating. A view decoder reads data[0, len) in place: the data must
// outlive the reading.
void cdr_reuse_encoder(CDR* c, CdrPriv* p, unsigned char swap);
void cdr_view_decoder(CDR* c, CdrPriv* p, const uint8_t* data, size_t len, size_t start,
                      unsigned char swap);
// Exchanges the owned buffers of two embedded streams (both left unset).
void cdr_swap_buffers(CdrPriv* a, CdrPriv* b);
// The bytes of an encoder's lent tail (0: none; counted in its size), and
// the tail copied into its buffer (for a reader of the whole message in
// one piece).
inline size_t cdr_tail_size(const CDR* c) { return static_cast<const CdrPriv*>(c->_core)->tail_len; }
bool cdr_flatten(CDR* c);
// An encoder's pending tail is no longer its own: its sender has it.
inline void cdr_hand_over_tail(CdrPriv* p)
{
    p->tail_len = 0;
    p->owned = nullptr;
}
// A pending tail is no longer wanted, and a block the stream owns is
// given back: for an owner of such blocks (a server call's record) that
// goes; others have none.
void cdr_drop_tail(CdrPriv* p);
void cdr_release(CDR* c);   // frees what an embedded record holds
// Bytes of an encoder.
inline const uint8_t* cdr_bytes_of(const CDR* c) { return reinterpret_cast<const uint8_t*>(c->cdrbuf); }
inline uint32_t cdr_size_of(const CDR* c) { return c->offset; }
void cdr_patch_ulong(CDR* c, uint32_t pos, uint32_t v);
bool cdr_skip(CDR* c, uint32_t n);
inline unsigned char machine_swap_flag(bool little_endian_data) { return little_endian_data ? 0 : 1; }

// A reference for one key at one or more endpoints (eps not empty): local
// when the first endpoint is this ORB's and the key one of ours.
boa_obj_ref_type* ref_for_profile(const std::string& type_id, const std::vector<Endpoint>& eps,
                                  const std::vector<uint8_t>& key);
// The value of a hex digit, -1 for another character.
int hex_digit(char ch);
// A new reference from a corbaloc or corbaname URL (url.cpp); null with
// BAD_PARAM for malformed text.
void* object_from_url(const char* text, CORBA_Environment* env);

// Reads an IIOP profile body (an encapsulation) into endpoint and key.
bool iiop_profile_read(const uint8_t* body, size_t len, Endpoint* ep, std::vector<uint8_t>* key);

// ---------------------------------------------------------------- connections
struct ServerCall;
// A connection's share of the request threads (dispatcher.cpp): its
// requests waiting for a thread, in arrival order, and the number of its
// requests given one. `waiting`, `listed` and `backlogged` belong to the
// dispatcher's lock; the two counts change with atomic steps (sequentially
// consistent: a request that ends and one that joins the waiting see each
// other's step).
struct RequestLane {
    std::deque<std::unique_ptr<ServerCall>> waiting;
    bool listed = false;       // in the dispatcher's turns
    bool backlogged = false;   // in the dispatcher's set of lanes with waiting calls
    std::atomic<int> taken{0};
    std::atomic<int> queued{0};   // waiting.size()
};

struct Connection {
    int32_t number = 0;
    unsigned char is_ipv6 = 0;
    unsigned char addr[16] = {0};
    // The requests running for the connection and its closed mark change
    // without the lock (one atomic step each, sequentially consistent: a
    // request that ends and a close that starts see each other's step). A
    // waiter for the running requests waits on cv under m; a request that
    // ends on a closed connection takes m before it notifies.
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> running{0};
    std::atomic<bool> closed{false};
    void* transport = nullptr;   // TCP connection, null for a simulated one
    // TLS: written by the connection's reader when its handshake is done,
    // before its first request is read; read by its requests.
    bool tls = false;
    std::string peer_subject;    // the verified client certificate's subject, or empty
    RequestLane lane;
};
std::shared_ptr<Connection> connection_new(unsigned char is_ipv6, const unsigned char* addr);
std::shared_ptr<Connection> connection_find(int32_t number);
void connection_forget(int32_t number);
// Waits for the connection's running requests (all but `own` of them: the
// close may come from inside one), then calls the disconnect slot on the
// calling thread.
void connection_closed(const std::shared_ptr<Connection>& c, int own = 0);

// ---------------------------------------------------------------- requests
enum : uint32_t {
    REQLIB_MAGIC_SERVER = 0x53525652u,
    REQLIB_MAGIC_CLIENT = 0x434c4e54u,
    REQLIB_MAGIC_CLIENT_INTERCEPTED = 0x434c4e49u,   // a client request the interceptors see
};

// Service contexts of a request or a reply: id and data, in their order.
using ServiceContexts = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

struct ReqLib {
    uint32_t magic;
    CDR cdr;
    CdrPriv cdr_priv;   // the stream's state; keeps its buffer between uses
};

// Where the reply of a request goes when a thread waits for it.
struct ReplySlot {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::vector<uint8_t> reply;
    std::atomic<bool> dispatched{false};
    void deliver(bool good, std::vector<uint8_t> r)
    {
        std::lock_guard<std::mutex> lock(m);
        ok = good;
        reply = std::move(r);
        done = true;
        cv.notify_all();
    }
};

struct ServerCall;
using DoneFn = std::function<void(ServerCall&)>;
struct ServerConn;
// A call read from a server connection is done: its reply (if any) goes
// out on its connection, which may read again.
void server_call_done(ServerCall& sc);
// The last running request of a closed server connection has ended.
void server_connection_idle(const std::shared_ptr<ServerConn>& c);

// One request on the server side. Records are reused (see acquire_call), so
// a request of the usual kind allocates nothing: the message is read in
// place, the reply is written into the record's own buffer, and the target
// and server request references are kept for the next request when nobody
// else holds them.
struct ServerCall : ReqLib {
    // The request message: msg_data[0, msg_len), either `msg` or bytes of
    // the caller that outlive the call (a collocated request served on the
    // calling thread).
    std::vector<uint8_t> msg;
    const uint8_t* msg_data = nullptr;
    size_t msg_len = 0;
    uint8_t giop_minor = 2;
    bool little = true;
    uint32_t request_id = 0;
    bool response_expected = true;
    alignas(64) std::string operation;   // its own cache line: compared often, at a steady cost
    // The object key is read where it lies (in the message, or in
    // `profile_key` for a request addressed by profile or reference) and
    // only while parsing: the target is filled from it.
    std::vector<uint8_t> profile_key;
    size_t key_length = 0;
    size_t body_offset = 0;
    std::shared_ptr<Connection> conn;
    const char* group = "";         // queue group (the target's implementation name)
    // The objects handed to the layer.
    boa_obj_ref_type* target = nullptr;
    bool target_ok = false;         // the key named a core reference
    boa_obj_ref_type* request_ref = nullptr;
    ref_id_type1 rec{};
    // The reply: once `replied`, the finished message is cdr's bytes.
    bool reply_started = false;
    bool replied = false;
    uint32_t reply_status = 0;
    size_t header_end = 0;          // reply: end of the reply header
    std::shared_ptr<ServerConn> link; // read from this server connection: reply goes there
    std::shared_ptr<ReplySlot> slot; // else here when set
    DoneFn done;                    // else here
    bool executed = false;          // ran (or was answered by the core)
    RequestLane* share = nullptr;   // holds one of its connection's running places

    ServerCall();
    ~ServerCall();
    const uint8_t* reply_data() const { return reinterpret_cast<const uint8_t*>(cdr.cdrbuf); }
    size_t reply_size() const { return replied ? cdr.offset : 0; }
    std::vector<uint8_t> reply_copy() const
    {
        return std::vector<uint8_t>(reply_data(), reply_data() + reply_size());
    }
};

// A server call record from the calling thread's spares (or a new one),
// ready for parse_request_into.
std::unique_ptr<ServerCall> acquire_call();
// Gives a finished record back to the calling thread's spares.
void recycle_call(std::unique_ptr<ServerCall> sc);

// Parses a GIOP Request message data[0, len) into `sc`, reading it in place
// (the data must outlive the call, or be sc.msg). False with a reason on
// malformed input.
bool parse_request_into(ServerCall& sc, const uint8_t* data, size_t len, std::string* why);
// The same for a message a connection's reader has taken (the magic, the
// version and the size field checked, the type a Request), without a
// reason.
bool parse_read_request(ServerCall& sc, const uint8_t* data, size_t len);
// Moves a call that reads its message in place onto its own copy.
void own_message(ServerCall& sc);
// Parses a GIOP Request message into a new call; null with reason on
// malformed input.
std::unique_ptr<ServerCall> parse_request(std::vector<uint8_t> msg, std::string* why);
// A request message this process wrote for one of its own objects (`data`,
// `len` bytes, its header ending at `header_end`): the call takes the
// header's fields as the client gives them instead of reading them back,
// and the target as the server would rebuild it from the key (`target`'s
// names and data); only the body gets a decoder.
void take_local_request(ServerCall& sc, const uint8_t* data, size_t len, size_t header_end,
                        uint32_t request_id, bool response_expected, const std::string& operation,
                        const boa_obj_ref_type* target);
// Whether a client is set for threads that serve no request from a
// connection (ORBCTL_set_client_info).
bool client_override_present();
// Makes `to` name what `from` names (names and reference data, as its
// object key carries them); a record that names it already is left as it
// is, any other forgets the keys it had. Inline, the usual case: `to` was
// copied from these very names before and neither record written since.
void ref_copy_names_anew(boa_obj_ref_type* to, const boa_obj_ref_type* from);
inline void ref_copy_names(boa_obj_ref_type* to, const boa_obj_ref_type* from)
{
    if (priv(to)->copied_from != static_cast<const RefPriv*>(from->_core)->names_serial)
        ref_copy_names_anew(to, from);
}
// Writes the header of a GIOP 1.2 Request message into an encoder; the
// caller adds the arguments (8-aligned) and patches the size at 8.
bool write_request_header(CDR* c, uint32_t request_id, bool response_expected,
                          boa_obj_ref_type* target, const std::vector<uint8_t>* key,
                          const char* operation, size_t* header_end);
// Drops the alignment padding of a request or reply without a body and
// writes the message size.
void finish_message(CDR* c, size_t header_end);
// Builds a GIOP 1.2 Request message.
std::vector<uint8_t> build_request(uint32_t request_id, bool response_expected,
                                   const std::vector<uint8_t>& key, const char* operation,
                                   const uint8_t* args, size_t args_len);
// Finishes the reply of a call (message size); a call that encoded no reply
// and expects one gets none (`replied` stays false).
void finish_reply(ServerCall& sc);
// Replaces the reply of a call with a system exception made by the core.
void core_exception_reply(ServerCall& sc, const char* core_id, uint32_t minor, uint32_t completed);
// A reply message with a system exception, made by the core itself.
std::vector<uint8_t> system_exception_reply(uint8_t giop_minor, uint32_t request_id,
                                            const char* core_id, uint32_t minor,
                                            uint32_t completed);
struct ParsedReply {
    uint32_t status = 0;
    uint32_t request_id = 0;
    bool little = true;
    size_t body_offset = 0;
};
bool parse_reply(const uint8_t* msg, size_t len, ParsedReply* out);
// The service contexts of a GIOP Request or Reply message; false when the
// header does not read.
bool read_message_contexts(const uint8_t* msg, size_t len, ServiceContexts* out);
// A request header (GIOP 1.2, key addressed) with service contexts, read
// by the stream path.
bool write_request_header_with_contexts(CDR* c, uint32_t request_id, bool response_expected,
                                        boa_obj_ref_type* target, const char* operation,
                                        const ServiceContexts& contexts, size_t* header_end);
// A LOCATION_FORWARD reply to `forward`.
std::vector<uint8_t> location_forward_reply(uint8_t giop_minor, uint32_t request_id, void* forward);
bool parse_reply(const std::vector<uint8_t>& msg, ParsedReply* out);
void fill_ctl_reply(const uint8_t* msg, size_t len, ORBCTL_reply* reply);
void fill_ctl_reply(const std::vector<uint8_t>& msg, ORBCTL_reply* reply);

// Writes the object key a request on `r` carries (remote key or own
// encoding) as an octet sequence.
bool append_request_key(CDR* c, boa_obj_ref_type* r);
// The bytes append_request_key writes for `r` at the key's place in a
// request header (offset 22), made once per reference; null when it fails.
const std::vector<uint8_t>* cached_request_key(boa_obj_ref_type* r);
// The names or data of `r` were written again (a record refilled while
// nobody else holds it): its cached request key is made anew.
void forget_request_key(boa_obj_ref_type* r);

// Makes the target and server request of a call and runs _call_cpp_ on the
// calling thread, then finishes the reply and calls `done`.
void execute_call(ServerCall& sc);
// Prepares the target and server request without running (used by the
// control interface).
bool prepare_call(ServerCall& sc);

// Hands a call to the request threads (through its queue group). Nested
// calls from a request thread run on that thread. False when the core is
// shutting down (the call is then dropped without `done`).
bool submit_call(std::unique_ptr<ServerCall> sc);
// Serves a call on the calling thread when its queue group lets it through
// now and no request waits for a request thread (so none is overtaken).
enum class RunHere { ran, busy, refused };
RunHere run_here(ServerCall& sc);
bool on_request_thread();
// The request-thread side of a local call made without a message (see
// WZ_local_call_begin): enter_here counts it among the running requests
// when run_here would serve a request at once, leave_here gives it back.
bool dispatcher_enter_here();
void dispatcher_leave_here();
// Sets the connection the calling thread's request came on (read by the
// client info calls) and hands back the one it replaces.
void* swap_request_connection(void* connection);
// True while in-process methods are registered or a request type is forced
// (the control interface): requests then take the request library's types.
bool intra_process_methods();
void dispatcher_queue_command(const char* name, uint32_t command);
size_t dispatcher_held(const char* name);
size_t dispatcher_waiting();   // calls waiting for a request thread
// The requests of a closed connection that wait for a request thread (or in
// a held queue group) are dropped: they never run and get no reply.
void dispatcher_drop_connection(Connection* c);
// Drops the waiting request `request_id` of the connection (a CancelRequest);
// false when none waits (it runs or ran already, or never came).
bool dispatcher_cancel(Connection* c, uint32_t request_id);
// Requests of one connection that run at once (ORB_MAX_RUNNING_PER_CONNECTION
// within ORB_THREADS - 1).
int running_share();
size_t dispatcher_running();
void dispatcher_reset_groups();
void dispatcher_shutdown(bool wait);
uint32_t next_request_id();

// ---------------------------------------------------------------- life
bool core_exiting();
// Brackets a call into a slot of the layer outside a request; the exit
// handler waits for the ones under way and lets no new one start.
class SlotCall {
public:
    SlotCall();
    ~SlotCall();
    bool allowed() const { return allowed_; }
    static void drain();

private:
    bool allowed_;
};
void register_exit_handler();
void tick_start();
void tick_stop();
// After tick_stop: joins the tick thread (it returns at once then).
void tick_join();
// One tick on the calling thread, whether the tick thread runs or not.
bool tick_now();
// Starts the listener on first use and gives its endpoint. `failed`: it
// could not be started (one line on standard error said why, at the first
// use); `stopped`: the network has been shut down.
enum class ListenState { listening, failed, stopped };
ListenState listen_start(Endpoint* ep);
// listen_start(ep) == listening.
bool listen_endpoint(Endpoint* ep);
// The endpoint of this process's references, without starting anything: the
// listener's, or before it has started the one it is set to take when that
// names its port; false when there is none (yet).
bool listen_endpoint_known(Endpoint* ep);
// Whether a listen setting ("host:port", "[v6]:port", "host") is of a form
// the listener reads; else *why says which part is not. Looks nothing up.
bool listen_form_ok(const std::string& text, std::string* why);
// Stops accepting and reading; with wait, gives the open connections a
// moment to finish their running requests and close.
void network_shutdown(bool wait);
// Waits until every accepted connection has closed and its disconnect
// report has returned (after network_shutdown).
void network_wait_closed();
// The client side's connections (client_connection.cpp).
struct ClientConn;
// Where a thread waits for the reply of one request sent on a client
// connection; part of the request record, reused for its next request.
// Guarded by the connection's lock while the request is pending.
struct ReplyWait {
    uint32_t request_id = 0;
    bool done = false;
    bool ok = false;
    bool sleeping = false;        // its thread waits on cv
    std::vector<uint8_t> reply;   // the reply message (its buffer is reused)
    ParsedReply parsed;           // its header, read once by the reader
    std::condition_variable cv;   // the reply came, or this waiter is to read
};
// Connects to one endpoint within ORB_CONNECT_TIMEOUT_MS, or finds the
// connection this thread shares for it; null when the connect fails.
std::shared_ptr<ClientConn> client_connect(const Endpoint& ep);
// Sends a request message on the endpoint's connection; when a response is
// expected, `wait` receives it (see network_await). Null when it could not
// be sent; *unreachable then says whether no connection could be made at
// all (as against one that broke while the message went out).
std::shared_ptr<ClientConn> network_send(const Endpoint& ep, const uint8_t* msg, size_t len, ReplyWait* wait,
                                         bool* unreachable);
// A request message whose last bytes are lent by the caller: msg[0, len)
// and then tail[0, tail_len).
struct OutgoingMessage {
    const uint8_t* msg;
    size_t len;
    const char* tail;
    size_t tail_len;
};
// network_send of such a message.
std::shared_ptr<ClientConn> network_send_lent(const Endpoint& ep, const OutgoingMessage& out, ReplyWait* wait,
                                              bool* unreachable);
// Why the calling thread's last new connection failed: a TLS server that
// did not verify (or refused this client) or a TLS handshake that did not
// end within the connect timeout.
enum class ConnectFailure { none, tls_refused, timed_out };
ConnectFailure last_connect_failure();
enum class AwaitResult { replied, failed, timed_out };
// Waits until `wait` has its reply, reading the connection meanwhile when no
// other caller does; gives up after timeout_ms (0: no limit), leaving the
// connection usable.
AwaitResult network_await(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait, uint32_t timeout_ms);
// Whether `wait` has its reply or can have none (its connection broke),
// reading what the connection holds already when no other caller reads
// it; never waits for a reply.
bool network_poll(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait);
// Forgets a request sent and never awaited.
void network_abandon(const std::shared_ptr<ClientConn>& cc, ReplyWait* wait);

// Trace lines of the client side (client_trace.cpp), written only while
// tracing is on. `event` of a connection: "opened", "closed" or "refused";
// `endpoint` "host|port" as the connection table keys it. The reply line is
// read from the reply message itself.
void trace_client_connection(const char* event, const std::string& endpoint);
// `failure`: null when the request went out, else the system exception it
// ends with. The test of tracing is made here, at each call, so that a
// request pays no call while it is off.
void write_client_request_sent(const std::string& operation, uint32_t request_id, const char* failure);
void write_client_reply(const std::string& operation, uint32_t request_id, const uint8_t* msg, size_t len,
                        bool received);
inline void trace_client_request_sent(const std::string& operation, uint32_t request_id, const char* failure)
{
    if (__builtin_expect(WZ_sys_params.logging != 0, 0))
        write_client_request_sent(operation, request_id, failure);
}
inline void trace_client_reply(const std::string& operation, uint32_t request_id, const uint8_t* msg,
                               size_t len, bool received)
{
    if (__builtin_expect(WZ_sys_params.logging != 0, 0))
        write_client_reply(operation, request_id, msg, len, received);
}

// Refused stringified references and URLs (url.cpp): `text` quoted for a
// line of standard error (non-printable characters as \xNN, at most 64 of
// them shown); refuse_text writes "string_to_object: <why>" there and
// stores BAD_PARAM (WZ_MINOR_BAD_URL) in env, and gives null.
// The first reason of a reading is kept for WZ_string_to_object_refusal
// until forget_refusal, which WZ_string_to_object calls first.
std::string shown_text(const std::string& text);
void* refuse_text(CORBA_Environment* env, const std::string& why);
void forget_refusal();

// Core mutex for initial references and the root POA.
std::recursive_mutex& init_mutex();

}  // namespace orbcore

#endif
