// Object keys: every reference comes back whole from its key (names and
// reference data, POA data packed or not, with this run's stamp or none),
// keys of POA objects stay short, and keys that are malformed, of the
// earlier "WZK1" layout or of another run's transient reference reach no
// object.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "orbcore.h"
#include "orbcore_control.h"
#include "poainfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put_le32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// POA reference data in the layer's layout: names (0xFF between them, the
// terminator added here), zero padding, policy tag, ObjectId.
Bytes poa_data(const std::string& names, uint32_t policy, const std::string& oid)
{
    Bytes b;
    put_le32(b, static_cast<uint32_t>(names.size() + 1));
    b.insert(b.end(), names.begin(), names.end());
    b.push_back(0);
    while (b.size() % 4)
        b.push_back(0);
    put_le32(b, policy);
    put_le32(b, static_cast<uint32_t>(oid.size()));
    b.insert(b.end(), oid.begin(), oid.end());
    return b;
}

const char kLongId[] = "P0000a1b2T5e0f1a2b.000003e7C0000002a";   // 36 characters

struct Seen {
    bool called = false;
    Bytes data;
    std::string intf, impl;
};
Seen g_seen;

void record_target(void* target, void* request, CORBA_Environment* env)
{
    (void)request;
    env->_major = 0;
    CORBA_Environment e{};
    g_seen.called = true;
    CORBA_sequence_octet* d = CORBA_BOA_get_id(WZ_orb_boa(), target, &e);
    g_seen.data.assign(d->_buffer, d->_buffer + d->_length);
    CORBA_free(d);
    g_seen.intf = QJ_object_get_IntfID(target, 0, &e);
    g_seen.impl = QJ_object_get_ImplID(target, 0, &e);
}

class CoreObjectKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ORBCTL_reset();
        register_reference_data_codec();
        saved_ = _call_cpp_;
        _call_cpp_ = record_target;
        g_seen = Seen{};
    }
    void TearDown() override
    {
        _call_cpp_ = saved_;
        ORBCTL_reset();
    }

    static Bytes key_of(const Bytes& data, const std::string& intf, const std::string& impl,
                        bool transient = false)
    {
        CORBA_Environment env{};
        CORBA_sequence_octet seq;
        seq._maximum = seq._length = static_cast<uint32_t>(data.size());
        seq._buffer = const_cast<unsigned char*>(data.data());
        void* ref = transient
                        ? WZ_create_transient_object_reference(&seq, intf.c_str(), impl.c_str(), &env)
                        : QJ_create_object_reference(&seq, intf.c_str(), impl.c_str(), &env);
        EXPECT_NE(ref, nullptr);
        uint32_t n = 0;
        unsigned char* k = ORBCTL_object_key(ref, &n);
        Bytes key(k, k + n);
        CORBA_free(k);
        CORBA_object_release(ref, &env);
        return key;
    }

    // Sends a request with the key; its reply's exception id ("" for none).
    static std::string request(const Bytes& key)
    {
        ORBCTL_reply r;
        EXPECT_EQ(ORBCTL_request_key(0, key.data(), static_cast<uint32_t>(key.size()), "op", 1,
                                     nullptr, 0, &r),
                  1);
        std::string id = r.status == 2 ? r.exception_id : "";
        ORBCTL_reply_free(&r);
        return id;
    }

private:
    void (*saved_)(void*, void*, CORBA_Environment*) = nullptr;
};

struct RoundTrip {
    const char* label;
    Bytes data;
    std::string intf, impl;
    size_t max_key;   // 0: no bound checked
};

