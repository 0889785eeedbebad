/*
 * orbcore: the ORB core runtime.
 *
 * A plain-function library with C linkage. It owns object references and
 * their reference data, the object adapter (binds, implementation
 * repository, queue groups), the request library (server side and client
 * side, collocated and GIOP over TCP), CDR streams, tracing and locks.
 *
 * Conventions
 * - A call taking a CORBA_Environment* reports failure through a non-zero
 *   `_major` (1 user exception, 2 system exception); `_id` names the
 *   exception. System exceptions carry the core's ids
 *   "IDL:CORBA/StExcep/NAME:1.0", `_minor` their minor code and `_status`
 *   the completion status (0 yes, 1 no, 2 maybe). The core clears nothing:
 *   callers set `_major` to 0 before the call.
 * - Core references are `void*` (a boa_obj_ref_type underneath). A reference
 *   handed out as "new" belongs to the caller, who gives it back with
 *   CORBA_object_release.
 * - Memory the core hands out (reference data, strings, buffers) is freed
 *   with CORBA_free. CORBA_free ignores a null pointer and pointers the core
 *   did not allocate.
 * - Functions returning unsigned char return 1 for success, 0 for failure,
 *   unless said otherwise.
 * - Every function may be called before WZ_orb_start; the core then starts
 *   itself with its default settings.
 */
#ifndef ORBCORE_H
#define ORBCORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Records
 * ---------------------------------------------------------------------- */

#define CORBA_NO_EXCEPTION 0
#define CORBA_USER_EXCEPTION 1
#define CORBA_SYSTEM_EXCEPTION 2

#define CORBA_COMPLETED_YES 0
#define CORBA_COMPLETED_NO 1
#define CORBA_COMPLETED_MAYBE 2

#define WZ_EXCEPTION_ID_MAX 128

/* Minor codes of the core's BAD_PARAM exceptions ("ZC" in the upper half). */
#define WZ_MINOR_BAD_OPTION 0x5A430001u    /* an ORB_init option unknown or without a usable value */
#define WZ_MINOR_BAD_ARGUMENT 0x5A430002u  /* an empty name or a null or unknown reference */
#define WZ_MINOR_BAD_URL 0x5A430003u       /* a stringified reference or URL that cannot be read */
#define WZ_MINOR_BAD_NAME 0x5A430004u      /* a corbaname name that cannot be read */
#define WZ_MINOR_ORB_SHUT_DOWN 0x4F4D0004u  /* BAD_INV_ORDER: the ORB has been shut down (the standard code) */
#define WZ_MINOR_NO_LISTENER 0x5A430005u   /* INITIALIZE: the listener could not be started */
/* Most addresses a corbaloc or corbaname URL may list (each may cost a
 * connect when the object is called); more: BAD_PARAM WZ_MINOR_BAD_URL. */
#define WZ_MAX_URL_ADDRESSES 32
/* The value of CDR.cdrerr after WZ_cdr_object could not write a reference of
 * this process because the listener could not be started. */
#define WZ_CDR_ERR_NO_LISTENER 2

/* The core's environment: the outcome of one core call. */
typedef struct CORBA_Environment {
    uint32_t _major;                      /* 0 none, 1 user, 2 system exception */
    char _id[WZ_EXCEPTION_ID_MAX + 1];    /* repository id of the exception */
    uint32_t _minor;                      /* minor code (system exceptions) */
    uint32_t _status;                     /* completion status (system exceptions) */
    void* _param;                         /* not used by the core; left as it is */
    uint32_t _magic;                      /* not used by the core; left as it is */
} CORBA_Environment;

/* An octet sequence; the core's form of reference data. */
typedef struct CORBA_sequence_octet {
    uint32_t _maximum;
    uint32_t _length;
    unsigned char* _buffer;
} CORBA_sequence_octet;

/* Process-wide settings. Only `logging` is meant for readers outside the
 * core: while it is non-zero the trace functions write. The other fields
 * are read once when the core starts (from the environment variables named
 * beside them) and may be changed through the control interface. */
typedef struct WZ_sys_param_type {
    unsigned char logging;       /* ORB_TRACE=1 turns it on at start */
    unsigned char iswitch;       /* ORB_ISWITCH (default 1): client info on */
    uint32_t request_threads;    /* ORB_THREADS (default: CPUs, at least 4) */
    uint32_t tick_ms;            /* ORB_TICK_MS (default 1000); 0 = no tick thread */
    uint32_t max_message;        /* ORB_MAX_MESSAGE (default 16 MiB) */
} WZ_sys_param_type;
/* Also read by the core (first use): ORB_CLIENT_CONNECTIONS (default 1,
 * at most 64), the client connections kept per endpoint; with more than
 * one, each thread keeps to one of them, the threads alive at one time
 * taking them in turn (a thread that ends leaves its turn to the next new one).
 * Requests are served on the thread that has them at hand when their queue
 * group lets them through at once: a waited-for collocated request on the
 * calling thread, a TCP request on the request thread that read it when
 * that thread is free; the ORB_THREADS request threads serve the rest
 * (held and released requests, one-way collocated ones, the asynchronous
 * control requests). The engine's limits and timeouts (ORB_MAX_CONNECTIONS,
 * ORB_REQUEST_TIMEOUT_MS, ...) are read at load as well; see the README. */

extern WZ_sys_param_type WZ_sys_params;

/* Limits of an object reference record. Longer input is refused, never
 * truncated. */
#define WZ_REF_DATA_MAX 1024
#define WZ_REF_NAME_MAX 256

/* The core's object reference record. Every core reference (`void*`) points
 * to one. The layout is public so that the request accessors can read the
 * server request (see ref_id_type1); everything else goes through the
 * functions below. Fields starting with an underscore belong to the core. */
