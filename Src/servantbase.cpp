// The servant base's bookkeeping (request count, condemnation marks,
// default-servant use), the reference-counted servant base, the servant
// holder and the dynamic skeleton base.
#include "poa.h"
#include "poainfo.h"
#include "poa_trace.h"
#include "servantbase_refindex.h"

namespace PortableServer {

namespace {
// The mark shares one word with the count so that a single atomic step sees both: 0x80000002 is a
// condemned servant with two requests still counted.
constexpr CORBA::ULong kCondemned = 0x80000000u;  // top bit of the request word
constexpr CORBA::ULong kCountMask = 0x7fffffffu;
}  // namespace

ServantBase::ServantBase()
    : _obj_ref(CORBA::Object::_nil()),
      _object_ref(nullptr),
      _intf(nullptr),
      _counter(0),
      _to_be_deleted(0),
      _deleted(0),
      _timer(0),
      _default_servant(0),
      _object_ref_index(nullptr)
{
}

// The copy starts with its own empty bookkeeping; sharing the entry chain would make both
// destructors free it.
ServantBase::ServantBase(const ServantBase&) : ServantBase() {}

// Assignment leaves the target's counts, marks and entries as they are, since they describe that
// object and not its value.
ServantBase& ServantBase::operator=(const ServantBase&)
{
    return *this;
}

ServantBase::~ServantBase()
{
    // A servant deleted by its application while the runtime still lists it
    // must not stay on a list that the tick walks, nor go while the tick's
    // lifespan pass works on it.
    if (_lifespan_listed.load(std::memory_order_relaxed))
        POA_ServantList::withdraw_from_lifespans(this);
    // The mark says the servant is on the delete list, which must not keep a pointer to it past
    // this point.
    if (get_deleted()) {
        poa_svt_delete_mutex_reserve();
        POA_ServantList::remove_servant(servant_delete_list, this);
        poa_svt_delete_mutex_release();
    }
    // Ids and references that entries still hold belong to the list: free
    // them with it, so that a servant deleted with live entries leaks nothing.
    for (ObjectRefList* e = _object_ref; e; e = e->next) {
        delete e->_m_oid;
        e->_m_oid = nullptr;
        CORBA::release(e->_m_object_ref);
        e->_m_object_ref = nullptr;
        e->_m_poa = nullptr;
    }
    delete _object_ref;  // the whole chain
    _object_ref = nullptr;
    delete _object_ref_index;
    _object_ref_index = nullptr;
}

POA* ServantBase::_default_POA()
{
    return nullptr;
}

// A plain servant is not reference counted, so a ServantBase_var holding one never deletes it.
void ServantBase::_add_ref() {}

void ServantBase::_remove_ref() {}

// Counts a request in and returns true, or returns false with the count as it was. Each true needs
// one give_request.
bool ServantBase::take_request()
{
    CORBA::ULong word = _counter.load(std::memory_order_relaxed);
    // A failed exchange reloads the word, so the condemned bit is tested again before every
    // attempt and no request slips in after the mark.
    do {
        if (word & kCondemned)
            return false;
    } while (!_counter.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    if (_deleted.load(std::memory_order_acquire)) {
        // Already on the delete list: the count goes back, nothing else.
        _counter.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    return true;
}

// True only when this was the last request of a condemned servant. fetch_sub gives the old word:
// 0x80000001 answers true, while 0x80000002 and 1 answer false.
bool ServantBase::give_request()
{
    return _counter.fetch_sub(1, std::memory_order_acq_rel) == (kCondemned | 1);
}

// True when no request is counted at the moment of marking. With two counted it answers false, and
// the second give_request answers true instead.
bool ServantBase::mark_condemned()
{
    _to_be_deleted.store(1, std::memory_order_release);
    return (_counter.fetch_or(kCondemned, std::memory_order_acq_rel) & kCountMask) == 0;
}

// Unlike take_request, this counts even on a condemned servant.
void ServantBase::add_ref_counter()
{
    poa_svt_ref_counter_mutex_reserve();
    _counter.fetch_add(1, std::memory_order_acq_rel);
    poa_svt_ref_counter_mutex_release();
}

void ServantBase::remove_ref_counter()
{
    poa_svt_ref_counter_mutex_reserve();
    _counter.fetch_sub(1, std::memory_order_acq_rel);
    poa_svt_ref_counter_mutex_release();
}

// The mask drops the condemned bit, so 0x80000002 reads as 2.
CORBA::ULong ServantBase::get_ref_counter()
{
    return _counter.load(std::memory_order_acquire) & kCountMask;
}

unsigned char ServantBase::get_to_be_deleted()
{
    return _to_be_deleted.load(std::memory_order_acquire);
}

// Keeps the byte and the top bit in step. Zero clears the bit but not the count, and take_request
// can then succeed again.
void ServantBase::set_to_be_deleted(unsigned char value)
{
    _to_be_deleted.store(value, std::memory_order_release);
    if (value)
        _counter.fetch_or(kCondemned, std::memory_order_acq_rel);
    else
        _counter.fetch_and(kCountMask, std::memory_order_acq_rel);
}

unsigned char ServantBase::get_deleted()
{
    return _deleted.load(std::memory_order_relaxed);
}

void ServantBase::set_deleted(unsigned char value)
{
    _deleted.store(value, std::memory_order_relaxed);
}

void ServantBase::add_default_servant_ref()
{
    poa_default_servant_ref_mutex_reserve();
    _default_servant.fetch_add(1, std::memory_order_relaxed);
    poa_default_servant_ref_mutex_release();
}

void ServantBase::rem_default_servant_ref()
{
    poa_default_servant_ref_mutex_reserve();
    // The test and the subtraction are two steps; the mutex keeps another removal from coming
    // between them and taking the count below zero.
    if (_default_servant.load(std::memory_order_relaxed) > 0)
        _default_servant.fetch_sub(1, std::memory_order_relaxed);
    poa_default_servant_ref_mutex_release();
}

// ---------------------------------------------------------------------------

RefCountServantBase::RefCountServantBase() : ServantBase(), _ref_count(1) {}

// A copy is a new object with one reference of its own, whatever the source's count.
RefCountServantBase::RefCountServantBase(const RefCountServantBase&)
    : ServantBase(), _ref_count(1)
{
}

RefCountServantBase& RefCountServantBase::operator=(const RefCountServantBase&)
{
    return *this;
}

RefCountServantBase::~RefCountServantBase() {}

void RefCountServantBase::_add_ref()
{
    _ref_count.fetch_add(1, std::memory_order_relaxed);
}

void RefCountServantBase::_remove_ref()
{
    // An old value of 1 means the last reference went, so the servant must have been made with
    // new. The acquire-release order makes other threads' earlier writes visible before the
    // delete.
    if (_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// ---------------------------------------------------------------------------

ServantBase_var::ServantBase_var() : _ptr(nullptr) {}

// Takes over the caller's reference without adding one; the destructor gives it back.
ServantBase_var::ServantBase_var(ServantBase* p) : _ptr(p) {}

ServantBase_var::ServantBase_var(const ServantBase_var& other) : _ptr(other._ptr)
{
    if (_ptr)
        _ptr->_add_ref();
}

ServantBase_var::~ServantBase_var()
{
    if (_ptr)
        _ptr->_remove_ref();
}

ServantBase_var& ServantBase_var::operator=(ServantBase* p)
{
    if (_ptr)
        _ptr->_remove_ref();
    _ptr = p;
    return *this;
}

ServantBase_var& ServantBase_var::operator=(const ServantBase_var& other)
{
    // With the same servant on both sides, releasing first could drop the last reference and
    // delete it before _add_ref.
    if (_ptr == other._ptr)
        return *this;
    if (_ptr)
        _ptr->_remove_ref();
    _ptr = other._ptr;
    if (_ptr)
        _ptr->_add_ref();
    return *this;
}

ServantBase* ServantBase_var::operator->() const
{
    return _ptr;
}

ServantBase* ServantBase_var::in() const
{
    return _ptr;
}

// The caller may replace the pointer directly; no reference is added or released here.
ServantBase*& ServantBase_var::inout()
{
    return _ptr;
}

ServantBase*& ServantBase_var::out()
{
    // The old reference is released first, as the caller will overwrite the pointer.
    if (_ptr)
        _ptr->_remove_ref();
    _ptr = nullptr;
    return _ptr;
}

// The reference passes to the caller, who must release it; the null left behind keeps the
// destructor from doing so too.
ServantBase* ServantBase_var::_retn()
{
    ServantBase* p = _ptr;
    _ptr = nullptr;
    return p;
}

// ---------------------------------------------------------------------------

DynamicImplementation::DynamicImplementation() : ServantBase() {}

DynamicImplementation::DynamicImplementation(const DynamicImplementation& other)
    : ServantBase(other)
{
}

DynamicImplementation& DynamicImplementation::operator=(const DynamicImplementation& other)
{
    ServantBase::operator=(other);
    return *this;
}


CORBA::Object* DynamicImplementation::_this()
{
    return nullptr;
}

}  // namespace PortableServer
