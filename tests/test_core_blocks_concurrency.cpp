// Core blocks made on one thread and freed on another, by threads that end
// while they still keep free blocks of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "orbcore.h"

namespace {

// Blocks handed from the makers to the freers.
class Handover {
 public:
  void put(char* p) {
    std::lock_guard<std::mutex> g(lock_);
    blocks_.push_back(p);
    ready_.notify_one();
  }
  // Null once every maker is done and nothing is left.
  char* take() {
    std::unique_lock<std::mutex> g(lock_);
    ready_.wait(g, [&] { return !blocks_.empty() || makers_left_ == 0; });
    if (blocks_.empty()) return nullptr;
    char* p = blocks_.front();
    blocks_.pop_front();
    return p;
  }
  void maker_done() {
    std::lock_guard<std::mutex> g(lock_);
    --makers_left_;
    ready_.notify_all();
  }
  explicit Handover(int makers) : makers_left_(makers) {}

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<char*> blocks_;
  int makers_left_;
};

TEST(CoreBlocksConcurrency, BlocksFreedOnOtherThreadsAreWholeAndHandedOutOnce) {
  constexpr int kMakers = 4, kFreers = 4, kEach = 5000;
  Handover handover(kMakers);
  std::vector<std::thread> threads;
  std::mutex bad_lock;
  int bad = 0;
  for (int m = 0; m < kMakers; ++m)
    threads.emplace_back([&, m] {
      for (int i = 0; i < kEach; ++i) {
        const size_t len = static_cast<size_t>((i * 7 + m) % 300);
        char* s = CORBA_string_alloc(static_cast<uint32_t>(len));
        std::memset(s, 'a' + m, len);
        s[len] = '\0';
        handover.put(s);
      }
      handover.maker_done();
    });
  for (int f = 0; f < kFreers; ++f)
    threads.emplace_back([&] {
      while (char* s = handover.take()) {
        const size_t len = std::strlen(s);
        bool whole = len < 300;
        for (size_t i = 0; whole && i < len; ++i) whole = s[i] == s[0];
        if (!whole || !WZ_free_owned(s)) {
          std::lock_guard<std::mutex> g(bad_lock);
          ++bad;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  // The ended threads' blocks are free again, each handed out once.
  std::set<void*> seen;
  std::vector<void*> live;
  for (int i = 0; i < kMakers * kEach; ++i) {
    void* p = CORBA_alloc(static_cast<size_t>(i % 300) + 1);
    ASSERT_TRUE(seen.insert(p).second) << "handed out twice: " << p;
    live.push_back(p);
  }
  for (void* p : live) EXPECT_EQ(WZ_free_owned(p), 1);
}

}  // namespace
