// Inputs that the fuzz targets found mishandled, kept as regressions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orbcore.h"
#include "orbcore_control.h"

namespace {

// A corbaloc reference with an empty object key names a remote object: its
// stringified form keeps that endpoint and the empty key (it used to turn
// into a reference to this process's own ORB), so it reads back as the same
// object. Its object key is empty.
TEST(FaultsInput, EmptyRemoteKeyKeepsItsEndpoint)
{
    const char* const texts[] = {
        "corbaloc:iiop:localhost/",
        "corbaloc:iiop:localhost/\0\0\0\1key",   // the fuzz input: read up to its NUL
        "corbaloc:iiop:[::1]:2809/",
        "corbaloc::127.0.0.1:1/",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CORBA_Environment env{};
        void* ref = WZ_string_to_object(text, &env);
        ASSERT_NE(ref, nullptr);
        char* ior = WZ_object_to_string(ref, &env);
        ASSERT_NE(ior, nullptr);
        void* back = WZ_string_to_object(ior, &env);
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(CORBA_object_is_equivalent(ref, back, &env));
        char* again = WZ_object_to_string(back, &env);
        EXPECT_STREQ(again, ior);
        uint32_t len = 99;
        unsigned char* key = ORBCTL_object_key(back, &len);
        EXPECT_EQ(len, 0u);
        CORBA_free(key);
        // The reference is not one of this ORB's: no own key inside.
        EXPECT_EQ(std::string(ior).find("00576"), std::string::npos);   // 00 'W' 0x6.
        CORBA_free(again);
        CORBA_free(ior);
        CORBA_object_release(back, &env);
        CORBA_object_release(ref, &env);
    }
}

}  // namespace
