// Object URLs: corbaloc (iiop addresses, several of them, and rir) and
// corbaname. The text is checked whole before anything is looked up: a host
// that is not a well-formed name or address, a bad port or version, or a
// bad escape is refused with BAD_PARAM and never reaches the resolver.
// corbaname's name is resolved by the binding (_resolve_name_cpp_). Text
// that is refused gets one line on standard error naming the part that
// cannot be read, and the reason is kept per thread
// (WZ_string_to_object_refusal). A URL lists at most kMaxUrlAddresses
// addresses. Takes no lock of its own.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core_internal.h"

extern "C" {
void* (*_resolve_name_cpp_)(void* context, const char* name, CORBA_Environment* env) = nullptr;
}

namespace orbcore {
namespace {

const char kDefaultKey[] = "NameService";
constexpr int kMaxNesting = 8;   // a URL whose resolution reads URLs (rir, corbaname)
constexpr size_t kMaxUrlAddresses = WZ_MAX_URL_ADDRESSES;   // each one may cost a connect
thread_local int nesting = 0;

void* refuse(CORBA_Environment* env, const std::string& why)
{
    return refuse_text(env, why);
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
// host is this machine (127.0.0.1), no port is 2809. False with *why
// naming the part that cannot be read.
bool parse_iiop_address(const std::string& a, Endpoint* ep, std::string* why)
{
    std::string s = a;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        std::string v = s.substr(0, at);
        size_t dot = v.find('.');
        bool ok = dot == 1 && v[0] == '1' && v.size() >= 3 && v.size() <= 5;
        for (size_t i = 2; ok && i < v.size(); ++i)
            ok = std::isdigit(static_cast<unsigned char>(v[i])) != 0;
        if (!ok) {
            *why = "version " + shown_text(v) + " is not 1.<minor>";
            return false;
        }
        s = s.substr(at + 1);
    }
    std::string port_text;
    bool port_given = false;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos) {
            *why = "no ']' after the IPv6 address";
            return false;
        }
        ep->host = s.substr(1, close - 1);
        if (!ipv6_ok(ep->host)) {
            *why = "host " + shown_text(ep->host) + " is not an IPv6 address";
            return false;
        }
        if (close + 1 < s.size()) {
            if (s[close + 1] != ':') {
                *why = "no ':' between the IPv6 address and the port";
                return false;
            }
            port_text = s.substr(close + 2);
            port_given = true;
        }
    } else {
        size_t colon = s.find(':');
        ep->host = s.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = s.substr(colon + 1);
            port_given = true;
        }
        if (ep->host.empty()) {
            ep->host = "127.0.0.1";
        } else if (!host_name_ok(ep->host)) {
            *why = "host " + shown_text(ep->host) + " is not a host name or address";
            return false;
        }
    }
    unsigned long port = 2809;
    if (port_given) {
        bool ok = !port_text.empty() && port_text.size() <= 5;
        for (size_t i = 0; ok && i < port_text.size(); ++i)
            ok = std::isdigit(static_cast<unsigned char>(port_text[i])) != 0;
        if (ok)
            port = std::strtoul(port_text.c_str(), nullptr, 10);
        if (!ok || port == 0 || port > 65535) {
            *why = "port " + shown_text(port_text) + " is not a number from 1 to 65535";
            return false;
        }
    }
    ep->port = static_cast<uint16_t>(port);
    return true;
}

