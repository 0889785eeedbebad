// The CosNaming client against a real naming server (omniNames on a free
// port with a scratch data directory): binding, rebinding, resolving and
// unbinding, contexts, a list longer than one batch through its iterator,
// names to text and back, and every naming exception with its members.
#include <gtest/gtest.h>

#include <CosNaming.h>

#include <set>
#include <string>

#include "omninames_support.h"
#include "requests_support.h"

namespace {

using CosNaming::Name;
using CosNaming::NamingContext;

class CosNamingTest : public naming_test::NamingServerTest {
 protected:
  void SetUp() override {
    NamingServerTest::SetUp();
    CORBA::Environment env;
    CORBA::Object_var obj = orb_->string_to_object(server_->corbaloc().c_str(), env);
    root_ = CosNaming::NamingContextExt::_narrow(obj);
    ASSERT_FALSE(CORBA::is_nil(root_.in()));
    // Each test works in a context of its own.
    Name_var name = root_->to_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ctx_ = root_->bind_new_context(name.in());
  }

  using Name_var = CosNaming::Name_var;

  // An object to bind: omniNames only keeps its reference.
  CORBA::Object_ptr object(const std::string& key) {
    CORBA::Environment env;
    return orb_->string_to_object(("corbaloc::127.0.0.1:1/" + key).c_str(), env);
  }
  Name_var name(const char* text) { return root_->to_name(text); }

