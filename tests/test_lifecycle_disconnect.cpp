// The disconnect callback may change the POA tree while it is offered a
// servant: the entries still to be offered must not lead to a POA it
// destroyed.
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

}  // namespace
