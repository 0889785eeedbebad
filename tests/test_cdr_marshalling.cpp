// Marshalling of the PortableServer types: every function both ways, the
// results for other stream actions, and the decode failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mapping_support.h"
#include "orbcore.h"
#include "poa.h"
#include "poa_cdr.h"
#include "portableserver_adapteractivator_impl.h"
#include "portableserver_current_impl.h"
#include "portableserver_idassignmentpolicy_impl.h"
#include "portableserver_iduniquenesspolicy_impl.h"
#include "portableserver_implicitactivationpolicy_impl.h"
#include "portableserver_lifespanpolicy_impl.h"
#include "portableserver_poa_impl.h"
#include "portableserver_poamanager_impl.h"
#include "portableserver_requestprocessingpolicy_impl.h"
#include "portableserver_servantactivator_impl.h"
#include "portableserver_servantlocator_impl.h"
#include "portableserver_servantmanager_impl.h"
#include "portableserver_servantretentionpolicy_impl.h"
#include "portableserver_threadpolicy_impl.h"

namespace PS = PortableServer;

namespace {

// An encode stream, later turned round for decoding.
class Stream {
public:
    // The stream owns its CDR and destroys it, so a Stream must not be copied.
    Stream() : cdr_(WZ_cdr_create_encoder(0)) {}
    ~Stream() { WZ_cdr_destroy(cdr_); }
    CDR* get() { return cdr_; }
    // Reading starts again at the first octet written. The tests encode, rewind once, then decode.
    void rewind() { WZ_cdr_rewind_for_decode(cdr_); }
    uint32_t size() {
        uint32_t len = 0;
        WZ_cdr_data(cdr_, &len);
        return len;
    }

private:
    CDR* cdr_;
};

// Hides the interface type behind three functions that work on CORBA::Object, so the same tests
// can run for the fourteen interfaces.
struct InterfaceCase {
    const char* name;
    // Encodes `obj` through the interface's function (obj viewed as the
    // interface; null for nil).
    std::function<unsigned char(CDR*, CORBA::Object*)> encode;
    // Decodes into a fresh variable; `out` receives it as CORBA::Object*.
    std::function<unsigned char(CDR*, CORBA::Object*& out)> decode;
    std::function<bool(CORBA::Object*)> is_impl;
};

template <class Iface, class Impl, unsigned char (*Fn)(CDR*, Iface*&)>
InterfaceCase make_case(const char* name) {
    // The marshalling function is a template argument, so the lambdas need no capture, and a
    // function that does not belong to Iface fails to compile.
    return InterfaceCase{name,
                         [](CDR* cdr, CORBA::Object* obj) {
                             // Narrowing gives a separate object, released after the call; obj
                             // remains the caller's.
                             Iface* p = obj ? Iface::_narrow(obj) : Iface::_nil();
                             unsigned char r = Fn(cdr, p);
                             if (p) CORBA::release(p);
                             return r;
                         },
                         [](CDR* cdr, CORBA::Object*& out) {
                             // An address that is never followed, put there to show whether the
                             // function wrote to its argument.
                             Iface* p = reinterpret_cast<Iface*>(0x1);  // must be overwritten
                             unsigned char r = Fn(cdr, p);
                             // The marker is turned into null before it can be converted to
                             // CORBA::Object*, because converting an invalid pointer to a base
                             // class may read through it.
                             out = (p == reinterpret_cast<Iface*>(0x1)) ? nullptr : p;
                             return r;
                         },
                         [](CORBA::Object* o) { return dynamic_cast<Impl*>(o) != nullptr; }};
}

// Each row pairs an interface with the implementation class that decoding must produce. A new
// interface gets the tests below by adding a row.
std::vector<InterfaceCase> interface_cases() {
    return {
        make_case<PS::POA, PortableServer_POA_impl, cdr_PortableServer_POA>("POA"),
        make_case<PS::POAManager, PortableServer_POAManager_impl, cdr_PortableServer_POAManager>(
            "POAManager"),
        make_case<PS::ThreadPolicy, PortableServer_ThreadPolicy_impl,
                  cdr_PortableServer_ThreadPolicy>("ThreadPolicy"),
        make_case<PS::LifespanPolicy, PortableServer_LifespanPolicy_impl,
                  cdr_PortableServer_LifespanPolicy>("LifespanPolicy"),
        make_case<PS::IdUniquenessPolicy, PortableServer_IdUniquenessPolicy_impl,
                  cdr_PortableServer_IdUniquenessPolicy>("IdUniquenessPolicy"),
        make_case<PS::IdAssignmentPolicy, PortableServer_IdAssignmentPolicy_impl,
                  cdr_PortableServer_IdAssignmentPolicy>("IdAssignmentPolicy"),
        make_case<PS::ImplicitActivationPolicy, PortableServer_ImplicitActivationPolicy_impl,
                  cdr_PortableServer_ImplicitActivationPolicy>("ImplicitActivationPolicy"),
        make_case<PS::ServantRetentionPolicy, PortableServer_ServantRetentionPolicy_impl,
                  cdr_PortableServer_ServantRetentionPolicy>("ServantRetentionPolicy"),
        make_case<PS::RequestProcessingPolicy, PortableServer_RequestProcessingPolicy_impl,
                  cdr_PortableServer_RequestProcessingPolicy>("RequestProcessingPolicy"),
        make_case<PS::AdapterActivator, PortableServer_AdapterActivator_impl,
                  cdr_PortableServer_AdapterActivator>("AdapterActivator"),
        make_case<PS::ServantManager, PortableServer_ServantManager_impl,
                  cdr_PortableServer_ServantManager>("ServantManager"),
        make_case<PS::ServantActivator, PortableServer_ServantActivator_impl,
                  cdr_PortableServer_ServantActivator>("ServantActivator"),
        make_case<PS::ServantLocator, PortableServer_ServantLocator_impl,
                  cdr_PortableServer_ServantLocator>("ServantLocator"),
        make_case<PS::Current, PortableServer_Current_impl, cdr_PortableServer_Current>("Current"),
    };
}

}  // namespace

