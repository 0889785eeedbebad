// The connection engine's shared declarations: its settings and limits, the
// message assembler that turns the bytes of a connection into whole GIOP
// messages, the event loop every socket of the server side is waited on,
// and the entry points of the server and client connections.
//
// Who owns what:
// - the event loop (event_loop.cpp) owns the epoll instance and the engine
//   threads; the threads serve requests and wait on the loop in turn;
// - the listener (listener.cpp) owns the listening socket and the table of
//   open server connections;
// - a server connection (server_connection.cpp) owns its socket, what it
//   has read and not yet used, and the replies it could not write yet;
// - a client connection (client_connection.cpp) is read by the callers
//   waiting on it, one at a time, and never by an engine thread;
// - the limits (engine_limits.cpp) are process-wide settings and the count
//   of bytes held in partly received messages.
#ifndef ORBCORE_ENGINE_H
#define ORBCORE_ENGINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orbcore {

// ---------------------------------------------------------------- limits
struct EngineSettings {
    std::atomic<uint32_t> max_connections{65536};          // ORB_MAX_CONNECTIONS
    std::atomic<uint64_t> max_partial_bytes{256u << 20};   // ORB_MAX_PARTIAL_BYTES
    std::atomic<uint32_t> max_queued_per_connection{1024}; // ORB_MAX_QUEUED_PER_CONNECTION
    std::atomic<uint32_t> max_held_requests{65536};        // ORB_MAX_HELD_REQUESTS
    std::atomic<uint32_t> max_fragments{65536};            // ORB_MAX_FRAGMENTS
    std::atomic<uint32_t> message_timeout_ms{30000};       // ORB_MESSAGE_TIMEOUT_MS, 0 off
    std::atomic<uint32_t> idle_timeout_ms{600000};         // ORB_IDLE_TIMEOUT_MS, 0 off
    std::atomic<uint32_t> connect_timeout_ms{10000};       // ORB_CONNECT_TIMEOUT_MS, 0 off
    std::atomic<uint32_t> request_timeout_ms{0};           // ORB_REQUEST_TIMEOUT_MS, 0 off
    std::atomic<uint32_t> max_running_per_connection{8};   // ORB_MAX_RUNNING_PER_CONNECTION
    std::atomic<uint32_t> max_threads{0};                  // ORB_MAX_THREADS, 0: the default
    std::atomic<uint32_t> thread_idle_ms{5000};            // ORB_THREAD_IDLE_MS
};
// Request threads at most, ORB_THREADS included (ORB_MAX_THREADS, by default
// 4 x ORB_THREADS and at least 64; never fewer than ORB_THREADS).
uint32_t max_request_threads();
EngineSettings& engine_settings();
// Reads the settings from the environment (once, at load).
void engine_settings_load();
// Sets one by its environment name; false for an unknown name.
bool engine_setting_set(const char* name, uint64_t value);
inline uint32_t setting(const std::atomic<uint32_t>& s) { return s.load(std::memory_order_relaxed); }

// Bytes held in partly received messages over all server connections.
struct PartialBudget {
    std::atomic<uint64_t> used{0};
    // Adds n bytes; false (nothing added) when that passes the ceiling.
    bool charge(size_t n);
    void give_back(size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
};
PartialBudget& server_partial_budget();

int64_t now_ms();   // steady clock
// The same clock as of the system's last tick (a few ms behind at most),
// cheaper to read: for stamps that only idle timeouts compare.
int64_t coarse_now_ms();

// ---------------------------------------------------------------- assembly
// Turns the bytes of one connection, split into reads in any way, into
// whole GIOP messages: checks each header (magic, version 1.0 to 1.2, size
// within the largest message), puts fragments together (their count within
// ORB_MAX_FRAGMENTS, a GIOP 1.2 fragment carrying the request id of its
// message) and holds only what has arrived, never what a header announces.
// Not locked: one reader at a time.
class MessageAssembler {
public:
    enum class Step { need_more, message, error };
    // `budget` may be null (the client side's own connections).
    explicit MessageAssembler(PartialBudget* budget) : budget_(budget) {}
    ~MessageAssembler() { clear(); }
    MessageAssembler(const MessageAssembler&) = delete;
    MessageAssembler& operator=(const MessageAssembler&) = delete;

    // Takes bytes from p[0, n) and sets *used to how many it took. On
    // `message` the whole message (fragments joined, the more-fragments
    // flag cleared, its size written) is exchanged into `out`, whose old
    // buffer the assembler keeps for the next one.
    Step feed(const uint8_t* p, size_t n, size_t* used, std::vector<uint8_t>& out);
    // The length of a whole message at p[0, n) that needs no putting
    // together (nothing held, no fragment, within the size limit), which
    // the caller may then read in place instead of feeding it; 0 when
    // there is none (feed it). The message counts as read.
    size_t whole_message(const uint8_t* p, size_t n);
    // Part of a message (or of a fragmented one) is held.
    bool started() const { return head_have_ > 0 || in_body_ || fragmenting_; }
    // The bytes the body of the unit being read still needs (0 between
    // units). A large body is then better read straight into place:
    // body_room gives room for up to *n of them (*n set to what it gave)
    // at the end of the message being put together, and body_read keeps
    // `got` of those `room` bytes and goes on as feed would.
    size_t body_left() const { return in_body_ ? body_left_ : 0; }
    uint8_t* body_room(size_t* n);
    Step body_read(size_t room, size_t got, std::vector<uint8_t>& out);
    // The GIOP minor version last seen in a header (for the answers).
    uint8_t last_minor() const { return last_minor_; }
    // Drops what is held.
    void clear();

private:
    bool settle();
    Step finish_unit(std::vector<uint8_t>& out);
    Step deliver(std::vector<uint8_t>& src, std::vector<uint8_t>& out);

