/*
 * The ORB core's control interface for tests. Nothing in the POA layer uses
 * it. All functions are thread-safe. Strings handed out are core memory
 * (CORBA_free) unless said otherwise.
 */
#ifndef ORBCORE_CONTROL_H
#define ORBCORE_CONTROL_H

#include "orbcore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets faults, recorded calls, captured trace lines (capture ends), the
 * client-info override, a forced request type, and puts the client-info
 * switch back to its start value. Queue groups are forgotten (held requests
 * are let through first). Bound references, registered interface ids and
 * the other WZ_sys_params fields stay. */
void ORBCTL_reset(void);

/* ---------------------------------------------------------------- trace */

/* While on, trace lines go to an in-memory list instead of their file;
 * turning it on also sets WZ_sys_params.logging to 1, turning it off puts
 * logging back as it was. */
void ORBCTL_trace_capture(int on);
/* Number of captured lines. */
size_t ORBCTL_trace_count(void);
/* Captured line `index` (without newline), a new string; null past the end. */
char* ORBCTL_trace_line(size_t index);
/* All captured lines, each ended by '\n', a new string. */
char* ORBCTL_trace_text(void);
void ORBCTL_trace_clear(void);

/* ---------------------------------------------------------------- faults */

/* Core calls that can be made to fail. */
enum ORBCTL_call {
    ORBCTL_CALL_CREATE_REFERENCE = 1, /* QJ_create_object_reference; match = impl name */
    ORBCTL_CALL_IMPL_LOOKUP,          /* ZX_ImplementationRep_lookup_id; match = name */
    ORBCTL_CALL_IMPL_IS_READY,        /* CORBA_BOA_impl_is_ready; match = impl name */
    ORBCTL_CALL_BIND,                 /* CORBA_ORB_bind_object2; match = impl name */
    ORBCTL_CALL_UNBIND,               /* CORBA_ORB_unbind_object2; match = impl name */
    ORBCTL_CALL_QUEUE_GROUP,          /* QJ_queue_control_queue_group; match = impl name */
    ORBCTL_CALL_GET_ID,               /* CORBA_BOA_get_id; match = impl name of the ref */
    ORBCTL_CALL_RESOLVE_INITIAL,      /* CORBA_ORB_resolve_initial_references; match = name */
    ORBCTL_CALL_REPOSITORY_LOOKUP,    /* CORBA_Repository_lookup_id; match = id */
    ORBCTL_CALL_REQUEST_CREATE,       /* WZ_req_lib_initiator_request_create; match = operation */
    ORBCTL_CALL_GET_CDR,              /* WZ_req_lib_UNO_IIOP_get_cdr; match = operation */
    ORBCTL_CALL_SEND,                 /* WZ_req_lib_UNO_IIOP_send_request; match = operation */
    ORBCTL_CALL_RECV,                 /* WZ_req_lib_UNO_IIOP_recv_reply; match = operation */
    ORBCTL_CALL_ENCODE_REPLY,         /* WZ_req_lib_UNO_IIOP_encode_reply_header; match = operation */
    ORBCTL_CALL_COUNT_
};

/* Makes the next `times` calls of `call` whose match string equals `match`
 * (null: any) fail with the exception (`major` 1 or 2, `id`, `minor`);
 * times < 0: until cleared. Calls without an environment just fail. */
void ORBCTL_fail(int call, const char* match, uint32_t major, const char* id, uint32_t minor,
                 int times);
void ORBCTL_clear_faults(void);

/* ---------------------------------------------------------------- records */

/* One recorded core call. */
typedef struct ORBCTL_record {
    int call;                        /* enum ORBCTL_call */
    char name[WZ_REF_NAME_MAX + 1];  /* impl name (queue group, bind, unbind,
                                        impl_is_ready), name (lookup) */
    char intf[WZ_REF_NAME_MAX + 1];  /* bind/unbind: interface id of the ref */
    uint32_t command;                /* queue group: the command */
    uint32_t reference_data_length;  /* bind/unbind: reference data of the ref */
    unsigned char reference_data[WZ_REF_DATA_MAX];
    unsigned char failed;            /* 1 when the call was made to fail */
} ORBCTL_record;