class CdrInterfaceTest : public ::testing::TestWithParam<InterfaceCase> {
protected:
    // The tests make and decode object references, so an ORB has to exist first.
    void SetUp() override { mapping_support::ensure_orb(); }
};

TEST_P(CdrInterfaceTest, ReferenceRoundTripMakesImplementationObject) {
    const InterfaceCase& c = GetParam();
    // The type id names none of the interfaces under test, so the round trip must not depend on
    // it.
    CORBA::Object* source = mapping_support::make_object({0, 0, 0, 1}, "IDL:Some/Intf:1.0");
    Stream s;
    ASSERT_EQ(c.encode(s.get(), source), 1);
    s.rewind();
    CORBA::Object* decoded = nullptr;
    ASSERT_EQ(c.decode(s.get(), decoded), 1);
    ASSERT_NE(decoded, nullptr);
    // Decoding yields the implementation class, not just something that answers to the interface.
    EXPECT_TRUE(c.is_impl(decoded));
    ASSERT_NE(decoded->get_ref(), nullptr);
    // Decoding builds its own reference, so the two are compared by the data they carry and not by
    // pointer.
    EXPECT_EQ(mapping_support::ref_data(decoded->get_ref()),
              mapping_support::ref_data(source->get_ref()));
    CORBA::release(decoded);
    CORBA::release(source);
}

TEST_P(CdrInterfaceTest, NilTravelsAsNullReferenceAndDecodesToNil) {
    const InterfaceCase& c = GetParam();
    Stream s;
    // Nil is not an error on encoding: a reference is still written, and decoding it succeeds with
    // a null result.
    ASSERT_EQ(c.encode(s.get(), nullptr), 1);
    s.rewind();
    CORBA::Object* decoded = reinterpret_cast<CORBA::Object*>(0x1);
    ASSERT_EQ(c.decode(s.get(), decoded), 1);
    EXPECT_EQ(decoded, nullptr);
}

