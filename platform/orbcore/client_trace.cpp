// Trace lines of the client side: connections opened, closed or refused,
// requests sent, and how each reply came back (normal, user or system
// exception, location forward, or none). Written only while tracing is on;
// the request library and the network code call these at the points named,
// so that a COMM_FAILURE can be followed from the client as well. Takes no
// lock of its own.
#include <cstring>
#include <string>

#include "core_internal.h"

namespace orbcore {
namespace {

bool tracing() { return WZ_sys_params.logging != 0; }

uint32_t read_u32(const uint8_t* p, bool little)
{
    return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                  : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

// The repository id that an exception reply's body starts with; empty when
// the body does not hold a whole one.
std::string exception_id(const uint8_t* msg, size_t len, const ParsedReply& parsed)
{
    size_t at = parsed.body_offset;
    if (at + 4 > len)
        return std::string();
    uint32_t n = read_u32(msg + at, parsed.little);
    if (n == 0 || n > len - at - 4)
        return std::string();
    return std::string(reinterpret_cast<const char*>(msg + at + 4), n - 1);
}

}  // namespace

void trace_client_connection(const char* event, const std::string& endpoint)
{
    if (!tracing())
        return;
    std::string shown = endpoint;
    const size_t bar = shown.find('|');
    if (bar != std::string::npos)
        shown[bar] = ':';
    WZ_trace_select(1, "client: connection %s %s", event, shown.c_str());
}

void write_client_request_sent(const std::string& operation, uint32_t request_id, const char* failure)
{
    if (!tracing())
        return;
    if (!failure)
        WZ_trace_select(1, "client: request %u '%s' sent", request_id, operation.c_str());
    else
        WZ_trace_select(1, "client: request %u '%s' not sent [%s]", request_id, operation.c_str(),
                        failure);
}

void write_client_reply(const std::string& operation, uint32_t request_id, const uint8_t* msg, size_t len,
                        bool received)
{
    if (!tracing())
        return;
    ParsedReply parsed;
    if (!received || !msg || !parse_reply(msg, len, &parsed)) {
        WZ_trace_select(1, "client: request %u '%s' got no reply [COMM_FAILURE]", request_id,
                        operation.c_str());
        return;
    }
    switch (parsed.status) {
    case 0:
        WZ_trace_select(1, "client: request %u '%s' reply received", request_id, operation.c_str());
        break;
    case 1:
    case 2:
        WZ_trace_select(1, "client: request %u '%s' %s exception %s", request_id, operation.c_str(),
                        parsed.status == 1 ? "user" : "system",
                        exception_id(msg, len, parsed).c_str());
        break;
    case 3:
    case 4:
        WZ_trace_select(1, "client: request %u '%s' location forward", request_id,
                        operation.c_str());
        break;
    default:
        WZ_trace_select(1, "client: request %u '%s' reply status %u", request_id,
                        operation.c_str(), parsed.status);
        break;
    }
}

}  // namespace orbcore