typedef struct boa_obj_ref_type {
    uint32_t _magic;                              /* core's liveness mark */
    uint32_t _refcount;                           /* changed atomically by the core */
    uint32_t _flags;                              /* WZ_REF_* below */
    uint32_t reference_data_length;               /* bytes used in reference_data */
    unsigned char reference_data[WZ_REF_DATA_MAX];/* copy of the reference data */
    char intf_id[WZ_REF_NAME_MAX + 1];            /* interface repository id */
    char impl_id[WZ_REF_NAME_MAX + 1];            /* implementation name */
    void* _core;                                  /* core private (endpoints, forward) */
} boa_obj_ref_type;

#define WZ_REF_SERVER_REQUEST 0x1u   /* reference_data holds a ref_id_type1* */

/* The server request record. A server request (CORBA::ServerRequest's core
 * reference) is a boa_obj_ref_type whose reference_data starts with a
 * pointer to one of these; read it with WZ_server_request_record. */
typedef struct ref_id_type1 {
    void* req_lib_req;               /* request-library handle of the request */
    uint32_t req_lib_type;           /* 2 UNO/IIOP, 3 in-process */
    void* target;                    /* core reference of the called object */
    char* operation;                 /* operation name (owned by the request) */
    unsigned char response_expected; /* 0 for a one-way request */
} ref_id_type1;

/* The ref_id_type1 of a server request, or null when `req` is null or no
 * server request. Reads the first pointer-width bytes of reference_data. */
static inline ref_id_type1* WZ_server_request_record(void* req)
{
    boa_obj_ref_type* r = (boa_obj_ref_type*)req;
    ref_id_type1* rec = 0;
    size_t i;
    if (!r || !(r->_flags & WZ_REF_SERVER_REQUEST) || r->reference_data_length < sizeof(void*))
        return 0;
    for (i = 0; i < sizeof(void*); ++i)
        ((unsigned char*)&rec)[i] = r->reference_data[i];
    return rec;
}

/* CDR stream. `action`: 0 encode, 1 decode, 2 free (decoded values are
 * released; numbers are left alone). `byte_swap` is 1 when the stream's
 * byte order differs from the machine's (the machine is little-endian, so
 * 1 means big-endian data). Alignment is counted from the start of the
 * message or encapsulation: the position of `current` for alignment is
 * `offset` + `head_pad`. Decoders check `avail` before every read and fail
 * (result 0, `cdrerr` set) on short or inconsistent input. */
typedef struct CDR {
    unsigned char byte_swap;
    unsigned short head_pad;   /* alignment position of cdrbuf[0] */
    unsigned char cdrerr;      /* non-zero after a failed primitive */
    unsigned char realloc;     /* 1 when the core may grow the buffer */
    unsigned short action;     /* 0 encode, 1 decode, 2 free */
    unsigned char CNC, WNC, CTC, WTC; /* code set negotiation; unused */
    char* cdrbuf;              /* start of the buffer */
    char* current;             /* next byte to read or write */
    char* last;                /* decode: end of data; encode: end of buffer */
    uint32_t avail;            /* bytes between current and last */
    uint32_t offset;           /* current - cdrbuf */
    unsigned short ior;        /* unused */
    void* _core;               /* core private */
} CDR;

#define CDR_ENCODE 0
#define CDR_DECODE 1
#define CDR_FREE 2

/* Opaque re-entrant lock: the holder may take it again. */
typedef struct WZ_thread_synch_sem WZ_thread_synch_sem;

/* ------------------------------------------------------------------------
 * Slots the POA layer fills
 * ---------------------------------------------------------------------- */

/* Filled at library load with _poa_init. The core calls it (with its ORB
 * and adapter handles) to obtain the root POA: a new core reference. */
extern void* (*_cpp_poa_init)(void* orb, void* boa);
/* Filled by _poa_init. Called on a request thread for each request:
 * `target` is the called object's core reference, `request` the server
 * request. Both belong to the core. */
extern void (*_call_cpp_)(void* target, void* request, CORBA_Environment* env);
/* Filled by the C++ binding when it is loaded. Resolves `name` (a
 * stringified CosNaming name, "a/b.kind") in the naming context `context`
 * for corbaname URLs: a new reference, or null with an exception in E. */
extern void* (*_resolve_name_cpp_)(void* context, const char* name, CORBA_Environment* env);
/* Filled by _poa_init. Called when a client connection closes; host_addr
 * points to 4 (IPv4) or 16 (IPv6) address bytes owned by the core. */
extern void (*_call_disconnect_cpp_)(long fd, void* host_addr, unsigned char is_ipv6);
/* Filled by _poa_init. Called periodically by the tick thread. */
extern void (*_call_poa_inst_lifespan_)(void);

/* ------------------------------------------------------------------------
 * ORB start and life
 * ---------------------------------------------------------------------- */

/* Starts the core once (later calls return the same handle) and returns the
 * ORB handle. Takes the "-ORB" options out of argc/argv (either may be
 * null), each with the argument after it as its value:
 *   -ORBListen host:port      the server's endpoint (as ORB_LISTEN)
 *   -ORBTrace 0|1             tracing (as ORB_TRACE)
 *   -ORBInitRef Name=URL      initial reference Name (repeatable; as ORB_INIT_REF)
 *   -ORBDefaultInitRef URL    base URL of the other names (as ORB_DEFAULT_INIT_REF)
 * Any other argument starting with "-ORB", an option without a value, an
 * -ORBInitRef value without "Name=", or a listen endpoint (-ORBListen, else
 * ORB_LISTEN) of a form the listener cannot read: null, BAD_PARAM (minor
 * WZ_MINOR_BAD_OPTION) in E, a line naming the option (and for an endpoint
 * the part that cannot be read) on standard error, and argv left as it
 * was. Options of later calls add to the earlier ones. */