TEST_P(CdrInterfaceTest, OtherActionsAndTruncatedDataFail) {
    const InterfaceCase& c = GetParam();
    Stream s;
    // An action that is neither encode nor decode gives 0 for interfaces. The value types further
    // down return 1 for the same action.
    s.get()->action = CDR_FREE;
    CORBA::Object* out = nullptr;
    EXPECT_EQ(c.decode(s.get(), out), 0);
    EXPECT_EQ(out, nullptr);

    const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0x7F};
    // Stream can only start as an encoder, so a decoder over given octets is made and destroyed by
    // hand. Four octets leave room for one number and nothing behind it.
    CDR* d = WZ_cdr_create_decoder(garbage, sizeof garbage, 0);
    EXPECT_EQ(c.decode(d, out), 0);
    WZ_cdr_destroy(d);
}

INSTANTIATE_TEST_SUITE_P(AllInterfaces, CdrInterfaceTest, ::testing::ValuesIn(interface_cases()),
                         [](const ::testing::TestParamInfo<InterfaceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CdrInterfaceTest, DecodedPolicyTakesItsValueFromTheTag) {
    // A plain TEST does not run the fixture's SetUp, so the ORB is started here.
    mapping_support::ensure_orb();
    CORBA::Object* source =
        mapping_support::make_object(mapping_support::tag_data(3),  // PERSISTENT
                                     "IDL:omg.org/PortableServer/LifespanPolicy:1.0");
    PS::LifespanPolicy* p = PS::LifespanPolicy::_narrow(source);
    Stream s;
    ASSERT_EQ(cdr_PortableServer_LifespanPolicy(s.get(), p), 1);
    s.rewind();
    PS::LifespanPolicy* decoded = nullptr;
    ASSERT_EQ(cdr_PortableServer_LifespanPolicy(s.get(), decoded), 1);
    CORBA::Environment env;
    EXPECT_EQ(decoded->value(env), PS::PERSISTENT);
    CORBA::release(decoded);
    CORBA::release(p);
    CORBA::release(source);
}

// ---- Enumerations --------------------------------------------------------

struct EnumCase {
    const char* name;
    // The enumerators are numbered from 0, so the valid numbers are 0 to count - 1 and count
    // itself is the first one refused.
    CORBA::ULong count;
    // Encodes `value`, then decodes; returns the decode result and the value.
    std::function<unsigned char(CDR*, CORBA::ULong*)> fn;
};

template <class E, unsigned char (*Fn)(CDR*, E*)>
EnumCase make_enum(const char* name, CORBA::ULong count) {
    return EnumCase{name, count, [](CDR* cdr, CORBA::ULong* v) {
                        // When decoding, the caller's number is not used: the test passes 12345
                        // there, which names no enumerator.
                        E e = static_cast<E>(cdr->action == CDR_DECODE ? 0 : *v);
                        unsigned char r = Fn(cdr, &e);
                        *v = static_cast<CORBA::ULong>(e);
                        return r;
                    }};
}

// Enumerations carry no references, so no ORB is started.
class CdrEnumTest : public ::testing::TestWithParam<EnumCase> {};

TEST_P(CdrEnumTest, EveryEnumeratorRoundTripsAsUnsignedLong) {
    const EnumCase& c = GetParam();
    for (CORBA::ULong v = 0; v < c.count; ++v) {
        Stream s;
        CORBA::ULong in = v;
        ASSERT_EQ(c.fn(s.get(), &in), 1);
        // The size in the stream is that of an unsigned long, whatever size the enumeration has in
        // C++.
        EXPECT_EQ(s.size(), 4u);
        uint32_t raw = 99;
        uint32_t len = 0;
        const unsigned char* data = WZ_cdr_data(s.get(), &len);
        // A second decoder reads the same octets as a plain number, so an encoder and decoder that
        // share a mistake can't pass by agreeing with each other. It borrows the stream's buffer
        // and is gone before the rewind.
        CDR* peek = WZ_cdr_create_decoder(data, len, 0);
        ASSERT_EQ(WZ_cdr_unsigned_long(peek, &raw), 1);
        EXPECT_EQ(raw, v);
        WZ_cdr_destroy(peek);
        s.rewind();
        // A value outside the range, so a decoder that reports success without storing anything is
        // noticed.
        CORBA::ULong out = 12345;
        ASSERT_EQ(c.fn(s.get(), &out), 1);
        EXPECT_EQ(out, v);
    }
}

TEST_P(CdrEnumTest, NumberNamingNoEnumeratorIsRefused) {
    const EnumCase& c = GetParam();
    Stream s;
    // The smallest number that is out of range: State has 4 enumerators, 0 to 3, so 4 is sent and
    // must be refused.
    uint32_t bad = c.count;
    ASSERT_EQ(WZ_cdr_unsigned_long(s.get(), &bad), 1);
    s.rewind();
    CORBA::ULong out = 0;
    EXPECT_EQ(c.fn(s.get(), &out), 0);
}

// The counts have to follow the enumerations. If one gains an enumerator and its count stays, the
// refusal test fails, because that number then decodes.
INSTANTIATE_TEST_SUITE_P(
    AllEnums, CdrEnumTest,
    ::testing::Values(
        make_enum<PS::POAManager::State, cdr_PortableServer_POAManager_State>("State", 4),
        make_enum<PS::ThreadPolicyValue, cdr_PortableServer_ThreadPolicyValue>("Thread", 2),
        make_enum<PS::LifespanPolicyValue, cdr_PortableServer_LifespanPolicyValue>("Lifespan", 2),
        make_enum<PS::IdUniquenessPolicyValue, cdr_PortableServer_IdUniquenessPolicyValue>(
            "IdUniqueness", 2),
        make_enum<PS::IdAssignmentPolicyValue, cdr_PortableServer_IdAssignmentPolicyValue>(
            "IdAssignment", 2),
        make_enum<PS::ImplicitActivationPolicyValue,
                  cdr_PortableServer_ImplicitActivationPolicyValue>("ImplicitActivation", 2),
        make_enum<PS::ServantRetentionPolicyValue, cdr_PortableServer_ServantRetentionPolicyValue>(
            "ServantRetention", 2),
        make_enum<PS::RequestProcessingPolicyValue,
                  cdr_PortableServer_RequestProcessingPolicyValue>("RequestProcessing", 3)),
    [](const ::testing::TestParamInfo<EnumCase>& info) { return std::string(info.param.name); });

// ---- ObjectId --------------------------------------------------------------

namespace {

PS::ObjectId make_id(const std::string& text) {
    PS::ObjectId id(static_cast<CORBA::ULong>(text.size()));
    // The constructor sets only the maximum. The length must be set before the loop, since an
    // index is good only below the length.
    id.length(static_cast<CORBA::ULong>(text.size()));
    for (size_t i = 0; i < text.size(); ++i) id[static_cast<CORBA::ULong>(i)] = text[i];
    return id;
}

std::string text_of(const PS::ObjectId& id) {
    std::string s;
    // The octets have no terminating NUL, so the length alone decides where the text ends.
    for (CORBA::ULong i = 0; i < id.length(); ++i) s.push_back(static_cast<char>(id[i]));
    return s;
}

}  // namespace

TEST(CdrObjectIdTest, RoundTripReplacesTheBufferWithOneOfExactLength) {
    PS::ObjectId in = make_id("hello");
    Stream s;
    ASSERT_EQ(cdr_PortableServer_ObjectId(s.get(), &in), 1);
    // 4 octets of length and the 5 characters, with no terminator and no padding.
    EXPECT_EQ(s.size(), 4u + 5u);
    s.rewind();
    // Has room for 100 octets, far more than needed. The maximum of 5 afterwards shows that the
    // old buffer was replaced and not filled again.
    PS::ObjectId out(100);
    out.length(50);
    ASSERT_EQ(cdr_PortableServer_ObjectId(s.get(), &out), 1);
    EXPECT_EQ(text_of(out), "hello");
    EXPECT_EQ(out.maximum(), 5u);
    // The id owns the new buffer and will free it.
    EXPECT_EQ(out._release, 1);
}

TEST(CdrObjectIdTest, EmptyIdIsOneUnsignedLongAndKeepsTheBuffer) {
    PS::ObjectId empty;
    Stream s;
    ASSERT_EQ(cdr_PortableServer_ObjectId(s.get(), &empty), 1);
    EXPECT_EQ(s.size(), 4u);
    s.rewind();
    PS::ObjectId out = make_id("data");
    CORBA::Octet* buffer = out._buffer;
    ASSERT_EQ(cdr_PortableServer_ObjectId(s.get(), &out), 1);
    EXPECT_EQ(out.length(), 0u);
    // With length 0 there is nothing to store, so only the length changes. Code holding the buffer
    // pointer may go on using it in this case, but not after a decode that brings octets.
    EXPECT_EQ(out._buffer, buffer);
}

TEST(CdrObjectIdTest, LengthBeyondTheDataFailsAndLeavesTheIdAlone) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    // The announced length has to be compared with what is left in the stream: 5 is too many for 3
    // octets, and the huge one must not lead to a huge allocation.
    const Case cases[] = {
        {"no length", {}},
        {"length 5, 3 octets", {5, 0, 0, 0, 'a', 'b', 'c'}},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
    };
    for (const Case& c : cases) {
        CDR* d = WZ_cdr_create_decoder(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0);
        PS::ObjectId out = make_id("keep");
        EXPECT_EQ(cdr_PortableServer_ObjectId(d, &out), 0) << c.name;
        // The old content survives, so the buffer may be replaced only once the new octets are
        // known to be there.
        EXPECT_EQ(text_of(out), "keep") << c.name;
        WZ_cdr_destroy(d);
    }
}

