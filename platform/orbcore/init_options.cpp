// The options of ORB_init and the configured initial references.
//
// Owns the table of "-ORB" options (each one takes a value: the next
// argument) and the initial references configured by "-ORBInitRef
// Name=URL", "-ORBDefaultInitRef URL" and their environment settings
// ORB_INIT_REF and ORB_DEFAULT_INIT_REF. Locks: its own mutex, taken alone
// (no other lock is taken under it, none is held when it is taken).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core_internal.h"
#include "access_rules.h"
#include "tls_transport.h"
#include "engine.h"

namespace orbcore {
namespace {

struct InitRefs {
    std::mutex m;
    std::map<std::string, std::string> urls;   // -ORBInitRef over ORB_INIT_REF
    std::string default_url;                    // -ORBDefaultInitRef over ORB_DEFAULT_INIT_REF
};

InitRefs& init_refs()
{
    static InitRefs* r = new InitRefs;
    return *r;
}

// "Name=URL" with both parts non-empty.
bool split_init_ref(const std::string& text, std::string* name, std::string* url)
{
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        return false;
    *name = text.substr(0, eq);
    *url = text.substr(eq + 1);
    return true;
}

bool take_init_ref(const char* value)
{
    std::string name, url;
    if (!split_init_ref(value, &name, &url))
        return false;
    std::lock_guard<std::mutex> lock(init_refs().m);
    init_refs().urls[name] = url;
    return true;
}

bool take_default_init_ref(const char* value)
{
    std::lock_guard<std::mutex> lock(init_refs().m);
    init_refs().default_url = value;
    return true;
}

bool take_listen(const char* value)
{
    set_listen_setting(value);
    return true;
}
bool listen_shape(const char* value, std::string* why) { return listen_form_ok(value, why); }

bool take_trace(const char* value)
{
    WZ_sys_params.logging = std::strcmp(value, "1") == 0 ? 1 : 0;
    return true;
}

// A value that its option cannot take.
bool init_ref_shape(const char* value, std::string*)
{
    std::string name, url;
    return split_init_ref(value, &name, &url);
}
bool any_value(const char*, std::string*) { return true; }

bool plain_number(const char* value, std::string*)
{
    char* end = nullptr;
    std::strtoul(value, &end, 10);
    return *value && std::isdigit(static_cast<unsigned char>(*value)) && *end == '\0';
}

bool take_request_timeout(const char* value)
{
    return engine_setting_set("ORB_REQUEST_TIMEOUT_MS", std::strtoull(value, nullptr, 10));
}

bool take_connect_timeout(const char* value)
{
    return engine_setting_set("ORB_CONNECT_TIMEOUT_MS", std::strtoull(value, nullptr, 10));
}
// The TLS settings (tls_transport.cpp), by the option's name.
bool check_tls_verify(const char* v, std::string*) { return tls_option_check("-ORBTLSVerify", v); }
bool check_tls_only(const char* v, std::string*) { return tls_option_check("-ORBTLSOnly", v); }
bool take_tls_listen(const char* v) { return tls_option_set("-ORBListenTLS", v); }
bool take_tls_cert(const char* v) { return tls_option_set("-ORBTLSCert", v); }
bool take_tls_key(const char* v) { return tls_option_set("-ORBTLSKey", v); }
bool take_tls_ca(const char* v) { return tls_option_set("-ORBTLSCA", v); }
bool take_tls_verify(const char* v) { return tls_option_set("-ORBTLSVerify", v); }
bool take_tls_only(const char* v) { return tls_option_set("-ORBTLSOnly", v); }

bool allow_shape(const char* v, std::string* why) { return access_rules_form_ok(v, why); }
bool take_allow(const char* v)
{
    access_rules_set_text(v);
    return true;
}

// The options of ORB_init. `check` looks at a value without keeping it;
// `apply` keeps it. All of a call's options are checked before any is
// applied, so a refused call changes nothing.
struct Option {
    const char* name;
    bool (*check)(const char* value, std::string* why);   // *why: what is wrong, if it says
    bool (*apply)(const char* value);
};
const Option kOptions[] = {
    {"-ORBListen", listen_shape, take_listen},
    {"-ORBTrace", any_value, take_trace},
    {"-ORBInitRef", init_ref_shape, take_init_ref},
    {"-ORBDefaultInitRef", any_value, take_default_init_ref},
    {"-ORBRequestTimeout", plain_number, take_request_timeout},
    {"-ORBConnectTimeout", plain_number, take_connect_timeout},
    {"-ORBAllow", allow_shape, take_allow},
    {"-ORBListenTLS", listen_shape, take_tls_listen},
    {"-ORBTLSCert", any_value, take_tls_cert},
    {"-ORBTLSKey", any_value, take_tls_key},
    {"-ORBTLSCA", any_value, take_tls_ca},
    {"-ORBTLSVerify", check_tls_verify, take_tls_verify},
    {"-ORBTLSOnly", check_tls_only, take_tls_only},
};

const Option* find_option(const char* arg)
{
    for (const Option& o : kOptions)
        if (std::strcmp(o.name, arg) == 0)
            return &o;
    return nullptr;
}

void refuse(const char* what, const char* arg, CORBA_Environment* env, const char* value = nullptr,
            const std::string& why = std::string())
{
    if (why.empty())
        std::fprintf(stderr, "ORB_init: %s %s\n", what, arg);
    else
        std::fprintf(stderr, "ORB_init: %s %s \"%s\": %s\n", what, arg, value, why.c_str());
    set_system(env, "BAD_PARAM", WZ_MINOR_BAD_OPTION, CORBA_COMPLETED_NO);
}

}  // namespace

bool take_init_options(int* argc, char** argv, CORBA_Environment* env)
{
    if (!argc || !argv || *argc <= 0)
        return true;
    struct Taken {
        const Option* option;
        const char* value;
    };
    std::vector<Taken> taken;
    for (int i = 1; i < *argc; ++i) {
        const char* a = argv[i];
        if (!a || std::strncmp(a, "-ORB", 4) != 0)
            continue;
        const Option* o = find_option(a);
        if (!o) {
            refuse("unknown option", a, env);
            return false;
        }
        if (i + 1 >= *argc || !argv[i + 1]) {
            refuse("no value for option", a, env);
            return false;
        }
        std::string why;
        if (!o->check(argv[i + 1], &why)) {
            refuse("bad value for option", a, env, argv[i + 1], why);
            return false;
        }
        taken.push_back({o, argv[++i]});
    }
    // A listen setting from the environment that no option replaces is
    // refused here too, before the listener first needs it.
    bool listen_given = false;
    for (const Taken& t : taken)
        listen_given = listen_given || t.option->apply == take_listen;
    std::string why;
    const std::string listen = listen_setting();
    if (!listen_given && !listen_form_ok(listen, &why)) {
        refuse("bad value for", "ORB_LISTEN", env, listen.c_str(), why);
        return false;
    }
    for (const Taken& t : taken)
        t.option->apply(t.value);
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        if (argv[i] && std::strncmp(argv[i], "-ORB", 4) == 0) {
            ++i;
            continue;
        }
        argv[out++] = argv[i];
    }
    for (int i = out; i < *argc; ++i)
        argv[i] = nullptr;
    *argc = out;
    return true;
}

