// Obtains the root POA through the ORB and asks it for a policy object.
#include <poa.h>
#include <poa_stub.h>  // installed with the package
#include <cstdio>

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
    CORBA::release(root);
    CORBA::release(obj);
    orb->destroy(env);
    return ok ? 0 : 1;
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "exception %s\n", e.id());
    return 1;
  }
}
