// GIOP over TCP: placeholder until the transport is in.
#include "core_internal.h"

namespace orbcore {

bool listen_endpoint(Endpoint* ep)
{
    (void)ep;
    return false;
}

void network_shutdown() {}

bool network_send(const Endpoint& ep, uint32_t request_id, std::vector<uint8_t> msg,
                  bool response_expected, ReplyFn on_reply)
{
    (void)ep;
    (void)request_id;
    (void)msg;
    (void)response_expected;
    (void)on_reply;
    return false;
}

}  // namespace orbcore

extern "C" int ORBCTL_listen_port(void) { return 0; }
