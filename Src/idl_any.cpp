// The TypeCode constants and the any insertion failure of generated code
// (orbpoa_idl.h). No locks.
#include <cstdio>
#include <cstdlib>

#include "orbpoa_idl.h"

namespace orbpoa {

CORBA::TypeCode_ptr typecode_constant(const unsigned char* data, std::size_t len) {
  CDR* in = WZ_cdr_create_view_decoder(data, static_cast<uint32_t>(len), 0);
  CORBA::TypeCode_ptr tc = nullptr;
  const bool ok = WZ_cdr_TypeCode(in, &tc) != 0 && in->avail == 0;
  WZ_cdr_destroy(in);
  if (!ok) {
    std::fprintf(stderr, "orbpoa: a TypeCode of generated code does not decode\n");
    std::abort();
  }
  const_cast<CORBA::TypeCode*>(tc->counted())->constant_ = true;
  return tc;
}

void any_encode_failed() { throw CORBA::MARSHAL(0, CORBA::COMPLETED_NO); }

}  // namespace orbpoa