TEST(CdrValueTest, OtherActionsDoNothingAndSucceedForValues) {
    Stream s;
    // For value types this action succeeds and does nothing. It does not free the id's buffer
    // either, which stays with its owner.
    s.get()->action = CDR_FREE;
    PS::ObjectId id = make_id("x");
    PS::POAList list;
    PS::POA::InvalidPolicy ip(4);
    PS::ForwardRequest fwd;
    EXPECT_EQ(cdr_PortableServer_ObjectId(s.get(), &id), 1);
    EXPECT_EQ(cdr_PortableServer_POAList(s.get(), &list), 1);
    EXPECT_EQ(cdr_PortableServer_POA_InvalidPolicy(s.get(), &ip), 1);
    EXPECT_EQ(cdr_PortableServer_ForwardRequest(s.get(), &fwd), 1);
    EXPECT_EQ(text_of(id), "x");
    EXPECT_EQ(ip.index(), 4);
    EXPECT_EQ(s.size(), 0u);
}

// ---- POAList ---------------------------------------------------------------

TEST(CdrPOAListTest, RoundTripGivesNewFacadesOfTheSameReferences) {
    mapping_support::ensure_orb();
    PS::POAList in(3);
    in.length(3);
    for (CORBA::ULong i = 0; i < 3; ++i) {
        CORBA::Object* o = mapping_support::make_object({static_cast<unsigned char>(i + 1)});
        // The list element takes over the narrowed POA, so only the source object is released
        // here.
        in[i] = PS::POA::_narrow(o);
        CORBA::release(o);
    }
    // Releases the POA stored there a moment ago. A gap in the middle also shows that the elements
    // behind it keep their places.
    in[1] = PS::POA::_nil();  // a nil element travels as the null reference
    Stream s;
    ASSERT_EQ(cdr_PortableServer_POAList(s.get(), &in), 1);
    s.rewind();
    PS::POAList out;
    ASSERT_EQ(cdr_PortableServer_POAList(s.get(), &out), 1);
    ASSERT_EQ(out.length(), 3u);
    EXPECT_EQ(static_cast<PS::POA*>(out[1]), nullptr);
    // The reference data is the index plus one, so element 0 must carry 1 and element 2 must carry
    // 3.
    for (CORBA::ULong i : {0u, 2u}) {
        PS::POA* p = out[i];
        ASSERT_NE(p, nullptr);
        EXPECT_NE(dynamic_cast<PortableServer_POA_impl*>(p), nullptr);
        EXPECT_EQ(mapping_support::ref_data(p->get_ref()),
                  (std::vector<unsigned char>{static_cast<unsigned char>(i + 1)}));
    }
}

