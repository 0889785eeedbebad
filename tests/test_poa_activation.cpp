// Explicit activation and deactivation, the default servant and the servant
// manager settings of a POA record.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "orbcore_control.h"
#include "poainfo.h"
#include "record_support.h"

using rectest::oid;
using PS = std::initializer_list<std::pair<char, int>>;

namespace {

// The possible results of one activation call. outcome_of maps one exception type to each value
// but Ok; an exception of another type passes through it and fails the test. A new value also
// needs a case in name_of and a catch clause in outcome_of.
enum class Outcome { Ok, BadParam, WrongPolicy, ServantAlreadyActive, ObjectAlreadyActive };

// Turns a result into text so that a failed comparison prints names such as "WrongPolicy" and not
// enum numbers.
const char* name_of(Outcome o) {
    switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::BadParam: return "BAD_PARAM";
    case Outcome::WrongPolicy: return "WrongPolicy";
    case Outcome::ServantAlreadyActive: return "ServantAlreadyActive";
    case Outcome::ObjectAlreadyActive: return "ObjectAlreadyActive";
    }
    return "?";
}

// Runs `call` and names what it raised; a BAD_PARAM must carry the layer's
// minor code and every exception must also be in the environment.
template <class F>
Outcome outcome_of(CORBA::Environment& env, F call) {
    try {
        call();
        return Outcome::Ok;
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        // These are EXPECT checks because gtest's ASSERT macros return without a value and so do
        // not compile in a function that returns an Outcome. `env` must be the environment that
        // `call` itself passes on, or the check below looks at the wrong one.
        EXPECT_EQ(e.minor(), 0x5A580007u);
        EXPECT_NE(env.exception(), nullptr);
        return Outcome::BadParam;
    } catch (PortableServer::POA::WrongPolicy&) {
        EXPECT_NE(env.exception(), nullptr);
        return Outcome::WrongPolicy;
    } catch (PortableServer::POA::ServantAlreadyActive&) {
        EXPECT_NE(env.exception(), nullptr);
        return Outcome::ServantAlreadyActive;
    } catch (PortableServer::POA::ObjectAlreadyActive&) {
        EXPECT_NE(env.exception(), nullptr);
        return Outcome::ObjectAlreadyActive;
    }
}

// In these lists 'a' goes with id assignment, 'u' with id uniqueness, 'r' with retention and 'p'
// with request processing; what is left out falls to the defaults. An initializer_list only points
// at its array, and at namespace scope that array lives as long as the program, so table rows can
// copy these constants.
const PS kUserUnique = {{'a', PortableServer::USER_ID}};
const PS kUserMultiple = {{'a', PortableServer::USER_ID}, {'u', PortableServer::MULTIPLE_ID}};
const PS kNonRetain = {{'a', PortableServer::USER_ID},
                       {'r', PortableServer::NON_RETAIN},
                       {'p', PortableServer::USE_SERVANT_MANAGER}};
// No policy at all: the table counts on the defaults being SYSTEM_ID, UNIQUE_ID and RETAIN, since
// activate_object has to succeed once here and then refuse the same servant.
const PS kSystemUnique = {};
const PS kSystemMultiple = {{'u', PortableServer::MULTIPLE_ID}};

}  // namespace

