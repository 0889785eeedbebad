// The stub classes against a scripted server: the core serves the stubs'
// requests collocated and hands each one to a handler that this test puts in
// the layer's request slot; the handler checks what arrived and answers with
// the reply status the case asks for. Covers the operation table (names,
// arguments, results), user and system exception replies, location forward
// with resend, the in-process path, and the failure table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "orbcore.h"
#include "orbcore_control.h"
#include "poa.h"
#include "poa_cdr.h"
#include "poa_stub.h"
#include "portableserver_poa_impl.h"

namespace PS = PortableServer;

namespace {

// ---- the scripted server -------------------------------------------------

// One request as the server saw it.
struct Seen {
    std::string operation;
    // Identifies the reference the request was sent to. The forwarding test uses it to tell the
    // first target from the one it was sent on to.
    std::vector<unsigned char> target_data;
};

// Answers one request: reads the arguments from `args` and writes the reply
// through the Reply helpers.
using Script = std::function<void(const Seen& seen, void* req, CDR* args)>;

// Guards both the script and the list of recorded requests, which the fixture and the handler
// share.
std::mutex g_mutex;
Script g_script;
std::vector<Seen> g_seen;

// Takes the place of the layer's own request handler while a test runs. A request is recorded
// before its script runs, so it counts as seen even if the script's checks fail. A request without
// a record is dropped unrecorded.
void scripted_handler(void* target, void* request, CORBA_Environment*) {
    ref_id_type1* rec = WZ_server_request_record(request);
    if (!rec) return;
    // A null operation name becomes an empty string, since a std::string must not be built from a
    // null pointer.
    Seen seen{rec->operation ? rec->operation : "", mapping_support::ref_data(target)};
    Script script;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.push_back(seen);
        // The script is copied under the lock and run after it is released. std::mutex is not
        // recursive, so a script that led to another request or called one of the fixture's locked
        // helpers would otherwise block on itself.
        script = g_script;
    }
    CDR* args = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(rec->req_lib_req, &args);
    if (script) script(seen, rec->req_lib_req, args);
}

// Reply writers of the server side.
CDR* reply(void* req, uint32_t status) {
    // The header goes out before the stream is fetched, so whatever the caller writes next forms
    // the reply body. The scripts use the GIOP status numbers: 0 for a normal reply, 1 for a user
    // exception, 2 for a system exception and 3 for a location forward.
    WZ_req_lib_UNO_IIOP_encode_reply_header(req, status);
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
    return cdr;
}

// Status 1 is followed by the exception's repository id, which is passed through a temporary
// environment. The returned stream stands just behind the id, so a caller can append the
// exception's members, such as the index of InvalidPolicy.
CDR* reply_user(void* req, const char* id) {
    WZ_req_lib_UNO_IIOP_encode_reply_header(req, 1);
    CORBA_Environment env{};
    WZ_set_user_exception(&env, id);
    WZ_req_lib_UNO_IIOP_encode_user_excep_hdr(req, &env);
    CDR* cdr = nullptr;
    WZ_req_lib_UNO_IIOP_get_cdr(req, &cdr);
    return cdr;
}

// Unlike reply_user this returns no stream: id, minor code and completion status make up the whole
// body of a system exception, and nothing may follow them.
void reply_system(void* req, const char* id, uint32_t minor, uint32_t completion) {
    WZ_req_lib_UNO_IIOP_encode_reply_header(req, 2);
    CORBA_Environment env{};
    CORBA_BOA_set_standard_exception(&env, id, minor, completion);
    WZ_req_lib_UNO_IIOP_encode_standard_excep(req, &env);
}

// The body of a forward reply is the new reference alone. The caller keeps its own count on it,
// which is why the scripts release the reference after this returns.
void reply_forward(void* req, void* forward) {
    CDR* cdr = reply(req, 3);
    WZ_cdr_object(cdr, &forward);
}

// A decoding failure comes back as the text "<failed>", so the comparison at the call site fails
// with a readable value. The decoded string is allocated by the stream code, so it is copied and
// then freed here.
std::string read_string(CDR* cdr) {
    char* s = nullptr;
    if (!cdr_CORBA_string_cpp(cdr, &s)) return "<failed>";
    std::string out(s);
    CORBA::string_free(s);
    return out;
}

bool read_boolean(CDR* cdr) {
    unsigned char b = 0xFF;
    EXPECT_EQ(WZ_cdr_boolean(cdr, &b), 1);
    return b != 0;
}