// %xx escapes undone; other characters must be printable and not a space.
// False with *why saying where `what` (the key, the name) goes wrong.
bool unescape(const std::string& text, std::string* out, const char* what, std::string* why)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '%') {
            if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) {
                *why = std::string(what) + " " + shown_text(text) + ": '%' at offset " +
                       std::to_string(i) + " is not followed by two hex digits";
                return false;
            }
            out->push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else if (ch <= 0x20 || ch >= 0x7f) {
            *why = std::string(what) + " " + shown_text(text) + ": the character at offset " +
                   std::to_string(i) + " is to be written as a %xx escape";
            return false;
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

bool parse_address_list(const std::string& list, AddressList* out, std::string* why)
{
    size_t at = 0;
    for (size_t n = 1;; ++n) {
        size_t comma = list.find(',', at);
        std::string a = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const std::string where = "address " + std::to_string(n) + " " + shown_text(a) + ": ";
        if (n > kMaxUrlAddresses) {
            *why = "more than " + std::to_string(kMaxUrlAddresses) + " addresses";
            return false;
        }
        if (starts_with_nocase(a, 0, "rir:")) {
            if (a.size() != 4) {
                *why = where + "rir: takes no address";
                return false;
            }
            out->rir = true;
        } else {
            size_t skip = starts_with_nocase(a, 0, "iiop:") ? 5 : (a.compare(0, 1, ":") == 0 ? 1 : 0);
            if (skip == 0) {
                *why = where + (a.empty() ? "empty" : "not iiop:, ':' or rir:");
                return false;
            }
            Endpoint ep;
            std::string part;
            if (!parse_iiop_address(a.substr(skip), &ep, &part)) {
                *why = where + part;
                return false;
            }
            out->endpoints.push_back(ep);
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    // rir stands alone.
    if (out->rir && (!out->endpoints.empty() || list.find(',') != std::string::npos)) {
        *why = "rir: with other addresses";
        return false;
    }
    return true;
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
            return refuse(env, "rir: names no initial reference " + shown_text(name));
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
    std::string key, why;
    if (!parse_address_list(rest.substr(0, slash), &addrs, &why) ||
        (slash != std::string::npos && !unescape(rest.substr(slash + 1), &key, "object key", &why)))
        return refuse(env, "corbaloc " + why);
    if (slash == std::string::npos && !addrs.rir)
        return refuse(env, "corbaloc: no '/' and object key after the addresses");
    return object_at(addrs, key, env);
}

// corbaname:<address list>[/<key>][#<name>]
void* from_corbaname(const std::string& rest, CORBA_Environment* env)
{
    size_t hash = rest.find('#');
    std::string loc = rest.substr(0, hash);
    std::string name, why;
    if (hash != std::string::npos && !unescape(rest.substr(hash + 1), &name, "name", &why))
        return refuse(env, "corbaname " + why);
    size_t slash = loc.find('/');
    AddressList addrs;
    std::string key = kDefaultKey;
    if (!parse_address_list(loc.substr(0, slash), &addrs, &why) ||
        (slash != std::string::npos && !unescape(loc.substr(slash + 1), &key, "object key", &why)))
        return refuse(env, "corbaname " + why);
    if (key.empty())
        return refuse(env, "corbaname: the object key after '/' is empty");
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
        return refuse(env, "URLs that name URLs more than " + std::to_string(kMaxNesting) + " deep");
    struct Nest {
        Nest() { ++nesting; }
        ~Nest() { --nesting; }
    } nest;
    if (starts_with_nocase(s, 0, "corbaloc:"))
        return from_corbaloc(s.substr(9), env);
    if (starts_with_nocase(s, 0, "corbaname:"))
        return from_corbaname(s.substr(10), env);
    return refuse(env, shown_text(s) + " is no IOR:, corbaloc: or corbaname: text");
}

std::string shown_text(const std::string& text)
{
    constexpr size_t kShown = 64;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += text.size() > kShown ? "\"..." : "\"";
    return out;
}

namespace {
// Why the calling thread's text was refused, and whether the line on
// standard error is left out.
thread_local std::string refusal;
thread_local bool refused = false;
thread_local bool quiet = false;
}  // namespace

void forget_refusal()
{
    refused = false;
}

void* refuse_text(CORBA_Environment* env, const std::string& why)
{
    if (!refused) {
        refusal = why;
        refused = true;
    }
    if (!quiet)
        std::fprintf(stderr, "string_to_object: %s\n", why.c_str());
    set_system(env, "BAD_PARAM", WZ_MINOR_BAD_URL, CORBA_COMPLETED_NO);
    return nullptr;
}

}  // namespace orbcore

extern "C" const char* WZ_string_to_object_refusal(void)
{
    return orbcore::refused ? orbcore::refusal.c_str() : nullptr;
}

extern "C" void WZ_string_to_object_quiet(unsigned char on)
{
    orbcore::quiet = on != 0;
}
