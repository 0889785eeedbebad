// The servant base's dispatch: _is_a, _non_existent and _get_interface
// through invoke and the core's server request, one-way requests, refused
// operations, malformed arguments, and the request accessors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poa.h"
#include "servant_support.h"

using servant_support::CountedServant;

namespace {

// Both the target reference and the fixture's servant carry this id, so a request that names it
// must be answered with yes.
const char* const kIntf = "IDL:Test/Dispatch:1.0";

// A CDR string in machine byte order, aligned from its own start.
std::vector<unsigned char> cdr_string(const std::string& s)
{
    // The length counts the closing NUL. For kIntf, with 21 characters, it is 22 and the whole
    // encoding takes 26 bytes; an empty string takes 5.
    uint32_t len = static_cast<uint32_t>(s.size() + 1);
    std::vector<unsigned char> out(4);
    std::memcpy(out.data(), &len, 4);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return out;
}

// A servant whose _is_a raises a system exception.
class FailingServant : public CountedServant {
public:
    // It has the same interface id as the ordinary servant, so only the exception makes its answer
    // differ.
    FailingServant() : CountedServant(nullptr, kIntf) {}
    CORBA::Boolean _is_a(const char*, CORBA::Environment&) override
    {
        // The minor code and the completion status are checked again in the reply, which shows
        // that they survive the encoding.
        throw CORBA::StExcep::NO_RESOURCES(0x5A580304, CORBA::COMPLETED_NO);
    }
};

// Gives each test a target reference and an idle servant. A request is built by the core, passed
// to the servant's invoke directly, and its reply is read back, so no connection is involved.
class ServantDispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        servant_support::root_record();  // the interface repository is known from here on
        ORBCTL_reset();
        CORBA_Environment env;
        std::memset(&env, 0, sizeof env);
        target = QJ_create_object_reference(nullptr, kIntf, "dispatch_impl", &env);
        ASSERT_NE(target, nullptr);
    }
    void TearDown() override
    {
        CORBA_Environment env;
        std::memset(&env, 0, sizeof env);
        CORBA_object_release(target, &env);
    }

    // Runs one request through the servant's invoke; fills `reply`.
    CORBA::Boolean run(PortableServer::ServantBase& servant, const char* operation,
                       unsigned char response_expected, const std::vector<unsigned char>& args,
                       ORBCTL_reply& reply)
    {
        // Empty arguments are passed as a null pointer with length 0, which stands for a request
        // without a body.
        void* req = ORBCTL_server_request_create(target, operation, response_expected,
                                                 args.empty() ? nullptr : args.data(),
                                                 static_cast<uint32_t>(args.size()));
        EXPECT_NE(req, nullptr);
        CORBA::ServerRequest* request = new CORBA::ServerRequest();
        // The wrapper only borrows the core's request; run creates it and destroys it.
        request->set_ref(req);
        CORBA::Environment ev;
        CORBA::Boolean ok = servant.invoke(request, ev);
        // The core's request is detached before the wrapper is released, because it is still
        // needed for the reply and has its own destroy call below.
        request->set_ref(nullptr);
        CORBA::release(request);
        std::memset(&reply, 0, sizeof reply);
        // The reply is taken before the request is destroyed. The caller owns what it holds and
        // gives it back with ORBCTL_reply_free.
        ORBCTL_server_request_reply(req, &reply);
        ORBCTL_server_request_destroy(req);
        return ok;
    }

    void* target = nullptr;
    // No destruction counter is needed, since these tests never look at the servant's end.
    CountedServant servant{nullptr, kIntf};
};

// One request and the single byte expected as its answer.
struct BooleanCase {
    const char* operation;
    std::string argument;  // empty: no arguments
    unsigned char expected;
};