uint32_t read_ulong(CDR* cdr) {
    // The starting value is one the cases do not expect, so a decode that leaves the variable
    // untouched also shows up in the caller's comparison, not only in the check below.
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(WZ_cdr_unsigned_long(cdr, &v), 1);
    return v;
}

std::vector<unsigned char> read_reference_data(CDR* cdr) {
    void* ref = nullptr;
    EXPECT_EQ(WZ_cdr_object(cdr, &ref), 1);
    // A nil reference decodes successfully to a null pointer. It is reported as an empty vector,
    // and there is nothing to release.
    if (!ref) return {};
    std::vector<unsigned char> data = mapping_support::ref_data(ref);
    CORBA_Environment env{};
    CORBA_object_release(ref, &env);
    return data;
}

std::string read_object_id(CDR* cdr) {
    PS::ObjectId id;
    if (!cdr_PortableServer_ObjectId(cdr, &id)) return "<failed>";
    return std::string(reinterpret_cast<const char*>(id.get_buffer()), id.length());
}

// Encoding does not use up the reference, so the one created here is released afterwards. Without
// that each scripted result would leave a reference behind.
void write_reference(CDR* cdr, const std::vector<unsigned char>& data) {
    void* ref = mapping_support::make_core_ref(data, "IDL:StubTest/Result:1.0");
    WZ_cdr_object(cdr, &ref);
    CORBA_Environment env{};
    CORBA_object_release(ref, &env);
}

void write_object_id(CDR* cdr, const std::string& text) {
    PS::ObjectId id(static_cast<CORBA::ULong>(text.size()));
    // The constructor argument sets only the capacity, and the length starts at 0. It has to be
    // raised before the elements are indexed: for "found" both become 5, and the loop fills
    // positions 0 to 4.
    id.length(static_cast<CORBA::ULong>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) id[static_cast<CORBA::ULong>(i)] = text[i];
    cdr_PortableServer_ObjectId(cdr, &id);
}

PS::ObjectId make_id(const std::string& text) {
    PS::ObjectId id(static_cast<CORBA::ULong>(text.size()));
    id.length(static_cast<CORBA::ULong>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) id[static_cast<CORBA::ULong>(i)] = text[i];
    return id;
}

CORBA::ULong system_completion(CORBA::Environment& env) {
    CORBA::SystemException* e = CORBA::SystemException::_narrow(env.exception());
    // 99 is no completion status, as the valid values are 0 for yes, 1 for no and 2 for maybe. A
    // missing exception, or one that is not a system exception, therefore fails the caller's
    // comparison instead of passing for one of them.
    return e ? e->completed() : 99;
}

const char* kTargetName = "IDL:StubTest/Target:1.0";

// ---- the fixture ------------------------------------------------------------

class StubTest : public ::testing::Test {
protected:
    void SetUp() override {
        mapping_support::ensure_orb();
        // The slot is a global, so its former value is kept and put back in TearDown. The recorded
        // requests are cleared because they are global too and would otherwise still hold those of
        // the previous test.
        saved_ = _call_cpp_;
        _call_cpp_ = scripted_handler;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
        g_script = nullptr;
    }
    void TearDown() override {
        // Injected faults and a forced request type live in the core, not in the fixture, and
        // would carry over into the next test.
        ORBCTL_clear_faults();
        ORBCTL_force_request_type(0);
        _call_cpp_ = saved_;
        std::lock_guard<std::mutex> lock(g_mutex);
        // Some scripts capture local variables of the test body by reference. Those are gone by
        // now, so the script is dropped before another request could run it.
        g_script = nullptr;
    }

    static void script(Script s) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_script = std::move(s);
    }
    static std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Returns a copy made under the lock, so a test examines a fixed snapshot while the list
        // itself stays guarded.
        return g_seen;
    }
    // A core reference for a stub; the stub adopts it.
    static void* target(unsigned char tag) {
        // The tag becomes the first byte of the target data, so target(9) yields 09 5A 5A. Since
        // the stub adopts the reference, a test must not release it as well.
        return mapping_support::make_core_ref({tag, 0x5A, 0x5A}, kTargetName);
    }

    void (*saved_)(void*, void*, CORBA_Environment*) = nullptr;
};

// ---- the operation table ---------------------------------------------------

