// IORs (WZ_cdr_object), stringified references and the key a request on a
// reference carries; the object keys themselves are made in object_key.cpp.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "cdr_inline.h"
#include "tls_transport.h"

namespace orbcore {

namespace {

// Converts object references between their form in memory, the encoded IOR and the "IOR:" hex
// text. WZ_cdr_object does the central work: encoding takes addresses and key from a remote
// reference, or from the listener and the object for a local one, and decoding gathers the
// addresses of the IIOP profiles and lets ref_for_profile decide whether the object is local. The
// text functions wrap that encoding in a stream that begins with a byte order octet. A reference's
// remote fields are read and written under its own mutex. Endpoints count as the same when the
// hosts are equal and either the plain or the TLS port matches and is not zero.
bool same_endpoint(const Endpoint& a, const Endpoint& b)
{
    return a.host == b.host && ((a.port && a.port == b.port) || (a.tls_port && a.tls_port == b.tls_port));
}

}  // namespace

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

std::vector<uint8_t> request_key_of(boa_obj_ref_type* r)
{
    {
        // Held just for the remote fields and the copy of the key; the inner block ends it before
        // object_key_of is called.
        std::lock_guard<std::mutex> lock(priv(r)->m);
        if (priv(r)->remote)
            return priv(r)->key;
    }
    return object_key_of(r);
}

bool iiop_profile_read(const uint8_t* body, size_t len, Endpoint* ep, std::vector<uint8_t>* key)
{
    // The first octet of the body is its byte order flag, so only 0 and 1 can be decoded.
    if (!body || len < 1 || body[0] > 1)
        return false;
    CDR c;
    // Decoding starts at offset 1, after the flag, but alignment still counts from the start of
    // the body.
    cdr_init_decoder(&c, body, len, 1, machine_swap_flag(body[0] == 1));
    unsigned char major, minor;
    char* host = nullptr;
    uint16_t port;
    uint32_t klen;
    // Each read depends on the one before it, and klen is checked against the bytes left before
    // the key is taken. Any minor version is accepted, but the major has to be 1.
    bool ok = WZ_cdr_octet(&c, &major) && WZ_cdr_octet(&c, &minor) && major == 1 &&
              WZ_cdr_string(&c, &host) && WZ_cdr_unsigned_short(&c, &port) &&
              WZ_cdr_unsigned_long(&c, &klen) && klen <= c.avail;
    // ep and key are filled in before the components are checked, so a caller must ignore both
    // when the result is false.
    if (ok) {
        ep->host = host;
        ep->port = port;
        key->assign(reinterpret_cast<uint8_t*>(c.current), reinterpret_cast<uint8_t*>(c.current) + klen);
        cdr_skip(&c, klen);
    }
    // IIOP 1.1 and later: the components. One that asks for TLS gives the
    // TLS port; a malformed one makes the profile unusable rather than
    // read as plain.
    uint32_t count = 0;
    // The component list is optional: a 1.1 or 1.2 profile that ends after the key is still
    // accepted.
    if (ok && minor >= 1 && c.avail >= 4 && WZ_cdr_unsigned_long(&c, &count)) {
        // The count needs no limit of its own, since each round reads a tag and a length and the
        // loop stops once the bytes run out.
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t tag = 0, clen = 0;
            ok = WZ_cdr_unsigned_long(&c, &tag) && WZ_cdr_unsigned_long(&c, &clen) && clen <= c.avail;
            if (ok && tag == kTagSslSecTrans)
                ok = ssl_component_read(reinterpret_cast<uint8_t*>(c.current), clen, ep);
            // ssl_component_read gets a plain pointer and does not move the stream, so every
            // component with content is skipped here, whether its tag was known or not.
            ok = ok && (clen == 0 || cdr_skip(&c, clen));
        }
    }
    CORBA_free(host);
    cdr_release(&c);
    return ok;
}

