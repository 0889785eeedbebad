// Strings of the binding and String_var.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "orbcpp.h"

namespace {

TEST(BindingStrings, AllocDupAndFreeShareTheCoreHeap) {
  char* s = CORBA::string_alloc(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], '\0');
  std::strcpy(s, "abcde");  // room for len characters and the NUL
  char* d = CORBA::string_dup(s);
  EXPECT_NE(d, s);
  EXPECT_STREQ(d, "abcde");
  CORBA::string_free(s);
  CORBA_free(d);  // the core's free takes the binding's strings
  EXPECT_EQ(CORBA::string_dup(nullptr), nullptr);
  CORBA::string_free(nullptr);
  char* core = CORBA_string_dup("core");
  CORBA::string_free(core);  // and the other way round
}

TEST(BindingStrings, StringVarAdoptsCharPointersAndCopiesConstOnes) {
  char* owned = CORBA::string_dup("owned");
  CORBA::String_var a(owned);
  EXPECT_EQ(a.in(), owned);
  CORBA::String_var b("literal");  // copies
  EXPECT_STREQ(b.in(), "literal");
  CORBA::String_var c(a);  // copies
  EXPECT_NE(c.in(), a.in());
  EXPECT_STREQ(c.in(), "owned");

  c = b;
  EXPECT_STREQ(c.in(), "literal");
  EXPECT_NE(c.in(), b.in());
  c = c;
  EXPECT_STREQ(c.in(), "literal");
  const char* still_held = c.in();
  c = still_held;  // the held string itself: nothing freed
  EXPECT_STREQ(c.in(), "literal");
  c = CORBA::string_dup("next");
  EXPECT_STREQ(c.in(), "next");
  c[0] = 'N';
  EXPECT_STREQ(c.in(), "Next");

  char* taken = a._retn();
  EXPECT_EQ(a.in(), nullptr);
  EXPECT_EQ(taken, owned);
  CORBA::string_free(taken);

  char*& out = b.out();
  EXPECT_EQ(out, nullptr);
  out = CORBA::string_dup("filled");
  EXPECT_STREQ(b.in(), "filled");

  CORBA::String_var empty;
  EXPECT_EQ(empty.in(), nullptr);
  CORBA::String_var from_empty(empty);
  EXPECT_EQ(from_empty.in(), nullptr);
}

}  // namespace

// CORBA_free ignores every pointer the core did not hand out, wherever it
// lies: it never reads memory before it. Pointers inside a core block, on
// its 16-byte steps as well, free nothing.
TEST(BindingStrings, CoreFreeIgnoresForeignPointers) {
  char on_stack[64] = {};
  std::unique_ptr<char[]> small(new char[16]);
  std::unique_ptr<char[]> large(new char[200 * 1024]);
  void* from_malloc = std::malloc(300 * 1024);
  char* core = CORBA_string_dup("core block");
  char* core_wide = static_cast<char*>(CORBA_alloc(100));
  char* core_large = static_cast<char*>(CORBA_alloc(4096));
  std::memset(core_wide, 'w', 100);
  std::memset(core_large, 'l', 4096);
  for (void* foreign : {static_cast<void*>(on_stack), static_cast<void*>(small.get()),
                        static_cast<void*>(large.get()), from_malloc,
                        static_cast<void*>(core + 1), static_cast<void*>(core_wide + 16),
                        static_cast<void*>(core_wide + 48), static_cast<void*>(core_large + 16)})
    EXPECT_EQ(WZ_free_owned(foreign), 0);
  std::free(from_malloc);
  EXPECT_STREQ(core, "core block");  // an inner pointer freed nothing
  for (int i = 0; i < 100; ++i) ASSERT_EQ(core_wide[i], 'w');
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(core_large[i], 'l');
  CORBA_free(core);
  CORBA_free(core_wide);
  CORBA_free(core_large);
}

// A block freed twice is freed once: the second free is ignored, and the
// block is handed out again once only.
TEST(BindingStrings, ASecondFreeOfACoreBlockIsIgnored) {
  for (size_t size : {size_t(10), size_t(200), size_t(5000)}) {
    void* a = CORBA_alloc(size);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(WZ_free_owned(a), 1);
    EXPECT_EQ(WZ_free_owned(a), 0) << size;
    void* b = CORBA_alloc(size);
    void* c = CORBA_alloc(size);
    EXPECT_NE(b, c) << size;
    CORBA_free(b);
    CORBA_free(c);
  }
}

// Blocks of every size up to past the small ones hold all the bytes asked
// for, none sharing a byte with another live block.
TEST(BindingStrings, CoreBlocksOfEverySizeDoNotOverlap) {
  constexpr size_t kLargest = 1100;
  std::vector<unsigned char*> blocks;
  for (size_t size = 0; size <= kLargest; ++size) {
    auto* p = static_cast<unsigned char*>(CORBA_alloc(size));
    ASSERT_NE(p, nullptr);
    std::memset(p, static_cast<int>(size & 0xff), size);
    blocks.push_back(p);
  }
  for (size_t size = 0; size <= kLargest; ++size)
    for (size_t i = 0; i < size; ++i)
      ASSERT_EQ(blocks[size][i], static_cast<unsigned char>(size & 0xff)) << size << " at " << i;
  for (unsigned char* p : blocks) EXPECT_EQ(WZ_free_owned(p), 1);
}

// A fork while other threads take and give back core blocks of every size
// leaves the child a heap it can use: none of its locks is left taken.
TEST(BindingStrings, AChildForkedWhileThreadsAllocateCanAllocate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own allocator may hang in such a child";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      std::vector<void*> held;
      for (size_t n = 0; !stop.load(); ++n) {
        for (int i = 0; i < 2000; ++i) held.push_back(CORBA_alloc((n + static_cast<size_t>(i)) % 700));
        for (void* p : held) CORBA_free(p);
        held.clear();
      }
    });
  for (int round = 0; round < 200; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(3);  // a lock left taken would hang the child here
      for (size_t i = 0; i < 2000; ++i) {
        void* p = CORBA_alloc(i % 700);
        if (!p || WZ_free_owned(p) != 1) _exit(2);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}