// One row: the call made through a stub, the operation name the server must
// see, the server's check of the arguments and its reply, and the check of
// what the caller received.
struct OperationCase {
    // Becomes the suffix of the generated test name, so it has to be unique in the table and made
    // of letters, digits and underscores.
    const char* name;
    // Attributes travel under a prefixed name: reading the_name is sent as "_get_the_name", and
    // setting the_activator as "_set_the_activator".
    const char* operation;
    // Has to read the arguments in the order in which the stub wrote them, because the stream
    // carries neither names nor type marks. It then writes the reply.
    std::function<void(void* req, CDR* args)> serve;
    // Receives a reference that it must hand to a stub, which adopts it. It may cause just one
    // request, as the test body counts them.
    std::function<void(void* target_ref, CORBA::Environment& env)> call_and_check;
};

std::vector<OperationCase> operation_cases() {
    return {
        {"find_POA", "find_POA",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_string(args), "child");
             EXPECT_TRUE(read_boolean(args));
             write_reference(reply(req, 0), {1, 2, 3});
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             PS::POA_var poa = stub.find_POA("child", 1, env);
             ASSERT_NE(static_cast<PS::POA*>(poa), nullptr);
             // The result must be an object of the implementation class wrapped around the
             // returned reference, not a bare stub. The cast tells the two apart.
             EXPECT_NE(dynamic_cast<PortableServer_POA_impl*>(static_cast<PS::POA*>(poa)), nullptr);
             EXPECT_EQ(mapping_support::ref_data(poa->get_ref()),
                       (std::vector<unsigned char>{1, 2, 3}));
         }},
        {"create_POA", "create_POA",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_string(args), "made");
             EXPECT_EQ(read_reference_data(args), (std::vector<unsigned char>{7}));
             EXPECT_EQ(read_ulong(args), 0u);  // an empty policy list
             write_reference(reply(req, 0), {4});
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             CORBA::Object* m = mapping_support::make_object({7});
             PS::POAManager_var manager = PS::POAManager::_narrow(m);
             // _narrow produced a reference of its own for the _var, so the original object is
             // released at once. The later rows that narrow an object follow the same order.
             CORBA::release(m);
             CORBA::PolicyList policies;
             PS::POA_var poa = stub.create_POA("made", manager, policies, env);
             ASSERT_NE(static_cast<PS::POA*>(poa), nullptr);
             EXPECT_EQ(mapping_support::ref_data(poa->get_ref()), (std::vector<unsigned char>{4}));
         }},
        {"destroy", "destroy",
         [](void* req, CDR* args) {
             EXPECT_TRUE(read_boolean(args));
             EXPECT_FALSE(read_boolean(args));
             reply(req, 0);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             stub.destroy(1, 0, env);
             EXPECT_EQ(env.exception(), nullptr);
         }},
        {"create_lifespan_policy", "create_lifespan_policy",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_ulong(args), static_cast<uint32_t>(PS::PERSISTENT));
             void* policy = mapping_support::make_core_ref(
                 mapping_support::tag_data(3), "IDL:omg.org/PortableServer/LifespanPolicy:1.0");
             CDR* out = reply(req, 0);
             WZ_cdr_object(out, &policy);
             CORBA_Environment e{};
             CORBA_object_release(policy, &e);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             PS::LifespanPolicy_var p = stub.create_lifespan_policy(PS::PERSISTENT, env);
             ASSERT_NE(static_cast<PS::LifespanPolicy*>(p), nullptr);
             // This value has to come from the returned reference without asking the server. A
             // second request would break the count of exactly one that the test body checks after
             // this lambda.
             EXPECT_EQ(p->value(env), PS::PERSISTENT);
         }},
        {"deactivate_object", "deactivate_object",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_object_id(args), "oid-1");
             reply(req, 0);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             stub.deactivate_object(make_id("oid-1"), env);
         }},
        {"create_reference_with_id", "create_reference_with_id",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_object_id(args), "key");
             EXPECT_EQ(read_string(args), "IDL:Some/Intf:1.0");
             write_reference(reply(req, 0), {9, 8});
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             CORBA::Object_var obj =
                 stub.create_reference_with_id(make_id("key"), "IDL:Some/Intf:1.0", env);
             ASSERT_NE(static_cast<CORBA::Object*>(obj), nullptr);
             EXPECT_EQ(mapping_support::ref_data(obj->get_ref()),
                       (std::vector<unsigned char>{9, 8}));
         }},
        {"reference_to_id", "reference_to_id",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_reference_data(args), (std::vector<unsigned char>{6, 6}));
             write_object_id(reply(req, 0), "found");
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             CORBA::Object* o = mapping_support::make_object({6, 6});
             PS::ObjectId_var id = stub.reference_to_id(o, env);
             CORBA::release(o);
             ASSERT_NE(static_cast<PS::ObjectId*>(id), nullptr);
             EXPECT_EQ(id->length(), 5u);
             EXPECT_EQ(id[0], 'f');
         }},
        {"the_name", "_get_the_name",
         [](void* req, CDR* args) {
             // The stream function takes a pointer to a modifiable string because it serves both
             // directions. When encoding it only reads, so casting away const on the literal does
             // no harm.
             char* name = const_cast<char*>("rootPOA");
             cdr_CORBA_string_cpp(reply(req, 0), &name);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             CORBA::String_var name = stub.the_name(env);
             EXPECT_STREQ(static_cast<const char*>(name), "rootPOA");
         }},
        {"the_children", "_get_the_children",
         [](void* req, CDR* args) {
             CDR* out = reply(req, 0);
             // A sequence is sent as its element count followed by the elements. Here that is 2,
             // then the references {1} and {2}, so children[1] has to carry {2}.
             uint32_t n = 2;
             WZ_cdr_unsigned_long(out, &n);
             write_reference(out, {1});
             write_reference(out, {2});
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             PS::POAList_var children = stub.the_children(env);
             ASSERT_EQ(children->length(), 2u);
             EXPECT_EQ(mapping_support::ref_data(children[1]->get_ref()),
                       (std::vector<unsigned char>{2}));
         }},
        {"set_the_activator", "_set_the_activator",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_reference_data(args), (std::vector<unsigned char>{3, 3}));
             reply(req, 0);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POA stub;
             stub.set_ref(ref);
             CORBA::Object* o = mapping_support::make_object({3, 3});
             PS::AdapterActivator_var a = PS::AdapterActivator::_narrow(o);
             CORBA::release(o);
             stub.the_activator(a, env);
         }},
        {"get_state", "get_state",
         [](void* req, CDR* args) {
             // An enum travels as a 32-bit unsigned value, which is why the state is widened
             // before it is written. Policy values are sent the same way.
             uint32_t state = PS::POAManager::DISCARDING;
             WZ_cdr_unsigned_long(reply(req, 0), &state);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POAManager stub;
             stub.set_ref(ref);
             EXPECT_EQ(stub.get_state(env), PS::POAManager::DISCARDING);
         }},
        {"hold_requests", "hold_requests",
         [](void* req, CDR* args) {
             EXPECT_TRUE(read_boolean(args));
             reply(req, 0);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_POAManager stub;
             stub.set_ref(ref);
             stub.hold_requests(1, env);
         }},
        {"policy_value", "_get_value",
         [](void* req, CDR* args) {
             uint32_t v = PS::USE_SERVANT_MANAGER;
             WZ_cdr_unsigned_long(reply(req, 0), &v);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_RequestProcessingPolicy stub;
             stub.set_ref(ref);
             EXPECT_EQ(stub.value(env), PS::USE_SERVANT_MANAGER);
         }},
        {"unknown_adapter", "unknown_adapter",
         [](void* req, CDR* args) {
             EXPECT_EQ(read_reference_data(args), (std::vector<unsigned char>{5}));
             EXPECT_EQ(read_string(args), "lost");
             unsigned char yes = 1;
             WZ_cdr_boolean(reply(req, 0), &yes);
         },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_AdapterActivator stub;
             stub.set_ref(ref);
             CORBA::Object* o = mapping_support::make_object({5});
             PS::POA_var parent = PS::POA::_narrow(o);
             CORBA::release(o);
             EXPECT_EQ(stub.unknown_adapter(parent, "lost", env), 1);
         }},
        {"get_object_id", "get_object_id",
         [](void* req, CDR* args) { write_object_id(reply(req, 0), "current"); },
         [](void* ref, CORBA::Environment& env) {
             _st_PortableServer_Current stub;
             stub.set_ref(ref);
             PS::ObjectId_var id = stub.get_object_id(env);
             EXPECT_EQ(id->length(), 7u);
         }},
    };
}

