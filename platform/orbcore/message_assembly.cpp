// The message assembler: the bytes of one connection, in reads of any size,
// become whole GIOP messages. It holds what has arrived of the message being
// read and of a fragmented message being put together, and charges those
// bytes to the connection side's budget while it holds them. No lock: its
// connection has one reader at a time.
#include <cstring>

#include "core_internal.h"
#include "engine.h"

namespace orbcore {

namespace {
constexpr uint8_t kRequest = 0, kReply = 1, kFragment = 7;
constexpr size_t kKeepCapacity = 64 * 1024;   // a larger idle buffer is given back
constexpr uint32_t kReserveAtOnce = 64 * 1024;  // a body this large is not grown by doubling

void put_size(std::vector<uint8_t>& m, uint32_t size)
{
    bool little = (m[6] & 1) != 0;
    for (int i = 0; i < 4; ++i)
        m[8 + (little ? i : 3 - i)] = static_cast<uint8_t>(size >> (8 * i));
}

uint32_t read_ulong(const uint8_t* p, bool little)
{
    if (little)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
}  // namespace

uint32_t giop_size_field(const uint8_t* h) { return read_ulong(h + 8, (h[6] & 1) != 0); }

bool giop12_request_id(const uint8_t* msg, size_t len, uint32_t* id)
{
    if (len < 16)
        return false;
    *id = read_ulong(msg + 12, (msg[6] & 1) != 0);
    return true;
}

// What is held between reads is charged to the budget: a message that
// arrives within one read costs it nothing.
bool MessageAssembler::settle()
{
    size_t held = head_have_ + (sized_ ? fill_ : msg_.size()) + whole_.size();
    if (held > charged_) {
        if (budget_ && !budget_->charge(held - charged_))
            return false;
    } else if (budget_ && held < charged_) {
        budget_->give_back(charged_ - held);
    }
    charged_ = held;
    return true;
}

void MessageAssembler::clear()
{
    if (budget_ && charged_)
        budget_->give_back(charged_);
    charged_ = 0;
    head_have_ = 0;
    in_body_ = false;
    body_left_ = 0;
    sized_ = false;
    fill_ = 0;
    fragmenting_ = false;
    fragments_ = 0;
    msg_.clear();
    whole_.clear();
    if (msg_.capacity() > kKeepCapacity)
        std::vector<uint8_t>().swap(msg_);
    if (whole_.capacity() > kKeepCapacity)
        std::vector<uint8_t>().swap(whole_);
}

MessageAssembler::Step MessageAssembler::deliver(std::vector<uint8_t>& src, std::vector<uint8_t>& out)
{
    out.swap(src);
    if (src.capacity() > kKeepCapacity)
        keep_large_message(src);   // with its size: no clearing when it is used again
    src.clear();
    settle();   // gives back: never fails
    return Step::message;
}

// A whole message that is no fragment, with nothing held before it: the
// checks of feed's header and size, at once.
size_t MessageAssembler::whole_message(const uint8_t* p, size_t n)
{
    if (started() || n < 12 || std::memcmp(p, "GIOP", 4) != 0 || p[4] != 1 || p[5] > 2 ||
        p[7] == kFragment || (p[5] >= 1 && (p[6] & 2) != 0))
        return 0;
    const uint32_t size = giop_size_field(p);
    if (size > __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED) || size > n - 12)
        return 0;
    last_minor_ = p[5];
    return 12 + size_t(size);
}

MessageAssembler::Step MessageAssembler::feed(const uint8_t* p, size_t n, size_t* used,
                                              std::vector<uint8_t>& out)
{
    if (const size_t whole = whole_message(p, n)) {
        out.assign(p, p + whole);
        *used = whole;
        return Step::message;
    }
    const uint32_t max = __atomic_load_n(&WZ_sys_params.max_message, __ATOMIC_RELAXED);
    size_t i = 0;
    for (;;) {
        if (!in_body_) {
            size_t take = std::min(n - i, size_t(12) - head_have_);
            std::memcpy(head_ + head_have_, p + i, take);
            head_have_ += take;
            i += take;
            if (head_have_ < 12) {
                *used = i;
                return settle() ? Step::need_more : Step::error;
            }
            if (std::memcmp(head_, "GIOP", 4) != 0 || head_[4] != 1 || head_[5] > 2) {
                *used = i;
                last_minor_ = 2;
                return Step::error;
            }
            last_minor_ = head_[5];
            uint32_t size = giop_size_field(head_);
            uint64_t total = uint64_t(size) + (fragmenting_ ? whole_.size() - 12 : 0);
            bool fragment = head_[7] == kFragment;
            if (size > max || total > max || (fragment && !fragmenting_) ||
                (fragment && ++fragments_ > setting(engine_settings().max_fragments))) {
                *used = i;
                return Step::error;
            }
            // A large body gets its whole room at once instead of growing
            // by doubling (a copy each time). Pages never written are not
            // taken from the system (a block of 1 MiB or more is a mapping
            // of its own, large_buffers.cpp), and only arrived bytes are
            // charged to the budget. A kept buffer comes with the size it
            // had: when that covers the body, the body is written in place
            // without clearing it first.
            if (size >= kReserveAtOnce && msg_.capacity() < 12 + size_t(size)) {
                std::vector<uint8_t> kept;
                if (take_large_message(kept, 12 + size_t(size))) {
                    msg_.swap(kept);
                } else {
                    msg_.clear();
                    msg_.reserve(12 + size_t(size));
                }
            }
            if (size >= kReserveAtOnce && msg_.size() >= 12 + size_t(size)) {
                msg_.resize(12 + size_t(size));
                std::memcpy(msg_.data(), head_, 12);
                fill_ = 12;
                sized_ = true;
            } else {
                msg_.assign(head_, head_ + 12);
            }
            head_have_ = 0;
            body_left_ = size;
            in_body_ = true;
        }
        size_t take = std::min<size_t>(n - i, body_left_);
        if (take > 0) {
            if (sized_) {
                std::memcpy(msg_.data() + fill_, p + i, take);
                fill_ += take;
            } else {
                msg_.insert(msg_.end(), p + i, p + i + take);
            }
            i += take;
            body_left_ -= static_cast<uint32_t>(take);
        }
        if (body_left_ > 0) {
            *used = i;
            return settle() ? Step::need_more : Step::error;
        }
        in_body_ = false;
        Step s = finish_unit(out);
        if (s != Step::need_more) {
            *used = i;
            return s;
        }
        if (i == n) {
            *used = i;
            return settle() ? Step::need_more : Step::error;
        }
    }
}

uint8_t* MessageAssembler::body_room(size_t* n)
{
    const size_t k = std::min<size_t>(*n, in_body_ ? body_left_ : 0);
    *n = k;
    if (sized_)
        return msg_.data() + fill_;
    const size_t at = msg_.size();
    msg_.resize(at + k);
    return msg_.data() + at;
}

MessageAssembler::Step MessageAssembler::body_read(size_t room, size_t got, std::vector<uint8_t>& out)
{
    got = std::min(got, room);
    if (sized_)
        fill_ += got;
    else
        msg_.resize(msg_.size() - (room - got));
    body_left_ -= static_cast<uint32_t>(got);
    if (body_left_ > 0)
        return settle() ? Step::need_more : Step::error;
    in_body_ = false;
    const Step s = finish_unit(out);
    if (s != Step::need_more)
        return s;
    return settle() ? Step::need_more : Step::error;
}

// A whole unit (message or fragment) is in msg_.
MessageAssembler::Step MessageAssembler::finish_unit(std::vector<uint8_t>& out)
{
    if (sized_) {
        msg_.resize(fill_);   // all of it: no change
        sized_ = false;
    }
    const uint8_t minor = msg_[5], type = msg_[7];
    const bool more = minor >= 1 && (msg_[6] & 2) != 0;
    if (type != kFragment) {
        if (fragmenting_ && (more || type == kRequest || type == kReply))
            return Step::error;   // a new message before the fragmented one ends
        if (!more)
            return deliver(msg_, out);
        // The first part of a fragmented message.
        if (minor == 2 && !giop12_request_id(msg_, &fragment_id_))
            return Step::error;
        fragmenting_ = true;
        fragments_ = 0;
        whole_.swap(msg_);
        msg_.clear();
        return Step::need_more;
    }
    // A fragment: same version and byte order as its message; GIOP 1.2 ones
    // carry the message's request id first.
    if (minor != whole_[5] || (msg_[6] & 1) != (whole_[6] & 1))
        return Step::error;
    size_t skip = 12;
    if (minor == 2) {
        uint32_t id = 0;
        if (!giop12_request_id(msg_, &id) || id != fragment_id_)
            return Step::error;
        skip = 16;
    }
    whole_.insert(whole_.end(), msg_.begin() + static_cast<long>(skip), msg_.end());
    msg_.clear();
    if (more)
        return Step::need_more;
    fragmenting_ = false;
    whole_[6] &= static_cast<uint8_t>(~2u);
    put_size(whole_, static_cast<uint32_t>(whole_.size() - 12));
    return deliver(whole_, out);
}

}  // namespace orbcore
