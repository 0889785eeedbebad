// The decoders of TypeCodes and anys on outside bytes. Input: byte 0 sets
// the byte order, byte 1 chooses a TypeCode (even) or an any (odd), the
// rest is the stream. Holds: the stream stays inside its data; what decodes
// is usable: it is equal (equivalent, for its compact form) to itself, and
// written again in either byte order and at any alignment it reads back
// equal, its bytes the same each time in the same order.
#include <cstring>
#include <functional>
#include <vector>

#include "fuzz_support.h"

namespace {

void check_inside(const CDR* c, uint32_t total)
{
    FUZZ_CHECK(c->current >= c->cdrbuf && c->current <= c->last);
    FUZZ_CHECK(c->avail == static_cast<uint32_t>(c->last - c->current));
    FUZZ_CHECK(c->offset <= total);
}

// Introspection of every member down to a few levels: no operation of the
// right kind fails.
void walk(CORBA::TypeCode_ptr tc, int depth)
{
    const CORBA::TCKind k = tc->kind();
    if (depth == 0)
        return;
    switch (k) {
    case CORBA::tk_struct:
    case CORBA::tk_union:
    case CORBA::tk_except:
        for (CORBA::ULong i = 0; i < tc->member_count(); ++i) {
            (void)tc->member_name(i);
            CORBA::TypeCode_var m = tc->member_type(i);
            walk(m, depth - 1);
            if (k == CORBA::tk_union) {
                CORBA::Any_var label = tc->member_label(i);
            }
        }
        break;
    case CORBA::tk_sequence:
    case CORBA::tk_array:
    case CORBA::tk_alias: {
        CORBA::TypeCode_var c = tc->content_type();
        walk(c, depth - 1);
        break;
    }
    default:
        break;
    }
}

// What `write` writes `skew` octets into a stream, those octets included.
std::vector<uint8_t> written(bool big, int skew, const std::function<bool(CDR*)>& write)
{
    CDR* c = WZ_cdr_create_encoder(big ? 1 : 0);
    for (int i = 0; i < skew; ++i) {
        unsigned char o = 0;
        WZ_cdr_octet(c, &o);
    }
    FUZZ_CHECK(write(c));
    uint32_t len = 0;
    const unsigned char* data = WZ_cdr_data(c, &len);
    std::vector<uint8_t> out(data, data + len);
    WZ_cdr_destroy(c);
    return out;
}

std::vector<uint8_t> after(const std::vector<uint8_t>& v, int skew)
{
    return std::vector<uint8_t>(v.begin() + skew, v.end());
}

// Reads what `written` wrote at `skew`.
template <class Read>
void read_back(const std::vector<uint8_t>& bytes, bool big, int skew, Read read)
{
    CDR* c = WZ_cdr_create_decoder(bytes.data(), static_cast<uint32_t>(bytes.size()), big ? 1 : 0);
    for (int i = 0; i < skew; ++i) {
        unsigned char o = 0;
        WZ_cdr_octet(c, &o);
    }
    read(c);
    FUZZ_CHECK(c->avail == 0);
    WZ_cdr_destroy(c);
}

void typecode(CDR* c, uint32_t total)
{
    CORBA::TypeCode_ptr tc = nullptr;
    const bool ok = WZ_cdr_TypeCode(c, &tc) != 0;
    check_inside(c, total);
    if (!ok) {
        FUZZ_CHECK(tc == nullptr && c->cdrerr);
        return;
    }
    CORBA::TypeCode_var hold = tc;
    FUZZ_CHECK(tc->equal(tc) && tc->equivalent(tc));
    walk(tc, 4);
    CORBA::TypeCode_var compact = tc->get_compact_typecode();
    FUZZ_CHECK(compact->equivalent(tc));
    for (bool big : {false, true}) {
        auto write = [&](CDR* out) { return WZ_cdr_TypeCode(out, &tc) != 0; };
        const std::vector<uint8_t> first = written(big, 0, write);
        FUZZ_CHECK(after(written(big, 8, write), 8) == first);
        read_back(written(big, 5, write), big, 5, [&](CDR* in) {
            CORBA::TypeCode_ptr back = nullptr;
            FUZZ_CHECK(WZ_cdr_TypeCode(in, &back));
            FUZZ_CHECK(back->equal(tc));
            CORBA::release(back);
        });
    }
}

void any(CDR* c, uint32_t total)
{
    CORBA::Any a;
    const bool ok = WZ_cdr_any(c, &a) != 0;
    check_inside(c, total);
    if (!ok) {
        FUZZ_CHECK(c->cdrerr);
        CORBA::TypeCode_var none = a.type();
        FUZZ_CHECK(none->kind() == CORBA::tk_null);
        return;
    }
    CORBA::TypeCode_var tc = a.type();
    walk(tc, 4);
    CORBA::Any copy(a);
    for (bool big : {false, true}) {
        auto write = [&](CDR* out) { return WZ_cdr_any(out, &copy) != 0; };
        const std::vector<uint8_t> first = written(big, 0, write);
        FUZZ_CHECK(after(written(big, 8, write), 8) == first);
        read_back(written(big, 3, write), big, 3, [&](CDR* in) {
            CORBA::Any back;
            FUZZ_CHECK(WZ_cdr_any(in, &back));
            CORBA::TypeCode_var t = back.type();
            FUZZ_CHECK(t->equal(tc));
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    fuzzsup::server();
    const bool big = data[0] & 1;
    const uint32_t total = static_cast<uint32_t>(size - 2);
    CDR* c = WZ_cdr_create_decoder(data + 2, total, big ? 1 : 0);
    if (data[1] & 1)
        any(c, total);
    else
        typecode(c, total);
    WZ_cdr_destroy(c);
    return 0;
}