/* Recorded: ORBCTL_CALL_QUEUE_GROUP, _BIND, _UNBIND, _IMPL_IS_READY,
 * _IMPL_LOOKUP. Number of records of `call` (0: all calls). */
size_t ORBCTL_record_count(int call);
/* Copies record `index` among those of `call` (0: all) into *out; 0 when
 * there is none. */
int ORBCTL_record_get(int call, size_t index, ORBCTL_record* out);
void ORBCTL_records_clear(void);

/* ---------------------------------------------------------------- settings */

/* What WZ_boa_lib_get_iswitch returns. */
void ORBCTL_set_iswitch(unsigned char on);
/* Client info reported by WZ_ext_get_client_info_ip6 on threads that serve
 * no request from a connection (a test thread calling the POA directly).
 * `present` 0 removes the override; addr holds 4 or 16 bytes. */
void ORBCTL_set_client_info(int present, int32_t fd, unsigned char is_ipv6,
                            const unsigned char* addr);
/* Forces the type that WZ_req_lib_initiator_request_create reports
 * (0: normal choice). With 3 and no registered method, get_method fails. */
void ORBCTL_force_request_type(uint32_t type);
/* Registers an interface id in the light interface repository. */
void ORBCTL_register_interface(const char* id);

/* ---------------------------------------------------------------- requests */

/* A finished request's reply. */
typedef struct ORBCTL_reply {
    int replied;                     /* 0 when no reply was sent (one-way,
                                        or the handler encoded none) */
    uint32_t status;                 /* GIOP reply status 0..3 */
    unsigned char byte_swap;         /* byte order of the body */
    unsigned char* body;             /* reply body (CORBA_free); aligned from
                                        its own start */
    uint32_t body_length;
    /* Filled for status 1 (id only) and 2 (all three), from the body. */
    char exception_id[WZ_EXCEPTION_ID_MAX + 1]; /* core id ("IDL:CORBA/StExcep/...") */
    uint32_t minor;
    uint32_t completed;
} ORBCTL_reply;

/* Frees what a reply holds (not the record itself). */
void ORBCTL_reply_free(ORBCTL_reply* reply);

/* Sends a request for `target` (a core reference) with `operation` and the
 * argument bytes `args` (CDR, machine byte order, aligned from their own
 * start) through the core's server side: queue group of the target's
 * implementation name, a request thread, _call_cpp_. Waits for the end and
 * fills *reply. `fd` is a simulated connection from ORBCTL_connection_open
 * or 0 for none. Returns 1 when the request ran, 0 when it could not be
 * made (no _call_cpp_ slot, shut down). */
int ORBCTL_request(int32_t fd, void* target, const char* operation, unsigned char response_expected,
                   const unsigned char* args, uint32_t args_length, ORBCTL_reply* reply);
/* The same by object key (the core's encoding, see ORBCTL_object_key). */
int ORBCTL_request_key(int32_t fd, const unsigned char* key, uint32_t key_length,
                       const char* operation, unsigned char response_expected,
                       const unsigned char* args, uint32_t args_length, ORBCTL_reply* reply);
/* The object key of a reference, a new buffer (CORBA_free), *length set. */
unsigned char* ORBCTL_object_key(void* ref, uint32_t* length);

/* Asynchronous form: returns a handle at once; the request waits in its
 * queue group if that is held. */
typedef struct ORBCTL_pending ORBCTL_pending;
ORBCTL_pending* ORBCTL_request_async(int32_t fd, void* target, const char* operation,
                                     unsigned char response_expected, const unsigned char* args,
                                     uint32_t args_length);
/* Waits up to timeout_ms (negative: no limit) for the end; 1 and *reply
 * filled when it ended, 0 on timeout. */
int ORBCTL_request_wait(ORBCTL_pending* pending, int timeout_ms, ORBCTL_reply* reply);
/* 1 once the request has reached _call_cpp_ (it may still run). */
int ORBCTL_request_dispatched(ORBCTL_pending* pending);
/* Waits for the end if needed and frees the handle. */
void ORBCTL_request_free(ORBCTL_pending* pending);

