// Control entry for fuzzing the message reader: one complete GIOP message
// goes through the same parser as a message read from a client connection
// (a Request) or from a server connection (a Reply), and a parsed request is
// served through the request threads like one that came from the network.
#include <cstring>

#include "core_internal.h"

using namespace orbcore;

namespace {
// The queue group a parsed request carries names its implementation: set
// when the key named a core reference.
bool named(const char* group) { return group && *group; }
}  // namespace

extern "C" int ORBCTL_message_serve(const unsigned char* data, size_t length,
                                    ORBCTL_message_info* info, ORBCTL_reply* reply)
{
    ORBCTL_message_info local;
    if (!info)
        info = &local;
    std::memset(info, 0, sizeof *info);
    if (reply)
        std::memset(reply, 0, sizeof *reply);
    info->message_length = static_cast<uint32_t>(length);
    if (!data || length < 12 || length > 0xFFFFFFFFu)
        return 0;
    std::vector<uint8_t> msg(data, data + length);
    if (msg[7] == 1) {
        ParsedReply pr;
        if (!parse_reply(msg, &pr))
            return 0;
        info->kind = 2;
        info->request_id = pr.request_id;
        info->body_offset = static_cast<uint32_t>(pr.body_offset);
        fill_ctl_reply(msg, reply);
        return 1;
    }
    std::string why;
    std::unique_ptr<ServerCall> sc = parse_request(std::move(msg), &why);
    if (!sc)
        return 0;
    info->kind = 1;
    info->giop_minor = sc->giop_minor;
    info->request_id = sc->request_id;
    info->response_expected = sc->response_expected ? 1 : 0;
    info->key_length = static_cast<uint32_t>(sc->key_length);
    info->operation_length = static_cast<uint32_t>(sc->operation.size());
    info->body_offset = static_cast<uint32_t>(sc->body_offset);
    info->known_key = named(sc->group) ? 1 : 0;
    std::shared_ptr<ReplySlot> slot = std::make_shared<ReplySlot>();
    sc->slot = slot;
    if (!submit_call(std::move(sc)))
        return 1;
    std::unique_lock<std::mutex> lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->done; });
    info->served = 1;
    if (reply)
        fill_ctl_reply(slot->reply, reply);
    return 1;
}
