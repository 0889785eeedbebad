// Activations racing each other in one UNIQUE_ID POA, implicit activations
// racing in servant_to_id, and POAs created and destroyed while others use
// the tree.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "poainfo.h"
#include "record_support.h"

using rectest::oid;

namespace {

const int kThreads = 8;

template <class F>
void run_threads(F body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            body(t);
        });
    go = true;
    for (std::thread& th : threads) th.join();
}

}  // namespace

// Of many threads activating one id, or one servant, exactly one succeeds.
TEST(PoaConcurrency, OneActivationWinsPerIdAndPerServant) {
    for (int round = 0; round < 20; ++round) {
        POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID}});
        std::vector<rectest::Servant> servants(kThreads);
        std::atomic<int> id_wins{0}, servant_wins{0};
        rectest::Servant shared;
        run_threads([&](int t) {
            CORBA::Environment env;
            try {
                poa->activate_object_with_id(oid("same"), &servants[t], env);
                ++id_wins;
            } catch (PortableServer::POA::ObjectAlreadyActive&) {
            } catch (PortableServer::POA::ServantAlreadyActive&) {
            }
            try {
                poa->activate_object_with_id(oid("id" + std::to_string(t)), &shared, env);
                ++servant_wins;
            } catch (PortableServer::POA::ServantAlreadyActive&) {
            }
        });
        EXPECT_EQ(id_wins.load(), 1);
        EXPECT_EQ(servant_wins.load(), 1);
        rectest::destroy_poa(poa);
    }
}

// Implicit activation of one servant from many threads enters it once: all
// threads get the same id.
TEST(PoaConcurrency, ImplicitActivationEntersTheServantOnce) {
    for (int round = 0; round < 20; ++round) {
        POAInfo* poa = rectest::make_poa({{'i', PortableServer::IMPLICIT_ACTIVATION}});
        rectest::Servant servant;
        std::vector<std::string> ids(kThreads);
        run_threads([&](int t) {
            CORBA::Environment env;
            PortableServer::ObjectId_var id = poa->servant_to_id(&servant, env);
            ids[t] = rectest::text(*id);
        });
        for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
        CORBA::Environment env;
        poa->deactivate_object(oid(ids[0]), env);
        EXPECT_THROW(poa->servant_to_id(nullptr, env), CORBA::StExcep::BAD_PARAM);
        rectest::destroy_poa(poa);
    }
}

// Threads create, use and destroy POAs of their own under one parent while
// the others list and change the same child list.
TEST(PoaConcurrency, TreeChangesFromManyThreads) {
    POAInfo* parent = rectest::make_poa({});
    run_threads([&](int t) {
        CORBA::Environment env;
        for (int i = 0; i < 20; ++i) {
            std::string name = "c" + std::to_string(t) + "_" + std::to_string(i);
            PortableServer::POA* child =
                parent->poa_object->create_POA(name.c_str(), nullptr, CORBA::PolicyList(), env);
            PortableServer::POA* grand =
                child->create_POA("g", nullptr, CORBA::PolicyList(), env);
            rectest::Servant servant;
            POAInfo* info = rectest::info_of(grand);
            PortableServer::ObjectId_var id = info->activate_object(&servant, env);
            PortableServer::POAList* list = parent->the_children(env);
            delete list;
            if (t % 2 == 0) grand->destroy(0, 0, env);
            child->destroy(0, 0, env);
            EXPECT_EQ(rectest::info_of(child), nullptr);
            CORBA::release(grand);
            CORBA::release(child);
        }
    });
    CORBA::Environment env;
    PortableServer::POAList* left = parent->the_children(env);
    EXPECT_EQ(left->length(), 0u);
    delete left;
    rectest::destroy_poa(parent);
}

// A POA and its child destroyed from two threads at once: every record is
// deleted once (the sanitizers see a second deletion), whichever comes first.
TEST(PoaConcurrency, OverlappingDestroys) {
    for (int round = 0; round < 50; ++round) {
        CORBA::Environment env;
        POAInfo* top = rectest::make_poa({});
        PortableServer::POA* top_f = PortableServer::POA::_duplicate(top->poa_object);
        PortableServer::POA* child =
            top_f->create_POA("child", nullptr, CORBA::PolicyList(), env);
        PortableServer::POA* grand = child->create_POA("grand", nullptr, CORBA::PolicyList(), env);
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) std::this_thread::yield();
            CORBA::Environment e;
            top_f->destroy(0, 0, e);
        });
        std::thread b([&] {
            while (!go) std::this_thread::yield();
            CORBA::Environment e;
            try {
                child->destroy(0, 0, e);
            } catch (CORBA::StExcep::BAD_PARAM&) {
                // the other thread had taken it already
            }
        });
        go = true;
        a.join();
        b.join();
        for (PortableServer::POA* f : {top_f, child, grand}) {
            EXPECT_EQ(rectest::info_of(f), nullptr);
            CORBA::release(f);
        }
    }
}
