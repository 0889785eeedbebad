// A server connection of the engine (server_connection.cpp): its socket,
// what it has read and not used yet, its replies not yet written, and its
// state between reading, back-pressure and closing.
//
// The socket waits edge-triggered on its ring: several threads may take
// events of it, and `read_m` makes one of them at a time its reader.
// Locks: `read_m` is held while reading and parsing, never while a request
// runs (and by a ring thread that waits in recv for the next request of a
// connection alone on its ring, at most that wait's timeout: nobody waits
// for read_m but a closer of a paused connection, and a waiting one is
// never paused); `m` guards the socket's writing and the state fields (`closing`
// and `has_leftover` are written only with both held, so the reader reads
// them with read_m alone; `paused` is set only with both held and cleared
// with m, so a reader that finds it set leaves the socket to whoever
// clears it, who arms it again). Both are QuickLocks (quick_lock.h): every
// request takes them. Lock order: read_m, then the listener's table lock,
// then m; the write watch's lock is taken with none of them or after m; the
// dispatcher's lock is taken with read_m at most (a close by the reader
// drops the connection's waiting requests, a CancelRequest one of them),
// and none of these under it.
#ifndef ORBCORE_SERVER_CONNECTION_H
#define ORBCORE_SERVER_CONNECTION_H

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core_internal.h"
#include "engine.h"
#include "quick_lock.h"
#include "tls_transport.h"

namespace orbcore {

struct ReadScratch;   // an engine thread's buffers for reading (server_connection.cpp)

struct ServerConn : LoopSource, std::enable_shared_from_this<ServerConn> {
    int fd = -1;
    std::shared_ptr<Connection> conn;

    QuickLock read_m;
    std::atomic<bool> read_pending{false};   // an event came while read_m was held
    MessageAssembler in{&server_partial_budget()};
    std::vector<uint8_t> leftover;   // read, not used: reading paused meanwhile

    QuickLock m;
    std::vector<uint8_t> out;        // replies not written yet
    size_t out_off = 0;
    // A large reply's block taken over whole instead of copied into `out`
    // (malloc'd, kept for later large messages once sent): its bytes from
    // out_block_off to out_block_len go before those of `out`.
    char* out_block = nullptr;
    size_t out_block_cap = 0, out_block_len = 0, out_block_off = 0;
    size_t unsent() const { return out_block_len - out_block_off + out.size() - out_off; }
    bool write_armed = false;
    uint32_t queued = 0;             // requests read and not yet answered
    std::atomic<bool> paused{false};   // not read: back-pressure or closed
    bool out_armed = false;          // registered for writability (to resume)
    bool has_leftover = false;
    bool closing = false;
    bool idle_bye_sent = false;      // CloseConnection sent for idleness: once only
    std::atomic<bool> finished{false};
    std::atomic<int64_t> last_activity{0};
    std::atomic<int64_t> message_since{0};   // a message started then, 0: none
    std::atomic<uint8_t> last_minor{2};

    // TLS (null: plain TCP). The session is made at accept and freed with
    // the connection; its handshake runs in the reader's turns (read_m).
    std::unique_ptr<TlsSession> tls;
    bool tls_ready = false;          // handshake done (read_m)
    bool tls_want_out = false;       // the last turn waits for room to write (read_m)

    void on_event(uint32_t events) override;
    // A write of the socket (MSG_DONTWAIT) or of its TLS session.
    ssize_t transport_send(const uint8_t* data, size_t len)
    {
        return tls ? tls->write(data, len) : ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // A read for a turn; -1 with EAGAIN when nothing is there (TLS: also
    // while the handshake waits).
    ssize_t transport_recv(uint8_t* buf, size_t len, bool wait)
    {
        return tls ? tls_recv(buf, len, wait) : ::recv(fd, buf, len, wait ? 0 : MSG_DONTWAIT);
    }
    ssize_t tls_recv(uint8_t* buf, size_t len, bool wait);
    bool read_turn(ReadScratch& s, uint32_t events, bool wait);   // read_m held
    bool waits_alone = false;        // its receive timeout is set (read_m)
    // Writes a message, or keeps what the socket does not take now.
    void send(const uint8_t* data, size_t len);
    // The same with m held; true when the write watch is to be told (with
    // m given back), *first set when this starts the waiting output.
    bool send_locked(const uint8_t* data, size_t len, bool* first);
    // send_locked of data that lies in the malloc'd *block of `cap` bytes:
    // what the socket does not take now may be kept by taking the block
    // over instead of copying it (*block is then set to null).
    bool send_taking(const uint8_t* data, size_t len, bool* first, char** block, size_t cap);
    template <bool Taking>
    bool send_kept(const uint8_t* data, size_t len, bool* first, char** block, size_t cap);
    // Closes from outside the reader (timeouts, shutdown).
    void request_close();
    void finish();
    void flush();
};

// The listener's table of open server connections (listener.cpp).
void table_remove(ServerConn* c);
std::vector<std::shared_ptr<ServerConn>> table_snapshot();
void listener_retry(int64_t now);   // accepting again after running out of descriptors
void connection_gone();   // one server connection's socket is closed
bool server_stopping();
// Writability of connections with replies waiting (server_connection.cpp).
void write_watch_start();
void write_watch_add(const std::shared_ptr<ServerConn>& c, bool first);
void write_watch_remove(ServerConn* c);

}  // namespace orbcore

#endif
