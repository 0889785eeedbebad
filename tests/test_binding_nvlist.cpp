// The lists of the dynamic interfaces: what an NVList holds and gives back,
// indexes past the end of every list, the exception and context lists, and
// the lookups of contexts through their parents.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orbcpp.h"

namespace {

// Drives the list and context classes through the ORB's create calls or through new, and checks
// contents, ownership and refusals. The list tests fill a list, read it back by index and remove
// from it. The context tests build a chain of three contexts, look properties up from one of them,
// and turn the NVList that comes back into one string, so that order, names and values are
// compared at once. Plain results are held in _var types that release them, while pointers from
// item and add_value stay the list's own.
CORBA::ORB_var make_orb() {
  int argc = 0;
  return CORBA::ORB_init(argc, nullptr);
}

TEST(NVList, AddFormsKeepNamesFlagsAndValues) {
  CORBA::ORB_var orb = make_orb();
  CORBA::NVList_var list;
  orb->create_list(4, list.out());
  ASSERT_FALSE(CORBA::is_nil(list.in()));
  EXPECT_EQ(list->count(), 0u);  // the count is room, not items

  CORBA::Any seven;
  seven <<= static_cast<CORBA::Long>(7);
  // On the heap because add_value_consume below takes it over; the test must not delete it.
  CORBA::Any* text = new CORBA::Any;
  *text <<= "text";
  // Flags alone make an item whose name is the empty string, as the first row of the table
  // expects.
  list->add(CORBA::ARG_IN);
  list->add_item("b", CORBA::ARG_OUT);
  // The returned pointer is the list's item itself, not a copy, so it is compared by address with
  // item(2) here and with item(1) after the removal.
  CORBA::NamedValue_ptr c = list->add_value("c", seven, CORBA::ARG_INOUT);
  seven <<= static_cast<CORBA::Long>(8);  // the list holds its own copy
  list->add_item_consume(CORBA::string_dup("d"), CORBA::ARG_IN);
  list->add_value_consume(CORBA::string_dup("e"), text, CORBA::ARG_IN | CORBA::IN_COPY_VALUE);

  ASSERT_EQ(list->count(), 5u);
  EXPECT_EQ(list->item(2), c);
  const struct {
    const char* name;
    CORBA::Flags flags;
  } want[] = {{"", CORBA::ARG_IN}, {"b", CORBA::ARG_OUT}, {"c", CORBA::ARG_INOUT},
              {"d", CORBA::ARG_IN}, {"e", CORBA::ARG_IN | CORBA::IN_COPY_VALUE}};
  for (CORBA::ULong i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(list->item(i)->name(), want[i].name);
    EXPECT_EQ(list->item(i)->flags(), want[i].flags);
  }
  CORBA::Long l = 0;
  EXPECT_TRUE(*list->item(2)->value() >>= l);
  EXPECT_EQ(l, 7);
  // The extracted string still belongs to the Any in the list, so it is not freed here.
  const char* s = nullptr;
  EXPECT_TRUE(*list->item(4)->value() >>= s);
  EXPECT_STREQ(s, "text");
  // An item added without a value still has an Any to ask; its type is tk_null. type() hands out a
  // count, which the _var releases.
  CORBA::TypeCode_var empty = list->item(1)->value()->type();
  EXPECT_EQ(empty->kind(), CORBA::tk_null);

  list->remove(0);  // the later items move down
  EXPECT_EQ(list->count(), 4u);
  EXPECT_STREQ(list->item(0)->name(), "b");
  EXPECT_EQ(list->item(1), c);
}

TEST(NVList, ItemOutlivesTheListThroughItsOwnCount) {
  CORBA::NamedValue_ptr kept;
  {
    CORBA::NVList_var list = new CORBA::NVList;
    CORBA::Any v;
    v <<= static_cast<CORBA::Short>(3);
    // add_value returns a pointer that the list owns. Without the duplicate, kept would dangle
    // once both holders of the list are gone at the end of the block.
    kept = CORBA::NamedValue::_duplicate(list->add_value("x", v, CORBA::ARG_IN));
    // Duplicating a list gives the same pointer with one more count, unlike a CORBA::Object, whose
    // duplicate is a new wrapper.
    CORBA::NVList_var again = CORBA::NVList::_duplicate(list.in());
    EXPECT_EQ(again.in(), list.in());
  }
  CORBA::Short s = 0;
  EXPECT_TRUE(*kept->value() >>= s);
  EXPECT_EQ(s, 3);
  // kept is a plain pointer, so the count taken above is given back by hand.
  CORBA::release(kept);
}

// Every list raises Bounds for an index at or past its end, in item and in
// remove, and is left as it was.
TEST(DynamicLists, IndexPastTheEndRaisesBounds) {
  // Each list gets exactly one item, so index 1 is the first one past the end. The count of 0
  // given to create_list does not stop the add that follows.
  CORBA::ORB_var orb = make_orb();
  CORBA::NVList_var nv;
  orb->create_list(0, nv.out());
  nv->add(CORBA::ARG_IN);
  CORBA::ExceptionList_var el;
  orb->create_exception_list(el.out());
  CORBA::StructMemberSeq none;
  CORBA::TypeCode_var ex = orb->create_exception_tc("IDL:T/E:1.0", "E", none);
  el->add(ex.in());
  CORBA::ContextList_var cl;
  orb->create_context_list(cl.out());
  cl->add("a");

  struct Case {
    const char* what;
    std::function<void()> call;
    // A function rather than a number, so that the count is read after the call has thrown.
    std::function<CORBA::ULong()> count;
  };
  const Case cases[] = {
      {"NVList::item", [&] { nv->item(1); }, [&] { return nv->count(); }},
      {"NVList::remove", [&] { nv->remove(1); }, [&] { return nv->count(); }},
      {"NVList::item huge", [&] { nv->item(~0u); }, [&] { return nv->count(); }},
      {"ExceptionList::item", [&] { el->item(1); }, [&] { return el->count(); }},
      {"ExceptionList::remove", [&] { el->remove(1); }, [&] { return el->count(); }},
      {"ContextList::item", [&] { cl->item(1); }, [&] { return cl->count(); }},
      {"ContextList::remove", [&] { cl->remove(1); }, [&] { return cl->count(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The huge index is there for bounds checks that add to it: ~0u + 1 wraps to 0 and would pass
    // as a valid position.
    EXPECT_THROW(c.call(), CORBA::Bounds);
    EXPECT_EQ(c.count(), 1u);
  }
  // Zero is accepted as a count above; a negative one is refused.
  CORBA::NVList_var bad;
  EXPECT_THROW(orb->create_list(-1, bad.out()), CORBA::BAD_PARAM);
}

TEST(ExceptionList, HoldsExceptionTypesOnly) {
  CORBA::ORB_var orb = make_orb();
  CORBA::ExceptionList_var list;
  orb->create_exception_list(list.out());
  CORBA::StructMemberSeq none;
  CORBA::TypeCode_var ex = orb->create_exception_tc("IDL:T/E:1.0", "E", none);
  CORBA::TypeCode_var st = orb->create_struct_tc("IDL:T/S:1.0", "S", none);
  list->add(ex.in());
  // The new TypeCode goes straight to the list, with no _var, because add_consume takes over the
  // caller's count.
  list->add_consume(orb->create_exception_tc("IDL:T/F:1.0", "F", none));
  EXPECT_THROW(list->add(st.in()), CORBA::BAD_PARAM);
  // The duplicate gives the call a count of its own to consume; st still releases the one it holds
  // at the end of the test.
  EXPECT_THROW(list->add_consume(CORBA::TypeCode::_duplicate(st.in())), CORBA::BAD_PARAM);
  EXPECT_THROW(list->add(nullptr), CORBA::BAD_PARAM);
  // Two accepted and three refused: a refused add leaves nothing in the list.
  ASSERT_EQ(list->count(), 2u);
  EXPECT_EQ(list->item(0), ex.in());
  EXPECT_STREQ(list->item(1)->id(), "IDL:T/F:1.0");
  // find goes by repository id and returns the held item itself. An id that is not in the list
  // gives null, not an exception.
  EXPECT_EQ(list->find("IDL:T/F:1.0"), list->item(1));
  EXPECT_EQ(list->find("IDL:T/G:1.0"), nullptr);
  list->remove(0);
  EXPECT_STREQ(list->item(0)->id(), "IDL:T/F:1.0");
}

TEST(ContextList, KeepsNamesInOrder) {
  CORBA::ContextList_var list = new CORBA::ContextList;
  list->add("first");
  list->add_consume(CORBA::string_dup("second"));
  EXPECT_THROW(list->add(nullptr), CORBA::BAD_PARAM);
  ASSERT_EQ(list->count(), 2u);
  EXPECT_STREQ(list->item(1), "second");
  list->remove(0);
  EXPECT_STREQ(list->item(0), "second");
}

// A chain: the default context <- "app" <- "call"; each level sets some of
// the properties.
class ContextChain : public ::testing::Test {
 protected:
  // root is made with new rather than taken from get_default_context, so the properties are set on
  // a context of the fixture's own. Parents come first, since create_child is called on them.
  void SetUp() override {
    orb = make_orb();
    root = new CORBA::Context("");
    root->create_child("app", app.out());
    app->create_child("call", call.out());
    set(root.in(), "user", "root-user");
    set(root.in(), "host", "root-host");
    set(app.in(), "user", "app-user");
    set(call.in(), "trace", "on");
  }
  // Wraps the text in an Any, the form set_one_value takes; an Any holding something other than a
  // string is refused, as BadLookups shows.
  static void set(CORBA::Context_ptr c, const char* name, const char* value) {
    CORBA::Any a;
    a <<= value;
    c->set_one_value(name, a);
  }
  // "name=value" for each property get_values gives, in its order.
  static std::string lookup(CORBA::Context_ptr c, const char* scope, CORBA::Flags flags,
                            const char* pattern) {
    CORBA::NVList_var found;
    c->get_values(scope, flags, pattern, found.out());
    std::string all;
    for (CORBA::ULong i = 0; i < found->count(); ++i) {
      // Points into the Any held by found, so the text is appended to the result before found goes
      // out of scope.
      const char* v = nullptr;
      *found->item(i)->value() >>= v;
      all += std::string(all.empty() ? "" : " ") + found->item(i)->name() + "=" + v;
    }
    return all;
  }
  CORBA::ORB_var orb;
  CORBA::Context_var root, app, call;
};

// Each lookup starts from "call". With no scope and "*", it gives trace from call, then user from
// app, which hides root's user, then host from root. Scope "app" starts one level up, so trace
// drops out; the empty scope matches root's name. CTX_RESTRICT_SCOPE stops the search at the
// starting level.
TEST_F(ContextChain, NearestValueWinsAndScopesLimitTheSearch) {
  const struct {
    const char* scope;
    CORBA::Flags flags;
    const char* pattern;
    const char* want;
  } cases[] = {
      {nullptr, 0, "user", "user=app-user"},
      {nullptr, 0, "*", "trace=on user=app-user host=root-host"},
      {nullptr, 0, "ho*", "host=root-host"},
      {"", 0, "host", "host=root-host"},
      {"app", 0, "*", "user=app-user host=root-host"},
      {nullptr, CORBA::CTX_RESTRICT_SCOPE, "*", "trace=on"},
      {"app", CORBA::CTX_RESTRICT_SCOPE, "*", "user=app-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scope ? c.scope : "(none)") + " " + c.pattern);
    EXPECT_EQ(lookup(call.in(), c.scope, c.flags, c.pattern), c.want);
  }
  EXPECT_STREQ(call->context_name(), "call");
  EXPECT_EQ(call->parent(), app.in());
}

TEST_F(ContextChain, BadLookupsAndValues) {
  CORBA::NVList_var found;
  // user is set in app and root but not in call; with the search held to call nothing matches, and
  // that raises instead of giving an empty list.
  EXPECT_THROW(call->get_values(nullptr, CORBA::CTX_RESTRICT_SCOPE, "user", found.out()),
               CORBA::BAD_CONTEXT);
  EXPECT_THROW(call->get_values("nowhere", 0, "*", found.out()), CORBA::BAD_CONTEXT);
  EXPECT_THROW(app->get_values("call", 0, "*", found.out()), CORBA::BAD_CONTEXT);  // a child, not a parent
  CORBA::Any number;
  number <<= static_cast<CORBA::Long>(1);
  EXPECT_THROW(app->set_one_value("n", number), CORBA::BAD_PARAM);
  CORBA::Any text;
  text <<= "v";
  // A name with the pattern character "*" or an empty name cannot be set, though patterns are
  // accepted for lookup and deletion.
  EXPECT_THROW(app->set_one_value("a*", text), CORBA::BAD_PARAM);
  EXPECT_THROW(app->set_one_value("", text), CORBA::BAD_PARAM);

  // Removes only app's own user, so the lookup from call now reaches root's value. The second
  // deletion raises although root still has a user: deleting does not climb to the parents.
  app->delete_values("us*");
  EXPECT_EQ(lookup(call.in(), nullptr, 0, "user"), "user=root-user");
  EXPECT_THROW(app->delete_values("user"), CORBA::BAD_CONTEXT);

  CORBA::NVList_var values = new CORBA::NVList;
  values->add_value("a", text, 0);
  values->add_value("b", text, 0);
  // app lost its only property above, so the restricted lookup shows exactly the two set here.
  app->set_values(values.in());
  EXPECT_EQ(lookup(app.in(), nullptr, CORBA::CTX_RESTRICT_SCOPE, "*"), "a=v b=v");
}

TEST(ORBDynamicLists, DefaultContextIsOneForTheProcess) {
  CORBA::ORB_var orb = make_orb();
  CORBA::Context_var a, b;
  orb->get_default_context(a.out());
  orb->get_default_context(b.out());
  // Both calls give the same object, and each _var releases a count of its own.
  EXPECT_EQ(a.in(), b.in());
  EXPECT_TRUE(CORBA::is_nil(a->parent()));
  CORBA::NamedValue_var nv;
  orb->create_named_value(nv.out());
  EXPECT_STREQ(nv->name(), "");
  EXPECT_EQ(nv->flags(), 0u);
}

}  // namespace