class StubOperationTest : public StubTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(StubOperationTest, SendsNameAndArgumentsAndDecodesTheResult) {
    const OperationCase& c = GetParam();
    // Capturing the row by reference is sound because the parameter outlives the test body and
    // TearDown drops the script.
    script([&c](const Seen&, void* req, CDR* args) { c.serve(req, args); });
    CORBA::Environment env;
    c.call_and_check(target(1), env);
    EXPECT_EQ(env.exception(), nullptr);
    const std::vector<Seen> s = seen();
    // Exactly one request is allowed. This catches a stub that resends without need, as well as a
    // result object that calls the server again while it is being examined.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].operation, c.operation);
}

INSTANTIATE_TEST_SUITE_P(Operations, StubOperationTest, ::testing::ValuesIn(operation_cases()),
                         [](const ::testing::TestParamInfo<OperationCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- exception replies -----------------------------------------------------

TEST_F(StubTest, InvalidPolicyReplyThrowsItWithItsIndex) {
    script([](const Seen&, void* req, CDR*) {
        // The index is a 16-bit member that follows the exception id in the reply, so it is
        // written to the stream that reply_user returns.
        uint16_t index = 3;
        WZ_cdr_unsigned_short(reply_user(req, "IDL:omg.org/PortableServer/POA/InvalidPolicy:1.0"),
                              &index);
    });
    _st_PortableServer_POA stub;
    stub.set_ref(target(2));
    CORBA::Environment env;
    CORBA::PolicyList policies;
    try {
        stub.create_POA("x", nullptr, policies, env);
        FAIL() << "no exception";
    } catch (const PS::POA::InvalidPolicy& e) {
        EXPECT_EQ(e.index(), 3);
    }
    // A stub reports a declared exception twice: thrown as a C++ object and stored in the
    // environment. Both have to carry the decoded index 3, not just the right type.
    PS::POA::InvalidPolicy* held = PS::POA::InvalidPolicy::_narrow(env.exception());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->index(), 3);
}

TEST_F(StubTest, EveryDeclaredUserExceptionIsRecognised) {
    // deactivate_object declares ObjectNotActive, then WrongPolicy.
    const char* ids[] = {"IDL:omg.org/PortableServer/POA/ObjectNotActive:1.0",
                         "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0"};
    // Running both ids shows that the stub compares the reply with its whole list of declared
    // exceptions and not only with the first entry. Stub and environment are new in each turn, so
    // an exception left from the first id cannot satisfy the checks for the second.
    for (const char* id : ids) {
        script([id](const Seen&, void* req, CDR*) { reply_user(req, id); });
        _st_PortableServer_POA stub;
        stub.set_ref(target(3));
        CORBA::Environment env;
        try {
            stub.deactivate_object(make_id("a"), env);
            ADD_FAILURE() << "no exception for " << id;
        } catch (const CORBA::UserException& e) {
            EXPECT_STREQ(e.id(), id);
        }
        if (std::strcmp(id, ids[0]) == 0)
            EXPECT_NE(PS::POA::ObjectNotActive::_narrow(env.exception()), nullptr);
        else
            EXPECT_NE(PS::POA::WrongPolicy::_narrow(env.exception()), nullptr);
    }
}

TEST_F(StubTest, UndeclaredUserExceptionReturnsNilWithTheExceptionInEnvironment) {
    script([](const Seen&, void* req, CDR*) {
        reply_user(req, "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0");
    });
    _st_PortableServer_POA stub;
    stub.set_ref(target(4));
    CORBA::Environment env;
    // find_POA does not declare WrongPolicy, so the stub throws nothing here. A caller that tests
    // only for C++ exceptions would see a null result, and the reason is found only in the
    // environment, where major code 1 marks a user exception.
    PS::POA* result = stub.find_POA("child", 0, env);
    EXPECT_EQ(result, nullptr);
    ASSERT_NE(env.exception(), nullptr);
    EXPECT_STREQ(env.exception()->id(), "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0");
    EXPECT_EQ(env.get_ref()->_major, 1u);
}

TEST_F(StubTest, DeclaredUserExceptionIsThrownAsItsOwnClass) {
    script([](const Seen&, void* req, CDR*) {
        reply_user(req, "IDL:omg.org/PortableServer/POA/AdapterNonExistent:1.0");
    });
    _st_PortableServer_POA stub;
    stub.set_ref(target(5));
    CORBA::Environment env;
    EXPECT_THROW(stub.find_POA("child", 0, env), PS::POA::AdapterNonExistent);
    EXPECT_NE(PS::POA::AdapterNonExistent::_narrow(env.exception()), nullptr);
}

TEST_F(StubTest, AttributeIgnoresUserExceptionReply) {
    script([](const Seen&, void* req, CDR*) {
        reply_user(req, "IDL:omg.org/PortableServer/POA/WrongPolicy:1.0");
    });
    _st_PortableServer_POA stub;
    stub.set_ref(target(6));
    CORBA::Environment env;
    // An attribute read has no declared user exceptions to match the reply against. The call
    // returns null without throwing, and the test makes no demand on the environment.
    EXPECT_EQ(stub.the_parent(env), nullptr);
}

TEST_F(StubTest, ForwardRequestFromIncarnateCarriesTheReference) {
    script([](const Seen&, void* req, CDR*) {
        void* fwd = mapping_support::make_core_ref({4, 2}, "IDL:StubTest/Elsewhere:1.0");
        // ForwardRequest has one member, the reference to go to, written directly behind the id.
        // This is an exception for the caller to handle, unlike a reply with status 3, which the
        // stub follows by itself.
        WZ_cdr_object(reply_user(req, "IDL:omg.org/PortableServer/ForwardRequest:1.0"), &fwd);
        CORBA_Environment e{};
        CORBA_object_release(fwd, &e);
    });
    _st_PortableServer_ServantActivator stub;
    stub.set_ref(target(7));
    CORBA::Environment env;
    try {
        stub.incarnate(make_id("x"), nullptr, env);
        FAIL() << "no exception";
    } catch (const PS::ForwardRequest& e) {
        ASSERT_NE(e.forward_reference(), nullptr);
        EXPECT_EQ(mapping_support::ref_data(e.forward_reference()->get_ref()),
                  (std::vector<unsigned char>{4, 2}));
    }
}

TEST_F(StubTest, SystemExceptionReplyArrivesWithItsMinorAndCompletion) {
    script([](const Seen&, void* req, CDR*) {
        reply_system(req, "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0", 0x5A580307,
                     CORBA_COMPLETED_MAYBE);
    });
    _st_PortableServer_POAManager stub;
    stub.set_ref(target(8));
    CORBA::Environment env;
    try {
        stub.activate(env);
        FAIL() << "no exception";
    } catch (const CORBA::SystemException& e) {
        EXPECT_EQ(e.minor(), 0x5A580307u);
        EXPECT_EQ(e.completed(), 2u);
        // The reply used the short StExcep form of the id, and it still has to become the matching
        // C++ class. The same exception is expected in the environment while the thrown one is
        // being handled.
        EXPECT_NE(CORBA::StExcep::OBJECT_NOT_EXIST::_narrow(env.exception()), nullptr);
    }
}

// ---- location forward ------------------------------------------------------

TEST_F(StubTest, LocationForwardIsFollowedAndTheNormalReplyReturned) {
    const std::vector<unsigned char> elsewhere{0xEE, 0x5A, 0x5A};
    script([&](const Seen& s, void* req, CDR*) {
        // The script decides by target. The first request arrives for 09 5A 5A and is forwarded;
        // the resent one arrives for EE 5A 5A and gets the normal answer "moved", whose 5 octets
        // are checked below.
        if (s.target_data == elsewhere) {
            write_object_id(reply(req, 0), "moved");
        } else {
            void* fwd = mapping_support::make_core_ref(elsewhere, kTargetName);
            reply_forward(req, fwd);
            CORBA_Environment e{};
            CORBA_object_release(fwd, &e);
        }
    });
    _st_PortableServer_Current stub;
    stub.set_ref(target(9));
    CORBA::Environment env;
    PS::ObjectId_var id = stub.get_object_id(env);
    ASSERT_NE(static_cast<PS::ObjectId*>(id), nullptr);
    EXPECT_EQ(id->length(), 5u);
    EXPECT_EQ(env.exception(), nullptr);
    // Major code 0 means no exception. The forward must leave no trace in the environment, since
    // the caller is not meant to notice it.
    EXPECT_EQ(env.get_ref()->_major, 0u);
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].operation, "get_object_id");
    EXPECT_EQ(s[1].operation, "get_object_id");
    EXPECT_EQ(s[1].target_data, elsewhere);
}

