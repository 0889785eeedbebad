// Writes the seed corpora of the fuzz targets into the directory given
// (one subdirectory per target), from the messages a well-behaved client
// and the core's own encoders produce for the fuzz server's objects.
//   fuzz_make_seeds DIR
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "fuzz_support.h"
#include "poa_cdr.h"

using fuzzsup::RequestSpec;

namespace {

// Set once by main before the generators run; seed builds each path from it.
std::string out_dir;
// One count runs across all targets, so a number is not reused in another subdirectory, and at the
// end it is the total that main prints. It is raised before use, so the first file ends in
// seed-0001.
int counter = 0;

// Stores one input under the target's subdirectory. The result of mkdir is ignored because the
// directory already exists from a target's second seed on.
void seed(const char* target, const std::vector<uint8_t>& bytes)
{
    std::string dir = out_dir + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%04d", ++counter);
    fuzzsup::write_file(dir + name, bytes);
}

// A negative value keeps its two's complement bits through the cast. The byte order has to be that
// of the request that will carry the octets, since RequestSpec takes arguments already encoded.
std::vector<uint8_t> args_long(int32_t v, bool little)
{
    std::vector<uint8_t> a;
    fuzzsup::put_ulong(a, static_cast<uint32_t>(v), little);
    return a;
}

std::vector<uint8_t> args_string(const char* s, bool little)
{
    std::vector<uint8_t> a;
    fuzzsup::put_string(a, s, little);
    return a;
}

// Joins the bytes as they are, with no padding and no header adjusted, so each part has to be a
// complete GIOP message by itself.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs write on a fresh little-endian encoder (order flag 0) and copies the bytes out before the
// encoder is destroyed. Alignment in the result counts from its first octet.
std::vector<uint8_t> encoded(const std::function<void(CDR*)>& write)
{
    CDR* c = WZ_cdr_create_encoder(0);
    write(c);
    uint32_t len = 0;
    const unsigned char* d = WZ_cdr_data(c, &len);
    std::vector<uint8_t> out(d, d + len);
    WZ_cdr_destroy(c);
    return out;
}

// Crosses 11 calls with three GIOP minors and two byte orders, giving 66 requests with ids 1 to
// 66, then adds hand-picked connections and replies. Not every request is kept for every target;
// the conditions in the loop choose.
void messages(const fuzzsup::Server& s)
{
    struct Call {
        // Index into Server::keys: 0 the manager, 1 an account, 2 an object of the default
        // servant, 3 a system-id object, 4 the root POA.
        size_t object;
        const char* op;
        int args;   // 0 none, 1 long, 2 string, 3 interface id
    };
    const Call calls[] = {{1, "balance", 0}, {1, "deposit", 1}, {1, "withdraw", 1},
                          {0, "open", 2},    {0, "close", 2},   {2, "deposit", 1},
                          {3, "balance", 0}, {1, "_is_a", 3},   {0, "_non_existent", 0},
                          {4, "_interface", 0}, {2, "withdraw", 1}};
    uint32_t id = 1;
    for (const Call& call : calls) {
        for (uint8_t minor = 0; minor <= 2; ++minor) {
            for (bool little : {true, false}) {
                RequestSpec r;
                r.minor = minor;
                r.little = little;
                r.request_id = id++;
                r.key = s.keys[call.object];
                r.operation = call.op;
                if (call.args == 1) r.args = args_long(5, little);
                if (call.args == 2) r.args = args_string("bob", little);
                if (call.args == 3) r.args = args_string("IDL:Bank/Account:1.0", little);
                std::vector<uint8_t> m = fuzzsup::giop_request(r);
                // Keeps four of the six forms of each call: little-endian 1.0 and 1.1, and 1.2 in
                // both orders.
                if (little || minor == 2)
                    seed("fuzz_giop_message", m);
                if (minor == 2 || (little && minor == 0))
                    seed("fuzz_giop_stream", m);
                // GIOP 1.0 has no fragments, so only 1.1 (big-endian here) and 1.2 (little-endian)
                // are split. More than 40 octets means a body of at least 29 after the 12-octet
                // header, which cannot fit in one chunk of 24, so a real fragment follows.
                if (minor >= 1 && m.size() > 40 && little == (minor == 2))
                    seed("fuzz_giop_stream", fuzzsup::giop_fragmented(m, 24));
            }
        }
    }
    // One-way, a foreign key, and several messages on one connection.
    RequestSpec oneway;
    // The fields left alone keep their defaults, GIOP 1.2 and little-endian, which is why the
    // argument below is encoded with true.
    oneway.key = s.keys[1];
    oneway.operation = "deposit";
    oneway.response_expected = false;
    oneway.args = args_long(1, true);
    seed("fuzz_giop_message", fuzzsup::giop_request(oneway));
    RequestSpec foreign;
    foreign.key = {'n', 'o', 'b', 'o', 'd', 'y'};
    foreign.operation = "balance";
    seed("fuzz_giop_message", fuzzsup::giop_request(foreign));
    RequestSpec bal;
    bal.key = s.keys[1];
    bal.operation = "balance";
    // Only the locate request and the body-less messages follow minor; bal and oneway stay at 1.2,
    // so the first two streams mix versions. By GIOP numbering type 2 is CancelRequest and 5 is
    // CloseConnection, which therefore comes last.
    for (uint8_t minor = 0; minor <= 2; ++minor)
        seed("fuzz_giop_stream",
             concat({fuzzsup::giop_locate_request(minor, true, 9, s.keys[1]),
                     fuzzsup::giop_request(bal), fuzzsup::giop_simple(minor, 2),
                     fuzzsup::giop_request(oneway), fuzzsup::giop_simple(minor, 5)}));
    seed("fuzz_giop_stream", concat({fuzzsup::giop_request(bal), fuzzsup::giop_simple(2, 6)}));
    seed("fuzz_giop_stream", fuzzsup::giop_locate_request(2, false, 3, foreign.key));

    // Replies as a server sends them: normal, user and system exception.
    for (uint8_t minor : {0, 2}) {
        // Header of a little-endian Reply: magic, version, flag octet 1, message type 1, then four
        // octets for the size, filled in once the body is complete.
        std::vector<uint8_t> m = {'G', 'I', 'O', 'P', 1, minor, 1, 1, 0, 0, 0, 0};
        // Before 1.2 the empty service context list comes ahead of the request id and status; in
        // 1.2 it follows them. Status 2 announces a system exception.
        if (minor < 2) fuzzsup::put_ulong(m, 0);
        fuzzsup::put_ulong(m, 4);
        fuzzsup::put_ulong(m, 2);
        if (minor == 2) {
            // A 1.2 body starts on a multiple of 8 counted from the start of the header. Here 12 +
            // 3 * 4 = 24 already is one, so the loop adds nothing unless the fields before it
            // change.
            fuzzsup::put_ulong(m, 0);
            while (m.size() % 8) m.push_back(0);
        }
        // A system exception body is the repository id, the minor code and the completion status,
        // in that order; 1 is COMPLETED_NO.
        fuzzsup::put_string(m, "IDL:omg.org/CORBA/OBJECT_NOT_EXIST:1.0");
        fuzzsup::put_ulong(m, 0x5A580307);
        fuzzsup::put_ulong(m, 1);
        // The size field excludes the 12-octet header and sits at offset 8.
        uint32_t n = static_cast<uint32_t>(m.size() - 12);
        std::memcpy(&m[8], &n, 4);
        seed("fuzz_giop_message", m);
    }
}

void references(const fuzzsup::Server& s)
{
    for (size_t i = 0; i < s.objects.size(); ++i) {
        // The fuzz_reference target reads these as indexes into its operation table: 0 is balance,
        // 6 is _non_existent.
        for (uint8_t op : {0, 6}) {
            // An even first byte sends the rest to the target's object key reader.
            std::vector<uint8_t> key = {0, op};
            key.insert(key.end(), s.keys[i].begin(), s.keys[i].end());
            seed("fuzz_reference", key);
            std::vector<uint8_t> data = fuzzsup::reference_data(s.objects[i]->get_ref());
            // An odd first byte selects the reference data reader. The high half of the second
            // byte picks the interface, so 0x10 gives the manager Bank/Manager instead of
            // Bank/Account. The target takes the whole byte modulo 10 for the operation, so for
            // the manager 0x10 (16) gives index 6, _non_existent, and 0x16 (22) gives index 2,
            // withdraw.
            std::vector<uint8_t> rd = {1, static_cast<uint8_t>(op | (i == 0 ? 0x10 : 0))};
            rd.insert(rd.end(), data.begin(), data.end());
            seed("fuzz_reference", rd);
        }
        CORBA_Environment env{};
        char* ior = WZ_object_to_string(s.objects[i]->get_ref(), &env);
        if (ior) {
            // The terminating NUL is left out; the target makes its own C string from the bytes.
            seed("fuzz_ior_string", std::vector<uint8_t>(ior, ior + std::strlen(ior)));
            CORBA_free(ior);
        }
    }
    std::string loc = "corbaloc:iiop:127.0.0.1:" + std::to_string(s.port) + "/";
    // Every key octet is percent-escaped, printable or not, so a key with NULs or slashes still
    // forms one valid URL: 0x2f becomes %2f. The buffer holds exactly those three characters and
    // the NUL.
    for (uint8_t b : s.keys[1]) {
        char esc[4];
        std::snprintf(esc, sizeof esc, "%%%02x", b);
        loc += esc;
    }
    for (const std::string& t : {loc, std::string("corbaloc:iiop:[::1]:2809/abc"),
                                 std::string("corbaloc:iiop:localhost/key"), std::string("IOR:")})
        seed("fuzz_ior_string", std::vector<uint8_t>(t.begin(), t.end()));
}

void cdr(const fuzzsup::Server& s)
{
    void* ref = s.objects[1]->get_ref();
    // Mixes widths from one to eight octets so that reading it back has to skip alignment padding,
    // and ends with a nested encapsulation, whose begin and end calls must stay paired.
    std::vector<uint8_t> body = encoded([&](CDR* c) {
        unsigned char o = 7;
        uint16_t w = 'x';
        int16_t sh = -3;
        uint32_t ul = 42;
        uint64_t ull = 1ull << 40;
        double d = 2.5;
        char* str = const_cast<char*>("text");
        WZ_cdr_octet(c, &o);
        WZ_cdr_wchar(c, &w);
        WZ_cdr_short(c, &sh);
        WZ_cdr_unsigned_long(c, &ul);
        WZ_cdr_unsigned_long_long(c, &ull);
        WZ_cdr_double(c, &d);
        WZ_cdr_string(c, &str);
        CORBA_sequence_octet seq{3, 3, reinterpret_cast<unsigned char*>(const_cast<char*>("abc"))};
        WZ_cdr_octet_sequence(c, &seq);
        WZ_cdr_object(c, &ref);
        WZ_cdr_encapsulation_begin(c);
        WZ_cdr_unsigned_long(c, &ul);
        WZ_cdr_string(c, &str);
        WZ_cdr_encapsulation_end(c);
    });
    const uint8_t programs[][8] = {{0, 2, 3, 4, 5, 6, 7, 8},
                                   {0, 2, 3, 4, 5, 6, 7, 8},
                                   {9, 10, 4, 7, 11, 0, 0, 0}};
    // Each input is a zero byte, eight program bytes and then the stream, so the encoded body
    // starts at offset 9. The hand-written input further down keeps the same layout.
    for (const auto& p : programs) {
        std::vector<uint8_t> in = {0};
        in.insert(in.end(), p, p + 8);
        in.insert(in.end(), body.begin(), body.end());
        seed("fuzz_cdr_core", in);
    }
    std::vector<uint8_t> objs = encoded([&](CDR* c) { WZ_cdr_object(c, &ref); });
    std::vector<uint8_t> in = {0, 9, 9, 10, 4, 11, 7, 8, 0};
    in.insert(in.end(), objs.begin(), objs.end());
    seed("fuzz_cdr_core", in);

    // The binding's and the module's encoders.
    CORBA::Environment env;
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("alice");
    PortableServer::POAList list;
    list.length(2);
    // The list releases its elements when it goes, so it gets its own references and the server's
    // stay valid.
    list[0] = PortableServer::POA::_duplicate(s.root);
    list[1] = PortableServer::POA::_duplicate(s.accounts);
    CORBA::PolicyList policies;
    policies.length(2);
    policies[0] = s.root->create_lifespan_policy(PortableServer::PERSISTENT, env);
    policies[1] = s.root->create_thread_policy(PortableServer::ORB_CTRL_MODEL, env);
    PortableServer::POAManager_var mgr = s.root->the_POAManager(env);
    struct Item {
        uint8_t op;
        std::function<void(CDR*)> write;
    };
    // Each selector must stay paired with the encoder for the same type. The lambdas capture the
    // locals above by reference, so they have to run within this function.
    const Item items[] = {
        {0, [](CDR* c) { char* t = const_cast<char*>("name"); cdr_CORBA_string_cpp(c, &t); }},
        {1, [&](CDR* c) { CORBA::Object* o = s.objects[0]; WZ_cdr_object(c, o); }},
        {2, [&](CDR* c) { cdr_CORBA_PolicyList(c, &policies); }},
        {4, [&](CDR* c) { cdr_PortableServer_ObjectId(c, oid.operator->()); }},
        {5, [&](CDR* c) { cdr_PortableServer_POAList(c, &list); }},
        {6, [&](CDR* c) { PortableServer::ForwardRequest fr(s.objects[1]); cdr_PortableServer_ForwardRequest(c, &fr); }},
        {7, [](CDR* c) { PortableServer::POA::InvalidPolicy ip(3); cdr_PortableServer_POA_InvalidPolicy(c, &ip); }},
        {8, [&](CDR* c) { PortableServer::POA* p = s.root; cdr_PortableServer_POA(c, p); }},
        {9, [&](CDR* c) { PortableServer::POAManager* m = mgr.in(); cdr_PortableServer_POAManager(c, m); }},
        {11, [&](CDR* c) { CORBA::Object* o = policies[0].in(); WZ_cdr_object(c, o); }},
        {21, [](CDR* c) { PortableServer::POAManager::State st = PortableServer::POAManager::ACTIVE; cdr_PortableServer_POAManager_State(c, &st); }},
    };
    for (const Item& item : items) {
        std::vector<uint8_t> one = encoded(item.write);
        std::vector<uint8_t> in2 = {0, item.op, item.op, 4, 0};
        in2.insert(in2.end(), one.begin(), one.end());
        in2.insert(in2.end(), one.begin(), one.end());
        seed("fuzz_cdr_mapping", in2);
    }
}

// TypeCodes and anys of every kind, in both byte orders.
void anys(const fuzzsup::Server& s)
{
    CORBA::ORB* orb = s.orb;
    CORBA::StructMemberSeq members;
    members.length(2);
    members[0].name = "name";
    members[0].type = CORBA::TypeCode::_duplicate(CORBA::_tc_string);
    // A placeholder that stands for the enclosing struct. It is resolved when create_struct_tc
    // below is given the same repository id, so the two ids must match.
    CORBA::TypeCode_var self = orb->create_recursive_tc("IDL:Fuzz/Node:1.0");
    members[1].name = "kids";
    members[1].type = orb->create_sequence_tc(0, self);
    CORBA::TypeCode_var node = orb->create_struct_tc("IDL:Fuzz/Node:1.0", "Node", members);
    CORBA::UnionMemberSeq branches;
    branches.length(2);
    branches[0].name = "count";
    branches[0].label <<= CORBA::Long(1);
    branches[0].type = CORBA::TypeCode::_duplicate(CORBA::_tc_long);
    branches[1].name = "other";
    // An octet label of 0 is how CORBA marks the default branch, whatever the discriminator type.
    branches[1].label <<= CORBA::Any::from_octet(0);
    branches[1].type = CORBA::TypeCode::_duplicate(node);
    CORBA::TypeCode_var u = orb->create_union_tc("IDL:Fuzz/U:1.0", "U", CORBA::_tc_long, branches);
    CORBA::EnumMemberSeq names;
    names.length(2);
    names[0] = "a";
    names[1] = "b";
    CORBA::TypeCode_var e = orb->create_enum_tc("IDL:Fuzz/E:1.0", "E", names);
    CORBA::TypeCode_var arr = orb->create_array_tc(3, e);
    CORBA::TypeCode_var alias = orb->create_alias_tc("IDL:Fuzz/A:1.0", "A", arr);
    CORBA::TypeCode_var bounded = orb->create_sequence_tc(4, CORBA::_tc_double);
    CORBA::TypeCode_var ref = orb->create_interface_tc("IDL:Fuzz/I:1.0", "I");
    // These are borrowed pointers; the _var locals above own the created TypeCodes and must
    // outlive the loop.
    CORBA::TypeCode_ptr tcs[] = {CORBA::_tc_long, node, u, e, alias, bounded, ref, CORBA::_tc_any};

    std::vector<CORBA::Any> values(6);
    values[0] <<= CORBA::Long(7);
    values[1] <<= "text";
    values[2] <<= node.in();
    values[3] <<= values[0];
    // A Node with one kid, written by hand.
    values[4]._put(node, [](CDR* c, const void*) {
        // The octets must follow the Node TypeCode exactly: name, number of kids, then each kid in
        // the same form. This gives "root", 1, "kid", 0, and the final 0 ends the recursion.
        char* n = const_cast<char*>("root");
        char* k = const_cast<char*>("kid");
        uint32_t one = 1, none = 0;
        return WZ_cdr_string(c, &n) && WZ_cdr_unsigned_long(c, &one) && WZ_cdr_string(c, &k) &&
               WZ_cdr_unsigned_long(c, &none);
    }, nullptr);
    values[5] <<= s.objects[0];

    for (bool big : {false, true}) {
        // The first byte tells the target which order to decode in, so it must agree with the
        // encoder used for the body. The second is 0 for a TypeCode, 1 for an any.
        auto framed = [big](uint8_t what, const std::vector<uint8_t>& body) {
            std::vector<uint8_t> in = {static_cast<uint8_t>(big ? 1 : 0), what};
            in.insert(in.end(), body.begin(), body.end());
            return in;
        };
        auto written = [big](const std::function<void(CDR*)>& write) {
            CDR* c = WZ_cdr_create_encoder(big ? 1 : 0);
            write(c);
            uint32_t len = 0;
            const unsigned char* d = WZ_cdr_data(c, &len);
            std::vector<uint8_t> out(d, d + len);
            WZ_cdr_destroy(c);
            return out;
        };
        // With eight TypeCodes and six anys, each byte order yields 14 seeds.
        for (CORBA::TypeCode_ptr tc : tcs)
            seed("fuzz_typecode_any", framed(0, written([tc](CDR* c) {
                CORBA::TypeCode_ptr t = tc;
                WZ_cdr_TypeCode(c, &t);
            })));
        for (CORBA::Any& a : values)
            seed("fuzz_typecode_any", framed(1, written([&a](CDR* c) { WZ_cdr_any(c, &a); })));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // Has to be set before the first generator runs. The mkdir after it creates only the last path
    // component, so the parent must exist.
    out_dir = argv[1];
    ::mkdir(out_dir.c_str(), 0755);
    fuzzsup::Server& s = fuzzsup::server();
    // The order of these calls decides the file numbers; changing it renames the seeds.
    messages(s);
    references(s);
    cdr(s);
    anys(s);
    std::printf("%d seeds written to %s\n", counter, out_dir.c_str());
    return 0;
}
