// An any written to a CDR stream and read back, for the tests of anys and
// of generated types in anys. No locks.
#ifndef TEST_ANY_ROUND_TRIP_H
#define TEST_ANY_ROUND_TRIP_H

#include "orbcpp.h"

namespace anytest {

// The any written and read back through a stream of the byte order given
// (big: big-endian), starting `skew` octets into the stream; the reading
// must take every octet written. A new any the caller owns.
CORBA::Any* round_trip(const CORBA::Any& a, bool big, int skew = 0);

}  // namespace anytest

#endif
