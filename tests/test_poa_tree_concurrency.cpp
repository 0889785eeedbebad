// The tree's name index and set of records under threads: POAs of one name
// made and destroyed again and again under several parents (two threads
// racing for the same parent) while requests walk a deep path and facades of
// live and destroyed POAs are looked up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "poainfo.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Three threads send requests to a servant nine levels below the root while four others each run
// 400 rounds of create, look up and destroy. The threads report through atomic counters, and the
// checks come after the last join, when no other thread is changing the tree.
TEST(PoaTreeConcurrency, ChurnBesideRequestsAndLookups) {
    CORBA::Environment env;
    PortableServer::POA* root = root_poa();
    PortableServer::POAManager_var mgr = root->the_POAManager(env);
    mgr->activate(env);

    PortableServer::POA* top = make_poa(root, "ChurnTop", {});
    std::vector<PortableServer::POA*> path = {top};
    for (int i = 0; i < 8; ++i)
        path.push_back(make_poa(path.back(), ("churn" + std::to_string(i)).c_str(), {}));
    PingServant servant;
    PortableServer::ObjectId_var id = path.back()->activate_object(&servant, env);
    CORBA::Object_var target = path.back()->id_to_reference(*id, env);
    // path[3] is listed twice, so two threads compete there for the same two names and either may
    // lose a round to AdapterAlreadyExists.
    std::vector<PortableServer::POA*> parents = {top, path[3], path[3], path.back()};

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0}, failed_requests{0}, made{0}, lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop) {
                Reply reply = call(target);
                ++requests;
                if (!reply.ok()) ++failed_requests;
            }
        });
    }
    for (PortableServer::POA* parent : parents) {
        threads.emplace_back([&, parent] {
            CORBA::Environment ev;
            for (int round = 0; round < 400; ++round) {
                // "churn0" also names a POA of the path under the top.
                const char* name = round % 2 ? "churn0" : "again";
                PortableServer::POA* child = nullptr;
                try {
                    child = parent->create_POA(name, nullptr, CORBA::PolicyList(), ev);
                    ++made;
                } catch (PortableServer::POA::AdapterAlreadyExists&) {
                    // Under the top, each odd round ends here, because the path's own "churn0"
                    // lives through the whole churn.
                    continue;
                }
                // Only this thread destroys the child it made, so the record must still be found
                // at this point.
                if (POAInfo::findPOAInfo(child, ev) == nullptr) ++lost;
                child->destroy(0, 0, ev);
                CORBA::release(child);
            }
        });
    }
    // The churn threads start at index 3 and are joined first. The request threads loop until stop
    // is set, so joining them before that would never return.
    for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
    stop = true;
    for (size_t t = 0; t < 3; ++t) threads[t].join();

    EXPECT_GT(requests.load(), 0);
    EXPECT_EQ(failed_requests.load(), 0);
    EXPECT_GT(made.load(), 0);
    EXPECT_EQ(lost.load(), 0);
    // Equal counts mean that each request reached the servant exactly once.
    EXPECT_EQ(servant.calls.load(), requests.load());
    for (PortableServer::POA* parent : parents) {
        EXPECT_THROW(parent->find_POA("again", 0, env), PortableServer::POA::AdapterNonExistent);
        PortableServer::POAList* children = parent->the_children(env);
        for (CORBA::ULong i = 0; i < children->length(); ++i) {
            char* n = (*children)[i]->the_name(env);
            EXPECT_STRNE(n, "again");
            CORBA::string_free(n);
        }
        delete children;
    }
    for (PortableServer::POA* p : path) {
        EXPECT_NE(POAInfo::findPOAInfo(p, env), nullptr);
    }
    // The servant is a local object, so it is deactivated while it still exists.
    path.back()->deactivate_object(*id, env);
    top->destroy(0, 0, env);
    for (PortableServer::POA* p : path) CORBA::release(p);
}

}  // namespace