TEST_F(StubTest, EndlessForwardingStopsWithTransient) {
    script([](const Seen&, void* req, CDR*) {
        // The forward points to a target that this same script answers with another forward, so no
        // normal reply ever comes. The stub has to limit its own attempts. The test requires more
        // than one request but does not fix the number.
        void* fwd = mapping_support::make_core_ref({0xF0}, kTargetName);
        reply_forward(req, fwd);
        CORBA_Environment e{};
        CORBA_object_release(fwd, &e);
    });
    _st_PortableServer_POAManager stub;
    stub.set_ref(target(10));
    CORBA::Environment env;
    EXPECT_THROW(stub.activate(env), CORBA::StExcep::TRANSIENT);
    EXPECT_GT(seen().size(), 1u);
}

// ---- the in-process path -----------------------------------------------------

PS::POA* g_in_process_result = nullptr;
std::string g_in_process_name;

// The stub calls this through a pointer that was stored as void*, so nothing checks the signature:
// it has to match what the stub passes for find_POA. The flag is recorded as a suffix, so "inner"
// with 1 becomes "inner+".
PS::POA* in_process_find_POA(const char* name, CORBA::Boolean activate_it, CORBA::Environment&) {
    g_in_process_name = std::string(name) + (activate_it ? "+" : "-");
    return g_in_process_result;
}

