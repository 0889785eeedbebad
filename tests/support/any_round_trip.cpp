// An any through a CDR stream and back (see any_round_trip.h). No locks.
#include "any_round_trip.h"

#include <gtest/gtest.h>

namespace anytest {

namespace {
void skip(CDR* c, int skew) {
  for (int i = 0; i < skew; ++i) {
    unsigned char o = 0;
    WZ_cdr_octet(c, &o);
  }
}
}  // namespace

CORBA::Any* round_trip(const CORBA::Any& a, bool big, int skew) {
  CDR* c = WZ_cdr_create_encoder(big ? 1 : 0);
  skip(c, skew);
  EXPECT_TRUE(WZ_cdr_any(c, const_cast<CORBA::Any*>(&a)));
  WZ_cdr_rewind_for_decode(c);
  skip(c, skew);
  auto* back = new CORBA::Any;
  EXPECT_TRUE(WZ_cdr_any(c, back));
  EXPECT_EQ(c->avail, 0u);
  WZ_cdr_destroy(c);
  return back;
}

}  // namespace anytest
