/*
 * Checks that the download URL test accepts https with a query and refuses other schemes, user
 * names, fragments and text that is no URL.
 */
#include "render/render_plan.h"

#include <gtest/gtest.h>

namespace nuvra::render {
namespace {

TEST(DownloadUrl, Rules) {
  EXPECT_TRUE(validate_library_download_url("https://cdn.example/a.mp4?sig=1"));
  for (const char* bad : {"http://cdn.example/a", "https://u@cdn.example/a", "https://u:p@cdn.example/a",
                          "https://cdn.example/a#x", "not a url", "ftp://cdn.example/a"}) {
    EXPECT_FALSE(validate_library_download_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace nuvra::render
