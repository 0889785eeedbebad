// The IOR component that tells a client to use TLS (TAG_SSL_SEC_TRANS):
// an encapsulation of { unsigned short target_supports, target_requires,
// port } in an IIOP profile, the TLS port beside the profile's plain one,
// as other ORBs write and read it. Takes no lock.
#include <cstring>

#include "core_internal.h"
#include "tls_transport.h"

namespace orbcore {

namespace {
uint16_t u16_at(const uint8_t* p, bool little)
{
    return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[1] | p[0] << 8);
}
}  // namespace

uint16_t ssl_component_supports(const Endpoint& ep)
{
    uint16_t s = kTlsIntegrity | kTlsConfidentiality | kTlsTrustInTarget | kTlsTrustInClient;
    return ep.port ? static_cast<uint16_t>(s | kTlsNoProtection) : s;
}

uint16_t ssl_component_requires(const Endpoint& ep)
{
    uint16_t r = ep.port ? 0 : static_cast<uint16_t>(kTlsIntegrity | kTlsConfidentiality);
    if (tls_settings().verify == TlsVerify::require)
        r |= kTlsTrustInClient;
    return r;
}

bool ssl_component_write(CDR* c, const Endpoint& ep, bool own)
{
    uint32_t tag = kTagSslSecTrans;
    uint16_t supports = own ? ssl_component_supports(ep) : ep.tls_supports;
    uint16_t requires_ = own ? ssl_component_requires(ep) : ep.tls_requires;
    uint16_t port = ep.tls_port;
    return WZ_cdr_unsigned_long(c, &tag) && WZ_cdr_encapsulation_begin(c) &&
           WZ_cdr_unsigned_short(c, &supports) && WZ_cdr_unsigned_short(c, &requires_) &&
           WZ_cdr_unsigned_short(c, &port) && WZ_cdr_encapsulation_end(c);
}

namespace {
thread_local const char* component_problem = nullptr;   // why the last one read was refused
}

bool ssl_component_read(const uint8_t* data, size_t len, Endpoint* ep)
{
    // Byte order, one byte of padding, three shorts (more octets may follow).
    const char* problem = nullptr;
    uint16_t supports = 0, requires_ = 0, port = 0;
    if (len < 8) {
        problem = "shorter than its three numbers";
    } else if (data[0] > 1) {
        problem = "its byte order octet is neither 0 nor 1";
    } else {
        const bool little = data[0] == 1;
        supports = u16_at(data + 2, little);
        requires_ = u16_at(data + 4, little);
        port = u16_at(data + 6, little);
        // Port 0 offers no TLS at all, and a target that requires what it
        // does not support cannot be called as it says: neither is read as
        // a plain profile.
        if (port == 0)
            problem = "its port is 0";
        else if (requires_ & ~supports)
            problem = "it requires association options it does not support";
    }
    if (problem) {
        component_problem = problem;
        return false;
    }
    ep->tls_supports = supports;
    ep->tls_requires = requires_;
    ep->tls_port = port;
    return true;
}

const char* ssl_component_problem()
{
    const char* p = component_problem;
    component_problem = nullptr;
    return p;
}

}  // namespace orbcore