TEST(CdrPOAListTest, FailedThirdElementKeepsTheFirstTwoAndTheAnnouncedLength) {
    mapping_support::ensure_orb();
    Stream s;
    // Writes the list by hand in the layout of the list function: the count, then one reference
    // after another. It announces 3 and delivers 2.
    uint32_t count = 3;
    ASSERT_EQ(WZ_cdr_unsigned_long(s.get(), &count), 1);
    for (unsigned char i = 1; i <= 2; ++i) {
        CORBA::Object* o = mapping_support::make_object({i});
        PS::POA* p = PS::POA::_narrow(o);
        ASSERT_EQ(cdr_PortableServer_POA(s.get(), p), 1);
        CORBA::release(p);
        CORBA::release(o);
    }
    s.rewind();  // the third reference is missing
    PS::POAList out;
    EXPECT_EQ(cdr_PortableServer_POAList(s.get(), &out), 0);
    // The length is already set when the third element fails, and that element is nil. A caller
    // has to go by the result, since the length alone looks like a full list.
    EXPECT_EQ(out.length(), 3u);
    EXPECT_NE(static_cast<PS::POA*>(out[0]), nullptr);
    EXPECT_NE(static_cast<PS::POA*>(out[1]), nullptr);
    EXPECT_EQ(static_cast<PS::POA*>(out[2]), nullptr);
}

