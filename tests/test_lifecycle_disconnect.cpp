// The disconnect callback may change the POA tree while it is offered a
// servant: the entries still to be offered must not lead to a POA it
// destroyed. A request records its client in the entry it reached only, so
// a disconnect still finds the servants of every other entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "portableserver_servantactivator_impl.h"
#include "requests_support.h"

using namespace reqtest;

namespace {

// Incarnates every object with one servant of the test.
class FixedActivator : public PortableServer_ServantActivator_impl {
public:
    explicit FixedActivator(PortableServer::ServantBase* s) : servant(s) {}
    PortableServer::ServantBase* incarnate(const PortableServer::ObjectId&, PortableServer::POA*,
                                           CORBA::Environment&) override {
        return servant;
    }
    void etherealize(const PortableServer::ObjectId&, PortableServer::POA*,
                     PortableServer::ServantBase*, CORBA::Boolean, CORBA::Boolean,
                     CORBA::Environment&) override {}
    PortableServer::ServantBase* servant;
};

// Keeps every servant; at the first offer it destroys the POA that was not
// offered, so the next entry names a POA that no longer exists.
class DestroyingDisconnect : public PortableServer::POAdisconnect {
public:
    std::vector<std::string> offered;
    PortableServer::POA* first = nullptr;
    PortableServer::POA* second = nullptr;
    std::string first_name, second_name;
    CORBA::Boolean release_instance(PortableServer::POA* poa, PortableServer::ServantBase*,
                                    PortableServer::ObjectId& oid,
                                    CORBA::Environment& env) override {
        CORBA::String_var name = poa->the_name(env);
        offered.push_back((const char*)name);
        if (offered.size() == 1) {
            PortableServer::POA*& other = offered[0] == first_name ? second : first;
            other->destroy(0, 0, env);
            CORBA::release(other);
            other = nullptr;
        }
        return 0;
    }
};

TEST_F(LifecycleTest, CallbackThatDestroysAnotherPOAOfTheServantIsNotLedToIt) {
    PingServant* shared = new PingServant;
    FixedActivator incarnating(shared);
    DestroyingDisconnect callback;
    callback.first_name = "DiscByClient";
    callback.second_name = "DiscDirect";
    callback.first = make_poa(root, callback.first_name.c_str(),
                              {{'a', PortableServer::USER_ID},
                               {'p', PortableServer::USE_SERVANT_MANAGER}});
    callback.first->set_servant_manager(&incarnating, env);
    callback.second =
        make_poa(root, callback.second_name.c_str(), {{'a', PortableServer::USER_ID}});

    // The servant serves an object of the second POA, so that its reference
    // list names that POA too.
    callback.second->activate_object_with_id(make_oid("direct"), shared, env);
    CORBA::Object_var direct = callback.second->id_to_reference(make_oid("direct"), env);
    ASSERT_TRUE(call(direct).ok());
    // And it is incarnated in the first POA on behalf of a client.
    CORBA::Object_var by_client =
        callback.first->create_reference_with_id(make_oid("by-client"), "IDL:x:1.0", env);
    unsigned char addr[4] = {10, 0, 0, 8};
    int32_t fd = ORBCTL_connection_open(0, addr);
    ASSERT_GT(fd, 0);
    ASSERT_TRUE(call(by_client, "ping", fd).ok());

    PortableServer::POAdisconnect::setDisconnect(&callback, env);
    ASSERT_EQ(ORBCTL_connection_close(fd), 1);
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);

    // Offered for the surviving POA only; the destroyed one was skipped.
    ASSERT_EQ(callback.offered.size(), 1u);
    for (PortableServer::POA* p : {callback.first, callback.second}) {
        if (!p) continue;
        p->destroy(0, 0, env);
        CORBA::release(p);
    }
    shared->servant_delete();
    ORBCTL_tick();
    ORBCTL_tick();
    EXPECT_EQ(destroyed(), 1);
}

TEST_F(LifecycleTest, RequestOnOneIdOfAServantKeepsTheClientOfItsOtherId) {
    PortableServer::POA* poa =
        make_poa(root, "DiscTwoIds", {{'a', PortableServer::USER_ID},
                                      {'u', PortableServer::MULTIPLE_ID}});
    poas.push_back(poa);
    PingServant servant;
    unsigned char x_addr[4] = {10, 0, 0, 21};
    unsigned char y_addr[4] = {10, 0, 0, 22};
    int32_t x = ORBCTL_connection_open(0, x_addr);
    int32_t y = ORBCTL_connection_open(0, y_addr);
    ASSERT_GT(x, 0);
    ASSERT_GT(y, 0);
    // "A" is activated on behalf of client X, "B" on behalf of nobody.
    ORBCTL_set_client_info(1, x, 0, x_addr);
    poa->activate_object_with_id(make_oid("A"), &servant, env);
    ORBCTL_set_client_info(0, 0, 0, nullptr);
    poa->activate_object_with_id(make_oid("B"), &servant, env);

    CORBA::Object_var b = poa->id_to_reference(make_oid("B"), env);
    ASSERT_TRUE(call(b, "ping", y).ok());

    // Each client's disconnect offers the servant (by its references).
    TestDisconnect callback;
    callback.mode = TestDisconnect::KEEP;
    PortableServer::POAdisconnect::setDisconnect(&callback, env);
    ASSERT_EQ(ORBCTL_connection_close(x), 1);
    EXPECT_EQ(callback.offered_ids, std::vector<std::string>{"B"});
    callback.offered_ids.clear();
    ASSERT_EQ(ORBCTL_connection_close(y), 1);
    EXPECT_EQ(callback.offered_ids, std::vector<std::string>{"B"});
    PortableServer::POAdisconnect::setDisconnect(nullptr, env);
    poa->deactivate_object(make_oid("A"), env);
    poa->deactivate_object(make_oid("B"), env);
}

}  // namespace