void* WZ_orb_init(int* argc, char** argv, CORBA_Environment* env);
/* WZ_orb_init without an environment. */
void* WZ_orb_start(int* argc, char** argv);
/* The object adapter handle (starts the core if needed). */
void* WZ_orb_boa(void);
/* Serves requests until WZ_orb_shutdown. */
void WZ_orb_run(void);
/* Starts serving as WZ_orb_run does (the tick, the listener) and returns. */
void WZ_orb_serve(void);
/* 1 once WZ_orb_shutdown (or WZ_orb_destroy) has begun, else 0. */
unsigned char WZ_orb_is_shut_down(void);
/* Starts the listener (ORB_LISTEN, -ORBListen) when it has not started yet;
 * the first reference of this process written into an IOR, and WZ_orb_run,
 * start it too. 1 when it listens or the ORB has shut down; 0 with
 * INITIALIZE (minor WZ_MINOR_NO_LISTENER, completion NO) in E when it could
 * not be started: the endpoint is taken, not an address of this machine, or
 * cannot be read. The first failure writes one line on standard error that
 * names the endpoint and the reason. */
unsigned char WZ_orb_listen(CORBA_Environment* env);
/* Stops accepting requests; with wait_for_completion lets running requests
 * finish first. WZ_orb_run returns afterwards. */
void WZ_orb_shutdown(unsigned char wait_for_completion);
/* Shuts down (waiting), closes the server connections and waits until each
 * one's _call_disconnect_cpp_ report has returned, stops the tick and makes
 * one last tick (_call_poa_inst_lifespan_), so that servants condemned
 * before are deleted. Afterwards the core calls nothing in the layer any
 * more: requests are refused, no tick or disconnect report is made. The
 * engine threads (ORB_THREADS rings and the watch) and the tick thread have
 * ended and are joined when it returns (but for one still in a request that
 * has not returned within two seconds, and the calling thread); the extra
 * request threads started while requests stalled are let go and leave on
 * their own. A process need not call it: the core's threads never keep a
 * process from ending. */
void WZ_orb_destroy(void);

/* A new core reference for an initial reference name, or null with an
 * exception in E. Looked for in this order: a URL configured for the name
 * (-ORBInitRef, ORB_INIT_REF), read with WZ_string_to_object; the known
 * names "ZX_LightInterfaceRepository", "ImplementationRepository",
 * "RootPOA" (obtained by calling _cpp_poa_init(orb, boa)), and every name
 * registered with WZ_register_initial_reference or WZ_add_initial_reference
 * ("POACurrent" is registered by the POA layer; if it is not registered yet
 * the core first calls _cpp_poa_init and looks again); then the default URL
 * (-ORBDefaultInitRef, ORB_DEFAULT_INIT_REF) with "/<name>" added (a
 * corbaname URL: "#<name>"). A URL that cannot be read gives the exception
 * of WZ_string_to_object. Unknown or empty name: user exception
 * "IDL:omg.org/CORBA/ORB/InvalidName:1.0". The caller releases the result. */
void* CORBA_ORB_resolve_initial_references(void* orb, const char* name, CORBA_Environment* env);
/* Registers (or replaces) an initial reference; the core keeps its own
 * duplicate of `ref`. A null ref removes the name. */
void WZ_register_initial_reference(const char* name, void* ref, CORBA_Environment* env);
/* Adds an initial reference of the application (the core keeps its own
 * duplicate). An empty name or a null or unknown ref: BAD_PARAM (minor
 * WZ_MINOR_BAD_ARGUMENT). A name already known (registered, configured with
 * a URL, or built in): user exception "IDL:omg.org/CORBA/ORB/InvalidName:1.0". */
void WZ_add_initial_reference(const char* name, void* ref, CORBA_Environment* env);
/* The names resolve_initial_references knows, sorted (the default URL's
 * are not counted): a null-ended array of *count strings; the caller frees
 * each string and the array with CORBA_free. */
char** WZ_list_initial_services(uint32_t* count);

/* ------------------------------------------------------------------------
 * Object references
 * ---------------------------------------------------------------------- */

/* A new core reference holding a copy of the reference data (at most
 * WZ_REF_DATA_MAX bytes; null refdata or length 0 gives empty data) and of
 * the two names (at most WZ_REF_NAME_MAX characters; null is ""). Longer
 * input: null, BAD_PARAM in E. The caller releases the result. */
void* QJ_create_object_reference(const CORBA_sequence_octet* refdata, const char* intf,
                                 const char* impl, CORBA_Environment* env);
/* As QJ_create_object_reference, for an object that lives no longer than
 * this process: the reference's object key carries the process's run stamp
 * (a random number drawn once per process), and a request that comes with
 * that key to any other process is answered OBJECT_NOT_EXIST (a
 * LocateRequest with UNKNOWN_OBJECT), whatever that process has made under
 * the same reference data since. */
void* WZ_create_transient_object_reference(const CORBA_sequence_octet* refdata, const char* intf,
                                           const char* impl, CORBA_Environment* env);
/* A new copy of the reference data of `ref` (one block: CORBA_free on the
 * sequence frees its buffer too; never free _buffer on its own). A null or
 * dead ref: null with BAD_PARAM (minor 0) in E. */
CORBA_sequence_octet* CORBA_BOA_get_id(void* boa, void* ref, CORBA_Environment* env);
/* The reference data of `ref` where they lie in the reference, with the
 * checks and answers of CORBA_BOA_get_id but no copy: 1 with *data and
 * *length set (a reference's data never change, so they stay valid while
 * the caller holds the reference; they end with no NUL), or 0 with E set. */
unsigned char WZ_ref_data_view(void* ref, const unsigned char** data, uint32_t* length,
                               CORBA_Environment* env);