TEST_F(CoreObjectKeys, EveryReferenceComesBackWholeFromItsKey)
{
    const std::string long_intf = "IDL:" + std::string(WZ_REF_NAME_MAX - 8, 'i') + ":1.0";
    const std::string long_impl(WZ_REF_NAME_MAX, 'm');
    const std::string long_names = std::string(200, 'a') + "\xff" + std::string(200, 'b');
    const Bytes max_raw(WZ_REF_DATA_MAX, 0xA5);
    // POA data of exactly WZ_REF_DATA_MAX bytes: 4 + 4 + 4 + 4 + id.
    const Bytes max_poa = poa_data("abc", 6, std::string(WZ_REF_DATA_MAX - 16, 'u'));
    Bytes odd_pad = poa_data("ab", 7, kLongId);
    odd_pad[7] = 1;   // a padding byte that is not zero
    Bytes trailing = poa_data("", 7, kLongId);
    trailing.push_back(0);
    std::string upper_id = kLongId;
    upper_id[5] = 'A';
    const std::vector<RoundTrip> cases = {
        {"root POA, long system id", poa_data("", 7, kLongId), "IDL:Bench/Echo:1.0", "rootPOA", 40},
        {"root POA, short system id", poa_data("", 7, std::string("\x2a\0\0\0", 4)),
         "IDL:Bench/Echo:1.0", "rootPOA", 40},
        {"root POA, other implementation name", poa_data("", 7, kLongId), "IDL:Bench/Echo:1.0",
         "server-7", 0},
        {"child POA, user id", poa_data("accounts", 6, "alice"), "IDL:Bank/Account:1.0",
         "accounts", 40},
        {"grandchild POA, system id", poa_data("leaf\xffmid", 7, kLongId), "IDL:T:1.0", "leaf", 40},
        {"grandchild POA named after its parent", poa_data("leaf\xffmid", 7, kLongId), "IDL:T:1.0",
         "mid", 0},
        {"user id that looks like a system id", poa_data("u", 6, kLongId), "IDL:T:1.0", "u", 0},
        {"upper-case hex in a long id", poa_data("", 7, upper_id), "IDL:T:1.0", "rootPOA", 0},
        {"empty user id", poa_data("p", 6, ""), "IDL:T:1.0", "p", 0},
        {"unknown policy tag", poa_data("p", 9, "x"), "IDL:T:1.0", "p", 0},
        {"padding not zero", odd_pad, "IDL:T:1.0", "ab", 0},
        {"bytes after the id", trailing, "IDL:T:1.0", "rootPOA", 0},
        {"empty data and names", {}, "", "", 8},
        {"data that are no POA data", {1, 2, 3}, "RMI:T:0", "impl", 0},
        {"interface id without the usual frame", poa_data("", 7, "id"), "IDL:T:2.0", "rootPOA", 0},
        {"interface id that is only the frame", poa_data("", 7, "id"), "IDL::1.0", "rootPOA", 0},
        {"interface id that ends like the frame", poa_data("", 7, "id"), "IDL:1.0", "rootPOA", 0},
        {"longest names", poa_data(long_names, 7, kLongId), long_intf, long_impl, 0},
        {"longest raw data", max_raw, long_intf, long_impl, 0},
        {"longest POA data", max_poa, "IDL:T:1.0", "abc", 0},
    };
    for (const RoundTrip& c : cases) {
        for (bool transient : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (transient ? ", transient" : ""));
            g_seen = Seen{};
            const Bytes key = key_of(c.data, c.intf, c.impl, transient);
            ASSERT_FALSE(key.empty());
            if (c.max_key) {
                EXPECT_LE(key.size(), c.max_key + (transient ? 4 : 0));
            }
            if (transient) {
                // The run stamp costs at most its four bytes: this run's
                // own form saves the rest.
                EXPECT_LE(key.size(), key_of(c.data, c.intf, c.impl).size() + 4);
            }
            EXPECT_EQ(request(key), "");
            ASSERT_TRUE(g_seen.called);
            EXPECT_EQ(g_seen.data, c.data);
            EXPECT_EQ(g_seen.intf, c.intf);
            EXPECT_EQ(g_seen.impl, c.impl);
            // The key is a function of the reference (and the run) alone.
            EXPECT_EQ(key_of(c.data, c.intf, c.impl, transient), key);
        }
    }
}

// A system id of this process made now, in the long form.
std::string long_id_made_now(uint32_t counter)
{
    char text[40];
    std::snprintf(text, sizeof text, "P%08xT%08x.%08xC%08x", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(std::time(nullptr)), 500u, counter);
    return std::string(text, 36);
}