void in_process_destroy(CORBA::Boolean, CORBA::Boolean, CORBA::Environment&) {
    throw PS::POA::WrongPolicy();
}

TEST_F(StubTest, InProcessTargetIsCalledThroughItsRegisteredMethod) {
    const char* intf = "IDL:StubTest/InProcess:1.0";
    // Methods are registered under an interface id and an operation name. The id used here differs
    // from kTargetName, so the targets of the other tests do not find these methods.
    WZ_req_lib_INTRA_PROCESS_register_method(intf, "find_POA",
                                             reinterpret_cast<void*>(&in_process_find_POA));
    WZ_req_lib_INTRA_PROCESS_register_method(intf, "destroy",
                                             reinterpret_cast<void*>(&in_process_destroy));
    int marker = 0;
    // The address of a local int serves as a recognisable result. It is only compared and must not
    // be dereferenced, so the call's result is not put into a POA_var, which would try to release
    // it as an object.
    g_in_process_result = reinterpret_cast<PS::POA*>(&marker);
    _st_PortableServer_POA stub;
    stub.set_ref(mapping_support::make_core_ref({1}, intf));
    CORBA::Environment env;
    EXPECT_EQ(stub.find_POA("inner", 1, env), g_in_process_result);
    EXPECT_EQ(g_in_process_name, "inner+");
    EXPECT_THROW(stub.destroy(0, 0, env), PS::POA::WrongPolicy);  // passes through unchanged
    EXPECT_TRUE(seen().empty());
    // TearDown knows nothing of these registrations, so the test replaces them with null itself.
    WZ_req_lib_INTRA_PROCESS_register_method(intf, "find_POA", nullptr);
    WZ_req_lib_INTRA_PROCESS_register_method(intf, "destroy", nullptr);
}

