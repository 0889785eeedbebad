// Server readiness: the process-wide announcement, the per-interface
// announcements through the implementation cache, and the case without any
// implementation name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "orbcore_control.h"
#include "poainfo.h"
#include "record_support.h"

namespace {

// Readiness state starts over for each test.
class Readiness : public ::testing::Test {
protected:
    void SetUp() override {
        rectest::root();
        unsetenv("QJ_IMPLID");
        POA_impl_is_ready_fl = 0;
        delete[] POA_impl_name;
        POA_impl_name = nullptr;
        for (QJImplementationDef& d : implDef_cache) {
            delete[] d.impl_id;
            d = QJImplementationDef{nullptr, nullptr, 0};
        }
        ORBCTL_records_clear();
        ORBCTL_clear_faults();
    }
    void TearDown() override {
        unsetenv("QJ_IMPLID");
        ORBCTL_clear_faults();
    }

    // The names the server was announced under, in order.
    static std::vector<std::string> announced() {
        std::vector<std::string> names;
        for (size_t i = 0; i < ORBCTL_record_count(ORBCTL_CALL_IMPL_IS_READY); ++i) {
            ORBCTL_record r;
            if (ORBCTL_record_get(ORBCTL_CALL_IMPL_IS_READY, i, &r)) names.push_back(r.name);
        }
        return names;
    }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// Runs first: the root POA has no child yet, so there is no implementation
// name. Both steps leave the server unannounced and hand the core nothing;
// once a child exists the next activation announces under its name.
TEST_F(Readiness, NoNameLeavesTheServerUnannounced) {
    CORBA::Environment env;
    ASSERT_EQ(rectest::root_info()->the_first_child(), nullptr);
    {
        rectest::Trace trace;
        _POA_impl_is_ready(POAInfo::_boa, env);
        EXPECT_TRUE(has_line(trace.lines(), "_POA_impl_is_ready [other case.]"));
    }
    EXPECT_EQ(POA_impl_is_ready_fl, 0);
    rectest::Servant servant("IDL:readiness/NoName:1.0");
    {
        rectest::Trace trace;
        PortableServer::ObjectId_var id = rectest::root_info()->activate_object(&servant, env);
        EXPECT_TRUE(has_line(trace.lines(), "POAInfo::POA_impl_is_ready [other case.]"));
        rectest::root_info()->deactivate_object(*id, env);
    }
    EXPECT_TRUE(announced().empty());
    EXPECT_EQ(ORBCTL_record_count(ORBCTL_CALL_IMPL_LOOKUP), 0u);
    EXPECT_EQ(FindImplementationDef("IDL:readiness/NoName:1.0"), nullptr);

    POAInfo* child = rectest::make_poa({}, nullptr, "Named");
    rectest::Servant later("IDL:readiness/NoName:1.0");
    PortableServer::ObjectId_var id = child->activate_object(&later, env);
    EXPECT_EQ(announced(), std::vector<std::string>{child->the_adapter_name()});
    rectest::destroy_poa(child);
}

TEST_F(Readiness, ProcessWideOnceUnderQjImplid) {
    CORBA::Environment env;
    setenv("QJ_IMPLID", "BankServer", 1);
    PortableServer::POAManager* manager = rectest::root()->the_POAManager(env);
    manager->activate(env);
    EXPECT_EQ(announced(), std::vector<std::string>{"BankServer"});
    ASSERT_NE(POA_impl_name, nullptr);
    EXPECT_STREQ(POA_impl_name, "BankServer");
    EXPECT_EQ(POA_impl_is_ready_fl, 1);
    manager->hold_requests(0, env);
    manager->activate(env);
    EXPECT_EQ(announced().size(), 1u);
    CORBA::release(manager);

    // After the process-wide step a new interface is cached, not announced.
    POAInfo* poa = rectest::make_poa({});
    rectest::Servant servant("IDL:readiness/AfterAll:1.0");
    PortableServer::ObjectId_var id = poa->activate_object(&servant, env);
    EXPECT_EQ(announced().size(), 1u);
    QJImplementationDef* record = FindImplementationDef("IDL:readiness/AfterAll:1.0");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->is_ready, 0);
    rectest::destroy_poa(poa);
}

TEST_F(Readiness, NewestChildNamesTheServer) {
    CORBA::Environment env;
    POAInfo* a = rectest::make_poa({}, nullptr, "A");
    POAInfo* b = rectest::make_poa({}, nullptr, "B");
    _POA_impl_is_ready(POAInfo::_boa, env);
    EXPECT_EQ(announced(), std::vector<std::string>{b->the_adapter_name()});
    EXPECT_STREQ(POA_impl_name, b->the_adapter_name());
    rectest::destroy_poa(a);
    rectest::destroy_poa(b);
}

TEST_F(Readiness, OncePerInterface) {
    CORBA::Environment env;
    setenv("QJ_IMPLID", "PerInterface", 1);
    POAInfo* poa = rectest::make_poa({});
    rectest::Servant a1("IDL:readiness/A:1.0"), a2("IDL:readiness/A:1.0"), b("IDL:readiness/B:1.0");
    PortableServer::ObjectId_var i1 = poa->activate_object(&a1, env);
    PortableServer::ObjectId_var i2 = poa->activate_object(&a2, env);
    EXPECT_EQ(announced().size(), 1u);
    PortableServer::ObjectId_var i3 = poa->activate_object(&b, env);
    EXPECT_EQ(announced(), (std::vector<std::string>{"PerInterface", "PerInterface"}));
    EXPECT_EQ(FindImplementationDef("IDL:readiness/B:1.0")->is_ready, 1);
    EXPECT_EQ(POA_impl_is_ready_fl, 0);  // the per-interface step leaves it alone
    rectest::destroy_poa(poa);
}

TEST_F(Readiness, FailuresRaiseBadParam) {
    CORBA::Environment env;
    setenv("QJ_IMPLID", "Faulty", 1);
    ORBCTL_fail(ORBCTL_CALL_IMPL_LOOKUP, "Faulty", 2, "IDL:CORBA/StExcep/BAD_PARAM:1.0", 0, 1);
    try {
        _POA_impl_is_ready(POAInfo::_boa, env);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::BAD_PARAM& e) {
        EXPECT_EQ(e.minor(), 0x5A580007u);
    }
    EXPECT_EQ(POA_impl_is_ready_fl, 0);
    ORBCTL_fail(ORBCTL_CALL_IMPL_IS_READY, "Faulty", 2, "IDL:CORBA/StExcep/INTERNAL:1.0", 0, 1);
    EXPECT_THROW(_POA_impl_is_ready(POAInfo::_boa, env), CORBA::StExcep::BAD_PARAM);
    EXPECT_EQ(POA_impl_is_ready_fl, 1);  // stays set

    POA_impl_is_ready_fl = 0;
    rectest::Servant servant("IDL:readiness/Refused:1.0");
    PortableServer::ObjectId id = rectest::oid("r");
    ORBCTL_fail(ORBCTL_CALL_IMPL_IS_READY, "Faulty", 2, "IDL:CORBA/StExcep/INTERNAL:1.0", 0, 1);
    EXPECT_THROW(POAInfo::POA_impl_is_ready(&servant, &id, env), CORBA::StExcep::BAD_PARAM);
    EXPECT_EQ(FindImplementationDef("IDL:readiness/Refused:1.0")->is_ready, 0);
}

// The cache holds 1024 interfaces; the next raises NO_MEMORY 0x5A580001 and
// the earlier ones stay usable. A record after a free one is still found.
TEST_F(Readiness, CacheCapacityAndSearch) {
    std::vector<std::string> keys;
    for (int i = 0; i < IMPLDEF_CACHE_SIZE; ++i) keys.push_back("IDL:cache/I" + std::to_string(i) + ":1.0");
    for (const std::string& k : keys) ASSERT_NE(InsertImplementationDef(k.c_str(), nullptr), nullptr);
    try {
        InsertImplementationDef("IDL:cache/OneTooMany:1.0", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (CORBA::StExcep::NO_MEMORY& e) {
        EXPECT_EQ(e.minor(), 0x5A580001u);
    }
    // Through the per-interface step as well.
    CORBA::Environment env;
    setenv("QJ_IMPLID", "Full", 1);
    rectest::Servant servant("IDL:cache/Through:1.0");
    PortableServer::ObjectId id = rectest::oid("t");
    EXPECT_THROW(POAInfo::POA_impl_is_ready(&servant, &id, env), CORBA::StExcep::NO_MEMORY);
    for (const std::string& k : {keys.front(), keys.back()}) {
        ASSERT_NE(FindImplementationDef(k.c_str()), nullptr);
        EXPECT_EQ(InsertImplementationDef(k.c_str(), nullptr), FindImplementationDef(k.c_str()));
    }
    // Free the first record: a later one is still found, and the free one is
    // reused by the next insertion.
    delete[] implDef_cache[0].impl_id;
    implDef_cache[0].impl_id = nullptr;
    EXPECT_EQ(FindImplementationDef(keys[5].c_str()), &implDef_cache[5]);
    EXPECT_EQ(InsertImplementationDef("IDL:cache/Reused:1.0", nullptr), &implDef_cache[0]);
}