TEST_F(ServantDispatchTest, AnswersIsAAndNonExistentWithABoolean)
{
    const BooleanCase cases[] = {
        {"_is_a", kIntf, 1},
        {"_is_a", "IDL:Test/Base:1.0", 0},  // base interfaces are not considered
        {"_is_a", "", 0},
        {"_non_existent", "", 0},
    };
    for (const BooleanCase& c : cases) {
        std::vector<unsigned char> args;
        // Only _is_a gets an encoded argument. Its empty one still goes out as a string of length
        // 1 with just the NUL, while _non_existent is sent without a body.
        if (std::strcmp(c.operation, "_is_a") == 0)
            args = cdr_string(c.argument);
        ORBCTL_reply reply;
        // The return value says that the operation was handled, not what the answer was. It is 1
        // even where the encoded boolean is 0.
        EXPECT_EQ(run(servant, c.operation, 1, args, reply), 1) << c.operation << " " << c.argument;
        EXPECT_EQ(reply.replied, 1);
        EXPECT_EQ(reply.status, 0u);
        // This must stop the test on failure, because the next check reads the first byte of the
        // body.
        ASSERT_EQ(reply.body_length, 1u) << c.operation;
        EXPECT_EQ(reply.body[0], c.expected) << c.operation << " " << c.argument;
        ORBCTL_reply_free(&reply);
    }
}

TEST_F(ServantDispatchTest, OneWayIsAEncodesNothing)
{
    ORBCTL_reply reply;
    // The servant still reports the request as handled; only the reply is left out because none
    // was expected.
    EXPECT_EQ(run(servant, "_is_a", 0, cdr_string(kIntf), reply), 1);
    EXPECT_EQ(reply.replied, 0);
    ORBCTL_reply_free(&reply);
}

TEST_F(ServantDispatchTest, RefusesOtherOperationsAndBadArguments)
{
    struct Case {
        const char* operation;
        std::vector<unsigned char> args;
    };
    std::vector<unsigned char> truncated = cdr_string(kIntf);
    // Of the 26 bytes 23 remain. The length field still says 22, but only 19 bytes follow it.
    truncated.resize(truncated.size() - 3);
    // The name _is_ is a mere prefix of a known operation, so a comparison that stops early would
    // accept it.
    const Case cases[] = {
        {"ping", {}},
        {"_is_", {}},
        {"_is_a", {}},         // no argument at all
        {"_is_a", truncated},  // the string runs past the data
    };
    for (const Case& c : cases) {
        ORBCTL_reply reply;
        // A refusal has two sides: invoke returns 0, and no reply has been encoded, so the caller
        // is still free to answer.
        EXPECT_EQ(run(servant, c.operation, 1, c.args, reply), 0) << c.operation;
        EXPECT_EQ(reply.replied, 0) << c.operation;
        ORBCTL_reply_free(&reply);
    }
}

TEST_F(ServantDispatchTest, SystemExceptionOfTheOperationBecomesTheReply)
{
    FailingServant failing;
    ORBCTL_reply reply;
    // The exception does not leave invoke. It is turned into a reply, so the request counts as
    // handled and the result is 1.
    EXPECT_EQ(run(failing, "_is_a", 1, cdr_string(kIntf), reply), 1);
    EXPECT_EQ(reply.replied, 1);
    // In GIOP a reply status of 2 is a system exception, and a completion status of 1 below is
    // COMPLETED_NO.
    EXPECT_EQ(reply.status, 2u);
    EXPECT_STREQ(reply.exception_id, "IDL:CORBA/StExcep/NO_RESOURCES:1.0");
    EXPECT_EQ(reply.minor, 0x5A580304u);
    EXPECT_EQ(reply.completed, 1u);
    ORBCTL_reply_free(&reply);
}

TEST_F(ServantDispatchTest, GetInterfaceAnswersTheRepositoryEntry)
{
    // The entry has to exist before the request runs, otherwise the answer would be the null
    // reference.
    ORBCTL_register_interface(kIntf);
    ORBCTL_reply reply;
    EXPECT_EQ(run(servant, "_get_interface", 1, {}, reply), 1);
    EXPECT_EQ(reply.status, 0u);
    // The body begins with the type id's length, so this also guards the four-byte copy below.
    ASSERT_GE(reply.body_length, 8u);
    uint32_t type_id_length;
    std::memcpy(&type_id_length, reply.body, 4);
    EXPECT_GT(type_id_length, 1u);  // a real reference, not the null IOR
    ORBCTL_reply_free(&reply);
}