/* The same for the target of the server request `request` (a request the
 * core handed out, still running): the target is the core's own, so it is
 * not looked up among the live references. A request with no target
 * answers as WZ_ref_data_view does for a dead reference. */
unsigned char WZ_request_target_data_view(void* request, const unsigned char** data,
                                          uint32_t* length, CORBA_Environment* env);
/* The implementation name / interface id of `ref`: the reference's own
 * string, valid while the reference lives; not to be freed. Null with
 * BAD_PARAM in E for a null or dead ref. */
char* QJ_object_get_ImplID(void* ref, int unused, CORBA_Environment* env);
char* QJ_object_get_IntfID(void* ref, int unused, CORBA_Environment* env);

/* A shorter form of reference data inside object keys, given by the user of
 * the core that makes the data. The core keeps the data opaque: it packs
 * them when the codec has a packed form and writes them as they are
 * otherwise, and on the way back gives the reference exactly the data that
 * were packed. The functions run on any thread at any time, take no lock
 * and must give the same answers in every process of the same program (a
 * key made by one is read by the next).
 *   pack: the packed form of data[0, len) written to out (room for cap
 *     bytes); its length, or 0 when the data have none that fits.
 *   unpack: the data of the packed form in[0, len) written to out (room for
 *     cap bytes); their length, or -1 when `in` is no packed form.
 *   implementation_name: writes to out (room for cap bytes, NUL included)
 *     the implementation name references with these data are made with, and
 *     returns 1; 0 when the data do not tell one. A key leaves out a name
 *     the data tell.
 *   pack_in_run, unpack_in_run (either may be null: none): as pack and
 *     unpack, for the keys of transient references made in this process
 *     run, which no other run reads (their stamp tells it); the form may
 *     therefore lean on what the run knows, and need not read the same in
 *     another process. */
typedef struct WZ_reference_data_codec {
    uint32_t (*pack)(const unsigned char* data, uint32_t len, unsigned char* out, uint32_t cap);
    int32_t (*unpack)(const unsigned char* in, uint32_t len, unsigned char* out, uint32_t cap);
    int (*implementation_name)(const unsigned char* data, uint32_t len, char* out, uint32_t cap);
    uint32_t (*pack_in_run)(const unsigned char* data, uint32_t len, unsigned char* out,
                            uint32_t cap);
    int32_t (*unpack_in_run)(const unsigned char* in, uint32_t len, unsigned char* out,
                             uint32_t cap);
} WZ_reference_data_codec;
/* Reads an object key this core makes (in any process of a program with the
 * same codec): 1 with the interface id and the implementation name written
 * to intf_id and impl_id (room for WZ_REF_NAME_MAX + 1 bytes each), the
 * reference data to data (room for WZ_REF_DATA_MAX bytes), their length in
 * *data_length, and in *run_stamp the run stamp of the process that made
 * the reference for a transient one (WZ_create_transient_object_reference),
 * else 0; 0 for a key of any other shape (a plain key, another ORB's key),
 * with nothing written. A transient key that another run wrote in the form
 * only its run reads gives 1 with its run stamp and nothing else: empty
 * names, no data. */
unsigned char WZ_object_key_read(const unsigned char* key, uint32_t length, char* intf_id,
                                 char* impl_id, unsigned char* data, uint32_t* data_length,
                                 uint32_t* run_stamp);
/* Sets the codec (null: none). Set it once, before references are made or
 * requests arrive: keys made with a codec are read only with the same one. */
void WZ_set_reference_data_codec(const WZ_reference_data_codec* codec);
/* A duplicate of `ref` (the same reference, its count raised). Null for a
 * null ref. The caller releases the duplicate. */
void* CORBA_object_duplicate(void* ref, CORBA_Environment* env);
void* server_CORBA_object_duplicate(void* ref, CORBA_Environment* env);
/* Gives one count of `ref` back; the last one frees it. Null is ignored. */
void CORBA_object_release(void* ref, CORBA_Environment* env);
/* 1 when `ref` is null. */
unsigned char CORBA_object_is_nil(void* ref, CORBA_Environment* env);
/* 1 when both references name the same object (names and reference data). */
unsigned char CORBA_object_is_equivalent(void* a, void* b, CORBA_Environment* env);
/* A number from 0 to maximum that equivalent references share; 0 for a
 * null or unknown reference. */
uint32_t CORBA_object_hash(void* ref, uint32_t maximum, CORBA_Environment* env);

/* ------------------------------------------------------------------------
 * Object adapter
 * ---------------------------------------------------------------------- */

/* Registers `ref` as served by this process (the bind table). Binding an
 * object that is bound already counts once more. A refused bind reports its
 * exception in E (`_id` names it). */
void CORBA_ORB_bind_object2(void* orb, void* ref, void* unused, CORBA_Environment* env);
/* Removes one bind of `ref`. Accepts a null orb and an unbound reference. */
void CORBA_ORB_unbind_object2(void* orb, void* ref, void* unused, CORBA_Environment* env);
/* 1 while `ref` is bound (for tests and diagnostics). */
unsigned char WZ_object_is_bound(void* ref);
/* Announces the server as ready under an implementation definition from
 * ZX_ImplementationRep_lookup_id. A null definition: BAD_PARAM. */
void CORBA_BOA_impl_is_ready(void* boa, void* impldef, CORBA_Environment* env);
/* The implementation definition for a name, from the implementation
 * repository `rep` (the initial reference "ImplementationRepository"). The
 * definition belongs to the core and lives as long as the process. A null
 * name or one longer than WZ_REF_NAME_MAX: null with BAD_PARAM. */
