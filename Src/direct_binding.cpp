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
    unsigned long long listed_version = 0;  // see note_listed (0: not known)
    void* (*narrow)(PortableServer::ServantBase*) = nullptr;  // see note_narrowed
    void* narrowed = nullptr;
    long id_offset = -1;  // where the id lies in the data (-1: they hold none)
    uint64_t names_serial = 0;  // of data of these bytes (0: none known)
    CORBA::ULong id_length = 0;
    CORBA::ULong length = 0;
    unsigned char data[WZ_REF_DATA_MAX];
};

thread_local Binding last;

}  // namespace

namespace direct_binding {

uint64_t generation_now() noexcept { return generation.load(std::memory_order_seq_cst); }

bool reuse(const TargetReferenceData& target_data, POAInfoHold& poa,
           PortableServer::ServantBase*& servant) {
    const CORBA_sequence_octet& data = *target_data.data();
    Binding& b = last;
    if (b.generation == 0) return false;
    // Data that carry the serial of these bytes need no comparison.
    const uint64_t names = target_data.names_serial();
    if (names == 0 || names != b.names_serial) {
        if (b.length != data._length || std::memcmp(b.data, data._buffer, data._length) != 0)
            return false;
        b.names_serial = names;  // these data have the same bytes
    }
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
    if (!taken) {
        b.generation = 0;
        return false;
    }
    target_data.known_id(b.id_offset, b.id_length);
    return true;
}

void remember(uint64_t at, const TargetReferenceData& target_data, POAInfo* poa,
              PortableServer::ServantBase* servant) noexcept {
    const CORBA_sequence_octet& data = *target_data.data();
    Binding& b = last;
    if (data._length == 0 || data._length > sizeof b.data) {
        b.generation = 0;
        return;
    }
    b.generation = at;
    b.poa = poa;
    b.servant = servant;
    b.listed_version = 0;
    b.narrow = nullptr;
    b.names_serial = target_data.names_serial();
    b.length = data._length;
    std::memcpy(b.data, data._buffer, data._length);
    const CORBA::Octet* id = nullptr;
    b.id_length = 0;
    b.id_offset = target_data.locate_id(&id, &b.id_length) ? static_cast<long>(id - data._buffer) : -1;
}

bool listed(const PortableServer::ServantBase* servant) noexcept {
    const Binding& b = last;
    return b.listed_version != 0 && b.servant == servant &&
           const_cast<PortableServer::ServantBase*>(servant)->get_default_servant_ref() == 0 &&
           servant->reference_list_version() == b.listed_version;
}

void* narrowed(const PortableServer::ServantBase* servant,
               void* (*narrow)(PortableServer::ServantBase*)) noexcept {
    const Binding& b = last;
    return b.generation != 0 && b.servant == servant && b.narrow == narrow ? b.narrowed : nullptr;
}

void note_narrowed(const PortableServer::ServantBase* servant,
                   void* (*narrow)(PortableServer::ServantBase*), void* result) noexcept {
    Binding& b = last;
    if (b.generation != 0 && b.servant == servant && result != nullptr) {
        b.narrow = narrow;
        b.narrowed = result;
    }
}

void note_listed(const PortableServer::ServantBase* servant, unsigned long long version) noexcept {
    Binding& b = last;
    if (b.generation != 0 && b.servant == servant && b.id_offset >= 0) b.listed_version = version;
}

}  // namespace direct_binding

void direct_bindings_changed() noexcept {
    generation.fetch_add(1, std::memory_order_seq_cst);
    while (checking.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}