// Every check of activate_object_with_id and activate_object, in its order:
// the first failing check decides, with tracing off and on alike.
TEST(PoaActivation, ChecksInOrder) {
    enum class Op { WithId, Activate };
    // What is already active before the tested call: SameServant has the tested servant under a
    // different id, SameId has another servant under "the-id", and SameServantSameId has the
    // tested servant under "the-id" itself.
    enum class Before { Nothing, SameServant, SameId, SameServantSameId };
    struct Case {
        const char* what;
        PS policies;
        Op op;
        // Read only for Op::WithId, as activate_object takes no id.
        bool empty_id;
        bool null_servant;
        Before before;
        Outcome expected;
    };
    // Order is shown by rows that break several rules at once. The first has an empty id, a null
    // servant and NON_RETAIN, yet expects BAD_PARAM, so the arguments are checked before the
    // policy. SameServantSameId breaks both uniqueness rules and expects ServantAlreadyActive, so
    // the servant is looked up before the id.
    const Case cases[] = {
        {"empty id before any policy", kNonRetain, Op::WithId, true, true, Before::Nothing,
         Outcome::BadParam},
        {"null servant before the policy", kNonRetain, Op::WithId, false, true, Before::Nothing,
         Outcome::BadParam},
        {"NON_RETAIN", kNonRetain, Op::WithId, false, false, Before::Nothing, Outcome::WrongPolicy},
        {"UNIQUE_ID, servant active under another id", kUserUnique, Op::WithId, false, false,
         Before::SameServant, Outcome::ServantAlreadyActive},
        {"UNIQUE_ID, id active with another servant", kUserUnique, Op::WithId, false, false,
         Before::SameId, Outcome::ObjectAlreadyActive},
        {"UNIQUE_ID, servant check comes first", kUserUnique, Op::WithId, false, false,
         Before::SameServantSameId, Outcome::ServantAlreadyActive},
        {"MULTIPLE_ID, same servant again", kUserMultiple, Op::WithId, false, false,
         Before::SameServant, Outcome::Ok},
        {"MULTIPLE_ID, same id again", kUserMultiple, Op::WithId, false, false, Before::SameId,
         Outcome::Ok},
        {"fresh id and servant", kUserUnique, Op::WithId, false, false, Before::Nothing, Outcome::Ok},
        {"activate_object: null servant first", kNonRetain, Op::Activate, false, true,
         Before::Nothing, Outcome::BadParam},
        {"activate_object: NON_RETAIN", kNonRetain, Op::Activate, false, false, Before::Nothing,
         Outcome::WrongPolicy},
        {"activate_object: USER_ID", kUserUnique, Op::Activate, false, false, Before::Nothing,
         Outcome::WrongPolicy},
        {"activate_object: servant already active", kSystemUnique, Op::Activate, false, false,
         Before::SameServant, Outcome::ServantAlreadyActive},
        {"activate_object: MULTIPLE_ID, servant again", kSystemMultiple, Op::Activate, false, false,
         Before::SameServant, Outcome::Ok},
        {"activate_object: fresh", kSystemUnique, Op::Activate, false, false, Before::Nothing,
         Outcome::Ok},
    };
    for (const bool traced : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(traced ? "tracing on" : "tracing off");
            // Declared outside the `if` so that it lives to the end of the iteration and covers
            // the setup, the tested call and the destruction of the POA.
            std::unique_ptr<rectest::Trace> trace;
            if (traced) trace = std::make_unique<rectest::Trace>();
            CORBA::Environment env;
            // A new POA for each row keeps activations of one row from changing the result of the
            // next.
            POAInfo* poa = rectest::make_poa(c.policies);
            rectest::Servant servant, other;
            PortableServer::ObjectId id = oid("the-id");
            // The setup has to use the call that fits the POA: activate_object raises WrongPolicy
            // under USER_ID, so there the id is given by the test.
            const bool system = poa->id_assignment_policy == idAssignmentPolicy_SYSTEM_ID_tag;
            PortableServer::ObjectId_var system_id;
            // The setup calls run outside outcome_of, so an exception raised here fails the test
            // and is not mistaken for the result of the tested call.
            if (c.before == Before::SameServant || c.before == Before::SameServantSameId) {
                if (system)
                    system_id = poa->activate_object(&servant, env);
                else
                    poa->activate_object_with_id(c.before == Before::SameServant ? oid("other-id") : id,
                                                 &servant, env);
            }
            if (c.before == Before::SameId) poa->activate_object_with_id(id, &other, env);

            PortableServer::ObjectId empty;
            PortableServer::ServantBase* arg = nullptr;
            if (!c.null_servant) arg = &servant;
            // Stays null unless activate_object returns normally; the id it then points to belongs
            // to this test, which deletes it below.
            PortableServer::ObjectId* returned = nullptr;
            Outcome got = outcome_of(env, [&] {
                if (c.op == Op::WithId)
                    poa->activate_object_with_id(c.empty_id ? empty : id, arg, env);
                else
                    returned = poa->activate_object(arg, env);
            });
            // One side is made a std::string so that the texts are compared and not the two
            // pointers.
            EXPECT_EQ(name_of(got), std::string(name_of(c.expected)));
            // After a success the id leads to the new servant, with one exception: when `other`
            // was entered under "the-id" first and MULTIPLE_ID let `servant` in as well, the
            // lookup still finds the earlier entry, `other`. The cast gives both branches a common
            // pointer type with `arg`.
            if (got == Outcome::Ok && c.op == Op::WithId)
                EXPECT_EQ(poa->id_to_servant(id, env), c.before == Before::SameId &&
                                                               poa->object_id_uniqeness_policy ==
                                                                   idUniquenessPolicy_MULTIPLE_ID_tag
                                                           ? static_cast<PortableServer::ServantBase*>(&other)
                                                           : &servant);
            if (returned != nullptr) {
                EXPECT_EQ(poa->id_to_servant(*returned, env), &servant);
                delete returned;
            }
            // Done by hand while `servant` and `other` still exist, as the POA may have them
            // active until now.
            rectest::destroy_poa(poa);
        }
    }
}

