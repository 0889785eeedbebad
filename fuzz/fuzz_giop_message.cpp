// One complete GIOP message through the server's message reader (any type,
// GIOP 1.0 to 1.2, either byte order) and, for a Request, through the
// request threads and the POA layer to a servant. Holds: the reader never
// reports more than the message holds; a request that expects an answer
// gets one reply of a known status; a one-way request gets none; a Reply
// message read on the client side reports a body that lies inside it.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsup::server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsup::server();
    ORBCTL_message_info info;
    ORBCTL_reply reply;
    int read = ORBCTL_message_serve(data, size, &info, &reply);
    FUZZ_CHECK(info.message_length == size);
    if (!read) {
        FUZZ_CHECK(info.kind == 0);
        FUZZ_CHECK(!reply.replied);
        return 0;
    }
    FUZZ_CHECK(size >= 12 && std::memcmp(data, "GIOP", 4) == 0 && data[4] == 1 && data[5] <= 2);
    FUZZ_CHECK(info.body_offset <= size);
    if (info.kind == 2) {
        FUZZ_CHECK(data[7] == 1);
        if (reply.replied)
            FUZZ_CHECK(reply.body_length == size - info.body_offset);
        fuzzsup::check_reply(reply, false);
        ORBCTL_reply_free(&reply);
        return 0;
    }
    FUZZ_CHECK(info.kind == 1 && data[7] == 0);
    FUZZ_CHECK(info.giop_minor == data[5]);
    FUZZ_CHECK(info.body_offset >= 12 + 4);
    FUZZ_CHECK(info.key_length + info.operation_length <= size - 12);
    FUZZ_CHECK(info.served);
    if (info.response_expected) {
        FUZZ_CHECK(reply.replied);
        fuzzsup::check_reply(reply);
        // A key that names no object of this process cannot reach a servant.
        if (!info.known_key)
            FUZZ_CHECK(reply.status == 2);
    } else {
        FUZZ_CHECK(!reply.replied);
    }
    ORBCTL_reply_free(&reply);
    return 0;
}