/* Number of requests held in the queue group of `impl_name`. */
size_t ORBCTL_held_count(const char* impl_name);
/* Number of requests running in _call_cpp_ right now. */
size_t ORBCTL_running_count(void);
/* Number of requests waiting for a request thread (held ones not counted). */
size_t ORBCTL_waiting_count(void);

/* A server request made by hand, to run a skeleton or invoke on the calling
 * thread: the returned void* is the server request (what
 * CORBA::ServerRequest holds). The target stays the caller's. */
void* ORBCTL_server_request_create(void* target, const char* operation,
                                   unsigned char response_expected, const unsigned char* args,
                                   uint32_t args_length);
/* The reply encoded on it so far (reply->replied 0 when none). */
void ORBCTL_server_request_reply(void* request, ORBCTL_reply* reply);
void ORBCTL_server_request_destroy(void* request);

/* ---------------------------------------------------------------- connections */

/* Opens a simulated client connection with the given address (4 or 16
 * bytes) and returns its number (> 0). Requests sent on it report it
 * through WZ_ext_get_client_info_ip6. */
int32_t ORBCTL_connection_open(unsigned char is_ipv6, const unsigned char* addr);
/* Closes it: waits for its running requests, then calls
 * _call_disconnect_cpp_ (on a core thread, returning when it returned).
 * 0 for an unknown number. */
int ORBCTL_connection_close(int32_t fd);

/* ---------------------------------------------------------------- tick */

/* Calls _call_poa_inst_lifespan_ once on the calling thread (serialised
 * with the tick thread). 0 when the slot is empty. */
int ORBCTL_tick(void);
/* Number of ticks made so far by the tick thread and ORBCTL_tick. */
uint64_t ORBCTL_tick_count(void);

/* ---------------------------------------------------------------- network */

/* The port the ORB listens on, starting the listener when it is not
 * running yet; 0 when it cannot listen. */
int ORBCTL_listen_port(void);
/* The TLS port the ORB listens on (ORB_TLS_LISTEN), starting the listeners
 * when they are not running yet; 0 when it has no TLS listener. */
int ORBCTL_tls_listen_port(void);
/* Sets one of the engine's limits or timeouts by its environment name
 * (ORB_MAX_CONNECTIONS, ORB_REQUEST_TIMEOUT_MS, ...); 0 for an unknown
 * name. Takes effect for what is read, accepted or sent from then on. */
int ORBCTL_set_engine_setting(const char* name, unsigned long long value);
/* Bytes that partly received messages hold over all server connections. */
unsigned long long ORBCTL_partial_bytes(void);
/* Server connections accepted and not yet closed. */
size_t ORBCTL_server_connections(void);

/* ---------------------------------------------------------------- message reader */

/* What the message reader made of one message. */
typedef struct ORBCTL_message_info {
    int kind;                    /* 0 refused, 1 request, 2 reply */
    uint8_t giop_minor;          /* request: GIOP minor version */
    uint32_t message_length;     /* bytes given */
    uint32_t request_id;
    unsigned char response_expected;
    uint32_t key_length;         /* request: object key bytes */
    uint32_t operation_length;   /* request: characters of the operation */
    uint32_t body_offset;        /* where the arguments (reply: body) start */
    unsigned char known_key;     /* request: the key names a core reference */
    unsigned char served;        /* request: it ran through the request threads */
} ORBCTL_message_info;

/* Reads one complete GIOP message (header included) as the transport does:
 * a Request is parsed as on a client connection and served through the
 * request threads (waiting for the end; the reply goes to *reply, when not
 * null), a Reply is parsed as on a server connection (its contents go to
 * *reply). Returns 1 when the message was read, 0 when the reader refused
 * it. */
int ORBCTL_message_serve(const unsigned char* data, size_t length, ORBCTL_message_info* info,
                         ORBCTL_reply* reply);

#ifdef __cplusplus
}
#endif

#endif /* ORBCORE_CONTROL_H */
