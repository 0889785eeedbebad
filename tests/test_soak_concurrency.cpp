// Soak: clients over loopback TCP call objects of several POAs while other
// threads activate and deactivate objects, condemn servants, set lifespans,
// create and destroy POAs and switch a POA manager between its states, and
// clients drop their connections in the middle of requests. Afterwards every
// answer must have been the right result or an exception the state
// explains, every servant the runtime deleted was deleted exactly once, and
// the server answers a final round of requests. Beside the load, hostile
// clients dribble requests, idle, leave large requests half-sent, send bytes
// that are no GIOP and pipeline requests they read only afterwards.
//
// SOAK_SECONDS sets the length of the load phase (default 15); scripts/soak
// runs it for ten minutes and more.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hardening_support.h"
#include "hostile_support.h"
#include "requests_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine (256 MiB by default)
// and would count as the process's own growth: keep it small. An
// ASAN_OPTIONS that names the quarantine still decides.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

// Holding goes through the core's queue group of this implementation name.
[[maybe_unused]] const int implid_set = (setenv("QJ_IMPLID", "SoakServer", 1), 0);

using hardtest::Answer;
using hardtest::Connection;
using hardtest::CountedServant;
using Clock = std::chrono::steady_clock;

// What a target's state can explain besides a normal reply.
enum Target { STABLE, CHURN, ACTIVATED, SHORT_LIVED, TARGET_COUNT };
const char* const kTargetNames[] = {"stable", "churn", "activated", "short-lived"};

int soak_seconds()
{
    const char* s = std::getenv("SOAK_SECONDS");
    int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : 15;
}

PortableServer::ObjectId oid(const std::string& text) { return reqtest::make_oid(text.c_str()); }

// Servants of the activator POA are made on demand and condemned when the
// POA etherealizes them.
class Activator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment&) override
    {
        return new CountedServant('a');
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase* servant, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override
    {
        if (auto* s = dynamic_cast<CountedServant*>(servant))
            s->mark('e');
        servant->servant_delete();
    }
};

// Servants that the activator made for a client whose connection went away
// are released; the churn POA's servants are the churn thread's to end.
class ReleaseOnDisconnect : public PortableServer::POAdisconnect {
public:
    std::atomic<long> offers{0};
    std::atomic<long> released{0};
    CORBA::Boolean release_instance(PortableServer::POA* poa, PortableServer::ServantBase*,
                                    PortableServer::ObjectId&, CORBA::Environment& env) override
    {
        ++offers;
        CORBA::String_var name = poa->the_name(env);
        if (std::strcmp(name.in(), "soak_activator") != 0)
            return 0;
        ++released;
        return 1;
    }
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = reqtest::root_poa();
        ASSERT_NE(root, nullptr);
        ASSERT_GT(ORBCTL_listen_port(), 0);
        PortableServer::POAManager_var rm = root->the_POAManager(env);
        rm->activate(env);

        churn_poa = child("soak_churn", nullptr, {{'a', PortableServer::USER_ID}});
        switching = churn_poa->the_POAManager(env);
        activator_poa = child("soak_activator", switching,
                              {{'a', PortableServer::USER_ID},
                               {'p', PortableServer::USE_SERVANT_MANAGER}});
        activator_poa->set_servant_manager(&activator, env);
        default_poa = child("soak_default", rm,
                            {{'a', PortableServer::USER_ID},
                             {'r', PortableServer::NON_RETAIN},
                             {'u', PortableServer::MULTIPLE_ID},
                             {'p', PortableServer::USE_DEFAULT_SERVANT}});
        default_servant = new CountedServant;
        default_poa->set_servant(default_servant, env);
        switching->activate(env);
        PortableServer::POAdisconnect::setDisconnect(&disconnect, env);

