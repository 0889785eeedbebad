// Strings of the binding and String_var.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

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
// lies: it never reads memory before it.
TEST(BindingStrings, CoreFreeIgnoresForeignPointers) {
  char on_stack[64] = {};
  std::unique_ptr<char[]> small(new char[16]);
  std::unique_ptr<char[]> large(new char[200 * 1024]);
  void* from_malloc = std::malloc(300 * 1024);
  char* core = CORBA_string_dup("core block");
  for (void* foreign : {static_cast<void*>(on_stack), static_cast<void*>(small.get()),
                        static_cast<void*>(large.get()), from_malloc,
                        static_cast<void*>(core + 1)})
    CORBA_free(foreign);
  std::free(from_malloc);
  EXPECT_STREQ(core, "core block");  // an inner pointer freed nothing
  CORBA_free(core);
}
