// Locks: re-entrant locks for the layer, and the core's POA semaphore 0.
// They are held for short stretches by requests running on several threads
// at once: a thread that finds one taken tries again for a moment before it
// sleeps, which spares the two context switches of a sleep and a wake-up.
#include <immintrin.h>

#include "core_internal.h"

namespace {
void lock_spinning(std::recursive_mutex& m)
{
    for (int i = 0; i < 64; ++i) {
        if (m.try_lock())
            return;
        for (int k = 0; k < 16; ++k)
            _mm_pause();
    }
    m.lock();
}
}  // namespace

struct WZ_thread_synch_sem {
    std::recursive_mutex m;
};

extern "C" WZ_thread_synch_sem* WZ_thread_synch_sem_create(void)
{
    return new WZ_thread_synch_sem;
}

extern "C" void WZ_thread_synch_sem_reserve(WZ_thread_synch_sem* sem)
{
    if (sem)
        lock_spinning(sem->m);
}

extern "C" void WZ_thread_synch_sem_release(WZ_thread_synch_sem* sem)
{
    if (sem)
        sem->m.unlock();
}

extern "C" void WZ_thread_synch_sem_destroy(WZ_thread_synch_sem* sem)
{
    delete sem;
}

namespace {
// POA semaphore 0: one re-entrant lock for the process. It outlives every
// static object, so a request thread may still use it while the process ends.
struct PoaSem {
    std::recursive_mutex m;
    thread_local static int depth;
    thread_local static int first_line;
};
thread_local int PoaSem::depth = 0;
thread_local int PoaSem::first_line = 0;

PoaSem& poa_sem()
{
    static PoaSem* s = new PoaSem;
    return *s;
}
}  // namespace

extern "C" void QJ_poa_sem_reserve(uint32_t sem, int line)
{
    if (sem != 0)
        return;
    lock_spinning(poa_sem().m);
    if (PoaSem::depth++ == 0)
        PoaSem::first_line = line;
}

extern "C" void QJ_poa_sem_release(uint32_t sem, int line)
{
    (void)line;
    if (sem != 0 || PoaSem::depth == 0)
        return;
    --PoaSem::depth;
    poa_sem().m.unlock();
}