void* ZX_ImplementationRep_lookup_id(void* rep, const char* name, CORBA_Environment* env);
/* The name an implementation definition stands for (core's string). */
const char* WZ_impl_def_name(void* impldef);
/* A new reference to the InterfaceDef of `id` from the light interface
 * repository `rep`, or null with the user exception
 * "IDL:omg.org/CORBA/Repository/NotFound:1.0" in E when `id` is not
 * registered. The caller releases the result. */
void* CORBA_Repository_lookup_id(void* rep, const char* id, CORBA_Environment* env);
/* Registers an interface id in the light interface repository. */
void WZ_repository_register_id(const char* id);

/* Queue-group control for the server implementation `impl_name`:
 * 6 holds the group's requests (they wait in the core in arrival order),
 * 5 lets held and new requests through, 4 then 7 close the group for good
 * (never held again; held and new requests go on). Other values are
 * recorded and otherwise ignored. Failure: non-zero _major in E. */
void QJ_queue_control_queue_group(void* unused0, const char* impl_name, uint32_t command,
                                  void* unused1, CORBA_Environment* env);

#define QJ_QUEUE_CLOSE_1 4
#define QJ_QUEUE_RELEASE 5
#define QJ_QUEUE_HOLD 6
#define QJ_QUEUE_CLOSE_2 7

/* ------------------------------------------------------------------------
 * Memory, strings, exceptions
 * ---------------------------------------------------------------------- */

/* `size` bytes of core memory (freed with CORBA_free); null when out of
 * memory. */
void* CORBA_alloc(size_t size);
/* Frees core memory; null and foreign pointers are ignored (the core keeps
 * a registry of its blocks and reads nothing around a foreign pointer). */
void CORBA_free(void* p);
/* CORBA_free that tells: 1 when p was core memory and is freed now, 0 when
 * it is null or foreign (and untouched). */
int WZ_free_owned(void* p);
/* A string buffer of len + 1 bytes (first byte NUL), freed with CORBA_free. */
char* CORBA_string_alloc(uint32_t len);
/* A core copy of `s` (null for null), freed with CORBA_free. */
char* CORBA_string_dup(const char* s);
/* The repository id held by E (E's own buffer), or null when _major is 0. */
char* CORBA_exception_id(CORBA_Environment* env);
/* Sets E to _major 0 and clears id, minor and status. */
void CORBA_exception_free(CORBA_Environment* env);
/* Stores a system exception in E: _major 2, `id` (truncated to
 * WZ_EXCEPTION_ID_MAX), `minor`, completion status `completion`. */
void CORBA_BOA_set_standard_exception(CORBA_Environment* env, const char* id, uint32_t minor,
                                      uint32_t completion);
/* Stores a user exception id in E (_major 1). */
void WZ_set_user_exception(CORBA_Environment* env, const char* id);
/* The wire id of a core system exception id ("IDL:CORBA/StExcep/NAME:1.0"
 * gives "IDL:omg.org/CORBA/NAME:1.0") and back. Other ids are returned as
 * they are. The result is the core's constant or `id` itself. */
const char* WZ_exception_id_to_wire(const char* id);
const char* WZ_exception_id_from_wire(const char* id);

/* ------------------------------------------------------------------------
 * CDR primitives (see the CDR record). Each returns 1 on success, 0 on
 * failure; on failure the stream is left where it was and cdrerr is set.
 * ---------------------------------------------------------------------- */

unsigned char WZ_cdr_boolean(CDR* cdr, unsigned char* v);
unsigned char WZ_cdr_octet(CDR* cdr, unsigned char* v);
unsigned char WZ_cdr_char(CDR* cdr, char* v);
unsigned char WZ_cdr_wchar(CDR* cdr, uint16_t* v);        /* GIOP 1.2 style: length octet + 2 bytes */
unsigned char WZ_cdr_short(CDR* cdr, int16_t* v);
unsigned char WZ_cdr_unsigned_short(CDR* cdr, uint16_t* v);
unsigned char WZ_cdr_long(CDR* cdr, int32_t* v);
unsigned char WZ_cdr_unsigned_long(CDR* cdr, uint32_t* v);
unsigned char WZ_cdr_long_long(CDR* cdr, int64_t* v);
unsigned char WZ_cdr_unsigned_long_long(CDR* cdr, uint64_t* v);
unsigned char WZ_cdr_float(CDR* cdr, float* v);
unsigned char WZ_cdr_double(CDR* cdr, double* v);
/* `len` raw octets, no alignment. */
unsigned char cdr_bytes(CDR* cdr, unsigned char* buf, uint32_t len);
/* `count` numbers of `size` octets (1, 2, 4 or 8) in a row, as that many
 * WZ_cdr_* calls of that size would move them: aligned to `size` once,
 * each in the stream's byte order. Nothing moves (no padding either) when
 * `count` is 0. */
unsigned char cdr_numbers(CDR* cdr, void* buf, uint32_t count, uint32_t size);
/* cdr_numbers of a large block of numbers that *block owns (from
 * WZ_large_block_take), for an encoder that may take such a block over
 * (a reply on its way to a connection): 1 when it did, *block then null
 * and the encoder giving it back; 0, nothing done, when it may not (write
 * it with cdr_numbers then). */
unsigned char cdr_numbers_taken(CDR* cdr, void** block, uint32_t count, uint32_t size);
/* The place in a decode stream of `count` numbers of `size` octets that can
 * be used where they lie: in the machine's byte order (or octets) and at an
 * address aligned to `size`. The stream moves past them (and the padding
 * before them). Null, with the stream unmoved and no error mark, when they
 * cannot be used in place (another byte order, a misaligned address, fewer
 * bytes than they need, no count): read them with cdr_numbers then. */
const void* cdr_numbers_in_place(CDR* cdr, uint32_t count, uint32_t size);
/* Raw blocks (malloc'd) for buffers that may be large, such as those of
 * sequences of numbers: a block of 64 KiB or more given back is kept in a
 * bounded pool for the next large one, so that its pages are not faulted
 * in again. Take gives null when no memory is left. */
