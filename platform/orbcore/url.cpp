// Object URLs: corbaloc (iiop addresses, several of them, and rir) and
// corbaname. The text is checked whole before anything is looked up: a host
// that is not a well-formed name or address, a bad port or version, or a
// bad escape is refused with BAD_PARAM and never reaches the resolver.
// corbaname's name is resolved by the binding (_resolve_name_cpp_). Why the
// last text was refused is kept per thread (WZ_string_to_object_refusal).
// Takes no lock of its own.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "core_internal.h"

extern "C" {
void* (*_resolve_name_cpp_)(void* context, const char* name, CORBA_Environment* env) = nullptr;
}

namespace orbcore {
namespace {

const char kDefaultKey[] = "NameService";
constexpr int kMaxNesting = 8;   // a URL whose resolution reads URLs (rir, corbaname)
thread_local int nesting = 0;

// False, with the reason kept for WZ_string_to_object_refusal.
bool fail(const char* why)
{
    note_refusal(why);
    return false;
}

void* refuse(CORBA_Environment* env)
{
    set_system(env, "BAD_PARAM", WZ_MINOR_BAD_URL, CORBA_COMPLETED_NO);
    return nullptr;
}

void* refuse(CORBA_Environment* env, const char* why)
{
    note_refusal(why);
    return refuse(env);
}

bool starts_with_nocase(const std::string& s, size_t at, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() - at >= n && strncasecmp(s.c_str() + at, prefix, n) == 0;
}

// A host name (letters, digits and '-' in dot-separated labels) or an IPv4
// address; nothing else is handed to the resolver.
bool host_name_ok(const std::string& h)
{
    if (h.empty() || h.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(h[i]);
        if (ch == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(ch) && !(ch == '-' && label > 0))
            return false;
        if (++label > 63)
            return false;
    }
    return true;
}

bool ipv6_ok(const std::string& h)
{
    if (h.empty() || h.size() > 45 || h.find(':') == std::string::npos)
        return false;
    for (char c : h)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
            return false;
    return true;
}

// One iiop address: [1.x@]host[:port], IPv6 hosts in brackets. An empty
// host is this machine (127.0.0.1), no port is 2809.
bool parse_iiop_address(const std::string& a, Endpoint* ep)
{
    std::string s = a;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        std::string v = s.substr(0, at);
        size_t dot = v.find('.');
        if (dot != 1 || v[0] != '1' || v.size() < 3 || v.size() > 5)
            return fail("the version before '@' is not 1.x");
        for (size_t i = 2; i < v.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(v[i])))
                return fail("the version before '@' is not 1.x");
        s = s.substr(at + 1);
    }
    std::string port_text;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos)
            return fail("an IPv6 host has no closing ']'");
        ep->host = s.substr(1, close - 1);
        if (!ipv6_ok(ep->host))
            return fail("the IPv6 host is not an IPv6 address");
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':')
                return fail("something other than ':port' follows the IPv6 host");
            port_text = s.substr(close + 2);
            if (port_text.empty())
                return fail("the port after ':' is empty");
        }
    } else {
        size_t colon = s.find(':');
        ep->host = s.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = s.substr(colon + 1);
            if (port_text.empty())
                return fail("the port after ':' is empty");
        }
        if (ep->host.empty())
            ep->host = "127.0.0.1";
        else if (!host_name_ok(ep->host))
            return fail("the host is neither a host name nor an IPv4 address");
    }
    unsigned long port = 2809;
    if (!port_text.empty()) {
        if (port_text.size() > 5)
            return fail("the port is not a number from 1 to 65535");
        for (char ch : port_text)
            if (!std::isdigit(static_cast<unsigned char>(ch)))
                return fail("the port is not a number from 1 to 65535");
        port = std::strtoul(port_text.c_str(), nullptr, 10);
        if (port == 0 || port > 65535)
            return fail("the port is not a number from 1 to 65535");
    }
    ep->port = static_cast<uint16_t>(port);
    return true;
}

// %xx escapes undone; other characters must be printable and not a space.
bool unescape(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '%') {
            if (i + 2 >= text.size())
                return fail("a '%' escape has fewer than two hex digits");
            int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return fail("a '%' escape has fewer than two hex digits");
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (ch <= 0x20 || ch >= 0x7f) {
            return fail("a space or a character outside printable ASCII is not escaped");
        } else {
            out->push_back(static_cast<char>(ch));
        }
    }
    return true;
}

