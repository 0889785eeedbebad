/*
 * Sets up the one in-process Bank server that the fuzz targets talk to, and builds and checks the
 * GIOP messages that pass between them. The first call of server() runs start(), which creates the
 * ORB, the child POAs with their different servant policies, and the object references with their
 * keys; later calls return the same object. The message builders append to a byte vector whose
 * start is the CDR alignment origin: header() goes first with a zero size, the fields follow, and
 * patch_size() runs last. check_reply() tests what comes back, and check_failed() ends the
 * process.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bank.h"

namespace fuzzsup {

// Aborts rather than returns, because libFuzzer takes SIGABRT as a crash and keeps the input that
// led to it.
void check_failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::fflush(stderr);
    std::abort();
}

namespace {

class AccountServant : public POA_Bank::Account {
public:
    CORBA::Long balance() override { return value_; }
    void deposit(CORBA::Long amount) override
    {
        std::lock_guard<std::mutex> g(m_);
        // The sum is formed in uint32_t, so a fuzzed amount that overflows wraps around instead of
        // being undefined signed overflow.
        value_ = static_cast<CORBA::Long>(static_cast<uint32_t>(value_) + static_cast<uint32_t>(amount));
    }
    void withdraw(CORBA::Long amount) override
    {
        std::lock_guard<std::mutex> g(m_);
        // Only an amount above the balance is refused, and the exception carries that balance. A
        // negative amount passes: with value_ 0, an amount of -5 leaves 5, which is why the
        // subtraction below is unsigned too.
        if (amount > value_)
            throw Bank::Overdrawn(value_);
        value_ = static_cast<CORBA::Long>(static_cast<uint32_t>(value_) - static_cast<uint32_t>(amount));
    }

private:
    // Makes each read-and-update of value_ in deposit and withdraw one step; the default servant
    // in start() serves every id of its POA, so requests for different ids can meet here.
    std::mutex m_;
    CORBA::Long value_ = 0;
};

// Accounts come and go with every new id a fuzzed request names; each
// lives one second past its birth so that the process keeps a bounded set.
class Activator : public PortableServer::ServantActivator {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment& env) override
    {
        AccountServant* s = new AccountServant;
        s->set_timer(1, env);
        return s;
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override
    {
        // Every servant here came from its own new in incarnate, so it is given up without looking
        // at the flag for remaining activations.
        servant->servant_delete();
    }
};

class ManagerServant : public POA_Bank::Manager {
public:
    explicit ManagerServant(PortableServer::POA* accounts) : accounts_(accounts) {}
    // Only makes a reference and activates nothing, so any name works, known or new. The servant
    // appears when a request on that reference reaches the accounts POA and its Activator.
    Bank::Account_ptr open(const char* name) override
    {
        PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(name);
        CORBA::Object_var obj = accounts_->create_reference_with_id(oid.in(), Bank::Account::_repository_id);
        return Bank::Account::_narrow(obj);
    }
    void close(const char* name) override {}
    void shutdown() override {}  // not from a fuzzed client

private:
    // Not owned; the POA must outlive this servant.
    PortableServer::POA* accounts_;
};

// Creates a POA under root with one policy per letter in `which`; {'u', 'm'} gives user-chosen ids
// and a servant manager, and an empty list leaves the defaults. Each letter takes one slot of the
// list, so it needs a case in the switch. The child shares the root's POAManager, so activating
// that one manager opens them all.
PortableServer::POA* child(PortableServer::POA* root, const char* name,
                           std::initializer_list<int> which, CORBA::Environment& env)
{
    PortableServer::POAManager_var mgr = root->the_POAManager(env);
    CORBA::PolicyList pl;
    pl.length(static_cast<CORBA::ULong>(which.size()));
    CORBA::ULong i = 0;
    for (int w : which) {
        switch (w) {
        case 'u': pl[i] = root->create_id_assignment_policy(PortableServer::USER_ID, env); break;
        case 'm': pl[i] = root->create_request_processing_policy(PortableServer::USE_SERVANT_MANAGER, env); break;
        case 'd': pl[i] = root->create_request_processing_policy(PortableServer::USE_DEFAULT_SERVANT, env); break;
        case 'n': pl[i] = root->create_servant_retention_policy(PortableServer::NON_RETAIN, env); break;
        case 'M': pl[i] = root->create_id_uniqueness_policy(PortableServer::MULTIPLE_ID, env); break;
        case 'p': pl[i] = root->create_lifespan_policy(PortableServer::PERSISTENT, env); break;
        }
        ++i;
    }
    return root->create_POA(name, mgr, pl, env);
}

Server* start()
{
    Server* s = new Server;
    CORBA::Environment env;
    int argc = 0;
    s->orb = CORBA::ORB_init(argc, nullptr, nullptr, env);
    CORBA::Object* root = s->orb->resolve_initial_references("RootPOA", env);
    s->root = PortableServer::POA::_narrow(root);
    CORBA::release(root);
    // Keeps the default RETAIN policy, which a ServantActivator requires; a NON_RETAIN POA would
    // want a ServantLocator.
    s->accounts = child(s->root, "accounts", {'u', 'm'}, env);
    s->accounts->set_servant_manager(new Activator, env);
    // USE_DEFAULT_SERVANT requires MULTIPLE_ID, so 'd' and 'M' go together.
    s->defaults = child(s->root, "defaults", {'u', 'n', 'd', 'M', 'p'}, env);
    s->defaults->set_servant(new AccountServant, env);
    s->system = child(s->root, "system", {}, env);

    ManagerServant* manager = new ManagerServant(s->accounts);
    // The order of these pushes matters: targets pick objects by index, such as 1 for the "alice"
    // account behind the Activator, which must answer "balance".
    s->objects.push_back(s->root->servant_to_reference(manager, env));
    PortableServer::ObjectId_var a = PortableServer::string_to_ObjectId("alice");
    s->objects.push_back(
        s->accounts->create_reference_with_id(*a, Bank::Account::_repository_id, env));
    s->objects.push_back(
        s->defaults->create_reference_with_id(*a, Bank::Account::_repository_id, env));
    PortableServer::ObjectId_var sid = s->system->activate_object(new AccountServant, env);
    s->objects.push_back(s->system->id_to_reference(*sid, env));
    s->objects.push_back(CORBA::Object::_duplicate(s->root));
    // Fills keys in step with objects, so keys[i] is the object key of objects[i].
    for (CORBA::Object* o : s->objects) {
        uint32_t len = 0;
        unsigned char* k = ORBCTL_object_key(o->get_ref(), &len);
        s->keys.emplace_back(k, k + len);
        CORBA_free(k);
    }
    PortableServer::POAManager_var mgr = s->root->the_POAManager(env);
    // A new POAManager holds requests back, so activating it last lets none in before the servants
    // and references are in place.
    mgr->activate(env);
    s->port = ORBCTL_listen_port();
    return s;
}

}  // namespace

Server& server()
{
    // The static is initialised once even if threads race here, and the Server is never deleted,
    // so references to it stay valid until the process ends.
    static Server* s = start();
    return *s;
}

// Returns a copy of the reference's id data, or an empty vector when the core gives no sequence.
std::vector<uint8_t> reference_data(void* core_ref)
{
    CORBA_Environment env{};
    CORBA_sequence_octet* seq = CORBA_BOA_get_id(WZ_orb_boa(), core_ref, &env);
    std::vector<uint8_t> out;
    if (seq) {
        out.assign(seq->_buffer, seq->_buffer + seq->_length);
        CORBA_free(seq);
    }
    return out;
}

// Pads with zeros to a multiple of 4 counted from the start of `out`, then appends v in the chosen
// byte order. At size 21 it adds three zeros and the value takes bytes 24 to 27.
void put_ulong(std::vector<uint8_t>& out, uint32_t v, bool little)
{
    while (out.size() % 4)
        out.push_back(0);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * (little ? i : 3 - i))));
}

void put_string(std::vector<uint8_t>& out, const std::string& s, bool little)
{
    // The CDR length counts the closing NUL: "balance" is announced as 8 and followed by 8 bytes.
    put_ulong(out, static_cast<uint32_t>(s.size() + 1), little);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

namespace {
void put_octets(std::vector<uint8_t>& out, const std::vector<uint8_t>& v, bool little)
{
    put_ulong(out, static_cast<uint32_t>(v.size()), little);
    out.insert(out.end(), v.begin(), v.end());
}

void header(std::vector<uint8_t>& out, uint8_t minor, bool little, uint8_t type)
{
    const uint8_t h[12] = {'G', 'I', 'O', 'P', 1, minor, static_cast<uint8_t>(little ? 1 : 0), type,
                           0, 0, 0, 0};
    // Replaces whatever the vector held, which lets giop_fragmented reuse one buffer for each
    // fragment.
    out.assign(h, h + 12);
}

// Writes the byte count after the 12-byte header, so it must run after the last append. A size of
// 0x0102 becomes 02 01 00 00 in little-endian order and 00 00 01 02 in big-endian.
void patch_size(std::vector<uint8_t>& out, bool little)
{
    uint32_t n = static_cast<uint32_t>(out.size() - 12);
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<uint8_t>(n >> (8 * (little ? i : 3 - i)));
}
}  // namespace

std::vector<uint8_t> giop_request(const RequestSpec& r)
{
    std::vector<uint8_t> m;
    header(m, r.minor, r.little, 0);
    if (r.minor < 2) {
        put_ulong(m, 0, r.little);                    // no service contexts
        put_ulong(m, r.request_id, r.little);
        m.push_back(r.response_expected ? 1 : 0);
        // GIOP 1.1 has three reserved octets here. In 1.0 the alignment in put_octets adds three
        // zeros anyway, so the key length lands on offset 24 in both.
        if (r.minor == 1)
            m.insert(m.end(), 3, 0);
        put_octets(m, r.key, r.little);
        put_string(m, r.operation, r.little);
        put_ulong(m, 0, r.little);                    // requesting principal
        m.insert(m.end(), r.args.begin(), r.args.end());
    } else {
        put_ulong(m, r.request_id, r.little);
        // GIOP 1.2 has response flags in place of the boolean: 3 asks for a reply, 0 for none.
        m.push_back(r.response_expected ? 3 : 0);
        m.insert(m.end(), 3, 0);
        const uint8_t disc[2] = {0, 0};                // KeyAddr
        m.insert(m.end(), disc, disc + 2);
        put_octets(m, r.key, r.little);
        put_string(m, r.operation, r.little);
        put_ulong(m, 0, r.little);
        // Without arguments there is no body, so no padding is added either.
        if (!r.args.empty()) {
            while (m.size() % 8)   // the body starts 8-aligned from the message start
                m.push_back(0);
            m.insert(m.end(), r.args.begin(), r.args.end());
        }
    }
    patch_size(m, r.little);
    return m;
}

// Splits a whole message into a first part and Fragment messages of up to `chunk` payload bytes.
// It needs a full header in `message` and a chunk above zero, or the loop would not advance. A
// 40-byte GIOP 1.2 message with chunk 16 gives a first part of 28 bytes, then a fragment of 12
// header, 4 id and 12 payload bytes.
std::vector<uint8_t> giop_fragmented(const std::vector<uint8_t>& message, size_t chunk)
{
    uint8_t minor = message[5];
    bool little = (message[6] & 1) != 0;
    std::vector<uint8_t> out;
    size_t first = std::min(message.size(), 12 + chunk);
    std::vector<uint8_t> part(message.begin(), message.begin() + static_cast<long>(first));
    bool more = first < message.size();
    if (more)
        part[6] |= 2;
    patch_size(part, little);
    out.insert(out.end(), part.begin(), part.end());
    size_t at = first;
    uint32_t id = 0;
    // GIOP 1.2 fragments repeat the request id, read here from the first four body bytes, where a
    // 1.2 Request keeps it.
    if (minor == 2 && message.size() >= 16)
        for (int i = 0; i < 4; ++i)
            id |= uint32_t(message[12 + (little ? i : 3 - i)]) << (8 * i);
    while (at < message.size()) {
        size_t n = std::min(chunk, message.size() - at);
        header(part, minor, little, 7);
        if (minor == 2)
            put_ulong(part, id, little);
        part.insert(part.end(), message.begin() + static_cast<long>(at),
                    message.begin() + static_cast<long>(at + n));
        at += n;
        if (at < message.size())
            part[6] |= 2;
        patch_size(part, little);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::vector<uint8_t> giop_locate_request(uint8_t minor, bool little, uint32_t id,
                                         const std::vector<uint8_t>& key)
{
    std::vector<uint8_t> m;
    header(m, minor, little, 3);
    put_ulong(m, id, little);
    // The two zero bytes select KeyAddr, the 1.2 form of the target address.
    if (minor == 2)
        m.insert(m.end(), 2, 0);
    put_octets(m, key, little);
    patch_size(m, little);
    return m;
}

std::vector<uint8_t> giop_simple(uint8_t minor, uint8_t type)
{
    std::vector<uint8_t> m;
    header(m, minor, true, type);
    // The size stays zero, so this suits only messages that are a bare header, such as
    // CloseConnection.
    return m;
}

void check_reply(const ORBCTL_reply& r, bool made_here)
{
    if (!r.replied)
        return;
    // Replies made by this server must have status 0 to 3; one read from input may also use 4 and
    // 5, which GIOP 1.2 added.
    FUZZ_CHECK(r.status <= (made_here ? 3u : 5u));
    FUZZ_CHECK(r.body_length == 0 || r.body != nullptr);
    if (r.status == 2 && made_here) {
        // The core reads the id back from the reply it made: one of its own.
        FUZZ_CHECK(std::strncmp(r.exception_id, "IDL:CORBA/StExcep/", 18) == 0);
        // CORBA's completion status has three values, 0 to 2.
        FUZZ_CHECK(r.completed <= 2);
    }
}

// Replaces an existing file; if the path cannot be opened, the process exits with status 1.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace fuzzsup
