// Stringified references: "IOR:" hex, "corbaloc:" and "corbaname:" text,
// read by the core (WZ_string_to_object) and by the binding
// (ORB::string_to_object). Holds: malformed text gives null with BAD_PARAM;
// text that is read gives a reference that stringifies again, and the text
// of that reads back to an equivalent reference. A corbaname's name is
// never resolved here (that would be a request to a host the input names):
// the resolver is taken away, and a well-formed corbaname with a name gives
// NO_IMPLEMENT instead.
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzsup::server();
    _resolve_name_cpp_ = nullptr;
    return 0;
}

namespace {

// The id of a refusal: BAD_PARAM, or NO_IMPLEMENT for a name not resolved.
bool refused(const char* id)
{
    return std::strstr(id, "BAD_PARAM") != nullptr || std::strstr(id, "NO_IMPLEMENT") != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);   // up to the first NUL
    CORBA_Environment env{};
    void* ref = WZ_string_to_object(text.c_str(), &env);
    bool null_ior = false;
    if (!ref) {
        // The null IOR (no type id, no profiles) reads as the null reference.
        null_ior = env._major == 0 && (text[0] == 'I' || text[0] == 'i');
        if (!null_ior) {
            FUZZ_CHECK(env._major == 2);
            FUZZ_CHECK(refused(env._id));
        }
    } else {
        FUZZ_CHECK(env._major == 0);
        CORBA_Environment e2{};
        char* again = WZ_object_to_string(ref, &e2);
        FUZZ_CHECK(again != nullptr && e2._major == 0);
        FUZZ_CHECK(std::strncmp(again, "IOR:", 4) == 0);
        void* back = WZ_string_to_object(again, &e2);
        FUZZ_CHECK(back != nullptr && e2._major == 0);
        FUZZ_CHECK(CORBA_object_is_equivalent(ref, back, &e2));
        CORBA_object_release(back, &e2);
        CORBA_free(again);
        CORBA_object_release(ref, &e2);
    }

    CORBA::Environment cenv;
    try {
        CORBA::Object* obj = fuzzsup::server().orb->string_to_object(text.c_str(), cenv);
        FUZZ_CHECK((obj != nullptr) == (ref != nullptr));
        CORBA::release(obj);
    } catch (const CORBA::SystemException& e) {
        FUZZ_CHECK(ref == nullptr && !null_ior);
        FUZZ_CHECK(refused(e.id()));
    }
    return 0;
}