TEST_F(CoreObjectKeys, TransientKeysOfThisRunAreAsShortAsThePeersKeys)
{
    // What omniORB's POA makes for an object of the root POA and of a
    // child POA named "bench": 14 and 20 bytes. The request for the child's
    // object is then 72 bytes.
    const uint32_t first = 0x1234567;
    struct Case {
        const char* label;
        std::string names, impl;
        uint32_t counter;
        size_t max_key;
    } cases[] = {
        {"root POA, first id", "", "rootPOA", first, 14},
        {"child POA, an early id", "bench", "bench", first + 100, 20},
        {"grandchild POA", "leaf\xff" "bench", "leaf", first + 5, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes data = poa_data(c.names, 7, long_id_made_now(c.counter));
        const Bytes key = key_of(data, "IDL:Bench/Echo:1.0", c.impl, true);
        EXPECT_LE(key.size(), c.max_key);
        g_seen = Seen{};
        EXPECT_EQ(request(key), "");
        ASSERT_TRUE(g_seen.called);
        EXPECT_EQ(g_seen.data, data);
        EXPECT_EQ(g_seen.intf, "IDL:Bench/Echo:1.0");
        EXPECT_EQ(g_seen.impl, c.impl);
    }
}

TEST_F(CoreObjectKeys, MalformedAndEarlierKeysReachNoObject)
{
    const Bytes good = key_of(poa_data("", 7, kLongId), "IDL:Bench/Echo:1.0", "rootPOA");
    ASSERT_GE(good.size(), 4u);
    // The key of the earlier layout for the same reference.
    Bytes old = {'W', 'Z', 'K', '1', 7, 0};
    const std::string impl = "rootPOA", intf = "IDL:Bench/Echo:1.0";
    old.insert(old.end(), impl.begin(), impl.end());
    old.push_back(static_cast<unsigned char>(intf.size()));
    old.push_back(0);
    old.insert(old.end(), intf.begin(), intf.end());
    const Bytes data = poa_data("", 7, kLongId);
    put_le32(old, static_cast<uint32_t>(data.size()));
    old.insert(old.end(), data.begin(), data.end());

    auto with = [&](size_t at, unsigned char b) {
        Bytes k = good;
        k[at] = b;
        return k;
    };
    Bytes packed_trailing = good;
    packed_trailing.push_back(1);   // after the four numbers of the long id
    // The same reference made transient carries this run's stamp; as made
    // by another run (one bit of the stamp changed), or with a stamp that no
    // run has, it names nothing here.
    const Bytes stamped = key_of(poa_data("", 7, kLongId), "IDL:Bench/Echo:1.0", "rootPOA", true);
    ASSERT_GE(stamped.size(), 8u);
    ASSERT_EQ(stamped[2] & 0xF0, 0x70) << "this run's own form";
    EXPECT_EQ(request(stamped), "");
    // This run's form with other contents: the interface number right
    // after the stamp, then the packed data.
    auto in_run = [&](unsigned char format, const Bytes& rest) {
        Bytes k(stamped.begin(), stamped.begin() + 7);
        k[2] = format;
        k.insert(k.end(), rest.begin(), rest.end());
        return k;
    };
    const Bytes stamped_rest(stamped.begin() + 7, stamped.end());
    Bytes other_run = stamped;
    other_run[3] ^= 0x01;
    Bytes no_run = stamped;
    std::fill(no_run.begin() + 3, no_run.begin() + 7, 0);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"earlier layout", old},
        {"magic only", {0x00, 'W'}},
        {"wrong first byte", with(0, 'X')},
        {"wrong second byte", with(1, 'X')},
        {"other format", with(2, 0x80 | (good[2] & 7))},
        {"another run's stamp", other_run},
        {"stamp of no run", no_run},
        {"stamp cut short", {0x00, 'W', 0x68, 1, 2}},
        {"interface length past the end", with(3, 0x7f)},
        {"overlong interface length", {0x00, 'W', 0x60, 0x80, 0x00}},
        {"unfinished interface length", {0x00, 'W', 0x60, 0x80}},
        {"NUL inside the interface id", {0x00, 'W', 0x60, 2, 'a', 0, 0}},
        {"implementation length past the end", {0x00, 'W', 0x60, 1, 'a', 9, 'b'}},
        {"framed interface id too long",
         [] {
             Bytes k = {0x00, 'W', 0x61, 0xF9, 0x01};   // 249 + 8 > WZ_REF_NAME_MAX
             k.insert(k.end(), 249, 'i');
             k.push_back(0);
             return k;
         }()},
        {"raw data too long",
         [] {
             Bytes k = {0x00, 'W', 0x60, 0, 0};
             k.insert(k.end(), WZ_REF_DATA_MAX + 1, 'd');
             return k;
         }()},
        {"packed data that are no packed form", {0x00, 'W', 0x66, 0, 0xF0, 0}},
        {"packed data cut short", Bytes(good.begin(), good.end() - 1)},
        {"bytes after the packed data", packed_trailing},
        {"name from data that name none", {0x00, 'W', 0x62, 0}},
        {"this run's form, unknown flag", in_run(static_cast<unsigned char>(stamped[2] | 0x1), stamped_rest)},
        {"this run's form, interface number no id has", in_run(stamped[2], [&] {
             Bytes r = {0xFF, 0x07};   // 1023
             r.insert(r.end(), stamped_rest.begin() + 1, stamped_rest.end());
             return r;
         }())},
        {"this run's form, nothing after the stamp", in_run(stamped[2], {})},
        {"this run's form, packed data cut short",
         Bytes(stamped.begin(), stamped.end() - 1)},
        {"this run's form, packed data with an unknown flag", in_run(stamped[2], [&] {
             Bytes r = stamped_rest;
             r[1] |= 0x08;   // the packed form's flags follow the interface number
             return r;
         }())},
        // The packed data follow "Bench/Echo" and its length.
        {"a run-relative id outside this run's form", with(14, static_cast<unsigned char>(good[14] | 0x04))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        g_seen = Seen{};
        EXPECT_EQ(request(c.second), "IDL:CORBA/StExcep/OBJECT_NOT_EXIST:1.0");
        EXPECT_FALSE(g_seen.called);
    }
}

}  // namespace