void* WZ_large_block_take(size_t bytes);
void WZ_large_block_give(void* block);
/* A string: ulong length with the NUL, the characters, the NUL. Decode
 * stores a new string (CORBA_free) in *v and requires the NUL and no length
 * beyond the data; encode of a null pointer writes "". Free frees *v. */
unsigned char WZ_cdr_string(CDR* cdr, char** v);
/* An octet sequence: ulong length then the octets. Decode fills *v with a
 * new buffer (CORBA_free on _buffer); free frees it. */
unsigned char WZ_cdr_octet_sequence(CDR* cdr, CORBA_sequence_octet* v);
/* An object reference as a standard IOR (type id, profiles). Encode of a
 * null reference writes the null IOR (empty type id, no profiles). Decode
 * stores a new core reference (or null for the null IOR) in *ref; free
 * releases it. */
unsigned char WZ_cdr_object(CDR* cdr, void** ref);
/* Aligns `current` to `n` (1, 2, 4 or 8) from the alignment origin. */
unsigned char WZ_cdr_align(CDR* cdr, uint32_t n);

/* Encapsulations: begin writes a placeholder length and the byte-order
 * octet and starts a new alignment origin; end fills in the length. Nested
 * encapsulations are allowed. For decode, begin reads the length, checks it
 * against the data, reads the byte-order octet and restricts the stream to
 * the encapsulation; end skips to its end. */
unsigned char WZ_cdr_encapsulation_begin(CDR* cdr);
unsigned char WZ_cdr_encapsulation_end(CDR* cdr);

/* Streams for the binding, the stubs and tests. */
/* A new growable encode stream (alignment origin at its start). */
CDR* WZ_cdr_create_encoder(unsigned char byte_swap);
/* A new decode stream over a copy of `data` (alignment origin at its start). */
CDR* WZ_cdr_create_decoder(const unsigned char* data, uint32_t len, unsigned char byte_swap);
/* The bytes written so far (the stream's own buffer) and their number. */
const unsigned char* WZ_cdr_data(CDR* cdr, uint32_t* len);
/* Turns an encode stream into a decode stream over what was written. */
void WZ_cdr_rewind_for_decode(CDR* cdr);
/* A new decode stream over `data` itself, not copied: the data must outlive
 * the stream (alignment origin at its start). */
CDR* WZ_cdr_create_view_decoder(const unsigned char* data, uint32_t len, unsigned char byte_swap);
/* The position of `current` counted from the alignment origin (that of the
 * innermost open encapsulation). */
uint32_t WZ_cdr_position(CDR* cdr);
/* The alignment origin (that of the innermost open encapsulation) as an
 * offset from cdrbuf; 0 for a null or unset stream. */
long WZ_cdr_origin(const CDR* cdr);
/* Frees a stream made by one of the creators above. */
void WZ_cdr_destroy(CDR* cdr);

/* ------------------------------------------------------------------------
 * Request library: server side (the request handle is ref_id_type1's
 * req_lib_req, or server_CORBA_ServerRequest_request's result)
 * ---------------------------------------------------------------------- */

/* The request's stream, owned by the request. Before the reply header is
 * encoded it decodes the arguments (action 1); after it, it encodes the
 * reply body (action 0). */
unsigned char WZ_req_lib_UNO_IIOP_get_cdr(void* request, CDR** cdr);
/* Starts the reply: `major` 0 no exception, 1 user exception, 2 system
 * exception, 3 location forward (the body then holds the forward
 * reference). Returns 0 for a one-way request (nothing is sent). A second
 * call starts the reply again (the last answer is the one sent). */
unsigned char WZ_req_lib_UNO_IIOP_encode_reply_header(void* request, uint32_t major);
/* Writes the user-exception id held by E (its members follow, written by
 * the caller on the stream). */
unsigned char WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(void* request, CORBA_Environment* env);
/* Writes the standard system-exception body from E: wire id, minor code,
 * completion status. */
unsigned char WZ_req_lib_UNO_IIOP_encode_standard_excep(void* request, CORBA_Environment* env);
/* Stores MARSHAL (minor 1 when the stream reported a failure, else 0)
 * with `completion` in E; INITIALIZE (minor WZ_MINOR_NO_LISTENER) when the
 * stream could not take a reference of this process for want of a listener
 * (cdrerr WZ_CDR_ERR_NO_LISTENER). */
void SetStdExCDR(CDR* cdr, uint32_t completion, CORBA_Environment* env);
/* Stores the last request-library failure of the calling thread (for
 * instance COMM_FAILURE, TRANSIENT, BAD_PARAM, NO_MEMORY) with `completion`
 * in E; UNKNOWN when there was none. */
void SetStdExReqLib(uint32_t completion, CORBA_Environment* env);

/* ------------------------------------------------------------------------
 * Request library: client side
 * ---------------------------------------------------------------------- */

#define WZ_REQ_TYPE_UNO_IIOP 2
#define WZ_REQ_TYPE_INTRA_PROCESS 3

/* Makes a request of `operation` on `target` and returns its handle in
 * *request and its type in *type (2 UNO/IIOP: a reference of this process
 * is served collocated through the same server side, others over GIOP 1.2;
 * 3 in-process, only for targets with a registered in-process method). The
 * request is completed with the matching _initiator_request_complete.
 * Failure: 0 (see SetStdExReqLib). */
unsigned char WZ_req_lib_initiator_request_create(void* target, const char* operation,
                                                  unsigned char response_expected,
                                                  void** request, uint32_t* type);
