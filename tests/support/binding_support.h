// Helpers of the binding tests: core references made on the spot and a
// look at their reference counts.
#ifndef BINDING_SUPPORT_H
#define BINDING_SUPPORT_H

#include <cstring>
#include <string>

#include "orbcore.h"
#include "orbcpp.h"

namespace binding_test {

// A new core reference with the given reference data and names; the caller
// owns one count.
inline void* make_core_ref(const std::string& data = "data", const char* intf = "IDL:Test/Thing:1.0",
                           const char* impl = "binding_test") {
  CORBA_sequence_octet seq;
  seq._maximum = seq._length = static_cast<uint32_t>(data.size());
  seq._buffer = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
  CORBA_Environment env{};
  return QJ_create_object_reference(&seq, intf, impl, &env);
}

// The core's count of a live reference.
inline uint32_t ref_count(void* ref) { return static_cast<boa_obj_ref_type*>(ref)->_refcount; }

// The reference data of a reference as a string.
inline std::string ref_data(void* ref) {
  CORBA_Environment env{};
  CORBA_sequence_octet* seq = CORBA_BOA_get_id(WZ_orb_boa(), ref, &env);
  if (!seq) return std::string();
  std::string out(reinterpret_cast<char*>(seq->_buffer), seq->_length);
  CORBA_free(seq);
  return out;
}

inline void release_core_ref(void* ref) {
  CORBA_Environment env{};
  CORBA_object_release(ref, &env);
}

// The scripted server: while installed it answers every request that
// reaches the core's server side. "_is_a" is true for "IDL:Test/Thing:1.0",
// "_non_existent" true when the target's reference data is "gone",
// "_get_policy_type" gives 21.
enum class Reply {
  kNormal,
  kSystemException,  // Script::system_id, minor, completion
  kUserException,    // "IDL:Test/Refused:1.0"
  kForwardOnce,      // forward to Script::forward_to unless the target's data is "forwarded"
  kForwardAlways,    // forward to Script::forward_to every time
  kGarbage,          // a normal reply header and no result
};

struct Script {
  Reply reply = Reply::kNormal;
  const char* system_id = "IDL:CORBA/StExcep/BAD_OPERATION:1.0";
  uint32_t minor = 0;
  uint32_t completion = 1;
  void* forward_to = nullptr;  // core reference, the test's own
};

void install_scripted_server();
void remove_scripted_server();
void set_script(const Script& s);
int served();
std::string last_operation();
std::string last_is_a_argument();
std::string last_target_data();
// A new wrapper of a reference to the object of local_ref that the core
// reaches over TCP: a corbaloc naming this ORB's port under a host name
// ("localhost") other than the one in its own profiles. Null when the ORB
// does not listen.
CORBA::Object* tcp_reference(void* local_ref);
// The client connection the last request came on (0: none, collocated).
int32_t last_client_connection();

}  // namespace binding_test

#endif
