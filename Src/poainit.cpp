// Load-time registration: when the library is loaded, this object hands the
// core the function through which it obtains the root POA.
#include "poainfo.h"

class poa_init {
public:
    poa_init() { _cpp_poa_init = _poa_init; }
};

static poa_init poa_init_at_load;