/* A call on an object of this process made without a request message
 * (generated stubs call the servant themselves). begin answers 1 when the
 * core would serve a request on `reference` on the calling thread at once:
 * the reference is live and local once its location forwards are followed,
 * tracing is off, no fault is armed, no in-process method is registered,
 * no queue group holds, no request waits for a request thread and the core
 * is not shutting down. It then counts the call among the running requests
 * (shutdown waits for it) and fills *call: `target` is the server side's
 * reference of the called object, as a request message would name it. end
 * gives all that back; call it once for every begin that answered 1. On 0
 * nothing is held: make the request through the request library. */
typedef struct WZ_local_call {
    void* target;
    unsigned char client;  /* 1 when WZ_ext_get_client_info_ip6 reports a
                              client on this thread during the call */
    uint64_t names;  /* a value the names of `target` (its reference data and
                        ids) had in no other record and at no other time:
                        equal values, equal names (never 0) */
    void* _outer;   /* core's: the connection of the enclosing request */
} WZ_local_call;
unsigned char WZ_local_call_begin(void* reference, WZ_local_call* call);
void WZ_local_call_end(WZ_local_call* call);

/* UNO/IIOP. get_cdr: the stream to write the arguments on (action 0), and
 * after decode_reply_header the stream of the reply body (action 1). */
/* (WZ_req_lib_UNO_IIOP_get_cdr above serves both sides.) */
/* Sends the request. */
unsigned char WZ_req_lib_UNO_IIOP_send_request(void* request);
/* Waits for the reply. */
unsigned char WZ_req_lib_UNO_IIOP_recv_reply(void* request);
/* 1 when recv_reply would not wait: the reply has come (or cannot come:
 * the connection broke, the request was not sent, none is expected); 0
 * while it is on its way. Reads what the connection holds already when no
 * other caller reads it, never waits for the network. */
unsigned char WZ_req_lib_UNO_IIOP_reply_ready(void* request);
/* The reply status: 0 no exception, 1 user exception, 2 system exception,
 * 3 location forward (the body holds the new reference). */
unsigned char WZ_req_lib_UNO_IIOP_decode_reply_header(void* request, uint32_t* status);
/* Reads the user-exception id into E (_major 1); its members follow on the
 * stream. */
unsigned char WZ_req_lib_UNO_IIOP_decode_user_excep_hdr(void* request, CORBA_Environment* env);
/* Reads a system-exception body into E (_major 2, core id, minor, status). */
unsigned char WZ_req_lib_UNO_IIOP_decode_standard_excep(void* request, CORBA_Environment* env);
/* Frees the request and its stream. */
void WZ_req_lib_UNO_IIOP_initiator_request_complete(void* request);
/* Redirects `target` to `forward` (location forward); later requests on
 * `target` and its duplicates go to `forward`. `forward` stays the
 * caller's. */
void WZ_req_lib_set_locate_object(void* target, void* forward);

/* ------------------------------------------------------------------------
 * Request interception (the portable interceptors of the POA layer's
 * library). Nothing here is used while no interceptor is registered.
 * ---------------------------------------------------------------------- */

/* How a request ended, as a reply tells it: status 0 normal, 1 user
 * exception, 2 system exception, 3 location forward, 6 no reply (a one-way
 * request). id: the exception's id (a system exception in the core's form);
 * minor and completed: a system exception's; forward: a new count of the
 * reference a forward names (the caller releases it), else null. */
typedef struct WZ_reply_outcome {
    uint32_t status;
    char id[WZ_EXCEPTION_ID_MAX + 1];
    uint32_t minor;
    uint32_t completed;
    void* forward;
} WZ_reply_outcome;

/* The client's interception points, called on the thread of the request:
 * start once the request is made (its message not yet begun; the return
 * value is the state handed to the others), finish once its outcome is
 * known (a reply, a failure, a one-way request sent), end when the request
 * is given back (always, also when finish was never called). */
typedef struct WZ_client_interception {
    void* (*start)(void* request);
    void (*finish)(void* request, void* state);
    void (*end)(void* request, void* state);
    void (*poll)(void* request, void* state);   /* the application polls a deferred request */
} WZ_client_interception;
/* Sets the client's interception points (null: none) and whether local
 * calls decline so that requests pass the server's interceptors (on while
 * any request interceptor is registered). */
void WZ_set_request_interception(const WZ_client_interception* client, unsigned char on);
/* The application polls a sent deferred request (its reply not yet read):
 * the interceptors' poll point; nothing for a request not intercepted. */
void WZ_req_lib_client_poll(void* request);

typedef struct WZ_client_request_facts {
    uint32_t request_id;
    const char* operation;           /* the request's */
    unsigned char response_expected;
    void* target;                    /* the reference asked for (the request's) */
    void* effective;                 /* where the request goes (the request's) */
} WZ_client_request_facts;
unsigned char WZ_req_lib_client_facts(void* request, WZ_client_request_facts* out);
/* The outcome of a client request whose reply came or that failed (a
 * failure of the request library reads as its system exception). */
unsigned char WZ_req_lib_client_outcome(void* request, WZ_reply_outcome* out);
/* Makes the outcome of a client request the system exception core_id, or
 * a location forward to `forward` (not null; stays the caller's): the
 * caller reads it as the reply. Before the request is sent it is not sent. */
void WZ_req_lib_client_answer(void* request, const char* core_id, uint32_t minor, uint32_t completed,
                              void* forward);

/* The service context `id` of a client request (reply 0: those added) or
 * of its reply (reply 1), or of a server request (reply 0), copied into
 * *data (CORBA_alloc; CORBA_free it); 0 when there is none. */
unsigned char WZ_req_lib_service_context(void* request, unsigned char reply, uint32_t id,
                                         unsigned char** data, uint32_t* length);
/* Adds a context to a client request (before its message is begun). One
 * of the same id is replaced when `replace`, else nothing is done and 0
 * returned. */