TEST_F(ServantDispatchTest, GetInterfaceOfAnUnknownIdIsNilWithOneDiagnosticLine)
{
    CountedServant unknown(nullptr, "IDL:Test/NeverRegistered:1.0");
    ORBCTL_reply reply;
    // Only the one request runs while stderr is captured, so the line count at the end belongs to
    // it alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(unknown, "_get_interface", 1, {}, reply), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 0u);
    // The null reference: an empty type id (length 1, its NUL, padding to
    // 4) and no profiles.
    ASSERT_EQ(reply.body_length, 12u);
    uint32_t type_id_length, profiles;
    std::memcpy(&type_id_length, reply.body, 4);
    // The profile count starts at offset 8: 4 bytes of length, 1 NUL and 3 bytes of padding. With
    // its own 4 bytes the body comes to 12.
    std::memcpy(&profiles, reply.body + 8, 4);
    EXPECT_EQ(type_id_length, 1u);
    EXPECT_EQ(profiles, 0u);
    ORBCTL_reply_free(&reply);

    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix of the output.
    EXPECT_EQ(err.rfind("!!!Exception\t", 0), 0u) << err;
    EXPECT_NE(err.find("CORBA_USER_EXCEPTION:\tIDL:omg.org/CORBA/Repository/NotFound:1.0("),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(ServantDispatchTest, PlainOperationsOfTheBase)
{
    CORBA::Environment ev;
    EXPECT_EQ(servant._is_a(kIntf, ev), 1);
    // The ids are compared with their version, so 1.1 does not match 1.0.
    EXPECT_EQ(servant._is_a("IDL:Test/Dispatch:1.1", ev), 0);
    EXPECT_EQ(servant._non_existent(ev), 0);
    PortableServer::ObjectId oid;
    EXPECT_STREQ(servant._primary_interface(oid, nullptr, ev), kIntf);
    // A servant without an interface id must cope with the null: it matches no id and has no
    // interface entry.
    CountedServant anonymous(nullptr, nullptr);
    EXPECT_EQ(anonymous._is_a(kIntf, ev), 0);
    EXPECT_EQ(anonymous._get_interface(ev), nullptr);
}

TEST_F(ServantDispatchTest, AccessorsReadTheServerRequest)
{
    // The accessors work on the core's own request, so neither a servant nor the ServerRequest
    // wrapper is needed here.
    void* req = ORBCTL_server_request_create(target, "_non_existent", 1, nullptr, 0);
    ASSERT_NE(req, nullptr);
    CORBA_Environment env;
    std::memset(&env, 0, sizeof env);
    EXPECT_NE(server_CORBA_ServerRequest_request(req, &env), nullptr);
    EXPECT_EQ(server_CORBA_ServerRequest_response_expected(req, &env), 1);
    EXPECT_NE(server_CORBA_ServerRequest_request_type(req, &env), 0u);
    char* op = server_CORBA_ServerRequest_operation(req, &env);
    ASSERT_NE(op, nullptr);
    EXPECT_STREQ(op, "_non_existent");
    // The operation name belongs to the caller and is given back with CORBA_free.
    CORBA_free(op);
    // The environment was zeroed once and passed to all four accessors, so a zero here means that
    // none of them reported an exception.
    EXPECT_EQ(env._major, 0u);
    ORBCTL_server_request_destroy(req);

    // Something that is no server request yields nothing.
    EXPECT_EQ(server_CORBA_ServerRequest_request(target, &env), nullptr);
    EXPECT_EQ(server_CORBA_ServerRequest_operation(target, &env), nullptr);
    EXPECT_EQ(server_CORBA_ServerRequest_request(nullptr, &env), nullptr);
}

}  // namespace
