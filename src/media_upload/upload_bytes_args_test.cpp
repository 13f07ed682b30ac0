/*
 * Feeds metadata texts to parse_upload_bytes_meta and checks both accepted shapes, the keyed
 * object and the positional array, then the texts it must turn down. A refusal shows as an empty
 * optional with no reason attached, so each refused text carries a single fault.
 */
#include "media_upload/upload_bytes_args.h"

#include <gtest/gtest.h>

namespace nuvra::media_upload {
namespace {

TEST(UploadBytesMeta, ObjectAndArrayFormsWithTheirRules) {
  // The nested "fileName" belongs to an unknown key's value, so it is neither a duplicate nor a
  // replacement. The space after the brace is accepted too.
  auto full = parse_upload_bytes_meta(
      R"({"apiBase":"https://a","bearer":null,"apiKey":"k","fileName":"f.png","contentType":"image/png",)"
      R"("maxBytes":18446744073709551615,"uploadId":"u","other":[1,{"fileName":2}]} )");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->api_base, "https://a");
  EXPECT_EQ(full->bearer, std::nullopt);
  EXPECT_EQ(full->api_key, "k");
  // The largest 64-bit value must survive exactly; one more is refused below.
  EXPECT_EQ(full->max_bytes, 18446744073709551615ull);
  EXPECT_EQ(full->upload_id, "u");

  // Position alone gives the meaning: index 3 is the file name, index 5 the byte limit.
  auto array = parse_upload_bytes_meta(R"(["https://a",null,null,"f","c",7,null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->file_name, "f");
  EXPECT_EQ(array->max_bytes, 7u);

  const char* refused[] = {
      R"({"apiBase":"a","fileName":"f"})",                                  // contentType missing
      R"({"apiBase":"a","fileName":"f","contentType":"c","apiBase":"b"})",  // a known key twice
      R"({"apiBase":"a","fileName":"f","contentType":"c","maxBytes":-1})",
      R"({"apiBase":"a","fileName":"f","contentType":"c","maxBytes":1.0})",
      R"({"apiBase":"a","fileName":"f","contentType":"c","maxBytes":18446744073709551616})",
      R"({"apiBase":"a","fileName":"f","contentType":"c","bearer":5})",
      R"({"apiBase":"a","fileName":"f","contentType":"c"} x)",
      R"(["a",null,null,"f","c",null])",            // six values
      R"(["a",null,null,"f","c",null,null,null])",  // eight
      R"("text")",
      "nuvra",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_upload_bytes_meta(text)) << text;
  // Unknown keys may repeat.
  EXPECT_TRUE(parse_upload_bytes_meta(R"({"x":1,"x":2,"apiBase":"a","fileName":"f","contentType":"c"})"));
}

}  // namespace
}  // namespace nuvra::media_upload