// A reference for the profiles read from an IOR or a corbaloc (one key,
// one or more endpoints): local when the first names this ORB (or carries
// no port) and the key is one of ours, a plain key included. Reading a
// reference does not start the listener: a client that only calls others
// listens on nothing.
boa_obj_ref_type* ref_for_profile(const std::string& type_id, const std::vector<Endpoint>& eps,
                                  const std::vector<uint8_t>& key)
{
    // eps must hold at least one endpoint; WZ_cdr_object refuses an IOR that gives none.
    const Endpoint& ep = eps.front();
    Endpoint own;
    // Port 0 counts as ours because the encoder writes it when the listener is stopped; such a
    // reference still finds its object within the process.
    bool ours = (ep.port == 0 && ep.tls_port == 0) || (listen_endpoint_known(&own) && same_endpoint(own, ep));
    boa_obj_ref_type* local = ref_from_key(key.data(), key.size());
    // The address is ours but the key names no known reference, so it is tried as a plain key. If
    // that fails too, the reference is treated as remote.
    if (ours && !local) {
        boa_obj_ref_type* plain = ref_new();
        if (ref_fill_from_plain_key(plain, key.data(), key.size()))
            return plain;
        ref_release(plain);
    }
    if (ours && local)
        return local;
    boa_obj_ref_type* r = local ? local : ref_new();
    // A type id too long for the reference's own field is left out there, but it is kept whole in
    // p->type_id, which the encoder prefers.
    if (!local && type_id.size() <= WZ_REF_NAME_MAX)
        ref_fill(r, nullptr, 0, type_id.c_str(), "");
    RefPriv* p = priv(r);
    // All remote fields change under one lock, so no reader that takes it sees remote set without
    // the matching endpoint and key.
    std::lock_guard<std::mutex> lock(p->m);
    p->remote = true;
    p->endpoint = ep;
    // The first endpoint is the main one and the rest keep their order, which is also the order in
    // which they are encoded again.
    p->alternates.assign(eps.begin() + 1, eps.end());
    p->key = key;
    p->type_id = type_id;
    return r;
}

}  // namespace orbcore

using namespace orbcore;

