// Bindings of direct calls (see direct_binding.h). The check of a binding
// and a change follow one pattern: a call announces itself in `checking`,
// then reads the generation; a change bumps the generation, then waits
// until `checking` is empty. Both steps are sequentially consistent, so a
// call either sees the new generation or is seen by the change, which then
// waits until the call has taken its holds. No lock.
#include "direct_binding.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::atomic<uint64_t> generation{1};
std::atomic<uint32_t> checking{0};

struct Binding {
    uint64_t generation = 0;  // 0: none
    POAInfo* poa = nullptr;
    PortableServer::ServantBase* servant = nullptr;
    CORBA::ULong length = 0;
    unsigned char data[WZ_REF_DATA_MAX];
};

thread_local Binding last;

}  // namespace

namespace direct_binding {

uint64_t generation_now() noexcept { return generation.load(std::memory_order_seq_cst); }

bool reuse(const CORBA_sequence_octet& data, POAInfoHold& poa, PortableServer::ServantBase*& servant) {
    Binding& b = last;
    if (b.generation == 0 || b.length != data._length ||
        std::memcmp(b.data, data._buffer, data._length) != 0)
        return false;
    checking.fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    if (generation.load(std::memory_order_seq_cst) == b.generation && b.servant->take_request()) {
        // Still linked and still in its map: the change that ends either
        // waits for this call.
        poa = POAInfoHold::take_linked(b.poa);
        servant = b.servant;
        taken = true;
    }
    checking.fetch_sub(1, std::memory_order_release);
    if (!taken) b.generation = 0;
    return taken;
}

void remember(uint64_t at, const CORBA_sequence_octet& data, POAInfo* poa,
              PortableServer::ServantBase* servant) noexcept {
    Binding& b = last;
    if (data._length == 0 || data._length > sizeof b.data) {
        b.generation = 0;
        return;
    }
    b.generation = at;
    b.poa = poa;
    b.servant = servant;
    b.length = data._length;
    std::memcpy(b.data, data._buffer, data._length);
}

}  // namespace direct_binding

void direct_bindings_changed() noexcept {
    generation.fetch_add(1, std::memory_order_seq_cst);
    while (checking.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}