// What an address list says: either rir (alone) or iiop endpoints.
struct AddressList {
    bool rir = false;
    std::vector<Endpoint> endpoints;
};

bool parse_address_list(const std::string& list, AddressList* out)
{
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string a = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (starts_with_nocase(a, 0, "rir:")) {
            if (a.size() != 4)
                return fail("something follows 'rir:' before the '/'");
            out->rir = true;
        } else {
            size_t skip = starts_with_nocase(a, 0, "iiop:") ? 5 : (a.compare(0, 1, ":") == 0 ? 1 : 0);
            if (skip == 0)
                return fail("an address names a protocol other than iiop or rir");
            Endpoint ep;
            if (!parse_iiop_address(a.substr(skip), &ep))
                return false;
            out->endpoints.push_back(ep);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // rir stands alone.
    if (out->rir && (!out->endpoints.empty() || list.find(',') != std::string::npos))
        return fail("rir: is not alone in the address list");
    return out->rir || !out->endpoints.empty() || fail("the address list is empty");
}

// The object an address list and a key (unescaped) name.
void* object_at(const AddressList& addrs, const std::string& key, CORBA_Environment* env)
{
    if (addrs.rir) {
        std::string name = key.empty() ? std::string(kDefaultKey) : key;
        CORBA_Environment local{};
        void* r = CORBA_ORB_resolve_initial_references(WZ_orb_start(nullptr, nullptr), name.c_str(),
                                                       &local);
        if (local._major == 1)
            return refuse(env, "rir names an initial reference the ORB does not know");
        if (local._major != 0 && env)
            *env = local;
        return r;
    }
    std::vector<uint8_t> k(key.begin(), key.end());
    return ref_for_profile("", addrs.endpoints, k);
}

// corbaloc:<address list>/<key>  (rir: the key may be left out)
void* from_corbaloc(const std::string& rest, CORBA_Environment* env)
{
    size_t slash = rest.find('/');
    AddressList addrs;
    std::string key;
    if (!parse_address_list(rest.substr(0, slash), &addrs) ||
        (slash == std::string::npos && !addrs.rir && !fail("there is no '/' and object key")) ||
        (slash != std::string::npos && !unescape(rest.substr(slash + 1), &key)))
        return refuse(env);
    return object_at(addrs, key, env);
}

// corbaname:<address list>[/<key>][#<name>]
void* from_corbaname(const std::string& rest, CORBA_Environment* env)
{
    size_t hash = rest.find('#');
    std::string loc = rest.substr(0, hash);
    std::string name;
    if (hash != std::string::npos && !unescape(rest.substr(hash + 1), &name))
        return refuse(env);
    size_t slash = loc.find('/');
    AddressList addrs;
    std::string key = kDefaultKey;
    if (!parse_address_list(loc.substr(0, slash), &addrs) ||
        (slash != std::string::npos && !unescape(loc.substr(slash + 1), &key)) ||
        (key.empty() && !fail("the object key after '/' is empty")))
        return refuse(env);
    if (!name.empty() && !_resolve_name_cpp_) {
        set_system(env, "NO_IMPLEMENT", 0, CORBA_COMPLETED_NO);
        return nullptr;
    }
    void* context = object_at(addrs, key, env);
    if (!context || name.empty())
        return context;
    void* found = _resolve_name_cpp_(context, name.c_str(), env);
    CORBA_Environment ignored{};
    CORBA_object_release(context, &ignored);
    return found;
}

}  // namespace

void* object_from_url(const char* text, CORBA_Environment* env)
{
    std::string s(text);
    if (nesting >= kMaxNesting)
        return refuse(env, "initial references lead through too many URLs");
    struct Nest {
        Nest() { ++nesting; }
        ~Nest() { --nesting; }
    } nest;
    if (starts_with_nocase(s, 0, "corbaloc:"))
        return from_corbaloc(s.substr(9), env);
    if (starts_with_nocase(s, 0, "corbaname:"))
        return from_corbaname(s.substr(10), env);
    return refuse(env, "the text starts with none of IOR:, corbaloc: and corbaname:");
}

}  // namespace orbcore
