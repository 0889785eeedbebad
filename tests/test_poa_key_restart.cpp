// Object keys across a restart: the keys of a server process's references
// on PERSISTENT POAs (system and user ids, a nested POA) reach the same
// objects in a new process of the same program, whose servant activators
// are asked for the same ids. The earlier process is a child started from
// this test program; the test itself is the new one.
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
// reference of each POA, then ends.
TEST(KeyRestartChild, MakeReferences)
{
    if (!std::getenv("KEY_RESTART_CHILD"))
        GTEST_SKIP() << "runs only as the earlier process of KeyRestart";
    CORBA::Environment env;
    PortableServer::POA* root = root_poa();
    ASSERT_NE(root, nullptr);
    PersistentPoas poas(root);
    CORBA::Object* refs[3] = {
        poas.system->create_reference("IDL:Kept/Thing:1.0", env),
        poas.user->create_reference_with_id(make_oid("alice"), "IDL:Kept/Thing:1.0", env),
        poas.inner->create_reference_with_id(make_oid("bob"), "IDL:Kept/Other:1.0", env)};
    PortableServer::POA* owners[3] = {poas.system.in(), poas.user.in(), poas.inner.in()};
    for (int i = 0; i < 3; ++i) {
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

TEST(KeyRestart, KeysOfPersistentPoasReachTheirObjectsInANewProcess)
{
    const std::map<std::string, Made> made = references_of_earlier_process();
    ASSERT_EQ(made.size(), 3u);
    CORBA::Environment env;
    PortableServer::POA* root = root_poa();
    ASSERT_NE(root, nullptr);
    PortableServer::POAManager_var manager = root->the_POAManager(env);
    manager->activate(env);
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

}  // namespace