TEST_F(StubTest, InProcessTargetWithoutMethodFailsCompletedNo) {
    // The request type is forced to the in-process path for a target whose interface has no
    // registered method. The call must fail before anything runs, hence completion 1 and no
    // recorded request.
    ORBCTL_force_request_type(WZ_REQ_TYPE_INTRA_PROCESS);
    _st_PortableServer_POA stub;
    stub.set_ref(target(11));
    CORBA::Environment env;
    EXPECT_THROW(stub.find_POA("x", 0, env), CORBA::SystemException);
    EXPECT_EQ(system_completion(env), 1u);
    EXPECT_TRUE(seen().empty());
}

TEST_F(StubTest, UnknownRequestTypeReturnsNilWithoutException) {
    // A type the stub does not handle leads to a null result with an empty environment. A caller
    // therefore cannot tell this case from a nil answer.
    ORBCTL_force_request_type(7);
    _st_PortableServer_POA stub;
    stub.set_ref(target(12));
    CORBA::Environment env;
    EXPECT_EQ(stub.find_POA("x", 0, env), nullptr);
    EXPECT_EQ(env.exception(), nullptr);
}

// ---- the failure table -------------------------------------------------------

struct FailureCase {
    const char* name;
    int fault;                 // core call made to fail (0: none)
    const char* server_reply;  // what the server answers: "none", "short", "servant"
    // The status expected in the stored exception. It is 0 for both rows, because a normal reply
    // arrived and the operation had therefore completed, even though its result could not be used.
    CORBA::ULong completion;
    bool reaches_server;
};

class StubFailureTest : public StubTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StubFailureTest, FailureIsThrownAndStoredWithItsCompletion) {
    const FailureCase& c = GetParam();
    if (c.fault)
        ORBCTL_fail(c.fault, "id_to_servant", 2, "IDL:CORBA/StExcep/COMM_FAILURE:1.0", 0, 1);
    // Copied into a std::string so that == compares text and not addresses. The lambda then
    // captures its own copy.
    const std::string how = c.server_reply;
    script([how](const Seen&, void* req, CDR*) {
        CDR* out = reply(req, 0);
        // An ObjectId starts with a 4-byte length, so a single octet ends the stream in the middle
        // of it and decoding has to fail. The "servant" row sends a bare header, since a servant
        // is a local object that cannot be passed in a reply.
        if (how == "short") {
            unsigned char b = 1;
            WZ_cdr_octet(out, &b);  // not a whole ObjectId
        }
    });
    _st_PortableServer_POA stub;
    stub.set_ref(target(13));
    CORBA::Environment env;
    if (how == "servant") {
        EXPECT_THROW(stub.id_to_servant(make_id("s"), env), CORBA::SystemException);
    } else {
        // The delete matters only if the call returns instead of throwing. It then frees the
        // result, and the check fails without a leak.
        EXPECT_THROW(delete stub.reference_to_id(nullptr, env), CORBA::SystemException);
    }
    ASSERT_NE(CORBA::SystemException::_narrow(env.exception()), nullptr);
    EXPECT_EQ(system_completion(env), c.completion);
    EXPECT_EQ(!seen().empty(), c.reaches_server);
}