    PartialBudget* budget_;
    size_t charged_ = 0;
    uint8_t head_[12];
    size_t head_have_ = 0;
    bool in_body_ = false;
    uint32_t body_left_ = 0;
    uint8_t last_minor_ = 2;
    std::vector<uint8_t> msg_;    // the message being read, header included
    // A large unit's msg_ has its whole size from its header on; fill_ of
    // its bytes have arrived.
    bool sized_ = false;
    size_t fill_ = 0;
    bool fragmenting_ = false;
    uint32_t fragments_ = 0;
    uint32_t fragment_id_ = 0;    // GIOP 1.2: the request id the fragments carry
    std::vector<uint8_t> whole_;  // a fragmented message put together so far
};

uint32_t giop_size_field(const uint8_t* header);
// Request id of a GIOP 1.2 message that carries one first in its body; false
// when it has none.
bool giop12_request_id(const uint8_t* msg, size_t len, uint32_t* id);
inline bool giop12_request_id(const std::vector<uint8_t>& msg, uint32_t* id)
{
    return giop12_request_id(msg.data(), msg.size(), id);
}

// ---------------------------------------------------------------- loop
// What an event of the loop is for. A socket registered one-shot has the
// thread that receives its event as its only reader until it arms it again;
// one registered edge-triggered (server connections) keeps its single
// reader itself.
struct LoopSource {
    virtual void on_event(uint32_t events) = 0;
    virtual ~LoopSource() = default;
    int ring = -1;   // the epoll instance it waits on (-1: the watch's)
};
// Starts the engine threads (one per ORB_THREADS ring and the watch, which
// runs no request, so that one thread is always free to read and accept);
// false when no thread could be started.
bool loop_start();
// Puts a connection on one of the rings (before loop_add); else a source
// waits on the watch's epoll instance.
void loop_spread(LoopSource* src);
bool loop_add(int fd, LoopSource* src, uint32_t events);    // one-shot
bool loop_arm(int fd, LoopSource* src, uint32_t events);    // again
// Edge-triggered: an event per arrival, without arming again; a source
// that stops reading before the socket is empty arms it again to be called
// once more.
bool loop_add_edge(int fd, LoopSource* src, uint32_t events);
bool loop_arm_edge(int fd, LoopSource* src, uint32_t events);
void loop_remove(int fd, LoopSource* src);
// Removes an edge-triggered source added with loop_add_edge.
void loop_remove_edge(int fd, LoopSource* src);
// On the thread of src's ring, after it has served a request of src: true
// when src is the only connection of the ring and no work waits in the
// queue, so that the thread may wait in recv for src's next request (a
// bounded wait) instead of on the ring. The ring counts as taken until the
// thread's event of src is over.
bool loop_may_wait_alone(const LoopSource* src);
// After loop_remove of an edge-triggered source: keeps `keep` (the source's
// owner) until no engine thread may still hold an event of it.
void loop_retire(const LoopSource* src, std::shared_ptr<void> keep);
// Wakes a thread of the loop to look at the request queue.
void loop_wake_for_work();
// The request threads beyond ORB_THREADS (extra_threads.cpp): when work
// that may be given a thread has waited a moment and no thread took any,
// the watch starts more, up to max_request_threads(); an extra thread
// leaves after ORB_THREAD_IDLE_MS without work.
void extra_threads_consider(int64_t now);
bool extra_threads_wake();   // false when none is idle
size_t extra_threads();
// Wakes the idle extra threads at the ORB's end and joins those that leave
// within wait_ms (the others are let go).
void extra_threads_join(int64_t wait_ms);
// The dispatcher's side (dispatcher.cpp): work that may be given a thread
// now (lanes in turn), and since when nobody took any of it.
size_t dispatcher_turns();
int64_t dispatcher_stalled_since();
// Marks the calling ring thread as running a request; false on the watch
// or a thread of no ring (which run none). `now`: the clock just read by
// the caller, or 0 to read it here.
bool loop_try_busy(int64_t now = 0);
void loop_unbusy();
bool on_engine_thread();
size_t loop_threads();
// After the dispatcher's shutdown: wakes the engine threads, waits up to
// wait_ms for them to return and joins those that did. A thread still in a
// request that does not return, and the calling thread itself, are let go
// (detached) instead, so that the caller never waits for ever.
void loop_join(int64_t wait_ms);
// Called by the loop now and then (at most every few milliseconds) on one
// thread: the timeouts of the server connections.
void server_connections_scan(int64_t now);
int64_t scan_period_ms();

}  // namespace orbcore

#endif