  CosNaming::NamingContextExt_var root_;
  CosNaming::NamingContext_var ctx_;
};

TEST_F(CosNamingTest, BindRebindResolveUnbind) {
  CORBA::Object_var a = object("a"), b = object("b");
  ctx_->bind(name("obj.kind").in(), a.in());
  CORBA::Object_var got = ctx_->resolve(name("obj.kind").in());
  EXPECT_TRUE(got->_is_equivalent(a.in()));
  // The kind is part of the name.
  EXPECT_THROW(ctx_->resolve(name("obj").in()), NamingContext::NotFound);

  ctx_->rebind(name("obj.kind").in(), b.in());
  got = ctx_->resolve(name("obj.kind").in());
  EXPECT_TRUE(got->_is_equivalent(b.in()));

  ctx_->unbind(name("obj.kind").in());
  EXPECT_THROW(ctx_->resolve(name("obj.kind").in()), NamingContext::NotFound);
  EXPECT_THROW(ctx_->unbind(name("obj.kind").in()), NamingContext::NotFound);
}

TEST_F(CosNamingTest, ContextsNestAndNamesGoThroughThem) {
  CosNaming::NamingContext_var bank = ctx_->bind_new_context(name("bank").in());
  CORBA::Object_var branch = object("branch-1");
  bank->bind(name("branch-1").in(), branch.in());
  CORBA::Object_var got = ctx_->resolve(name("bank/branch-1").in());
  EXPECT_TRUE(got->_is_equivalent(branch.in()));
  // resolve_str and a corbaname URL reach the same binding.
  std::string path = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                     "/bank/branch-1";
  got = root_->resolve_str(path.c_str());
  EXPECT_TRUE(got->_is_equivalent(branch.in()));
  CORBA::Environment env;
  std::string url = "corbaname::" + server_->address() + "#" + path;
  got = orb_->string_to_object(url.c_str(), env);
  EXPECT_TRUE(got->_is_equivalent(branch.in()));

  // A context bound by bind_context is one more step of a name.
  CosNaming::NamingContext_var other = ctx_->new_context();
  ctx_->bind_context(name("other").in(), other.in());
  other->bind(name("x").in(), branch.in());
  got = ctx_->resolve(name("other/x").in());
  EXPECT_TRUE(got->_is_equivalent(branch.in()));
  // A context rebound as a plain object is no step any more.
  ctx_->rebind(name("other").in(), other.in());
  EXPECT_THROW(ctx_->resolve(name("other/x").in()), NamingContext::NotFound);
}

TEST_F(CosNamingTest, ListGoesOnThroughTheIteratorPastTheFirstBatch) {
  const int count = 25;
  std::set<std::string> bound;
  for (int i = 0; i < count; ++i) {
    std::string n = "entry-" + std::to_string(i);
    CORBA::Object_var obj = object(n);
    ctx_->bind(name(n.c_str()).in(), obj.in());
    bound.insert(n);
  }
  CosNaming::NamingContext_var sub = ctx_->bind_new_context(name("sub.ctx").in());

  CosNaming::BindingList_var first;
  CosNaming::BindingIterator_var it;
  ctx_->list(10, first.out(), it.out());
  ASSERT_EQ(first->length(), 10u);
  ASSERT_FALSE(CORBA::is_nil(it.in()));
  std::set<std::string> seen;
  int contexts = 0;
  auto note = [&](const CosNaming::Binding& b) {
    ASSERT_EQ(b.binding_name.length(), 1u);
    std::string id = b.binding_name[0].id.in();
    if (b.binding_type == CosNaming::ncontext) {
      ++contexts;
      EXPECT_EQ(id, "sub");
      EXPECT_STREQ(b.binding_name[0].kind.in(), "ctx");
    } else {
      EXPECT_EQ(b.binding_type, CosNaming::nobject);
      EXPECT_TRUE(seen.insert(id).second) << id << " listed twice";
    }
  };
  for (CORBA::ULong i = 0; i < first->length(); ++i) note(first[i]);
  // One by one, then in batches, until the iterator is done.
  CosNaming::Binding_var one;
  ASSERT_TRUE(it->next_one(one.out()));
  note(one.in());
  CosNaming::BindingList_var batch;
  int rounds = 0;
  while (it->next_n(7, batch.out()) && rounds++ < 10) {
    EXPECT_LE(batch->length(), 7u);
    for (CORBA::ULong i = 0; i < batch->length(); ++i) note(batch[i]);
  }
  EXPECT_EQ(batch->length(), 0u);
  EXPECT_FALSE(it->next_one(one.out()));
  it->destroy();
  EXPECT_EQ(seen, bound);
  EXPECT_EQ(contexts, 1);

  // How many is zero: everything comes through the iterator.
  ctx_->list(0, first.out(), it.out());
  EXPECT_EQ(first->length(), 0u);
  ASSERT_FALSE(CORBA::is_nil(it.in()));
  ASSERT_TRUE(it->next_n(100, batch.out()));
  EXPECT_EQ(batch->length(), static_cast<CORBA::ULong>(count + 1));
  it->destroy();
}

TEST_F(CosNamingTest, NamesToTextAndBack) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> components;
  };
  const Case cases[] = {
      {"a", {{"a", ""}}},
      {"a.b", {{"a", "b"}}},
      {"bank/branch-1.east/x", {{"bank", ""}, {"branch-1", "east"}, {"x", ""}}},
      {".kind", {{"", "kind"}}},
      {"a\\.b.c", {{"a.b", "c"}}},
      {"a\\/b/c", {{"a/b", ""}, {"c", ""}}},
      {"back\\\\slash", {{"back\\slash", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Name_var n = root_->to_name(c.text);
    ASSERT_EQ(n->length(), c.components.size());
    for (CORBA::ULong i = 0; i < n->length(); ++i) {
      EXPECT_EQ(std::string(n[i].id.in()), c.components[i].first);
      EXPECT_EQ(std::string(n[i].kind.in()), c.components[i].second);
    }
    CORBA::String_var back = root_->to_string(n.in());
    EXPECT_STREQ(back.in(), c.text);
  }
  CORBA::String_var url = root_->to_url(":127.0.0.1:2809", "a b/c");
  EXPECT_STREQ(url.in(), "corbaname::127.0.0.1:2809#a%20b/c");
  for (const char* bad : {"", "a//b", "a/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(root_->to_name(bad), NamingContext::InvalidName);
  }
}

// A naming context that can go no further with any name.
class StuckContext : public POA_CosNaming::NamingContext {
 public:
  CORBA::Object* resolve(const Name& n) override {
    CosNaming::NamingContext_var self = _this();
    throw CosNaming::NamingContext::CannotProceed(self.in(), n);
  }
  void bind(const Name&, CORBA::Object*) override { refuse(); }
  void rebind(const Name&, CORBA::Object*) override { refuse(); }
  void bind_context(const Name&, CosNaming::NamingContext*) override { refuse(); }
  void rebind_context(const Name&, CosNaming::NamingContext*) override { refuse(); }
  void unbind(const Name&) override { refuse(); }
  CosNaming::NamingContext* new_context() override { refuse(); }
  CosNaming::NamingContext* bind_new_context(const Name&) override { refuse(); }
  void destroy() override { refuse(); }
  void list(CORBA::ULong, orbpoa::Out<CosNaming::BindingList>,
            orbpoa::ObjOut<CosNaming::BindingIterator>) override { refuse(); }

 private:
  [[noreturn]] static void refuse() { throw CORBA::NO_IMPLEMENT(0, CORBA::COMPLETED_NO); }
};

TEST_F(CosNamingTest, EachNamingExceptionWithItsMembers) {
  // The naming server asks a bound object whether it is a context: it is a
  // real one here.
  CORBA::Environment env;
  PortableServer::POA* root = reqtest::root_poa();
  PortableServer::POAManager_var manager = root->the_POAManager(env);
  manager->activate(env);
  reqtest::PingServant leaf;
  PortableServer::ObjectId_var oid = root->activate_object(&leaf, env);
  CORBA::Object_var obj = root->id_to_reference(*oid, env);
  ctx_->bind(name("leaf").in(), obj.in());
  CosNaming::NamingContext_var full = ctx_->bind_new_context(name("full").in());
  full->bind(name("inside").in(), obj.in());

  // NotFound: a missing node, with the rest of the name from it on.
  try {
    ctx_->resolve(name("full/missing/deeper").in());
    ADD_FAILURE() << "resolved";
  } catch (const NamingContext::NotFound& e) {
    EXPECT_EQ(e.why, NamingContext::missing_node);
    ASSERT_EQ(e.rest_of_name.length(), 2u);
    EXPECT_STREQ(e.rest_of_name[0].id.in(), "missing");
    EXPECT_STREQ(e.rest_of_name[1].id.in(), "deeper");
  }
  // NotFound: an object where a context was needed.
  try {
    ctx_->resolve(name("leaf/x").in());
    ADD_FAILURE() << "resolved";
  } catch (const NamingContext::NotFound& e) {
    EXPECT_EQ(e.why, NamingContext::not_context);
    ASSERT_GE(e.rest_of_name.length(), 1u);
    EXPECT_STREQ(e.rest_of_name[0].id.in(), "leaf");
  }
  // AlreadyBound.
  EXPECT_THROW(ctx_->bind(name("leaf").in(), obj.in()), NamingContext::AlreadyBound);
  EXPECT_THROW(ctx_->bind_new_context(name("full").in()), NamingContext::AlreadyBound);
  // InvalidName: an empty name.
  Name empty;
  EXPECT_THROW(ctx_->resolve(empty), NamingContext::InvalidName);
  // NotEmpty: a context with bindings is not destroyed.
  EXPECT_THROW(full->destroy(), NamingContext::NotEmpty);
  full->unbind(name("inside").in());
  full->destroy();
  // CannotProceed: a context of ours, bound in the naming server, cannot
  // go on with the rest of a name; the exception comes back through the
  // naming server with the context and the rest of the name.
  StuckContext stuck;
  PortableServer::ObjectId_var stuck_id = root->activate_object(&stuck, env);
  CORBA::Object_var stuck_obj = root->id_to_reference(*stuck_id, env);
  CosNaming::NamingContext_var stuck_ref = CosNaming::NamingContext::_narrow(stuck_obj.in());
  ctx_->bind_context(name("stuck").in(), stuck_ref.in());
  try {
    ctx_->resolve(name("stuck/x/y.k").in());
    ADD_FAILURE() << "resolved";
  } catch (const NamingContext::CannotProceed& e) {
    EXPECT_TRUE(e.cxt->_is_equivalent(stuck_obj.in()));
    ASSERT_EQ(e.rest_of_name.length(), 2u);
    EXPECT_STREQ(e.rest_of_name[0].id.in(), "x");
    EXPECT_STREQ(e.rest_of_name[1].id.in(), "y");
    EXPECT_STREQ(e.rest_of_name[1].kind.in(), "k");
  }
  root->deactivate_object(*stuck_id, env);
  root->deactivate_object(*oid, env);
}

}  // namespace
