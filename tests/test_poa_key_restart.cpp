// Object keys across a restart: the keys of a server process's references
// on PERSISTENT POAs (system and user ids, a nested POA) reach the same
// objects in a new process of the same program, whose servant activators
// are asked for the same ids; the keys of its TRANSIENT POAs' references
// reach nothing there, although the new process has objects of the same
// POA names and ids. The earlier process is a child started from this test
// program; the test itself is the new one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "requests_support.h"

using namespace reqtest;

namespace {

using PortableServer::PERSISTENT;
using PortableServer::SYSTEM_ID;
using PortableServer::USE_SERVANT_MANAGER;
using PortableServer::USER_ID;

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<unsigned char> unhex(const std::string& text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The same POAs in every process: a system-id POA and a user-id POA with a
// child, all PERSISTENT and served by servant activators.
struct PersistentPoas {
    PortableServer::POA_var system, user, inner;
    explicit PersistentPoas(PortableServer::POA* root)
    {
        system = make_poa(root, "kept-system",
                          {{'l', PERSISTENT}, {'a', SYSTEM_ID}, {'p', USE_SERVANT_MANAGER}});
        user = make_poa(root, "kept-user",
                        {{'l', PERSISTENT}, {'a', USER_ID}, {'p', USE_SERVANT_MANAGER}});
        inner = make_poa(user, "inner",
                         {{'l', PERSISTENT}, {'a', USER_ID}, {'p', USE_SERVANT_MANAGER}});
    }
};

// The same TRANSIENT POAs in every process: the root POA, a user-id POA
// and a system-id POA served by a servant activator.
struct TransientPoas {
    PortableServer::POA* root;
    PortableServer::POA_var user, system;
    explicit TransientPoas(PortableServer::POA* root_poa) : root(root_poa)
    {
        user = make_poa(root, "brief-user", {{'a', USER_ID}});
        system = make_poa(root, "brief-system", {{'a', SYSTEM_ID}, {'p', USE_SERVANT_MANAGER}});
    }
};

PortableServer::ObjectId oid_of(const std::string& bytes)
{
    PortableServer::ObjectId oid;
    oid.length(static_cast<CORBA::ULong>(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        oid[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(bytes[i]);
    return oid;
}

// Incarnates a PingServant for each id and notes the ids asked for.
class NotingActivator : public PortableServer_ServantActivator_impl {
public:
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId& oid,
                                           PortableServer::POA* poa, CORBA::Environment&) override
    {
        asked.push_back(oid_text(oid));
        PingServant* s = new PingServant;
        // Inside a request the object's reference is the request's target,
        // rebuilt from the key alone: it has the interface id the earlier
        // process made it with.
        s->during_call = [this, poa, id = oid] {
            CORBA::Environment env;
            CORBA::Object_var ref = poa->id_to_reference(id, env);
            CORBA_Environment core{};
            const char* intf =
                CORBA::is_nil(ref.in()) ? nullptr : QJ_object_get_IntfID(ref->get_ref(), 0, &core);
            seen_intf = intf ? intf : "";
        };
        servants.push_back(s);
        return s;
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase*, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override
    {
    }
    ~NotingActivator() override
    {
        for (PingServant* s : servants)
            delete s;
    }
    std::vector<std::string> asked;
    std::vector<PingServant*> servants;
    std::string seen_intf;
};

// The earlier server process: prints "KEY <poa> <key> <id>" (hex) for one
// reference of each POA, then ends. The transient system ids are short
// ones, which a later process may well make again.
TEST(KeyRestartChild, MakeReferences)
{
    if (!std::getenv("KEY_RESTART_CHILD"))
        GTEST_SKIP() << "runs only as the earlier process of KeyRestart";
    CORBA::Environment env;
    PortableServer::POA* root = root_poa();
    ASSERT_NE(root, nullptr);
    PersistentPoas poas(root);
    CORBA::Object* refs[6] = {
        poas.system->create_reference("IDL:Kept/Thing:1.0", env),
        poas.user->create_reference_with_id(make_oid("alice"), "IDL:Kept/Thing:1.0", env),
        poas.inner->create_reference_with_id(make_oid("bob"), "IDL:Kept/Other:1.0", env)};
    TransientPoas brief(root);
    setenv("POA_UNIQUE_SYSID", "FALSE", 1);
    refs[3] = brief.root->create_reference("IDL:Brief/Thing:1.0", env);
    refs[4] = brief.user->create_reference_with_id(make_oid("alice"), "IDL:Brief/Thing:1.0", env);
    refs[5] = brief.system->create_reference("IDL:Brief/Thing:1.0", env);
    PortableServer::POA* owners[6] = {poas.system.in(), poas.user.in(), poas.inner.in(),
                                      brief.root,       brief.user.in(), brief.system.in()};
    for (int i = 0; i < 6; ++i) {
        ASSERT_FALSE(CORBA::is_nil(refs[i]));
        uint32_t n = 0;
        unsigned char* key = ORBCTL_object_key(refs[i]->get_ref(), &n);
        PortableServer::ObjectId_var oid = owners[i]->reference_to_id(refs[i], env);
        const std::string id = oid_text(*oid);
        CORBA::String_var name = owners[i]->the_name(env);
        std::printf("KEY %s %s %s\n", name.in(), hex(key, n).c_str(),
                    hex(reinterpret_cast<const unsigned char*>(id.data()), id.size()).c_str());
        CORBA_free(key);
        CORBA::release(refs[i]);
    }
    std::fflush(stdout);
}

struct Made {
    std::vector<unsigned char> key;
    std::string oid;
};

// Runs the earlier process and reads what it printed, by POA name.
std::map<std::string, Made> references_of_earlier_process()
{
    int from_child[2];
    EXPECT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(from_child[1], 1);
        close(from_child[0]);
        setenv("KEY_RESTART_CHILD", "1", 1);
        execl("/proc/self/exe", "test_poa_key_restart", "--gtest_filter=KeyRestartChild.*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(from_child[1]);
    std::map<std::string, Made> made;
    FILE* in = fdopen(from_child[0], "r");
    char line[8192];
    while (std::fgets(line, sizeof line, in)) {
        char name[256], key[4096], oid[1024];
        if (std::sscanf(line, "KEY %255s %4095s %1023s", name, key, oid) == 3) {
            std::vector<unsigned char> id = unhex(oid);
            made[name] = Made{unhex(key), std::string(id.begin(), id.end())};
        }
    }
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return made;
}

// Each case reads the references an earlier process made, then serves
// under the root POA, active, with POAs of the same names as that process.
class KeyRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        made = references_of_earlier_process();
        ASSERT_EQ(made.size(), 6u);
        root = root_poa();
        ASSERT_NE(root, nullptr);
        PortableServer::POAManager_var manager = root->the_POAManager(env);
        manager->activate(env);
    }
    std::map<std::string, Made> made;
    CORBA::Environment env;
    PortableServer::POA* root = nullptr;
};

TEST_F(KeyRestart, KeysOfPersistentPoasReachTheirObjectsInANewProcess)
{
    PersistentPoas poas(root);
    struct Case {
        const char* poa_name;
        PortableServer::POA* poa;
        const char* intf;
    };
    const std::vector<Case> cases = {{"kept-system", poas.system.in(), "IDL:Kept/Thing:1.0"},
                                     {"kept-user", poas.user.in(), "IDL:Kept/Thing:1.0"},
                                     {"inner", poas.inner.in(), "IDL:Kept/Other:1.0"}};
    std::vector<NotingActivator> activators(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].poa_name);
        cases[i].poa->set_servant_manager(&activators[i], env);
        const auto it = made.find(cases[i].poa_name);
        ASSERT_NE(it, made.end());
        const Made& m = it->second;
        ORBCTL_reply reply;
        ASSERT_EQ(ORBCTL_request_key(0, m.key.data(), static_cast<uint32_t>(m.key.size()), "ping",
                                     1, nullptr, 0, &reply),
                  1);
        EXPECT_EQ(reply.status, 0u) << reply.exception_id;
        ORBCTL_reply_free(&reply);
        ASSERT_EQ(activators[i].asked.size(), 1u);
        EXPECT_EQ(activators[i].asked[0], m.oid);
        ASSERT_EQ(activators[i].servants.size(), 1u);
        EXPECT_EQ(activators[i].servants[0]->seen_poa, cases[i].poa_name);
        EXPECT_EQ(activators[i].servants[0]->seen_oid, m.oid);
        EXPECT_EQ(activators[i].seen_intf, cases[i].intf);
    }
    poas.system->destroy(0, 0, env);
    poas.user->destroy(0, 0, env);
}

TEST_F(KeyRestart, KeysOfTransientPoasReachNothingInANewProcess)
{
    // The same names and ids as in the earlier process, with objects.
    TransientPoas brief(root);
    NotingActivator activator;
    brief.system->set_servant_manager(&activator, env);
    PingServant at_root, at_user;
    root->activate_object_with_id(oid_of(made.at("rootPOA").oid), &at_root, env);
    brief.user->activate_object_with_id(make_oid("alice"), &at_user, env);
    struct Case {
        const char* poa_name;
        PortableServer::POA* poa;
        PingServant* servant;  // null: the activator's
    };
    const Case cases[] = {{"rootPOA", root, &at_root},
                          {"brief-user", brief.user.in(), &at_user},
                          {"brief-system", brief.system.in(), nullptr}};
    const unsigned own_port = static_cast<unsigned>(ORBCTL_listen_port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poa_name);
        const Made& m = made.at(c.poa_name);
        // The earlier key, as a request brings it and as a reference read
        // from a URL in this process.
        ORBCTL_reply reply;
        ASSERT_EQ(ORBCTL_request_key(0, m.key.data(), static_cast<uint32_t>(m.key.size()), "ping",
                                     1, nullptr, 0, &reply),
                  1);
        EXPECT_EQ(reply.status, 2u);
        EXPECT_STREQ(reply.exception_id, "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0");
        ORBCTL_reply_free(&reply);
        std::string url = "corbaloc::127.0.0.1:" + std::to_string(own_port) + "/";
        for (unsigned char b : m.key) {
            static const char digits[] = "0123456789abcdef";
            url += '%';
            url += digits[b >> 4];
            url += digits[b & 15];
        }
        CORBA::Object_var old_ref;
        {
            CORBA_Environment cenv{};
            void* core = WZ_string_to_object(url.c_str(), &cenv);
            ASSERT_NE(core, nullptr);
            old_ref = new CORBA::Object(core);
        }
        EXPECT_THROW(old_ref->_non_existent(env), CORBA::StExcep::OBJECT_NOT_EXIST);
        EXPECT_EQ(c.servant ? c.servant->calls.load() : 0, 0);
        EXPECT_TRUE(activator.asked.empty());
        // A reference made now reaches the objects of this process.
        CORBA::Object_var fresh = c.servant ? c.poa->id_to_reference(oid_of(m.oid), env)
                                            : c.poa->create_reference("IDL:Brief/Thing:1.0", env);
        Reply now = call(fresh.in());
        EXPECT_TRUE(now.ok()) << now.describe();
        if (c.servant) {
            EXPECT_EQ(c.servant->calls.load(), 1);
        } else {
            PortableServer::ObjectId_var id = c.poa->reference_to_id(fresh.in(), env);
            EXPECT_EQ(activator.asked, std::vector<std::string>{oid_text(*id)});
        }
    }

    // A PERSISTENT POA's reference of the same earlier process is served.
    PersistentPoas kept(root);
    NotingActivator kept_activator;
    kept.user->set_servant_manager(&kept_activator, env);
    const Made& alice = made.at("kept-user");
    ORBCTL_reply reply;
    ASSERT_EQ(ORBCTL_request_key(0, alice.key.data(), static_cast<uint32_t>(alice.key.size()),
                                 "ping", 1, nullptr, 0, &reply),
              1);
    EXPECT_EQ(reply.status, 0u) << reply.exception_id;
    ORBCTL_reply_free(&reply);
    EXPECT_EQ(kept_activator.asked, std::vector<std::string>{"alice"});

    root->deactivate_object(oid_of(made.at("rootPOA").oid), env);
    brief.user->destroy(0, 0, env);
    brief.system->destroy(0, 0, env);
    kept.system->destroy(0, 0, env);
    kept.user->destroy(0, 0, env);
}

}  // namespace
