// The servant base's bookkeeping, the reference-counted servant base, the
// servant holder and the dynamic skeleton base.
#include <gtest/gtest.h>

#include <atomic>

#include "poa.h"
#include "servant_support.h"

using servant_support::CountedServant;

namespace {

// Counts the calls of _add_ref and _remove_ref of a plain servant.
class CallCountingServant : public PortableServer::ServantBase {
public:
    // Neither override forwards to the base, so these servants only record calls and can live on
    // the stack.
    void _add_ref() override { ++adds; }
    void _remove_ref() override { ++removes; }
    int adds = 0;
    int removes = 0;
};

// Adds one to a counter in its destructor, which lets a test see the deletion after the object
// itself is gone. The counter is borrowed and must outlive the servant.
class CountedRefServant : public PortableServer::RefCountServantBase {
public:
    explicit CountedRefServant(std::atomic<int>* destroyed) : _destroyed(destroyed) {}
    // ServantBase is named here because it is a virtual base, which the most derived class has to
    // initialise itself. Without that entry its default constructor would run instead of its copy
    // constructor. The copy reports to the same counter as its source.
    CountedRefServant(const CountedRefServant& other)
        : PortableServer::ServantBase(other), PortableServer::RefCountServantBase(other),
          _destroyed(other._destroyed)
    {
    }
    ~CountedRefServant() override { ++*_destroyed; }

private:
    std::atomic<int>* _destroyed;
};

class DsiServant : public PortableServer::DynamicImplementation {
public:
    CORBA::Boolean invoke(CORBA::ServerRequest*, CORBA::Environment&) override { return 1; }
    char* _primary_interface(const PortableServer::ObjectId&, PortableServer::POA*,
                             CORBA::Environment&) override
    {
        // The cast only satisfies the return type. The result is a string literal, so a caller
        // must neither write to it nor free it.
        return const_cast<char*>("IDL:Test/Dsi:1.0");
    }
};

// The servant must have no requests, no condemnation, no timer, no default servant use and no
// references. The same checks serve for a new, a copied and an assigned servant.
void expect_fresh(PortableServer::ServantBase& s)
{
    EXPECT_EQ(s.get_ref_counter(), 0u);
    EXPECT_EQ(s.get_to_be_deleted(), 0);
    EXPECT_EQ(s.get_deleted(), 0);
    EXPECT_EQ(s.get_timer(), 0);
    EXPECT_EQ(s.get_default_servant_ref(), 0u);
    EXPECT_TRUE(CORBA::is_nil(s._obj_ref));
    EXPECT_EQ(s._object_ref, nullptr);
    EXPECT_EQ(s._default_POA(), nullptr);
}

TEST(ServantBase, StartsFreshAndCopiesStartFreshToo)
{
    CountedServant source;
    expect_fresh(source);

    // The source is moved away from the fresh values first, so that anything carried over by the
    // copy or the assignment shows up in expect_fresh.
    source.add_ref_counter();
    source.add_ref_counter();
    source.set_to_be_deleted(1);
    source.set_deleted(1);
    source.add_default_servant_ref();
    source._object_ref = new PortableServer::ObjectRefList();

    CountedServant copy(source);
    expect_fresh(copy);

    CountedServant assigned;
    // The target was fresh before, so a value other than the fresh one could only have come from
    // the source.
    assigned = source;
    expect_fresh(assigned);
    EXPECT_EQ(source.get_ref_counter(), 2u);  // the source keeps its own state
}

TEST(ServantBase, RequestCountRisesAndFalls)
{
    CountedServant s;
    s.add_ref_counter();
    s.add_ref_counter();
    EXPECT_EQ(s.get_ref_counter(), 2u);
    s.remove_ref_counter();
    EXPECT_EQ(s.get_ref_counter(), 1u);
    s.remove_ref_counter();
    EXPECT_EQ(s.get_ref_counter(), 0u);
}

TEST(ServantBase, DefaultServantCountNeverGoesBelowZero)
{
    CountedServant s;
    // A removal at zero must be absorbed, not remembered or wrapped. The count then runs 0, 1, 2,
    // 1, 0 and stays at 0 for the surplus removal at the end.
    s.rem_default_servant_ref();
    EXPECT_EQ(s.get_default_servant_ref(), 0u);
    s.add_default_servant_ref();
    s.add_default_servant_ref();
    s.rem_default_servant_ref();
    EXPECT_EQ(s.get_default_servant_ref(), 1u);
    s.rem_default_servant_ref();
    s.rem_default_servant_ref();
    EXPECT_EQ(s.get_default_servant_ref(), 0u);
}

TEST(ServantBase, PlainServantIgnoresAddRefAndRemoveRef)
{
    // Declared outside the inner block so that it can still be read once the servant is gone.
    std::atomic<int> destroyed{0};
    {
        CountedServant s(&destroyed);
        // The first holder adopts the pointer without adding, the second adds one, and both remove
        // one. A counting servant that starts at 1 would reach zero here and delete a stack
        // object.
        PortableServer::ServantBase_var holder(&s);
        PortableServer::ServantBase_var second(holder);
        // Both holders call _remove_ref on the way out; a plain servant stays.
    }
    EXPECT_EQ(destroyed.load(), 1);  // only the stack object's own end
}

TEST(RefCountServantBase, DeletesAtTheLastRemoveRef)
{
    std::atomic<int> destroyed{0};
    CountedRefServant* s = new CountedRefServant(&destroyed);
    // A new servant starts with a count of 1 that belongs to its creator, so one removal is enough
    // to delete it. The pointer must not be used after that.
    s->_remove_ref();
    EXPECT_EQ(destroyed.load(), 1);

    s = new CountedRefServant(&destroyed);
    // The count goes 1, 2, 1 and the servant lives on; the next removal takes it to 0.
    s->_add_ref();
    s->_remove_ref();
    EXPECT_EQ(destroyed.load(), 1);
    s->_remove_ref();
    EXPECT_EQ(destroyed.load(), 2);

    // A copy starts with its own count of 1.
    CountedRefServant* original = new CountedRefServant(&destroyed);
    // The original stands at 2 when it is copied. Had the copy taken over that 2, its single
    // removal would leave it at 1 and the total would stay at 2 instead of reaching 3.
    original->_add_ref();
    CountedRefServant* copy = new CountedRefServant(*original);
    copy->_remove_ref();
    EXPECT_EQ(destroyed.load(), 3);
    // Two removals are needed because the copy's end did not touch the original's count.
    original->_remove_ref();
    original->_remove_ref();
    EXPECT_EQ(destroyed.load(), 4);
}

TEST(ServantBaseVar, HoldsExactlyOneCount)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers. A case can
        // reach only the two servants it is given.
        void (*run)(CallCountingServant& s, CallCountingServant& t);
        int adds_s, removes_s, adds_t, removes_t;
    };
    const Case cases[] = {
        {"raw pointer adopted, released once",
         [](CallCountingServant& s, CallCountingServant&) { PortableServer::ServantBase_var v(&s); },
         0, 1, 0, 0},
        {"copy adds one",
         [](CallCountingServant& s, CallCountingServant&) {
             // Adopting adds nothing, copying adds one, and each of the two destructors removes
             // one: 1 add and 2 removes.
             PortableServer::ServantBase_var v(&s);
             PortableServer::ServantBase_var w(v);
         },
         1, 2, 0, 0},
        {"self assignment changes nothing",
         [](CallCountingServant& s, CallCountingServant&) {
             PortableServer::ServantBase_var v(&s);
             PortableServer::ServantBase_var& alias = v;
             // The holder has a single count. Releasing it before noticing that both sides are the
             // same could end the servant it is about to keep.
             v = alias;
         },
         0, 1, 0, 0},
        {"assigning a pointer releases the old one",
         [](CallCountingServant& s, CallCountingServant& t) {
             PortableServer::ServantBase_var v(&s);
             // The servant s is released at the assignment, while t is adopted without an add and
             // released by the destructor.
             v = &t;
         },
         0, 1, 0, 1},
        {"assigning a holder adds to the new one",
         [](CallCountingServant& s, CallCountingServant& t) {
             PortableServer::ServantBase_var v(&s);
             PortableServer::ServantBase_var w(&t);
             // The assignment releases s and adds one to t, because v and w now both hold t. Their
             // destructors then remove two from t.
             v = w;
         },
         0, 1, 1, 2},
        {"holders of the same pointer: assignment is a no-op",
         [](CallCountingServant& s, CallCountingServant&) {
             PortableServer::ServantBase_var v(&s);
             PortableServer::ServantBase_var w(v);
             // The one add comes from the copy construction and the two removes from the
             // destructors; the assignment contributes neither.
             v = w;
         },
         1, 2, 0, 0},
        {"_retn hands the pointer over",
         [](CallCountingServant& s, CallCountingServant&) {
             PortableServer::ServantBase_var v(&s);
             // The count passes to the caller with the pointer. The holder is empty afterwards, so
             // its destructor removes nothing.
             EXPECT_EQ(v._retn(), &s);
             EXPECT_EQ(v.in(), nullptr);
         },
         0, 0, 0, 0},
        {"out releases and empties",
         [](CallCountingServant& s, CallCountingServant&) {
             PortableServer::ServantBase_var v(&s);
             // The release happens in out() itself, before a new value could be written to the
             // slot. The destructor then finds null and stays silent.
             PortableServer::ServantBase*& slot = v.out();
             EXPECT_EQ(slot, nullptr);
         },
         0, 1, 0, 0},
        {"empty holder calls nothing",
         [](CallCountingServant&, CallCountingServant&) { PortableServer::ServantBase_var v; },
         0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case gets new servants, so no counts leak from one row into the next.
        CallCountingServant s, t;
        // The holders are local to the case, so their destructors have run and are counted when
        // this returns.
        c.run(s, t);
        EXPECT_EQ(s.adds, c.adds_s) << c.name;
        EXPECT_EQ(s.removes, c.removes_s) << c.name;
        EXPECT_EQ(t.adds, c.adds_t) << c.name;
        EXPECT_EQ(t.removes, c.removes_t) << c.name;
    }
}

TEST(ServantBaseVar, AccessorsReachTheHeldServant)
{
    CallCountingServant s;
    PortableServer::ServantBase_var v(&s);
    EXPECT_EQ(v.operator->(), &s);
    EXPECT_EQ(v.in(), &s);
    // This yields a reference to the holder's own slot, which is what lets the assignment below
    // empty it.
    EXPECT_EQ(v.inout(), &s);
    v.inout() = nullptr;  // the caller takes it back without a count change
    EXPECT_EQ(s.removes, 0);
}

TEST(DynamicImplementation, ThisIsNullAndCopiesStartFresh)
{
    DsiServant d;
    EXPECT_EQ(d._this(), nullptr);
    d.add_ref_counter();
    DsiServant copy(d);
    EXPECT_EQ(copy.get_ref_counter(), 0u);
    d.remove_ref_counter();
    CORBA::Environment ev;
    PortableServer::ObjectId oid;
    // A null POA is enough here because the override uses none of its arguments.
    EXPECT_STREQ(copy._primary_interface(oid, nullptr, ev), "IDL:Test/Dsi:1.0");
}

}  // namespace