extern "C" unsigned char WZ_cdr_object(CDR* cdr, void** ref)
{
    if (!cdr || !ref)
        return 0;
    if (cdr->action == CDR_FREE) {
        CORBA_object_release(*ref, nullptr);
        *ref = nullptr;
        return 1;
    }
    if (cdr->action == CDR_ENCODE) {
        // Null is a valid nil reference. A non-null pointer that ref_checked turns down is an
        // error, and nothing has been written at that point.
        boa_obj_ref_type* r = *ref ? ref_checked(*ref) : nullptr;
        if (*ref && !r) {
            cdr->cdrerr = 1;
            return 0;
        }
        char* at = cdr->current;
        auto undo = [&] {
            cdr->current = at;
            cdr->offset = static_cast<uint32_t>(at - cdr->cdrbuf);
            cdr->avail = static_cast<uint32_t>(cdr->last - at);
            cdr->cdrerr = 1;
            return static_cast<unsigned char>(0);
        };
        // A nil reference is an empty type id with zero profiles, the form that the decoder turns
        // back into null.
        if (!r) {
            char* empty = const_cast<char*>("");
            uint32_t zero = 0;
            return (WZ_cdr_string(cdr, &empty) && WZ_cdr_unsigned_long(cdr, &zero)) ? 1 : undo();
        }
        std::string type_id;
        std::vector<Endpoint> eps(1);
        Endpoint& ep = eps[0];
        std::vector<uint8_t> key;
        bool remote = false;
        {
            // The fields are copied under the lock, and the encoding itself then works on the
            // copies without it.
            std::lock_guard<std::mutex> lock(priv(r)->m);
            if (priv(r)->remote) {
                remote = true;
                type_id = priv(r)->type_id.empty() ? r->intf_id : priv(r)->type_id;
                ep = priv(r)->endpoint;
                eps.insert(eps.end(), priv(r)->alternates.begin(), priv(r)->alternates.end());
                key = priv(r)->key;
            }
        }
        // A remote object keeps its endpoint and key, an empty key included.
        const bool own = !remote;
        if (!remote) {
            type_id = r->intf_id;
            key = object_key_of(r);
            // Encoding a local reference is what starts the listener, since the IOR has to carry
            // an address that others can call.
            switch (listen_start(&ep)) {
            case ListenState::listening:
                break;
            case ListenState::failed:
                // No IOR that nobody could reach.
                undo();
                // Has to come after undo, which sets cdrerr to 1. WZ_object_to_string looks for
                // this code to choose its exception.
                cdr->cdrerr = WZ_CDR_ERR_NO_LISTENER;
                return 0;
            case ListenState::stopped:
                ep.host = "127.0.0.1";
                ep.port = 0;
                break;
            }
        }
        char* tid = const_cast<char*>(type_id.c_str());
        uint32_t count = static_cast<uint32_t>(eps.size());
        // The profile count goes out before the profiles, so it must equal the number of rounds of
        // the loop: an endpoint with two alternates gives 3.
        bool ok = WZ_cdr_string(cdr, &tid) && WZ_cdr_unsigned_long(cdr, &count);
        // One IIOP profile for each address, in the order they are tried;
        // each profile body is an encapsulation of its own.
        // Its first component names the code sets this ORB speaks
        // (TAG_CODE_SETS): ISO 8859-1 for char, UTF-16 for wchar, no
        // conversion sets; without it a peer refuses to send wchar data.
        // An endpoint with a TLS port has the SSL component as well (its
        // plain port is 0 when it has no plain listener).
        for (const Endpoint& e : eps) {
            char* host = const_cast<char*>(e.host.c_str());
            uint32_t tag = 0, klen = static_cast<uint32_t>(key.size()), zero = 0;
            // Must match the components written below: the code sets are there for every endpoint,
            // the TLS component only with a TLS port.
            uint32_t components = e.tls_port ? 2 : 1;
            uint32_t code_sets = kTagCodeSets, latin1 = kCodeSetLatin1, utf16 = kCodeSetUtf16;
            unsigned char major = 1, minor = 2;
            uint16_t port = e.port;
            // The encapsulations nest: the code set component opens and closes inside the profile
            // body, and the last end closes the profile. Each zero after a code set is its count
            // of conversion sets.
            ok = ok && WZ_cdr_unsigned_long(cdr, &tag) && WZ_cdr_encapsulation_begin(cdr) &&
                 WZ_cdr_octet(cdr, &major) && WZ_cdr_octet(cdr, &minor) &&
                 WZ_cdr_string(cdr, &host) && WZ_cdr_unsigned_short(cdr, &port) &&
                 WZ_cdr_unsigned_long(cdr, &klen) && cdr_bytes(cdr, key.data(), klen) &&
                 WZ_cdr_unsigned_long(cdr, &components) && WZ_cdr_unsigned_long(cdr, &code_sets) &&
                 WZ_cdr_encapsulation_begin(cdr) && WZ_cdr_unsigned_long(cdr, &latin1) &&
                 WZ_cdr_unsigned_long(cdr, &zero) && WZ_cdr_unsigned_long(cdr, &utf16) &&
                 WZ_cdr_unsigned_long(cdr, &zero) && WZ_cdr_encapsulation_end(cdr) &&
                 (!e.tls_port || ssl_component_write(cdr, e, own)) && WZ_cdr_encapsulation_end(cdr);
        }
        return ok ? 1 : undo();
    }
    if (cdr->action == CDR_DECODE) {
        char* at = cdr->current;
        // A failed decode puts the stream back to where the reference began and marks the error.
        auto undo = [&] {
            cdr->current = at;
            cdr->offset = static_cast<uint32_t>(at - cdr->cdrbuf);
            cdr->avail = static_cast<uint32_t>(cdr->last - at);
            cdr->cdrerr = 1;
            return static_cast<unsigned char>(0);
        };
        char* tid = nullptr;
        uint32_t n;
        if (!WZ_cdr_string(cdr, &tid))
            return undo();
        std::string type_id(tid);
        CORBA_free(tid);
        // A profile takes at least eight bytes, its tag and its length, so a larger count cannot
        // be genuine. With 40 bytes left, at most 40 / 8 + 1 = 6 profiles are let through.
        if (!WZ_cdr_unsigned_long(cdr, &n) || n > cdr->avail / 8 + 1)
            return undo();
        if (n == 0) {
            // Only an empty type id makes a nil reference; a named type without any profile is
            // refused.
            if (!type_id.empty())
                return undo();
            *ref = nullptr;
            return 1;
        }
        // Every IIOP profile with the key of the first one gives an address,
        // tried in the order of the profiles.
        std::vector<Endpoint> eps;
        std::vector<uint8_t> key;
        // The loop reads all profiles even after a usable one is found, so that the stream ends up
        // behind the whole reference for whatever follows it.
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t tag;
            CORBA_sequence_octet body{0, 0, nullptr};
            if (!WZ_cdr_unsigned_long(cdr, &tag) || !WZ_cdr_octet_sequence(cdr, &body))
                return undo();
            Endpoint ep;
            std::vector<uint8_t> k;
            // Profiles with another tag, an unreadable body or a different key are passed over
            // without an error; decoding fails only if none is left.
            if (tag == 0 && iiop_profile_read(body._buffer, body._length, &ep, &k) &&
                (eps.empty() || k == key)) {
                if (eps.empty())
                    key.swap(k);
                eps.push_back(ep);
            }
            CORBA_free(body._buffer);
        }
        if (eps.empty())
            return undo();
        *ref = ref_for_profile(type_id, eps, key);
        return 1;
    }
    return 0;
}