void init_refs_load()
{
    // ORB_INIT_REF: "Name=URL" entries separated by white space (URLs hold
    // none: a space in a key is written %20). A malformed entry is skipped.
    if (const char* v = std::getenv("ORB_INIT_REF")) {
        std::string all(v);
        size_t at = 0;
        while (at < all.size()) {
            size_t start = all.find_first_not_of(" \t\n", at);
            if (start == std::string::npos)
                break;
            size_t end = all.find_first_of(" \t\n", start);
            if (end == std::string::npos)
                end = all.size();
            take_init_ref(all.substr(start, end - start).c_str());
            at = end;
        }
    }
    if (const char* v = std::getenv("ORB_DEFAULT_INIT_REF"))
        take_default_init_ref(v);
}

bool init_ref_url(const char* name, std::string* url)
{
    InitRefs& r = init_refs();
    std::lock_guard<std::mutex> lock(r.m);
    auto it = r.urls.find(name);
    if (it == r.urls.end())
        return false;
    *url = it->second;
    return true;
}

bool default_init_ref_url(const char* name, std::string* url)
{
    std::string base;
    {
        InitRefs& r = init_refs();
        std::lock_guard<std::mutex> lock(r.m);
        base = r.default_url;
    }
    if (base.empty())
        return false;
    // corbaloc and corbaname add the name as their key or as their name.
    bool named = std::strncmp(base.c_str(), "corbaname:", 10) == 0;
    std::string id;
    for (const char* p = name; *p; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (named && std::strchr("/.\\", ch)) {
            id += "%5c";   // a name's own escape: '\' before the character
            id += *p;
        } else if (std::isalnum(ch) || std::strchr(";/:?@&=+$,-_.!~*'()", ch)) {
            id += *p;
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02x", ch);
            id += esc;
        }
    }
    *url = base + (named ? "#" : "/") + id;
    return true;
}

std::vector<std::string> init_ref_names()
{
    InitRefs& r = init_refs();
    std::lock_guard<std::mutex> lock(r.m);
    std::vector<std::string> names;
    for (auto& kv : r.urls)
        names.push_back(kv.first);
    return names;
}

}  // namespace orbcore
