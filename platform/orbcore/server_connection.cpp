// The server connections: reading (one reader at a time, under read_m),
// putting messages together, handing requests to the request threads or
// running one on the reading thread, writing replies in the order they
// finish, back-pressure, timeouts and closing. Locks: see
// server_connection.h.
#include <netinet/in.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "server_connection.h"

namespace orbcore {

namespace {

constexpr uint8_t kRequest = 0, kReply = 1, kCancelRequest = 2, kLocateRequest = 3,
                  kLocateReply = 4, kCloseConnection = 5, kMessageError = 6;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kBodyRead = 1024 * 1024;   // most of a large body taken by one read
constexpr size_t kOutPause = 1024 * 1024;   // unwritten replies that stop the reading
constexpr int kAloneWaitMs = 10;   // longest wait in recv for a connection alone on its ring

std::vector<uint8_t> simple_message(uint8_t minor, uint8_t type)
{
    return {'G', 'I', 'O', 'P', 1, minor > 2 ? uint8_t(2) : minor, 1, type, 0, 0, 0, 0};
}

constexpr size_t kTakeOver = 64 * 1024;   // unsent rest of a reply whose block is taken over

// Lock m held: the taken-over block is sent or no longer wanted.
void drop_out_block(ServerConn& c)
{
    if (c.out_block)
        keep_large_block(c.out_block, c.out_block_cap);
    c.out_block = nullptr;
    c.out_block_cap = c.out_block_len = c.out_block_off = 0;
}

// Lock m held. A reply's taken-over block is not counted: a connection
// holds one at most, and what is written after it waits in `out`.
bool may_read(const ServerConn& c)
{
    // The limit is exclusive. With a maximum of 4, the fourth queued request makes this false, and
    // it turns true again at 3. Once closing is set it stays false, which also stops flush and
    // server_call_done from arming the descriptor again.
    return !c.closing && c.queued < setting(engine_settings().max_queued_per_connection) &&
           c.out.size() - c.out_off <= kOutPause;
}

}  // namespace

struct ReadScratch {
    std::unique_ptr<uint8_t[]> buf{new uint8_t[kReadChunk]};   // what recv gives: not cleared first
    std::vector<uint8_t> msg;
    std::vector<std::unique_ptr<ServerCall>> batch;
    int64_t read_at = 0;   // the clock when the last turn's bytes came; 0: not read
};

namespace {

ReadScratch& scratch()
{
    thread_local ReadScratch s;   // one per engine thread, kept for its life
    return s;
}

void answer_locate(ServerConn& sc, const uint8_t* msg, size_t msg_len)
{
    uint8_t minor = msg[5];
    bool little = (msg[6] & 1) != 0;
    CDR c;
    cdr_init_decoder(&c, msg, msg_len, 12, machine_swap_flag(little));
    uint32_t id = 0, status = 0;
    bool ok = WZ_cdr_unsigned_long(&c, &id) != 0;
    if (ok && minor == 2) {
        int16_t disc = 0;
        ok = WZ_cdr_short(&c, &disc) && disc == 0;
    }
    uint32_t key_len = 0;
    if (ok && WZ_cdr_unsigned_long(&c, &key_len) && key_len <= c.avail) {
        if (key_is_served(reinterpret_cast<uint8_t*>(c.current), key_len))
            status = 1;   // OBJECT_HERE
    }
    cdr_release(&c);
    CDR out;
    cdr_init_encoder(&out, 0);
    std::vector<uint8_t> head = simple_message(minor, kLocateReply);
    cdr_bytes(&out, head.data(), 12);
    WZ_cdr_unsigned_long(&out, &id);
    WZ_cdr_unsigned_long(&out, &status);
    cdr_patch_ulong(&out, 8, out.offset - 12);
    sc.send(cdr_bytes_of(&out), cdr_size_of(&out));
    cdr_release(&out);
}

// The reader's side of one connection while it holds read_m.
struct Reading {
    ServerConn& c;
    ReadScratch& s;
    bool failed = false;     // MessageError sent or the peer ended: close
    bool paused = false;
    // Requests taken last in what was read, not yet in c.queued: the turn
    // counts them when it takes m at its end.
    uint32_t uncounted = 0;

