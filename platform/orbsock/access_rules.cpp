// Address rules of who may connect (see access_rules.h).
#include "access_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orbcore {

namespace {

struct Rule {
    bool v6 = false;
    // An IPv4 rule fills only the first 4 bytes, in network order, so bits stays within 32 for it
    // and within 128 for IPv6.
    unsigned char addr[16] = {0};
    unsigned bits = 0;   // prefix length
};

struct Rules {
    std::mutex m;        // the text (set by ORB_init while nothing listens)
    std::string text;
    bool text_set = false;
    std::vector<Rule> list;   // written by access_rules_load only
    bool any = true;          // no rules: everyone
};
Rules& rules()
{
    static Rules* r = new Rules;   // lives until the process ends
    return *r;
}

// Without a slash, bits stays -1, which becomes the full length, so a bare address matches only
// itself. *r counts only when true is returned, since a refused word may already have written to
// it.
bool parse_rule(const std::string& word, Rule* r)
{
    std::string addr = word;
    const size_t slash = word.find('/');
    long bits = -1;
    if (slash != std::string::npos) {
        addr = word.substr(0, slash);
        const std::string len = word.substr(slash + 1);
        if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::strtol(len.c_str(), nullptr, 10);
    }
    if (inet_pton(AF_INET, addr.c_str(), r->addr) == 1) {
        r->v6 = false;
        r->bits = bits < 0 ? 32 : static_cast<unsigned>(bits);
        return bits <= 32;
    }
    if (inet_pton(AF_INET6, addr.c_str(), r->addr) == 1) {
        r->v6 = true;
        r->bits = bits < 0 ? 128 : static_cast<unsigned>(bits);
        return bits <= 128;
    }
    return false;
}

// Stops at the first bad word, leaving the earlier rules in *out, so callers parse into a list of
// their own. Text made only of separators gives no rules and succeeds.
bool parse(const std::string& text, std::vector<Rule>* out, std::string* why)
{
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t\n,", at);
        if (start == std::string::npos)
            break;
        size_t end = text.find_first_of(" \t\n,", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        Rule r;
        if (!parse_rule(word, &r)) {
            *why = "ORB_ALLOW: \"" + word + "\" is not an address or address/prefix";
            return false;
        }
        out->push_back(r);
        at = end;
    }
    return true;
}

bool covers(const Rule& r, const unsigned char* addr)
{
    const unsigned whole = r.bits / 8, rest = r.bits % 8;
    if (std::memcmp(r.addr, addr, whole) != 0)
        return false;
    // Needed for full-length prefixes too: with /128, whole is 16 and the masked compare would
    // read past both arrays.
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (r.addr[whole] & mask) == (addr[whole] & mask);
}

}  // namespace

void access_rules_set_text(const std::string& text)
{
    Rules& r = rules();
    std::lock_guard<std::mutex> lock(r.m);
    r.text = text;
    r.text_set = true;
}

bool access_rules_form_ok(const std::string& text, std::string* why)
{
    std::vector<Rule> list;
    return parse(text, &list, why);
}

bool access_rules_load(std::string* why)
{
    Rules& r = rules();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(r.m);
        // Text set earlier wins over the environment, even when it is empty.
        if (!r.text_set) {
            const char* v = std::getenv("ORB_ALLOW");
            r.text = v ? v : "";
            r.text_set = true;
        }
        text = r.text;
    }
    std::vector<Rule> list;
    // A failed parse returns before r is touched, so the rules in force stay as they were.
    if (!parse(text, &list, why))
        return false;
    r.any = list.empty();
    r.list.swap(list);
    return true;
}

bool access_allowed(const sockaddr_storage& peer)
{
    const Rules& r = rules();
    if (r.any)
        return true;
    unsigned char addr[16];
    bool v6 = false;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            std::memcpy(addr, a.s6_addr + 12, 4);
        } else {
            std::memcpy(addr, a.s6_addr, 16);
            v6 = true;
        }
    } else if (peer.ss_family == AF_INET) {
        std::memcpy(addr, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
    } else {
        return false;
    }
    // The family is compared first because an IPv4 peer sets only 4 bytes of addr, and a longer
    // IPv6 prefix would read the rest.
    for (const Rule& rule : r.list)
        if (rule.v6 == v6 && covers(rule, addr))
            return true;
    return false;
}

}  // namespace orbcore
