// Locks: re-entrant locks for the layer, and the core's POA semaphore 0.
#include "core_internal.h"
#include "quick_lock.h"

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
        sem->m.lock();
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
// The holder's re-entries are counted per thread: only the first takes the
// mutex and only the last release gives it back, so a nested reserve costs
// no mutex operation.
struct PoaSem {
    orbcore::QuickLock m;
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
    if (PoaSem::depth == 0) {
        poa_sem().m.lock();
        PoaSem::first_line = line;
    }
    ++PoaSem::depth;
}

extern "C" void QJ_poa_sem_release(uint32_t sem, int line)
{
    (void)line;
    if (sem != 0 || PoaSem::depth == 0)
        return;
    if (--PoaSem::depth == 0)
        poa_sem().m.unlock();
}