extern "C" char* WZ_object_to_string(void* ref, CORBA_Environment* env)
{
    // Null passes this check and is written as the text of a nil reference.
    if (ref && !ref_checked(ref)) {
        set_system(env, "BAD_PARAM", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    CDR c;
    cdr_init_encoder(&c, 0);
    // The byte order octet that ior_from_hex later reads as bytes[0]; 1 stands for little-endian.
    unsigned char order = 1;
    bool ok = WZ_cdr_octet(&c, &order) && WZ_cdr_object(&c, &ref);
    char* out = nullptr;
    if (ok) {
        static const char hex[] = "0123456789abcdef";
        uint32_t n = c.offset;
        // Four characters for the prefix and two for each byte: 60 bytes make 124 characters, with
        // the terminator behind them.
        out = CORBA_string_alloc(4 + 2 * n);
        if (out) {
            std::memcpy(out, "IOR:", 4);
            for (uint32_t i = 0; i < n; ++i) {
                // Unsigned, so that a byte such as 0xA5 gives the indexes 10 and 5, the digits
                // "a5", and not a negative index.
                unsigned char b = static_cast<unsigned char>(c.cdrbuf[i]);
                out[4 + 2 * i] = hex[b >> 4];
                out[5 + 2 * i] = hex[b & 15];
            }
            out[4 + 2 * n] = '\0';
        }
    }
    // A listener failure is reported from the stream's own error code, so this has to happen
    // before cdr_release. Otherwise ok tells a failed string allocation from a failed encoding.
    if (!out && c.cdrerr == WZ_CDR_ERR_NO_LISTENER)
        SetStdExCDR(&c, CORBA_COMPLETED_NO, env);
    else if (!out)
        set_system(env, ok ? "NO_MEMORY" : "MARSHAL", 0, CORBA_COMPLETED_NO);
    cdr_release(&c);
    return out;
}

namespace {

void* ior_from_hex(const char* hexs, CORBA_Environment* env)
{
    size_t n = std::strlen(hexs);
    if (n == 0 || n % 2)
        return refuse_text(env, n ? "IOR: an odd number of hex digits" : "IOR: no hex digits after \"IOR:\"");
    std::vector<uint8_t> bytes(n / 2);
    for (size_t i = 0; i < n; ++i) {
        // The offset reported counts from the start of the whole text, so the first digit after
        // "IOR:" is at 4.
        if (hex_digit(hexs[i]) < 0)
            return refuse_text(env, "IOR: " + shown_text(std::string(1, hexs[i])) + " at offset " +
                                        std::to_string(4 + i) + " is not a hex digit");
        // Two digits make one byte: "a5" gives 10 first and then 10 * 16 + 5 = 165.
        bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] * 16 + hex_digit(hexs[i]));
    }
    if (bytes[0] > 1)
        return refuse_text(env, "IOR: the byte order octet is " + std::to_string(bytes[0]) +
                                    ", neither 0 nor 1");
    CDR c;
    cdr_init_decoder(&c, bytes.data(), bytes.size(), 1, machine_swap_flag(bytes[0] == 1));
    void* ref = nullptr;
    ssl_component_problem();   // forgets an earlier one
    bool ok = WZ_cdr_object(&c, &ref) != 0;
    cdr_release(&c);
    const char* tls_problem = ssl_component_problem();
    if (!ok)
        return refuse_text(env, std::string("IOR: the octets do not decode as a reference with an IIOP profile") +
                                    (tls_problem ? std::string(" (its TLS component TAG_SSL_SEC_TRANS: ") +
                                                       tls_problem + ")"
                                                 : ""));
    // This is null for a nil IOR as well, but then refuse_text has not been called.
    return ref;
}

}  // namespace

extern "C" void* WZ_string_to_object(const char* text, CORBA_Environment* env)
{
    forget_refusal();
    if (!text) {
        set_system(env, "BAD_PARAM", WZ_MINOR_BAD_URL, CORBA_COMPLETED_NO);
        return nullptr;
    }
    // The prefix is matched without regard to case; any other text is left to object_from_url.
    if (strncasecmp(text, "IOR:", 4) == 0)
        return ior_from_hex(text + 4, env);
    return object_from_url(text, env);
}

extern "C" unsigned char* ORBCTL_object_key(void* ref, uint32_t* length)
{
    boa_obj_ref_type* r = ref_checked(ref);
    if (!r) {
        if (length)
            *length = 0;
        return nullptr;
    }
    std::vector<uint8_t> k = request_key_of(r);
    unsigned char* out = static_cast<unsigned char*>(CORBA_alloc(k.size()));
    if (out && !k.empty())
        std::memcpy(out, k.data(), k.size());
    // length may be null. It is set to 0 when the allocation fails, so that it never promises
    // bytes that are not there.
    if (length)
        *length = out ? static_cast<uint32_t>(k.size()) : 0;
    return out;
}
