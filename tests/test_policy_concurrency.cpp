// The policy objects are singletons: threads asking for the first one of a
// value at the same moment all get the one object, made once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "poainfo.h"
#include "record_support.h"

namespace {

TEST(PolicyConcurrency, FirstPolicyOfAValueIsMadeOnceForThreadsAskingTogether) {
    POAInfo* root = rectest::root_info();
    const int threads = 8;
    std::vector<PortableServer::ServantRetentionPolicy*> got(threads, nullptr);
    std::atomic<int> waiting{threads};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            CORBA::Environment env;
            got[t] = root->create_servant_retention_policy(PortableServer::NON_RETAIN, env);
        });
    }
    for (std::thread& t : pool) t.join();
    ASSERT_NE(got[0], nullptr);
    for (PortableServer::ServantRetentionPolicy* p : got) EXPECT_EQ(p, got[0]);
    CORBA::Environment env;
    EXPECT_EQ(got[0]->value(env), PortableServer::NON_RETAIN);
}

}  // namespace