TEST(PoaActivation, TraceLinesOfSuccessAndFailure) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa(kUserUnique);
    rectest::Servant warm, first, second;
    poa->activate_object_with_id(oid("warm"), &warm, env);  // the interface is known now

    // Keeps, in their order, the lines that start with one of the listed prefixes or contain
    // "throw" anywhere; rfind(prefix, 0) == 0 is a test for "starts with". Lines of other layers
    // are dropped, so the comparisons below do not depend on them.
    auto own_lines = [](const std::vector<std::string>& all) {
        std::vector<std::string> mine;
        for (const std::string& l : all)
            if (l.rfind("POAInfo::activate", 0) == 0 || l.rfind("POAInfo::POA_impl", 0) == 0 ||
                l.rfind("  ActiveObjectMap::insertActiveObjectMap call", 0) == 0 ||
                l.rfind("  POA_impl_is_ready", 0) == 0 || l.find("throw") != std::string::npos)
                mine.push_back(l);
        return mine;
    };
    {
        // Each step has its own Trace in its own block, so the lines compared are those of that
        // one call.
        rectest::Trace trace;
        poa->activate_object_with_id(oid("one"), &first, env);
        // Large enough: with two 16-digit addresses the line has 111 characters and a terminator.
        char insert[160];
        std::snprintf(insert, sizeof insert,
                      "  ActiveObjectMap::insertActiveObjectMap call [servant = 0x%lx this = 0x%lx "
                      "into AOM]",
                      (unsigned long)static_cast<PortableServer::ServantBase*>(&first),
                      (unsigned long)poa);
        EXPECT_EQ(own_lines(trace.lines()),
                  (std::vector<std::string>{"POAInfo::activate_object_with_id called...", insert,
                                            "  POA_impl_is_ready call",
                                            "POAInfo::POA_impl_is_ready called...",
                                            "POAInfo::activate_object_with_id end..."}));
    }
    {
        rectest::Trace trace;
        // `second` is not active yet, so the servant check passes and the taken id "one" is what
        // fails. The closing line then names the reason in place of "end...".
        EXPECT_THROW(poa->activate_object_with_id(oid("one"), &second, env),
                     PortableServer::POA::ObjectAlreadyActive);
        EXPECT_EQ(own_lines(trace.lines()),
                  (std::vector<std::string>{
                      "POAInfo::activate_object_with_id called...",
                      "already activated. throw PortableServer::POA::ObjectAlreadyActive",
                      "POAInfo::activate_object_with_id [already activate.]"}));
    }
    {
        rectest::Trace trace;
        EXPECT_THROW(poa->activate_object(&second, env), PortableServer::POA::WrongPolicy);
        // Compared without the filter: a refused policy must leave these three lines and nothing
        // else, so no insertion is traced.
        EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                     "POAInfo::activate_object called...",
                                     "user_id.. throw PortableServer::POA::WrongPolicy",
                                     "POAInfo::activate_object [wrong policy.]"}));
    }
    rectest::destroy_poa(poa);
}

TEST(PoaDeactivation, NotActiveAndMapOnly) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa(kUserUnique);
    PortableServer::ObjectId id = oid("x");
    EXPECT_THROW(poa->deactivate_object(id, env), PortableServer::POA::ObjectNotActive);
    rectest::Servant servant;
    poa->activate_object_with_id(id, &servant, env);
    // The ObjectNotActive expected above may still be in the environment; without this the check
    // after the deactivation could see the old exception.
    env.clear();
    poa->deactivate_object(id, env);  // map only: no servant manager step, nothing left in env
    EXPECT_EQ(env.exception(), nullptr);
    EXPECT_THROW(poa->id_to_servant(id, env), PortableServer::POA::ObjectNotActive);
    // A second deactivation is answered like that of an id that was never active.
    EXPECT_THROW(poa->deactivate_object(id, env), PortableServer::POA::ObjectNotActive);
    PortableServer::ObjectId empty;
    EXPECT_THROW(poa->deactivate_object(empty, env), CORBA::StExcep::BAD_PARAM);
    POAInfo* non_retain = rectest::make_poa(kNonRetain);
    EXPECT_THROW(non_retain->deactivate_object(id, env), PortableServer::POA::WrongPolicy);
    rectest::destroy_poa(poa);
    rectest::destroy_poa(non_retain);
}

