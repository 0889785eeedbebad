// The standard naming service IDL compiles into code that builds; its
// types marshal and read back as they were.
#include <gtest/gtest.h>

#include "CosNaming.h"

namespace {

TEST(IdlCosNaming, NameAndBindingRoundTripThroughCdr) {
  CosNaming::BindingList list;
  // An unset name has length zero, so the second entry, which gets a binding_type and no
  // binding_name, checks that an empty inner sequence survives the trip.
  list.length(2);
  list[0].binding_name.length(2);
  list[0].binding_name[0].id = "dir";
  list[0].binding_name[0].kind = "";
  list[0].binding_name[1].id = "leaf";
  list[0].binding_name[1].kind = "obj";
  list[0].binding_type = CosNaming::nobject;
  list[1].binding_type = CosNaming::ncontext;

  CDR* out = WZ_cdr_create_encoder(0);
  ASSERT_TRUE(orbpoa::io(out, list));
  // The rewind lets the encoding stream be read from its start, so both directions use one buffer
  // and no decoder is created.
  WZ_cdr_rewind_for_decode(out);
  CosNaming::BindingList back;
  ASSERT_TRUE(orbpoa::io(out, back));
  WZ_cdr_destroy(out);
  ASSERT_EQ(back.length(), 2u);
  ASSERT_EQ(back[0].binding_name.length(), 2u);
  EXPECT_STREQ(back[0].binding_name[1].id, "leaf");
  EXPECT_STREQ(back[0].binding_name[1].kind, "obj");
  EXPECT_EQ(back[1].binding_type, CosNaming::ncontext);
  EXPECT_EQ(back[1].binding_name.length(), 0u);

  // A stream cut short does not read.
  CDR* cut = WZ_cdr_create_encoder(0);
  ASSERT_TRUE(orbpoa::io(cut, list));
  uint32_t len = 0;
  const unsigned char* data = WZ_cdr_data(cut, &len);
  // In CDR an enum takes four bytes and the last field written is the second entry's binding_type,
  // so dropping three bytes leaves one byte of it. The data pointer comes from cut, which is
  // therefore destroyed last.
  CDR* short_stream = WZ_cdr_create_decoder(data, len - 3, 0);
  CosNaming::BindingList partial;
  EXPECT_FALSE(orbpoa::io(short_stream, partial));
  WZ_cdr_destroy(short_stream);
  WZ_cdr_destroy(cut);

  EXPECT_STREQ(CosNaming::NamingContext::_repository_id,
               "IDL:omg.org/CosNaming/NamingContext:1.0");
  EXPECT_TRUE(CORBA::is_nil(CosNaming::NamingContextExt::_narrow(nullptr)));
}

}  // namespace
