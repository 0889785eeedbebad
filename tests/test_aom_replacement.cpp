// A servant condemned while still in its POA's map: the next request for its
// id goes to the servant activator, and the new incarnation replaces the
// condemned entry, so that every later request finds it (in a UNIQUE_ID POA
// as in a MULTIPLE_ID one), also after the tick has deleted the old servant.
#include <gtest/gtest.h>

#include <string>

#include "requests_support.h"

namespace {

using reqtest::call;
using reqtest::make_oid;
using reqtest::PingServant;

struct ReplacementCase {
    const char* name;
    PortableServer::IdUniquenessPolicyValue uniqueness;
};

class AomReplacement : public reqtest::LifecycleTest,
                       public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(AomReplacement, NewIncarnationReplacesTheCondemnedEntry)
{
    static int serial = 0;
    const std::string name = std::string("replace_") + GetParam().name + std::to_string(++serial);
    PortableServer::POA* poa = reqtest::make_poa(
        root, name.c_str(),
        {{'a', PortableServer::USER_ID},
         {'p', PortableServer::USE_SERVANT_MANAGER},
         {'u', GetParam().uniqueness}});
    poa->set_servant_manager(&activator, env);
    poas.push_back(poa);

    const PortableServer::ObjectId id = make_oid("x");
    CORBA::Object_var ref = poa->create_reference_with_id(id, "IDL:Test/Ping:1.0", env);
    ASSERT_TRUE(call(ref.in()).ok());
    ASSERT_EQ(activator.made.load(), 1);
    PortableServer::ServantBase* first = poa->id_to_servant(id, env);
    first->servant_delete();  // idle: listed for deletion at the next tick

    // Every request before the tick: one new incarnation, which serves them all.
    const int kRequests = 5;
    for (int i = 0; i < kRequests; ++i)
        EXPECT_TRUE(call(ref.in()).ok()) << "request " << i;
    EXPECT_EQ(activator.made.load(), 2);
    PortableServer::ServantBase* second = poa->id_to_servant(id, env);
    ASSERT_NE(second, first);
    EXPECT_EQ(static_cast<PingServant*>(second)->calls.load(), kRequests);

    // The tick deletes the condemned servant; the new one keeps the id.
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 1);
    for (int i = 0; i < kRequests; ++i)
        EXPECT_TRUE(call(ref.in()).ok()) << "request after the tick " << i;
    EXPECT_EQ(activator.made.load(), 2);
    EXPECT_EQ(poa->id_to_servant(id, env), second);
    EXPECT_EQ(static_cast<PingServant*>(second)->calls.load(), 2 * kRequests);
}

INSTANTIATE_TEST_SUITE_P(Uniqueness, AomReplacement,
                         ::testing::Values(ReplacementCase{"unique", PortableServer::UNIQUE_ID},
                                           ReplacementCase{"multiple", PortableServer::MULTIPLE_ID}),
                         [](const ::testing::TestParamInfo<ReplacementCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