unsigned char WZ_req_lib_add_service_context(void* request, uint32_t id, const unsigned char* data,
                                             uint32_t length, unsigned char replace);
/* The outcome of a server request's reply as written so far (status 6:
 * none written). */
unsigned char WZ_server_request_outcome(void* request, WZ_reply_outcome* out);
/* Finishes the reply of a server request with `count` service contexts in
 * its header; the core sends it as written. */
typedef struct WZ_service_context {
    uint32_t id;
    const unsigned char* data;
    uint32_t length;
} WZ_service_context;
void WZ_server_request_finish_reply(void* request, const WZ_service_context* contexts, uint32_t count);
/* The request id of a server request handle. */
uint32_t WZ_server_request_id(void* request);
/* The body of the first profile of ref's IOR, copied into *data
 * (CORBA_alloc); 0 when it has none. */
unsigned char WZ_reference_profile(void* ref, unsigned char** data, uint32_t* length);

/* In-process: the method registered for the target and operation, for the
 * stub to call directly. */
unsigned char WZ_req_lib_INTRA_PROCESS_get_method(void* request, void** method);
/* Frees an in-process request. */
void WZ_req_lib_INTRA_PROCESS_initiator_request_complete(void* request);
/* Registers an in-process method for (interface id, operation); requests on
 * references of that interface then have type 3. A null method removes it. */
void WZ_req_lib_INTRA_PROCESS_register_method(const char* intf_id, const char* operation,
                                              void* method);

/* ------------------------------------------------------------------------
 * Stringified references
 * ---------------------------------------------------------------------- */

/* "IOR:" and the hex of the reference's CDR encapsulation, one IIOP 1.2
 * profile for each address (this ORB's endpoint for its own references). New string
 * (CORBA_free); null with an exception in E (INITIALIZE, as WZ_orb_listen,
 * for a reference of this process when the listener could not be started). */
char* WZ_object_to_string(void* ref, CORBA_Environment* env);
/* A new reference from "IOR:..." (every IIOP profile with the first one's
 * key gives an address), "corbaloc:" (iiop addresses, several separated by
 * commas and tried in order, or "rir:") or "corbaname:" (needs
 * _resolve_name_cpp_); see CORBA::ORB::string_to_object in orbcpp.h for
 * the forms. Malformed text (a URL with more than WZ_MAX_URL_ADDRESSES
 * addresses included): null with BAD_PARAM (minor WZ_MINOR_BAD_URL) in E,
 * one line on standard error naming the part that cannot be read, and no
 * host name is looked up for it. */
void* WZ_string_to_object(const char* text, CORBA_Environment* env);
/* Why the calling thread's last WZ_string_to_object refused its text: the
 * words of the line it wrote on standard error ("address 1 \":h:0\": port
 * \"0\" is not a number from 1 to 65535"), valid until the thread's next
 * call; null when it did not refuse the text. */
const char* WZ_string_to_object_refusal(void);
/* With 1, WZ_string_to_object writes no line on standard error for text it
 * refuses on the calling thread (for a program that says it itself); 0
 * writes it again. */
void WZ_string_to_object_quiet(unsigned char on);
/* Serves requests (and LocateRequests) whose object key is the plain text
 * `key` with the object of ref, a reference of this process; a null ref
 * withdraws the key. An empty key, or an unknown or remote ref: BAD_PARAM
 * (minor WZ_MINOR_BAD_ARGUMENT). */
void WZ_register_object_key(const char* key, void* ref, CORBA_Environment* env);

/* ------------------------------------------------------------------------
 * Client information
 * ---------------------------------------------------------------------- */

/* 1 while the core reports client information (a setting, on by default). */
unsigned char WZ_boa_lib_get_iswitch(void);
/* The client connection of the request running on the calling thread:
 * number in *fd, *is_ipv6, and 4 or 16 address bytes written to host_addr
 * (room for 16 needed). Returns 0 when the thread serves no request from a
 * client connection. */
unsigned char WZ_ext_get_client_info_ip6(int32_t* fd, unsigned char* is_ipv6,
                                         unsigned char* host_addr, void* unused1, void* unused2,
                                         CORBA_Environment* env);
/* The subject of the certificate that the client of the request running on
 * the calling thread presented over TLS and that was verified (one line,
 * RFC 2253 form, e.g. "CN=client,O=Example"): a new string freed with
 * CORBA_free. Null when the thread serves no request from a TLS client
 * with a verified certificate (plain TCP, ORB_TLS_VERIFY=none, no
 * certificate offered under ORB_TLS_VERIFY=peer) or no memory is left. */
char* WZ_ext_get_client_subject(void);

/* ------------------------------------------------------------------------
 * Tracing
 * ---------------------------------------------------------------------- */

/* Writes one line (printf formatting) while WZ_sys_params.logging is
 * non-zero: to standard error, to the file named by ORB_TRACE_FILE, or to
 * the control interface's capture. `level` is accepted and not used. */
void WZ_trace_select(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WZ_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* ------------------------------------------------------------------------
 * Locks
 * ---------------------------------------------------------------------- */

/* A new re-entrant lock (never null; lives until _destroy). */
WZ_thread_synch_sem* WZ_thread_synch_sem_create(void);
void WZ_thread_synch_sem_reserve(WZ_thread_synch_sem* sem);
void WZ_thread_synch_sem_release(WZ_thread_synch_sem* sem);
void WZ_thread_synch_sem_destroy(WZ_thread_synch_sem* sem);

/* The core's POA semaphores; only number 0 exists (one re-entrant lock).
 * `line` is the caller's source line, kept for diagnostics. */
void QJ_poa_sem_reserve(uint32_t sem, int line);
void QJ_poa_sem_release(uint32_t sem, int line);

#ifdef __cplusplus
}
#endif

#endif /* ORBCORE_H */