        for (int i = 0; i < kIds; ++i) {
            keys[STABLE].push_back(key_in(default_poa, "d" + std::to_string(i)));
            keys[CHURN].push_back(key_in(churn_poa, "c" + std::to_string(i)));
            keys[ACTIVATED].push_back(key_in(activator_poa, "a" + std::to_string(i)));
        }
        churn_owned.assign(kIds, nullptr);
    }

    void TearDown() override { PortableServer::POAdisconnect::setDisconnect(nullptr, env); }

    PortableServer::POA* child(const char* name, PortableServer::POAManager* mgr,
                               std::initializer_list<std::pair<char, int>> policies)
    {
        return reqtest::make_poa(root, name, policies, mgr);
    }

    static std::vector<uint8_t> key_in(PortableServer::POA* poa, const std::string& id)
    {
        CORBA::Environment e;
        CORBA::Object* ref = poa->create_reference_with_id(oid(id), "IDL:Soak/Ping:1.0", e);
        std::vector<uint8_t> key = hardtest::key_of(ref->get_ref());
        CORBA::release(ref);
        return key;
    }

    std::vector<uint8_t> pick(Target t, std::mt19937& rng)
    {
        std::lock_guard<std::mutex> g(keys_mutex);
        const std::vector<std::vector<uint8_t>>& list = keys[t];
        if (list.empty())
            return keys[STABLE][0];
        return list[rng() % list.size()];
    }

    // ---- the load ---------------------------------------------------------

    void note(Target t, const Answer& a)
    {
        std::string kind = a.name();
        if (a.kind == Answer::SYSTEM && (kind != "UNKNOWN" || t == ACTIVATED)) {
            char minor[16];
            std::snprintf(minor, sizeof minor, " 0x%08x", a.minor);
            kind += minor;
        }
        std::lock_guard<std::mutex> g(stats_mutex);
        ++answers[t][kind];
        ++requests;
    }

    void client(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::unique_ptr<Connection> conn;
        while (!stop.load()) {
            if (!conn || !conn->open() || rng() % 40 == 0)
                conn.reset(new Connection);
            Target t = static_cast<Target>(rng() % TARGET_COUNT);
            std::vector<uint8_t> key = pick(t, rng);
            unsigned roll = rng() % 100;
            if (roll < 4) {
                // The client goes away while its request runs or waits.
                conn->send(hardtest::request_message(1, key, "ping"));
                conn->drop();
                ++dropped;
                continue;
            }
            if (roll < 6) {
                std::vector<uint8_t> m = hardtest::request_message(1, key, "ping");
                conn->send_part(m, 1 + rng() % (m.size() - 1));
                conn->drop();
                ++dropped;
                continue;
            }
            note(t, conn->call(key, "ping"));
        }
    }

    // Activates, deactivates, condemns and gives lifespans to the objects of
    // the churn POA, and deactivates objects of the activator POA.
    void churner(unsigned seed)
    {
        std::mt19937 rng(seed);
        CORBA::Environment e;
        while (!stop.load()) {
            int i = static_cast<int>(rng() % kIds);
            PortableServer::ObjectId id = oid("c" + std::to_string(i));
            try {
                CountedServant*& owned = churn_owned[i];
                switch (rng() % 5) {
                case 0:
                case 1:
                    if (!owned) {
                        CountedServant* s = new CountedServant('c');
                        try {
                            churn_poa->activate_object_with_id(id, s, e);
                            owned = s;
                        } catch (...) {
                            s->mark('x');
                            s->servant_delete();   // never active: condemned at once
                            throw;
                        }
                    }
                    break;
                case 2:
                    if (owned) {
                        // Deactivated, then condemned: the runtime deletes it once
                        // no request runs in it any more.
                        CountedServant* s = owned;
                        owned = nullptr;
                        s->mark('d');
                        try {
                            churn_poa->deactivate_object(id, e);
                        } catch (...) {
                            s->servant_delete();
                            throw;
                        }
                        s->servant_delete();
                    }
                    break;
                case 3:
                    if (owned) {
                        // Condemned while active: requests now meet OBJECT_NOT_EXIST
                        // until the tick deletes it and its entry.
                        CountedServant* s = owned;
                        owned = nullptr;
                        s->mark('k');
                        s->servant_delete();
                    }
                    break;
                default:
                    if (owned) {
                        CountedServant* s = owned;
                        owned = nullptr;
                        s->mark('t');
                        s->set_timer(1, e);   // the tick ends it
                    }
                    break;
                }
                if (rng() % 4 == 0) {
                    PortableServer::ObjectId aid = oid("a" + std::to_string(rng() % kIds));
                    activator_poa->deactivate_object(aid, e);
                }
            } catch (const CORBA::Exception& ex) {
                std::lock_guard<std::mutex> g(stats_mutex);
                ++app_exceptions[ex.id()];
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 800));
        }
    }

    // Switches the churn POAs' manager between active, holding and
    // discarding (never to inactive, which is final).
    void switcher(unsigned seed)
    {
        std::mt19937 rng(seed);
        CORBA::Environment e;
        while (!stop.load()) {
            try {
                switch (rng() % 4) {
                case 0: switching->hold_requests(0, e); break;
                case 1: switching->discard_requests(rng() % 2, e); break;
                default: switching->activate(e); break;
                }
            } catch (const CORBA::Exception& ex) {
                std::lock_guard<std::mutex> g(stats_mutex);
                ++app_exceptions[ex.id()];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 30));
        }
        switching->activate(e);
    }

    // Creates a POA with one object, lets clients call it for a moment and
    // destroys it again; its key stays among the targets for a while.
    void poa_cycler(unsigned seed)
    {
        std::mt19937 rng(seed);
        CORBA::Environment e;
        PortableServer::POAManager_var rm = root->the_POAManager(e);
        int n = 0;
        while (!stop.load()) {
            std::string name = "soak_short" + std::to_string(++n);
            CountedServant* s = nullptr;
            try {
                PortableServer::POA* poa =
                    child(name.c_str(), rm, {{'a', PortableServer::USER_ID}});
                s = new CountedServant('s');
                poa->activate_object_with_id(oid("s"), s, e);
                std::vector<uint8_t> key = key_in(poa, "s");
                {
                    std::lock_guard<std::mutex> g(keys_mutex);
                    keys[SHORT_LIVED].push_back(key);
                    if (keys[SHORT_LIVED].size() > 6)
                        keys[SHORT_LIVED].erase(keys[SHORT_LIVED].begin());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
                if (!destroy_under_load) {
                    // Destroy waits for no request: clients leave the POA alone
                    // while it goes, and find it gone afterwards.
                    {
                        std::lock_guard<std::mutex> g(keys_mutex);
                        auto& list = keys[SHORT_LIVED];
                        list.erase(std::remove(list.begin(), list.end(), key), list.end());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                }
                poa->destroy(rng() % 2, rng() % 2, e);
                if (!destroy_under_load) {
                    std::lock_guard<std::mutex> g(keys_mutex);
                    keys[SHORT_LIVED].push_back(key);
                }
                CORBA::release(poa);
                ++poas_cycled;
            } catch (const CORBA::Exception& ex) {
                std::lock_guard<std::mutex> g(stats_mutex);
                ++app_exceptions[ex.id()];
            }
            if (s) {
                s->mark('y');
                s->servant_delete();
            }
        }
    }

    // Collocated requests on simulated connections that open and close
    // (the layer hears of each close).
    void local_client(unsigned seed)
    {
        std::mt19937 rng(seed);
        const unsigned char addr[4] = {127, 0, 0, 2};
        while (!stop.load()) {
            int32_t fd = ORBCTL_connection_open(0, addr);
            for (int k = 0; k < 20 && !stop.load(); ++k) {
                Target t = rng() % 2 ? ACTIVATED : STABLE;
                std::vector<uint8_t> key = pick(t, rng);
                ORBCTL_reply r;
                Answer a;
                if (ORBCTL_request_key(fd, key.data(), static_cast<uint32_t>(key.size()), "ping", 1,
                                       nullptr, 0, &r) && r.replied) {
                    a.kind = r.status == 0 ? Answer::NORMAL
                                           : r.status == 2 ? Answer::SYSTEM : Answer::OTHER;
                    a.id = r.exception_id;
                    a.minor = r.minor;
                }
                ORBCTL_reply_free(&r);
                note(t, a);
            }
            ORBCTL_connection_close(fd);
        }
    }

    // ---- hostile clients ----------------------------------------------------

    // A few connections of each lasting kind stay open; one the server
    // closes is counted and replaced. Now and then a connection sends bytes
    // that are no GIOP (the server must close it), or pipelines requests and
    // reads the answers only once all are sent (each must be answered).
    void hostile_client(unsigned seed)
    {
        std::mt19937 rng(seed);
        const int port = ORBCTL_listen_port();
        const std::vector<uint8_t> stable = keys[STABLE][0];
        const std::vector<uint8_t> ping = hardtest::request_message(1, stable, "ping");
        std::vector<uint8_t> half = hostile::large_request(1, stable, "ping", 1u << 20);
        half.resize(256 * 1024);
        enum Kind { SLOW, IDLE, HALF, KINDS };
        struct Lasting {
            Kind kind;
            int fd = -1;
            size_t sent = 0;
        };
        std::vector<Lasting> lasting;
        for (Kind k : {SLOW, IDLE, HALF})
            for (int i = 0; i < (k == HALF ? 2 : 4); ++i)
                lasting.push_back({k});
        auto open = [&](Lasting& c) {
            c.fd = hostile::connect_to(port);
            c.sent = 0;
            if (c.fd >= 0 && c.kind == HALF)
                c.sent = hostile::send_within(c.fd, half.data(), half.size(), 1000);
            if (c.fd >= 0)
                ++hostile_opened[c.kind];
        };
        while (!stop.load()) {
            for (Lasting& c : lasting) {
                if (c.fd < 0) {
                    open(c);
                    continue;
                }
                pollfd p{c.fd, POLLIN, 0};
                if (::poll(&p, 1, 0) != 0) {   // closed (maybe after CloseConnection), or answered
                    const std::vector<uint8_t> m = hostile::read_message(c.fd, 100);
                    if (m.size() > 7 && m[7] == 1)
                        ++hostile_answered[c.kind];
                    else
                        ++hostile_closed[c.kind];
                    ::close(c.fd);
                    c.fd = -1;
                } else if (c.kind == SLOW && c.sent < ping.size()) {
                    c.sent += hostile::send_within(c.fd, &ping[c.sent], 1, 0);
                }
            }
            const unsigned roll = rng() % 40;
            if (roll == 0) {
                std::vector<uint8_t> junk(64);
                for (uint8_t& b : junk)
                    b = static_cast<uint8_t>(rng());
                junk[0] = 'X';
                const int fd = hostile::connect_to(port);
                if (fd >= 0) {
                    hostile::send_within(fd, junk.data(), junk.size(), 1000);
                    ++garbage_sent;
                    if (hostile::wait_for_close(fd, 5000).closed)
                        ++garbage_closed;
                    ::close(fd);
                }
            } else if (roll == 1) {
                pipeline(port, stable);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (Lasting& c : lasting)
            if (c.fd >= 0)
                ::close(c.fd);
    }

    void pipeline(int port, const std::vector<uint8_t>& key)
    {
        const int count = 200;
        const int fd = hostile::connect_to(port);
        if (fd < 0)
            return;
        std::vector<uint8_t> all;
        for (int i = 1; i <= count; ++i) {
            const std::vector<uint8_t> m = hardtest::request_message(static_cast<uint32_t>(i), key, "ping");
            all.insert(all.end(), m.begin(), m.end());
        }
        // Sent before anything is read: the server may stop reading for a
        // while, but the socket buffers take 200 small requests.
        const bool sent = hostile::send_within(fd, all.data(), all.size(), 10000) == all.size();
        hostile::MessageReader reader(fd);
        int answered = 0;
        for (; sent && answered < count; ++answered) {
            const std::string outcome = hostile::reply_outcome(reader.next(10000));
            if (outcome.empty())
                break;
            std::lock_guard<std::mutex> g(stats_mutex);
            ++pipeline_answers[outcome];
        }
        ::close(fd);
        ++pipelines;
        pipeline_unanswered += count - answered;
    }

    // ---- the checks -------------------------------------------------------

    // The answers each target's state explains. All POAs share the default
    // POA manager, so its discarding state reaches every target. A request
    // that finds no POA or, in a POA without a servant manager, no usable
    // servant reaches the client as UNKNOWN.
    static bool explained(Target t, const std::string& kind)
    {
        if (kind == "NORMAL" || kind == "TRANSIENT 0x5a580301")
            return true;
        switch (t) {
        case STABLE: return false;
        case CHURN:        // not active, or condemned while active
            return kind == "UNKNOWN" || kind == "OBJECT_NOT_EXIST 0x5a580307";
        case ACTIVATED:    // condemned by etherealize or a disconnect
            return kind == "OBJECT_NOT_EXIST 0x5a580307" ||
                   (!strict() && kind == "UNKNOWN 0x00000000");
        case SHORT_LIVED:  // its POA is being destroyed or is gone
            return kind == "UNKNOWN" || kind == "OBJECT_NOT_EXIST 0x5a580307";
        default: return false;
        }
    }

    // SOAK_STRICT=1 also fails on the two faults still open around
    // concurrent incarnations of one id in the activator POA: a rare UNKNOWN
    // (minor 0) for a request on such an object, and servants the activator
    // made that end up in no map (deactivation by id empties one entry of
    // the id in every block of the map, also other servants' entries of that
    // id, which are then never etherealized).
    static bool strict()
    {
        const char* v = std::getenv("SOAK_STRICT");
        return v && std::atoi(v) != 0;
    }
    // SOAK_DESTROY_UNDER_LOAD=1: clients keep calling a POA while it is
    // destroyed (a request that has found the POA may then use its freed
    // record: destroy does not wait for the requests in the POA).
    const bool destroy_under_load = [] {
        const char* v = std::getenv("SOAK_DESTROY_UNDER_LOAD");
        return v && std::atoi(v) != 0;
    }();
    static const int kIds = 12;
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
    PortableServer::POA* churn_poa = nullptr;
    PortableServer::POA* activator_poa = nullptr;
    PortableServer::POA* default_poa = nullptr;
    PortableServer::POAManager_var switching;
    CountedServant* default_servant = nullptr;
    Activator activator;
    ReleaseOnDisconnect disconnect;

    std::mutex keys_mutex;
    std::vector<std::vector<uint8_t>> keys[TARGET_COUNT];
    std::vector<CountedServant*> churn_owned;   // churner thread only

    std::atomic<bool> stop{false};
    std::atomic<long> dropped{0};
    std::atomic<long> poas_cycled{0};
    std::mutex stats_mutex;
    long requests = 0;
    std::map<std::string, long> answers[TARGET_COUNT];
    std::map<std::string, long> app_exceptions;
    // The hostile clients' counts, per lasting kind (slow, idle, half-sent).
    std::atomic<long> hostile_opened[3] = {}, hostile_closed[3] = {}, hostile_answered[3] = {};
    std::atomic<long> garbage_sent{0}, garbage_closed{0}, pipelines{0}, pipeline_unanswered{0};
    std::map<std::string, long> pipeline_answers;   // under stats_mutex
};

TEST_F(Soak, ClientsAndChurnOverTcp)
{
    const long made_before = CountedServant::made.load() - 1;   // the default servant is ours
    const long deleted_before = CountedServant::deleted.load();
    const long rss_start = hardtest::rss_kib();
    const int seconds = soak_seconds();

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back([this, i] { client(100 + i); });
    threads.emplace_back([this] { local_client(200); });
    threads.emplace_back([this] { churner(300); });
    threads.emplace_back([this] { switcher(400); });
    threads.emplace_back([this] { poa_cycler(500); });
    threads.emplace_back([this] { hostile_client(600); });

    const auto end = Clock::now() + std::chrono::seconds(seconds);
    // The memory the load settles at: taken once a fifth of it has run.
    const auto warm = Clock::now() + std::chrono::milliseconds(seconds * 200);
    long rss_mid_max = rss_start, threads_max = 0, rss_warm = -1;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (rss_warm < 0 && Clock::now() >= warm)
            rss_warm = hardtest::rss_kib();
        rss_mid_max = std::max(rss_mid_max, hardtest::rss_kib());
        threads_max = std::max(threads_max, hostile::figures_of(::getpid()).threads);
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();

    // Final round: the manager is active again; every object answers.
    CORBA::Environment e;
    switching->activate(e);
    for (int i = 0; i < kIds; ++i) {
        PortableServer::ObjectId id = oid("c" + std::to_string(i));
        try {
            churn_poa->deactivate_object(id, e);
        } catch (const CORBA::Exception&) {
        }
        if (churn_owned[i]) {
            churn_owned[i]->servant_delete();
            churn_owned[i] = nullptr;
        }
    }
    // Deactivation may still be under way for condemned servants: the next
    // ticks remove them; then fresh servants take the ids.
    for (int k = 0; k < 3; ++k)
        ORBCTL_tick();
    for (int i = 0; i < kIds; ++i) {
        PortableServer::ObjectId id = oid("c" + std::to_string(i));
        CountedServant* s = new CountedServant('f');
        try {
            churn_poa->activate_object_with_id(id, s, e);
        } catch (const CORBA::Exception& ex) {
            s->servant_delete();
            FAIL() << "c" << i << " could not be activated again: " << ex.id();
        }
        churn_owned[i] = s;
    }
    {
        Connection conn;
        for (Target t : {STABLE, CHURN, ACTIVATED})
            for (const std::vector<uint8_t>& key : keys[t]) {
                Answer a = conn.call(key, "ping");
                EXPECT_EQ(a.name(), "NORMAL") << kTargetNames[t];
            }
    }

    // Take everything down; the runtime deletes what was condemned.
    try {
        for (int i = 0; i < kIds; ++i) {
            churn_poa->deactivate_object(oid("c" + std::to_string(i)), e);
            churn_owned[i]->servant_delete();
        }
        for (PortableServer::POA* p : {churn_poa, activator_poa, default_poa}) {
            p->destroy(1, 1, e);
            CORBA::release(p);
        }
    } catch (const CORBA::Exception& ex) {
        FAIL() << "taking the POAs down raised " << ex.id();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (CountedServant::deleted.load() - deleted_before < CountedServant::made.load() - 1 - made_before &&
           Clock::now() < deadline) {
        ORBCTL_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int shown = 0;
    for (const std::string& line : CountedServant::alive())
        if (line.find("origin ?") == std::string::npos && ++shown <= 10)   // the default servant is ours
            std::printf("soak: still alive: %s\n", line.c_str());
    delete default_servant;   // no POA uses it any more
    long orphans = 0;   // made by the activator, in no map, never condemned
    for (const std::string& line : CountedServant::alive())
        if (line.find("origin a last - ") != std::string::npos &&
            line.find("condemned 0") != std::string::npos)
            ++orphans;
    const long made = CountedServant::made.load() - made_before;
    const long deleted = CountedServant::deleted.load() - deleted_before;

    // The report.
    std::printf("soak: %d s, %ld requests answered, %ld dropped mid-request, %ld POAs created "
                "and destroyed, %ld disconnect offers (%ld released)\n",
                seconds, requests, dropped.load(), poas_cycled.load(), disconnect.offers.load(),
                disconnect.released.load());
    for (int t = 0; t < TARGET_COUNT; ++t)
        for (const auto& kv : answers[t])
            std::printf("soak: %-12s %-18s %ld\n", kTargetNames[t], kv.first.c_str(), kv.second);
    for (const auto& kv : app_exceptions)
        std::printf("soak: application call raised %s: %ld\n", kv.first.c_str(), kv.second);
    std::printf("soak: servants made %ld, deleted %ld, deleted twice %ld, lost by the activator "
                "POA %ld\n",
                made, deleted, CountedServant::deleted_twice.load(), orphans);
    const long rss_end = hardtest::rss_kib();
    std::printf("soak: RSS start %ld KiB, after warm-up %ld KiB, highest during load %ld KiB, end "
                "%ld KiB, peak %ld KiB\n",
                rss_start, rss_warm, rss_mid_max, rss_end, hardtest::peak_rss_kib());
    std::printf("soak: threads highest during load %ld (the test's own included)\n", threads_max);
    const char* const kinds[] = {"slow", "idle", "half-sent"};
    for (int k = 0; k < 3; ++k)
        std::printf("soak: hostile %-9s connections opened %ld, closed by the server %ld, answered %ld\n",
                    kinds[k], hostile_opened[k].load(), hostile_closed[k].load(),
                    hostile_answered[k].load());
    std::printf("soak: hostile garbage connections %ld, closed by the server %ld\n",
                garbage_sent.load(), garbage_closed.load());
    std::printf("soak: hostile pipelines %ld of 200 requests, unanswered %ld\n", pipelines.load(),
                pipeline_unanswered.load());
    for (const auto& kv : pipeline_answers)
        std::printf("soak: hostile pipeline answer %-12s %ld\n", kv.first.c_str(), kv.second);
    std::fflush(stdout);

    for (int t = 0; t < TARGET_COUNT; ++t)
        for (const auto& kv : answers[t])
            EXPECT_TRUE(explained(static_cast<Target>(t), kv.first))
                << kTargetNames[t] << " got " << kv.first << " " << kv.second << " times";
    EXPECT_GT(answers[STABLE]["NORMAL"], 0);
    EXPECT_EQ(garbage_closed.load(), garbage_sent.load()) << "connections that sent no GIOP left open";
    EXPECT_EQ(pipeline_unanswered.load(), 0);
    for (const auto& kv : pipeline_answers)
        EXPECT_TRUE(kv.first == "NORMAL" || kv.first == "TRANSIENT")
            << "a pipelined request got " << kv.first << " " << kv.second << " times";
    EXPECT_EQ(CountedServant::deleted_twice.load(), 0);
    EXPECT_EQ(deleted + (strict() ? 0 : orphans), made);
    // Memory goes back: what the load (large half-sent requests among it)
    // took after warming up is given back by its end.
    if (rss_warm > 0)
        EXPECT_LE(rss_end - rss_warm, 64L * 1024) << "KiB more at the end than after warm-up";
}

}  // namespace