INSTANTIATE_TEST_SUITE_P(Failures, StubFailureTest,
                         ::testing::Values(FailureCase{"ServantResult", 0, "servant", 0, true},
                                           FailureCase{"ShortResult", 0, "short", 0, true}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

struct CoreFaultCase {
    const char* name;
    int fault;
    // Tells the caller whether a retry could repeat the work. Before the request has gone out the
    // answer is 1, not completed. Once the reply fails to arrive it is 2, because the client
    // cannot know what the server did.
    CORBA::ULong completion;
    // Distinguishes the receive fault, where the server has already handled the request, from the
    // three earlier faults, where it must have seen nothing.
    bool reaches_server;
};

class StubCoreFaultTest : public StubTest, public ::testing::WithParamInterface<CoreFaultCase> {};

TEST_P(StubCoreFaultTest, CoreFailureIsThrownWithItsCompletion) {
    const CoreFaultCase& c = GetParam();
    // The fault is set for the operation name that the call below uses. The script still gives a
    // normal reply, so an exception can only stem from the injected fault.
    ORBCTL_fail(c.fault, "deactivate_object", 2, "IDL:CORBA/StExcep/COMM_FAILURE:1.0", 0, 1);
    script([](const Seen&, void* req, CDR*) { reply(req, 0); });
    _st_PortableServer_POA stub;
    stub.set_ref(target(14));
    CORBA::Environment env;
    EXPECT_THROW(stub.deactivate_object(make_id("d"), env), CORBA::SystemException);
    EXPECT_EQ(system_completion(env), c.completion);
    EXPECT_EQ(!seen().empty(), c.reaches_server);
}

INSTANTIATE_TEST_SUITE_P(CoreFaults, StubCoreFaultTest,
                         ::testing::Values(CoreFaultCase{"RequestCreate",
                                                         ORBCTL_CALL_REQUEST_CREATE, 1, false},
                                           CoreFaultCase{"GetCdr", ORBCTL_CALL_GET_CDR, 1, false},
                                           CoreFaultCase{"Send", ORBCTL_CALL_SEND, 1, false},
                                           CoreFaultCase{"Receive", ORBCTL_CALL_RECV, 2, true}),
                         [](const ::testing::TestParamInfo<CoreFaultCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StubTest, RemoteSetServantSendsNothingAndFailsCompletedNo) {
    _st_PortableServer_POA stub;
    stub.set_ref(target(15));
    CORBA::Environment env;
    // A servant exists only in its own process and cannot be sent as an argument. The stub refuses
    // before it creates any traffic, which is why the status is 1 and the server sees nothing.
    EXPECT_THROW(stub.set_servant(nullptr, env), CORBA::SystemException);
    EXPECT_EQ(system_completion(env), 1u);
    EXPECT_TRUE(seen().empty());
}

TEST_F(StubTest, ServantLocatorPreinvokeFailsWhenTheServantResultArrives) {
    script([](const Seen&, void* req, CDR* args) {
        EXPECT_EQ(read_object_id(args), "loc");
        // The result is ignored because the adapter argument is nil, but the read has to stay: it
        // moves the stream past the reference so that the operation name is read from the right
        // place.
        read_reference_data(args);
        EXPECT_EQ(read_string(args), "op");
        reply(req, 0);
    });
    _st_PortableServer_ServantLocator stub;
    stub.set_ref(target(16));
    EXPECT_EQ(stub.is_activator(), 0);
    CORBA::Environment env;
    PS::ServantLocator::Cookie cookie = 0;
    EXPECT_THROW(stub.preinvoke(make_id("loc"), nullptr, "op", cookie, env),
                 CORBA::SystemException);
    // The arguments went out and a normal reply came back, so the status is 0, completed. The
    // failure lies only in the servant result, which the stub cannot rebuild from a reply, and the
    // request must not be sent a second time.
    EXPECT_EQ(system_completion(env), 0u);
    EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
