/*
 * Checks the percent decoder, the extension rule and both type lists against tables of inputs,
 * printing the input of a failed case.
 */
#include "local_files/name_rules.h"

#include <gtest/gtest.h>

namespace nuvra::local_files {
namespace {

TEST(PercentDecode, Table) {
  // Decoding runs once, so "%252F" stops at "%2F". "..%2F..%2Fx" shows that separators and ".."
  // come through, so a decoded name is not yet fit to be joined to a folder. "%C3" and "%80" are
  // valid escapes that fail as UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b.png", "a b.png"},   {"a+b", "a+b"},     {"%E2%82%AC", "\xe2\x82\xac"}, {"%e2%82%ac", "\xe2\x82\xac"},
      {"", ""},                   {"%zz", "nuvra"},   {"%G1", "nuvra"},            {"%4", "nuvra"},
      {"%", "nuvra"},             {"a%", "nuvra"},    {"%C3", "nuvra"},            {"%80", "nuvra"},
      {"clip%20one.mp4", "clip one.mp4"},             {"%252F", "%2F"},            {"..%2F..%2Fx", "../../x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(LowercaseFileExtension, Table) {
  // "a." has an empty extension while "noext" has none, and callers can tell the two apart. The
  // dot in "/x.dir/noext" belongs to a folder and does not count.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"A.PNG", "png"},          {".bashrc", std::nullopt},   {"archive.tar.GZ", "gz"}, {"noext", std::nullopt},
      {"a.", ""},                {"..", std::nullopt},        {"/", std::nullopt},      {"", std::nullopt},
      {"/x/y/IMAGE.Png", "png"}, {"/x.dir/noext", std::nullopt}, {"dir/clip.MOV/", "mov"},
      {"bad.\xff", std::nullopt}, {"caf\xc3\xa9.\xc3\x89T", "\xc3\x89t"},  // only A to Z are lowered
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowercase_file_extension(in), want) << in;
}

TEST(FileTypes, AutoSaveAndOpenLists) {
  for (auto t : {"png", "jpg", "jpeg", "webp", "gif", "avif", "mp4", "mov", "m4v", "webm", "mp3", "wav", "m4a", "aac",
                 "ogg", "flac", "opus", "glb", "gltf"}) {
    EXPECT_TRUE(is_auto_save_type(t)) << t;
    EXPECT_TRUE(is_openable_type(t)) << t;
  }
  for (auto t : {"pdf", "svg", "psd", "mkv", "zip", "lut", "txt"}) {
    EXPECT_FALSE(is_auto_save_type(t)) << t;
    EXPECT_TRUE(is_openable_type(t)) << t;
  }
  // "PNG" is refused because the checks do not lower their argument.
  for (auto t : {"", "sh", "exe", "desktop", "PNG", "html"}) {
    EXPECT_FALSE(is_auto_save_type(t)) << t;
    EXPECT_FALSE(is_openable_type(t)) << t;
  }
}

}  // namespace
}  // namespace nuvra::local_files