// With a servant activator, deactivation unbinds the object's reference and
// hands the servant to etherealize once, with both flags TRUE.
TEST(PoaDeactivation, WithServantActivator) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa({{'a', PortableServer::USER_ID},
                                      {'p', PortableServer::USE_SERVANT_MANAGER}});
    rectest::RecordingActivator activator;
    poa->set_servant_manager(&activator, env);
    rectest::Servant servant;
    PortableServer::ObjectId id = oid("obj");
    poa->activate_object_with_id(id, &servant, env);
    // This reference is held across the deactivation so that its binding can be looked at before
    // and after; it is released only when those checks are done.
    CORBA::Object* ref = poa->id_to_reference(id, env);
    EXPECT_TRUE(WZ_object_is_bound(ref->get_ref()));
    poa->deactivate_object(id, env);
    EXPECT_FALSE(WZ_object_is_bound(ref->get_ref()));
    // An ASSERT, because the lines below index calls[0] and must not run on an empty list.
    ASSERT_EQ(activator.calls.size(), 1u);
    EXPECT_EQ(activator.calls[0].oid, "obj");
    EXPECT_EQ(activator.calls[0].cleanup, 1);
    EXPECT_EQ(activator.calls[0].remaining, 1);
    // The servant, too, has to forget the reference it had for this id in this POA.
    EXPECT_EQ(servant.get_ObjectReference(poa->poa_object, &id), nullptr);
    CORBA::release(ref);

    // Without a manager set the step ends quietly.
    POAInfo* bare = rectest::make_poa({{'a', PortableServer::USER_ID},
                                       {'p', PortableServer::USE_SERVANT_MANAGER}});
    // The servant can be used again because it was deactivated in the first POA.
    bare->activate_object_with_id(id, &servant, env);
    env.clear();
    bare->deactivate_object(id, env);
    EXPECT_EQ(env.exception(), nullptr);
    rectest::destroy_poa(poa);
    rectest::destroy_poa(bare);
}

// Under MULTIPLE_ID the same id may be entered twice; deactivation removes
// the first entry and the id stays active with the other servant.
TEST(PoaDeactivation, MultipleIdSecondEntryStays) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa(kUserMultiple);
    rectest::Servant first, second;
    PortableServer::ObjectId id = oid("dup");
    poa->activate_object_with_id(id, &first, env);
    poa->activate_object_with_id(id, &second, env);
    // A lookup returns the earliest entry, which is also the one that deactivation takes out.
    EXPECT_EQ(poa->id_to_servant(id, env), &first);
    poa->deactivate_object(id, env);
    EXPECT_EQ(poa->id_to_servant(id, env), &second);
    rectest::destroy_poa(poa);
}

TEST(PoaServantSettings, DefaultServant) {
    CORBA::Environment env;
    POAInfo* poa = rectest::make_poa(
        {{'p', PortableServer::USE_DEFAULT_SERVANT}, {'u', PortableServer::MULTIPLE_ID}});
    rectest::Servant a, b;
    EXPECT_THROW(poa->get_servant(env), PortableServer::POA::NoServant);
    poa->set_servant(&a, env);
    EXPECT_EQ(poa->get_servant(env), &a);
    // The count follows the servant's use as a default servant: 1 once set, still 1 when set
    // again, and 0 after it is replaced or cleared.
    EXPECT_EQ(a.get_default_servant_ref(), 1u);
    PortableServer::ObjectId* first_id = poa->oid_default;
    ASSERT_NE(first_id, nullptr);
    // The text is copied now because `first_id` points to an id held by the POA record, which may
    // be gone once another servant is set.
    std::string first_text = rectest::text(*first_id);
    poa->set_servant(&a, env);  // the same servant: nothing changes
    // The same pointer shows that no new default id was made.
    EXPECT_EQ(poa->oid_default, first_id);
    EXPECT_EQ(a.get_default_servant_ref(), 1u);
    poa->set_servant(&b, env);
    EXPECT_EQ(a.get_default_servant_ref(), 0u);
    EXPECT_EQ(b.get_default_servant_ref(), 1u);
    // Compares contents, not pointers, since a new id could be placed at the address of a freed
    // one.
    EXPECT_NE(rectest::text(*poa->oid_default), first_text);
    // Null is accepted and clears the setting, after which get_servant raises NoServant as it did
    // at the start.
    poa->set_servant(nullptr, env);
    EXPECT_EQ(b.get_default_servant_ref(), 0u);
    EXPECT_THROW(poa->get_servant(env), PortableServer::POA::NoServant);

    POAInfo* map_only = rectest::make_poa({});
    EXPECT_THROW(map_only->set_servant(&a, env), PortableServer::POA::WrongPolicy);
    EXPECT_THROW(map_only->get_servant(env), PortableServer::POA::WrongPolicy);
    rectest::destroy_poa(poa);
    rectest::destroy_poa(map_only);
}

