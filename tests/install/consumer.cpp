// Obtains the root POA through the ORB and asks it for a policy object;
// then serves and calls an interface generated from hello.idl, and uses the
// installed CosNaming types.
#include <poa.h>
#include <poa_stub.h>  // installed with the package
#include <cstdio>
#include <string>

#include <CosNaming.h>

#include "hello.h"

namespace {
class Greeter : public POA_Hello::Greeter {
 public:
  char* greet(const char* name) override {
    return CORBA::string_dup(("hello " + std::string(name)).c_str());
  }
};
}  // namespace

int main(int argc, char** argv) {
  CORBA::Environment env;
  try {
    CORBA::ORB* orb = CORBA::ORB_init(argc, argv, nullptr, env);
    CORBA::Object* obj = orb->resolve_initial_references("RootPOA", env);
    PortableServer::POA* root = PortableServer::POA::_narrow(obj);
    if (CORBA::is_nil(root)) {
      std::fprintf(stderr, "no root POA\n");
      return 1;
    }
    PortableServer::LifespanPolicy* policy =
        root->create_lifespan_policy(PortableServer::PERSISTENT, env);
    const bool ok = policy != nullptr && policy->value(env) == PortableServer::PERSISTENT;
    std::printf("lifespan policy value: %s\n", ok ? "PERSISTENT" : "wrong");
    CORBA::release(policy);

    Greeter servant;
    PortableServer::POAManager_var manager = root->the_POAManager(env);
    manager->activate(env);
    Hello::Greeter_var greeter = servant._this();
    CORBA::String_var text = greeter->greet("consumer");
    const bool greeted = std::string(text.in()) == "hello consumer";
    std::printf("generated call: %s\n", text.in());
    // The installed naming client: a name to text, without a server.
    CosNaming::Name name;
    name.length(2);
    name[0].id = CORBA::string_dup("bank");
    name[1].id = CORBA::string_dup("branch-1");
    name[1].kind = CORBA::string_dup("east");
    const bool named = name[1].kind.in() == std::string("east") &&
                       CORBA::is_nil(CosNaming::NamingContextExt::_narrow(nullptr));
    std::printf("naming types: %s\n", named ? "usable" : "wrong");
    PortableServer::ObjectId_var id = root->servant_to_id(&servant, env);
    root->deactivate_object(*id, env);
    CORBA::release(root);
    CORBA::release(obj);
    orb->destroy(env);
    return ok && greeted && named ? 0 : 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "exception %s\n", e.id());
    return 1;
  }
}