    // Uses p[0, n); false once the connection is to close. With `in_place`
    // (p is the thread's receive buffer) a whole message is read where it
    // lies, else it is copied out first.
    void use(const uint8_t* p, size_t n, bool in_place)
    {
        size_t off = 0;
        while (off < n && !failed && !paused) {
            if (in_place) {
                if (const size_t whole = c.in.whole_message(p + off, n - off)) {
                    off += whole;
                    take(p + off - whole, whole, nullptr, off == n);
                    continue;
                }
            }
            size_t used = 0;
            MessageAssembler::Step step = c.in.feed(p + off, n - off, &used, s.msg);
            off += used;
            if (step == MessageAssembler::Step::error) {
                message_error();
                return;
            }
            if (step == MessageAssembler::Step::need_more)
                break;
            take(s.msg.data(), s.msg.size(), &s.msg, off == n);
        }
        if (paused && off < n && !failed) {
            std::vector<uint8_t> rest(p + off, p + n);
            c.leftover.swap(rest);
            std::lock_guard<QuickLock> lock(c.m);
            c.has_leftover = true;
        }
    }

    // `got` bytes of a body were read into the `room` that c.in gave.
    void body_read(size_t room, size_t got)
    {
        const MessageAssembler::Step step = c.in.body_read(room, got, s.msg);
        if (step == MessageAssembler::Step::error)
            message_error();
        else if (step == MessageAssembler::Step::message)
            take(s.msg.data(), s.msg.size(), &s.msg, true);
    }

    void message_error()
    {
        std::vector<uint8_t> e = simple_message(c.in.last_minor(), kMessageError);
        c.send(e.data(), e.size());
        failed = true;
    }

    // The message msg[0, len): held in `owned` (which a request takes
    // over), or in the receive buffer (null: a request reads it there
    // until it is queued or the buffer is read into again). `last`: nothing
    // read follows it.
    void take(const uint8_t* msg, size_t len, std::vector<uint8_t>* owned, bool last)
    {
        c.last_minor.store(msg[5], std::memory_order_relaxed);
        switch (msg[7]) {
        case kRequest: {
            std::unique_ptr<ServerCall> call;
            try {
                call = acquire_call();
                if (owned) {
                    call->msg.swap(*owned);
                    msg = call->msg.data();
                }
                if (!parse_read_request(*call, msg, len)) {
                    recycle_call(std::move(call));
                    message_error();
                    return;
                }
            } catch (const std::bad_alloc&) {
                no_resources(msg, len);
                return;
            }
            call->conn = c.conn;
            call->link = c.shared_from_this();
            if (last) {
                ++uncounted;   // the turn's end looks at the bound
            } else {
                std::lock_guard<QuickLock> lock(c.m);
                ++c.queued;
                if (!may_read(c))
                    paused = true;
            }
            s.batch.push_back(std::move(call));
            return;
        }
        case kLocateRequest:
            answer_locate(c, msg, len);
            return;
        case kCancelRequest:
            cancel(msg, len);
            return;
        case kCloseConnection:
        case kMessageError:
            failed = true;
            return;
        default:
            message_error();
            return;
        }
    }

    // A CancelRequest: the request it names is dropped unless it has begun
    // (read in this turn and not handed on yet, or waiting for a thread).
    void cancel(const uint8_t* msg, size_t len)
    {
        uint32_t id = 0;
        if (!giop12_request_id(msg, len, &id))   // every version: the id comes first
            return;
        for (auto it = s.batch.begin(); it != s.batch.end(); ++it)
            if ((*it)->request_id == id) {
                std::unique_ptr<ServerCall> call = std::move(*it);
                s.batch.erase(it);
                call->response_expected = false;
                call->executed = true;
                server_call_done(*call);   // counted in c.queued: a message followed it
                recycle_call(std::move(call));
                return;
            }
        dispatcher_cancel(c.conn.get(), id);
    }