TEST(PoaServantSettings, ServantManagerChecks) {
    const PS retain_sm = {{'p', PortableServer::USE_SERVANT_MANAGER}};
    const PS non_retain_sm = {{'r', PortableServer::NON_RETAIN},
                              {'p', PortableServer::USE_SERVANT_MANAGER}};
    struct Case {
        const char* what;
        PS policies;
        bool activator;  // else a locator
        bool set_twice;
        const char* expected;  // exception name, or "ok"
        // Compared in every row; it stays 0 for "ok" and for WrongPolicy, whose handler reads no
        // minor code.
        CORBA::ULong minor;
    };
    // RETAIN goes with an activator and NON_RETAIN with a locator; the wrong kind is a BAD_PARAM.
    // The "second manager" row uses the right kind, so only the repeated setting can be what
    // fails.
    const Case cases[] = {
        {"not USE_SERVANT_MANAGER", {}, true, false, "WrongPolicy", 0},
        {"activator on RETAIN", retain_sm, true, false, "ok", 0},
        {"locator on NON_RETAIN", non_retain_sm, false, false, "ok", 0},
        {"second manager", retain_sm, true, true, "BAD_INV_ORDER", 0x5A580303},
        {"locator on RETAIN", retain_sm, false, false, "BAD_PARAM", 0x5A580007},
        {"activator on NON_RETAIN", non_retain_sm, true, false, "BAD_PARAM", 0x5A580007},
    };
    for (const bool traced : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(traced ? "tracing on" : "tracing off");
        std::unique_ptr<rectest::Trace> trace;
        if (traced) trace = std::make_unique<rectest::Trace>();
        CORBA::Environment env;
        POAInfo* poa = rectest::make_poa(c.policies);
        rectest::RecordingActivator first_activator, activator;
        rectest::NullLocator locator;
        // Both branches are cast because the two classes are different types and a conditional
        // expression needs a common one.
        PortableServer::ServantManager* manager =
            c.activator ? static_cast<PortableServer::ServantManager*>(&activator)
                        : static_cast<PortableServer::ServantManager*>(&locator);
        // Outside the try block, so that a failure of this first setting is not taken for the
        // expected BAD_INV_ORDER.
        if (c.set_twice) poa->set_servant_manager(&first_activator, env);
        std::string got = "ok";
        CORBA::ULong minor = 0;
        try {
            poa->set_servant_manager(manager, env);
        } catch (PortableServer::POA::WrongPolicy&) {
            got = "WrongPolicy";
        } catch (CORBA::StExcep::BAD_INV_ORDER& e) {
            got = "BAD_INV_ORDER";
            minor = e.minor();
        } catch (CORBA::StExcep::BAD_PARAM& e) {
            got = "BAD_PARAM";
            minor = e.minor();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(minor, c.minor);
        if (got == "ok") EXPECT_EQ(poa->get_servant_manager(env), manager);
        // A refused second setting must leave the first manager in place.
        if (c.set_twice)
            EXPECT_EQ(poa->get_servant_manager(env),
                      static_cast<PortableServer::ServantManager*>(&first_activator));
        rectest::destroy_poa(poa);
    }
    CORBA::Environment env;
    POAInfo* unset = rectest::make_poa(retain_sm);
    // Under the right policy a manager that was never set reads as null and raises nothing.
    EXPECT_EQ(unset->get_servant_manager(env), nullptr);
    rectest::destroy_poa(unset);
}