TEST(CdrPOAListTest, CountBeyondTheDataIsRefusedBeforeAllocating) {
    const unsigned char bytes[] = {0xFF, 0xFF, 0xFF, 0x0F};
    CDR* d = WZ_cdr_create_decoder(bytes, sizeof bytes, 0);
    PS::POAList out;
    EXPECT_EQ(cdr_PortableServer_POAList(d, &out), 0);
    // Still 0, unlike in the test above: a count that the remaining data can't hold is refused
    // before the list is touched.
    EXPECT_EQ(out.length(), 0u);
    WZ_cdr_destroy(d);
}

// ---- Exception members and servants ---------------------------------------

TEST(CdrExceptionTest, InvalidPolicyIndexIsOneUnsignedShort) {
    PS::POA::InvalidPolicy in(3);
    Stream s;
    ASSERT_EQ(cdr_PortableServer_POA_InvalidPolicy(s.get(), &in), 1);
    EXPECT_EQ(s.size(), 2u);
    s.rewind();
    PS::POA::InvalidPolicy out(0);
    ASSERT_EQ(cdr_PortableServer_POA_InvalidPolicy(s.get(), &out), 1);
    EXPECT_EQ(out.index(), 3);
    // The first decode used up the 2 octets, so a further one must fail instead of repeating the
    // old index.
    EXPECT_EQ(cdr_PortableServer_POA_InvalidPolicy(s.get(), &out), 0);  // no data left
}

TEST(CdrExceptionTest, ForwardRequestCarriesItsReference) {
    mapping_support::ensure_orb();
    CORBA::Object* target = mapping_support::make_object({7, 7});
    PS::ForwardRequest in(target);
    Stream s;
    ASSERT_EQ(cdr_PortableServer_ForwardRequest(s.get(), &in), 1);
    s.rewind();
    PS::ForwardRequest out;
    ASSERT_EQ(cdr_PortableServer_ForwardRequest(s.get(), &out), 1);
    ASSERT_NE(out.forward_reference(), nullptr);
    // The exception arrives with a reference of its own, which is recognised by its data, 7 and 7.
    EXPECT_EQ(mapping_support::ref_data(out.forward_reference()->get_ref()),
              (std::vector<unsigned char>{7, 7}));
    // Fails even though out still holds the reference of the first decode; the result tells about
    // the stream, not about what the variable contains.
    EXPECT_EQ(cdr_PortableServer_ForwardRequest(s.get(), &out), 0);  // no data left
    CORBA::release(target);
}

TEST(CdrServantTest, ServantCannotBeMarshalledEitherWay) {
    Stream s;
    // Never followed. A servant is an object in this process and has no form in a stream, so the
    // function has to refuse without looking at it.
    PS::ServantBase* servant = reinterpret_cast<PS::ServantBase*>(0x10);
    EXPECT_EQ(cdr_PortableServer_Servant(s.get(), &servant), 0);
    EXPECT_EQ(s.size(), 0u);
    s.rewind();
    EXPECT_EQ(cdr_PortableServer_Servant(s.get(), &servant), 0);
    // Decoding leaves the pointer as it was, so a caller that ignores the result goes on with its
    // old value.
    EXPECT_EQ(servant, reinterpret_cast<PS::ServantBase*>(0x10));
}