    // A request that could not be taken for want of memory.
    void no_resources(const uint8_t* msg, size_t len)
    {
        uint32_t id = 0;
        if (len < 16 || msg[5] != 2 || !giop12_request_id(msg, len, &id)) {
            message_error();
            return;
        }
        try {
            std::vector<uint8_t> r = system_exception_reply(
                2, id, "IDL:CORBA/StExcep/NO_RESOURCES:1.0", 0, CORBA_COMPLETED_NO);
            c.send(r.data(), r.size());
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    }
};

// A call handed to the request threads outlives the receive buffer: it
// takes its own copy of the message first.
void submit(std::unique_ptr<ServerCall> call)
{
    own_message(*call);
    submit_call(std::move(call));   // answers the call itself when it refuses it
}

// Runs the one request read on this thread when a request thread is free,
// else queues it.
// `now`: the clock just read by the caller, or 0.
void run_or_submit(std::unique_ptr<ServerCall> call, int64_t now)
{
    if (!loop_try_busy(now)) {
        submit(std::move(call));
        return;
    }
    RunHere r = run_here(*call);
    loop_unbusy();
    if (r == RunHere::ran) {
        recycle_call(std::move(call));
    } else if (r == RunHere::busy) {
        submit(std::move(call));
    } else {
        if (call->response_expected)
            core_exception_reply(*call, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0, CORBA_COMPLETED_NO);
        call->executed = true;
        server_call_done(*call);
        recycle_call(std::move(call));
    }
}

// Close by the reader (read_m held).
void close_by_reader(ServerConn& c)
{
    c.in.clear();
    std::vector<uint8_t>().swap(c.leftover);
    {
        std::lock_guard<QuickLock> lock(c.m);
        if (c.closing && c.paused)
            return;   // closed already
        c.closing = true;
        c.paused = true;
        c.has_leftover = false;
        loop_remove_edge(c.fd, &c);
        ::shutdown(c.fd, SHUT_RD);
    }
    loop_retire(&c, c.shared_from_this());   // another thread may hold an event of it
    c.message_since.store(0);
    table_remove(&c);
    // The mark, then the count: a request ending meanwhile sees the mark
    // (and reports the idle connection itself) or is not counted here.
    c.conn->closed.store(true);
    dispatcher_drop_connection(c.conn.get());   // nobody hears their replies
    const bool idle = c.conn->running.load() == 0;
    if (idle)
        c.finish();
}

}  // namespace

// One turn of reading with read_m held: what the socket has now (or what
// was kept from before), or with `wait` what comes within the socket's
// receive timeout; the requests read go to the thread's batch. False when
// the connection is not read (closed, paused).
bool ServerConn::read_turn(ReadScratch& s, uint32_t events, bool wait)
{
    Reading r{*this, s};
    // Both are written only by a holder of read_m (and of m): read_m
    // alone orders them with this reader. A paused connection is read
    // again once its resumer has armed it.
    if (closing || paused.load())
        return false;
    const bool leftover_now = has_leftover;
    has_leftover = false;
    bool again = false;   // bytes may be left in the socket: another event
    if (leftover_now) {
        std::vector<uint8_t> buf;
        buf.swap(leftover);
        r.use(buf.data(), buf.size(), false);
        again = true;
    } else {
        // The requests of an earlier turn read their messages in the
        // buffer that is read into now.
        for (std::unique_ptr<ServerCall>& call : s.batch)
            own_message(*call);
        // The rest of a large body is read straight into its message.
        uint8_t* at = nullptr;
        size_t room = kReadChunk;
        if (__builtin_expect(in.body_left() >= kReadChunk, 0)) {
            room = std::min(in.body_left(), kBodyRead);
            at = in.body_room(&room);
        }
        ssize_t n = transport_recv(at ? at : s.buf.get(), room, wait);
        if (__builtin_expect(at != nullptr, 0) && n <= 0)
            in.body_read(room, 0, s.msg);   // gives the room back
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            r.failed = true;
        } else if (n > 0) {
            s.read_at = now_ms();
            last_activity.store(s.read_at, std::memory_order_relaxed);
            if (__builtin_expect(at != nullptr, 0))
                r.body_read(room, static_cast<size_t>(n));
            else
                r.use(s.buf.get(), static_cast<size_t>(n), true);
            // A hang-up that came with the data brings no event of its own.
            again = static_cast<size_t>(n) == room ||
                    (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        } else {
            again = errno == EINTR || tls_want_out;
        }
    }
    if (in.started()) {
        if (message_since.load(std::memory_order_relaxed) == 0)
            message_since.store(now_ms(), std::memory_order_relaxed);
    } else if (!tls || tls_ready) {   // a handshake under way keeps its start
        message_since.store(0, std::memory_order_relaxed);
    }
    if (r.failed) {
        if (r.uncounted) {
            std::lock_guard<QuickLock> lock(m);
            queued += r.uncounted;
        }
        close_by_reader(*this);
        return false;
    } else {
        std::lock_guard<QuickLock> lock(m);
        queued += r.uncounted;
        if (r.paused || !may_read(*this)) {
            paused = true;
        } else if (again || out_armed) {
            // A short read took all there was: the next arrival brings
            // an event of its own. Else (a full buffer, bytes kept from
            // before, a resume's writability) arming again brings one
            // when the socket has more, after the ring's other sockets.
            out_armed = false;
            // TLS: writability brings the event when the handshake waits
            // to write or the session holds decrypted bytes already.
            const bool now = tls && (tls_want_out || tls->has_buffered());
            loop_arm_edge(fd, this, EPOLLIN | EPOLLRDHUP | (now ? EPOLLOUT : 0u));
        }
    }
    return true;
}

// Several threads may take events of the connection: the one that finds
// read_m taken leaves a mark instead of waiting (its holder may be closing
// the connection, which reports the disconnect), and the holder reads once
// more when it finds the mark after its turn.
//
// After one request read and served here, a ring thread whose ring has no
// other connection waits for the next one in recv (holding read_m, at most
// kAloneWaitMs), and so on while each wait brings one whole request. The
// descriptor is not closed meanwhile: only a holder of read_m starts a
// close; a close from outside (request_close) ends the wait with shutdown.
// A wait that brings nothing, part of a message, several requests or the
// end goes back to the ring; the connection never left it (its arrivals
// wait in the ring's ready list for whoever takes its events next).
void ServerConn::on_event(uint32_t events)
{
    ReadScratch& s = scratch();
    std::shared_ptr<ServerConn> self = shared_from_this();
    std::unique_lock<QuickLock> reader(read_m, std::try_to_lock);
    if (!reader.owns_lock()) {
        read_pending.store(true);
        if (!reader.try_lock())
            return;   // its holder finds the mark
    }
    bool wait = false;
    for (;;) {
        s.read_at = 0;
        bool open = true, partial = false;
        for (;;) {
            read_pending.store(false);
            open = read_turn(s, events, wait);
            partial = in.started();
            reader.unlock();
            if (!open || !read_pending.load() || !reader.try_lock())
                break;   // not taken: its new holder reads after the mark
            wait = false;   // the mark's turn takes what is there
        }
        const bool one = s.batch.size() == 1 && s.read_at != 0 && !partial;
        if (s.batch.size() == 1) {
            std::unique_ptr<ServerCall> call = std::move(s.batch.front());
            s.batch.clear();
            run_or_submit(std::move(call), s.read_at);   // the time it came
        } else {
            std::vector<std::unique_ptr<ServerCall>> batch;
            batch.swap(s.batch);
            for (auto& call : batch)
                submit(std::move(call));
            batch.clear();
            if (s.batch.empty())
                s.batch.swap(batch);   // keeps its capacity
        }
        if (!open || !one || !loop_may_wait_alone(this) || !reader.try_lock())
            return;
        if (!waits_alone) {
            // Set once: the socket is blocking and every other read or
            // write of it passes MSG_DONTWAIT.
            timeval t{0, kAloneWaitMs * 1000};
            waits_alone = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) == 0;
            if (!waits_alone)
                return;
        }
        wait = true;
        events = 0;
    }
}

void ServerConn::send(const uint8_t* data, size_t len)
{
    bool first = false;
    bool watch;
    {
        std::lock_guard<QuickLock> lock(m);
        watch = send_locked(data, len, &first);
    }
    if (watch)
        write_watch_add(shared_from_this(), first);
}

// With `block`, what the socket does not take now may be kept by taking
// the block over (Taking: large replies only, off the path of small ones).
template <bool Taking>
bool ServerConn::send_kept(const uint8_t* data, size_t len, bool* first, char** block, size_t cap)
{
    bool watch = false;
    {
        if (fd < 0 || finished.load())
            return false;
        size_t done = 0;
        if (out.size() == out_off && !out_block) {
            while (done < len) {
                ssize_t w = transport_send(data + done, len - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (w <= 0)
                    return false;   // broken: its reader finds out
                done += static_cast<size_t>(w);
            }
        }
        // Only the idle timeout reads it, for a connection with nothing
        // queued or unsent: a stamp up to a tick behind closes it at most
        // that much sooner.
        last_activity.store(coarse_now_ms(), std::memory_order_relaxed);
        if (done == len)
            return false;
        if (Taking && *block && !out_block && out.size() == out_off && len - done >= kTakeOver) {
            out_block = *block;
            out_block_cap = cap;
            out_block_len = static_cast<size_t>(data + len - reinterpret_cast<const uint8_t*>(*block));
            out_block_off = out_block_len - (len - done);
            *block = nullptr;
        } else {
            out.insert(out.end(), data + done, data + len);
        }
        if (!write_armed) {
            write_armed = true;
            watch = true;
            *first = true;
        }
    }
    return watch;
}

bool ServerConn::send_locked(const uint8_t* data, size_t len, bool* first)
{
    return send_kept<false>(data, len, first, nullptr, 0);
}

bool ServerConn::send_taking(const uint8_t* data, size_t len, bool* first, char** block, size_t cap)
{
    return send_kept<true>(data, len, first, block, cap);
}

void ServerConn::flush()
{
    bool rearm = false;
    {
        std::lock_guard<QuickLock> lock(m);
        if (fd < 0 || finished.load()) {
            write_armed = false;
            return;
        }
        while (out_block && out_block_off < out_block_len) {
            ssize_t w = transport_send(reinterpret_cast<const uint8_t*>(out_block) + out_block_off,
                                       out_block_len - out_block_off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            out_block_off += static_cast<size_t>(w);
        }
        if (out_block && out_block_off == out_block_len)
            drop_out_block(*this);
        while (!out_block && out_off < out.size()) {
            ssize_t w = transport_send(out.data() + out_off, out.size() - out_off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            out_off += static_cast<size_t>(w);
        }
        if (unsent() > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            rearm = true;
        } else {
            out.clear();
            out_off = 0;
            if (out.capacity() > kOutPause)
                std::vector<uint8_t>().swap(out);
            write_armed = false;
            if (paused && may_read(*this)) {
                paused = false;
                out_armed = true;
                loop_arm_edge(fd, this, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
            }
        }
        if (out_off > kOutPause) {
            out.erase(out.begin(), out.begin() + static_cast<long>(out_off));
            out_off = 0;
        }
    }
    if (rearm)
        write_watch_add(shared_from_this(), false);
}

void ServerConn::request_close()
{
    {
        std::lock_guard<QuickLock> lock(m);
        if (closing)
            return;
        if (!paused) {
            if (fd >= 0)
                ::shutdown(fd, SHUT_RD);   // its reader sees the end
            return;
        }
    }
    // Nobody reads it: this thread closes it as its reader, unless it has
    // been resumed meanwhile (then its reader sees the end).
    std::lock_guard<QuickLock> rl(read_m);
    {
        std::lock_guard<QuickLock> lock(m);
        if (closing)
            return;
        if (!paused) {
            if (fd >= 0)
                ::shutdown(fd, SHUT_RD);
            return;
        }
    }
    close_by_reader(*this);
}

void ServerConn::finish()
{
    if (finished.exchange(true))
        return;
    write_watch_remove(this);
    if (server_stopping()) {
        // An ORB that shuts down tells the client so.
        std::vector<uint8_t> bye = simple_message(last_minor.load(), kCloseConnection);
        std::lock_guard<QuickLock> lock(m);
        if (unsent() == 0)
            (void)!transport_send(bye.data(), bye.size());
    }
    {
        std::lock_guard<QuickLock> lock(m);
        if (tls)
            tls->close_notify();
        ::shutdown(fd, SHUT_RDWR);
    }
    connection_closed(conn);
    {
        std::lock_guard<QuickLock> lock(m);
        ::close(fd);
        fd = -1;
        std::vector<uint8_t>().swap(out);
        out_off = 0;
        drop_out_block(*this);
    }
    connection_gone();
}

namespace {

// Lock m held: a large reply the socket does not take at once keeps its
// own block until it is written, instead of a copy of it.
__attribute__((noinline)) bool send_large_reply(ServerConn& c, ServerCall& sc, bool* first)
{
    const bool own = sc.cdr.cdrbuf == sc.cdr_priv.own;
    char* none = nullptr;
    const bool watch = c.send_taking(sc.reply_data(), sc.reply_size(), first, own ? &sc.cdr_priv.own : &none,
                                     sc.cdr_priv.cap);
    if (own && !sc.cdr_priv.own)
        sc.cdr_priv.cap = 0;
    return watch;
}

// Lock m held: a reply that ends in a block taken over from its result
// (its tail) goes out with its head in one sendmsg, straight from the
// block. What the socket does not take now keeps the block, or a copy
// when part of the head is left or other output waits; the block is
// given back once written.
__attribute__((noinline)) bool send_reply_with_tail(ServerConn& c, ServerCall& sc, bool* first)
{
    char* block = const_cast<char*>(sc.cdr_priv.tail);
    const size_t tail = sc.cdr_priv.tail_len;
    const uint8_t* head = sc.reply_data();
    const size_t head_len = sc.reply_size() - tail;
    const size_t total = head_len + tail;
    cdr_hand_over_tail(&sc.cdr_priv);
    if (c.fd < 0 || c.finished.load()) {
        WZ_large_block_give(block);
        return false;
    }
    size_t done = 0;
    const bool idle = c.out.size() == c.out_off && !c.out_block;
    while (idle && done < total) {
        iovec v[2];
        size_t n = 0;
        if (done < head_len)
            v[n++] = {const_cast<uint8_t*>(head + done), head_len - done};
        const size_t from = done > head_len ? done - head_len : 0;
        v[n++] = {block + from, tail - from};
        msghdr mh{};
        mh.msg_iov = v;
        mh.msg_iovlen = n;
        const ssize_t w = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (w <= 0) {   // broken: its reader finds out
            WZ_large_block_give(block);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    c.last_activity.store(coarse_now_ms(), std::memory_order_relaxed);
    if (done == total) {
        WZ_large_block_give(block);
        return false;
    }
    if (idle && done >= head_len) {
        c.out_block = block;
        c.out_block_cap = ::malloc_usable_size(block);
        c.out_block_len = tail;
        c.out_block_off = done - head_len;
    } else {
        if (done < head_len)
            c.out.insert(c.out.end(), head + done, head + head_len);
        const size_t from = done > head_len ? done - head_len : 0;
        c.out.insert(c.out.end(), reinterpret_cast<uint8_t*>(block) + from, reinterpret_cast<uint8_t*>(block) + tail);
        WZ_large_block_give(block);
    }
    if (c.write_armed)
        return false;
    c.write_armed = true;
    *first = true;
    return true;
}

// Lock m held: a large reply, with or without a tail.
__attribute__((noinline)) bool send_large(ServerConn& c, ServerCall& sc, bool* first)
{
    if (cdr_tail_size(&sc.cdr) != 0) {
        if (!c.tls)
            return send_reply_with_tail(c, sc, first);
        if (!cdr_flatten(&sc.cdr))   // TLS writes the message from one buffer
            core_exception_reply(sc, "IDL:CORBA/StExcep/NO_MEMORY:1.0", 0, CORBA_COMPLETED_YES);
    }
    return send_large_reply(c, sc, first);
}

}  // namespace

void server_call_done(ServerCall& sc)
{
    std::shared_ptr<ServerConn> c = std::move(sc.link);
    if (!c)
        return;
    if (sc.response_expected) {
        if (!sc.replied) {
            if (sc.executed)
                core_exception_reply(sc, "IDL:CORBA/StExcep/UNKNOWN:1.0", 0, CORBA_COMPLETED_MAYBE);
            else
                core_exception_reply(sc, "IDL:CORBA/StExcep/TRANSIENT:1.0", 0, CORBA_COMPLETED_NO);
        }
    }
    // The request's message is read no more: a large one is kept for the
    // next large message before the reply lets its client send that.
    if (__builtin_expect(sc.msg.capacity() > 64 * 1024, 0))
        keep_large_message(sc.msg);
    // The reply and the count of requests read go in one hold of m.
    bool watch = false, first = false;
    {
        std::lock_guard<QuickLock> lock(c->m);
        if (sc.response_expected) {
            if (__builtin_expect(sc.reply_size() < kTakeOver, 1))
                watch = c->send_locked(sc.reply_data(), sc.reply_size(), &first);
            else
                watch = send_large(*c, sc, &first);
        }
        --c->queued;
        if (c->paused && may_read(*c)) {
            // Read again by a thread of the loop: EPOLLOUT makes a connection
            // with bytes left over come up at once even when nothing new
            // arrives.
            c->paused = false;
            c->out_armed = true;
            loop_arm_edge(c->fd, c.get(), EPOLLIN | EPOLLRDHUP | EPOLLOUT);
        }
    }
    if (watch)
        write_watch_add(c, first);
}

void server_connection_idle(const std::shared_ptr<ServerConn>& c)
{
    bool closing;
    {
        std::lock_guard<QuickLock> lock(c->m);
        closing = c->closing;
    }
    if (closing)
        c->finish();
}

// ---------------------------------------------------------------- timeouts

void server_connections_scan(int64_t now)
{
    const uint32_t message_ms = setting(engine_settings().message_timeout_ms);
    const uint32_t idle_ms = setting(engine_settings().idle_timeout_ms);
    listener_retry(now);
    if (!message_ms && !idle_ms)
        return;
    std::vector<std::shared_ptr<ServerConn>> late, idle;
    for (std::shared_ptr<ServerConn>& c : table_snapshot()) {
        int64_t since = c->message_since.load(std::memory_order_relaxed);
        if (message_ms && since && now - since > message_ms) {
            late.push_back(std::move(c));
            continue;
        }
        if (!idle_ms || since || now - c->last_activity.load(std::memory_order_relaxed) <= idle_ms)
            continue;
        std::lock_guard<QuickLock> lock(c->m);
        // The close it asks for ends the connection a little later: a
        // scan meanwhile must not say CloseConnection a second time.
        if (c->queued == 0 && c->unsent() == 0 && !c->closing && !c->idle_bye_sent) {
            c->idle_bye_sent = true;
            idle.push_back(std::move(c));
        }
    }
    for (auto& c : late)
        c->request_close();
    for (auto& c : idle) {
        std::vector<uint8_t> bye = simple_message(c->last_minor.load(), kCloseConnection);
        c->send(bye.data(), bye.size());
        c->request_close();
    }
}

int64_t scan_period_ms()
{
    uint32_t shortest = 0;
    for (uint32_t t : {setting(engine_settings().message_timeout_ms),
                       setting(engine_settings().idle_timeout_ms)})
        if (t && (!shortest || t < shortest))
            shortest = t;
    // An eighth of the shorter active timeout, held between 5 and 250 ms: 1000 gives 125, 30 gives
    // 3 and so 5, 60000 gives 250. With both off it is 250.
    int64_t p = shortest ? shortest / 8 : 250;
    return p < 5 ? 5 : (p > 250 ? 250 : p);
}

// ---------------------------------------------------------------- write watch
// Connections whose replies wait for room in their socket: a second epoll
// instance watches them for writability, and is itself a source of the loop.
// Its lock (`m`) guards the set of watched connections, which keeps each one
// alive while it is watched.
namespace {
struct WriteWatch : LoopSource {
    std::mutex m;
    int ep = -1;
    std::map<ServerConn*, std::shared_ptr<ServerConn>> watched;
    void on_event(uint32_t) override
    {
        // A timeout of 0 because the loop has already reported readiness. Connections beyond the
        // 64 stay ready and raise another event after the arming below.
        epoll_event evs[64];
        int n = ::epoll_wait(ep, evs, 64, 0);
        for (int i = 0; i < n; ++i) {
            std::shared_ptr<ServerConn> c;
            {
                std::lock_guard<std::mutex> lock(m);
                // The pointer serves only as a key until the map confirms it, since the connection
                // may have been removed after epoll_wait returned. flush runs without the lock, as
                // it may call write_watch_add, which takes it.
                auto it = watched.find(static_cast<ServerConn*>(evs[i].data.ptr));
                if (it != watched.end())
                    c = it->second;
            }
            if (c)
                c->flush();
        }
        loop_arm(ep, this, EPOLLIN);
    }
};
WriteWatch& write_watch()
{
    static WriteWatch* w = new WriteWatch;
    return *w;
}
}  // namespace

void write_watch_start()
{
    WriteWatch& w = write_watch();
    std::lock_guard<std::mutex> lock(w.m);
    // Later calls do nothing once the instance exists. If creating it failed, ep is still -1 and
    // the next call tries again.
    if (w.ep >= 0)
        return;
    w.ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (w.ep >= 0)
        loop_add(w.ep, &w, EPOLLIN);
}

void write_watch_add(const std::shared_ptr<ServerConn>& c, bool first)
{
    WriteWatch& w = write_watch();
    std::lock_guard<std::mutex> lock(w.m);
    // Checked under the lock that write_watch_remove also takes after finished is set, so a
    // finished connection is not left in the map.
    if (c->finished.load())
        return;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.ptr = c.get();
    auto it = w.watched.find(c.get());
    // EPOLLONESHOT disables an entry after its event but keeps it registered. A connection still
    // in the map therefore needs MOD, as ADD would fail with EEXIST.
    if (it == w.watched.end()) {
        w.watched.emplace(c.get(), c);
        ::epoll_ctl(w.ep, EPOLL_CTL_ADD, c->fd, &ev);
    } else {
        ::epoll_ctl(w.ep, EPOLL_CTL_MOD, c->fd, &ev);
    }
    (void)first;
}

void write_watch_remove(ServerConn* c)
{
    WriteWatch& w = write_watch();
    std::shared_ptr<ServerConn> hold;   // released after the lock
    std::lock_guard<std::mutex> lock(w.m);
    auto it = w.watched.find(c);
    if (it == w.watched.end())
        return;
    epoll_event ev{};
    ::epoll_ctl(w.ep, EPOLL_CTL_DEL, c->fd, &ev);
    // Moved out before the erase, so that if this is the last reference the connection is
    // destroyed after the lock is released.
    hold = std::move(it->second);
    w.watched.erase(it);
}

}  // namespace orbcore
