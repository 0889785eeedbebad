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

bool ssl_component_read(const uint8_t* data, size_t len, Endpoint* ep)
{
    // Byte order, one byte of padding, three shorts.
    if (len < 8 || data[0] > 1)
        return false;
    const bool little = data[0] == 1;
    ep->tls_supports = u16_at(data + 2, little);
    ep->tls_requires = u16_at(data + 4, little);
    ep->tls_port = u16_at(data + 6, little);
    return ep->tls_port != 0;
}

}  // namespace orbcore
