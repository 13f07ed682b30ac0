/*
 * Exercises the limit texts, credential choice, extension lookup and both ways of resolving a
 * file, mostly against real files in a temporary directory. Expected errors are compared as whole
 * strings, so a change of wording in the code fails here too. The swap test also reads the
 * resolved upload through UploadBody, to show that the bytes come from the descriptor opened
 * during the check and not from a second look at the path.
 */
#include "media_upload/sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media_upload/mime_types.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::media_upload {
namespace {

TEST(Limits, CapsAndTheirTexts) {
  EXPECT_EQ(limit_text(536870912), "512 MB");
  EXPECT_EQ(limit_text(2097152), "2 MB");
  EXPECT_EQ(limit_text(1048576), "1 MB");
  EXPECT_EQ(limit_text(1048577), "1048577 bytes");
  EXPECT_EQ(limit_text(1000), "1000 bytes");
  EXPECT_EQ(limit_text(0), "0 bytes");
  EXPECT_EQ(effective_cap(std::nullopt, kFileCap), kFileCap);
  // 600 MiB asked for against a 512 MiB cap: a caller can lower the limit but not raise it.
  EXPECT_EQ(effective_cap(600ull << 20, kFileCap), kFileCap);
  EXPECT_EQ(effective_cap(1000, kBytesCap), 1000u);
}

TEST(Limits, TokenPrefersAPresentBearerEvenWhenEmpty) {
  // A bearer that is present but empty still wins, so the key is not used as a fallback.
  EXPECT_EQ(build_token(std::string(""), std::string("key")), "");
  EXPECT_EQ(build_token(std::nullopt, std::string("key")), "key");
  EXPECT_EQ(build_token(std::string(" b "), std::nullopt), " b ");
  EXPECT_EQ(build_token(std::nullopt, std::nullopt), "");
}

// The last dot decides, so "a.tar.PNG" is an image. A name with no dot, a leading dot alone,
// nothing after the dot or an unknown ending gets the general binary type.
TEST(MimeTypes, ByExtensionWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* type;
    // clang-format off
  } cases[] = {
      {"clip.mp4", "video/mp4"},     {"CLIP.MP4", "video/mp4"},       {"photo.JpEg", "image/jpeg"},
      {"a.tar.PNG", "image/png"},    {"voice.wav", "audio/wav"},      {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"}, {"x.\xff", "application/octet-stream"},
      {"scene.glb", "model/gltf-binary"}, {"m.mov", "video/quicktime"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(content_type_for_name(c.name), c.type) << c.name;
}

TEST(ResolveUploadFile, ChecksInTheirOrder) {
  test::TempDir dir;
  test::write_file(dir / "empty.png", "");
  test::write_file(dir / "big.bin", std::string(1001, 'x'));
  test::write_file(dir / "Shot.MP4", "abc");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::string error;
  } cases[] = {
      {(dir / "missing").string(), kFileCap, "Could not read file metadata"},
      {(dir / "folder").string(), kFileCap, "Choose a file"},
      {"/dev/null", kFileCap, "Choose a file"},
      {(dir / "empty.png").string(), kFileCap, "Choose a file smaller than 512 MB"},
      {(dir / "big.bin").string(), 1000, "Choose a file smaller than 1000 bytes"},
  };
  // The folder and the device both exist but are not regular files, hence their shared text.
  // big.bin is one byte over its cap, 1001 against 1000.
  for (const auto& c : cases) {
    auto r = resolve_upload_file(c.path, c.cap);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // Three bytes under a cap of 3 pass: the cap itself is an allowed size, although the error text
  // says "smaller than".
  auto ok = resolve_upload_file(dir / "Shot.MP4", 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "Shot.MP4");
  EXPECT_EQ(ok->content_type, "video/mp4");
  EXPECT_EQ(ok->size, 3u);
  ASSERT_TRUE(ok->source.as_file());
}

// The file is opened and judged once, before the upload starts; what the
// path turns into afterwards changes nothing, and what it already turned
// into is refused, not followed.
TEST(ResolveUploadFile, TheCheckedDescriptorIsWhatIsSent) {
  test::TempDir dir;
  test::write_file(dir / "clip.mp4", "checked");
  test::write_file(dir / "other.bin", "other bytes");
  auto drain = [](const ResolvedUpload& up) {
    auto body = UploadBody::open(up, {});
    std::string out;
    // Ends on an error as well as on the empty span, so a failed read would show up as a shorter
    // string in the comparison.
    for (auto c = body->next_chunk(); c && !c->empty(); c = body->next_chunk()) {
      out.append(reinterpret_cast<const char*>(c->data()), c->size());
    }
    return out;
  };
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    // Written afresh in each round, because the previous one swapped the file and then removed
    // what took its place.
    test::write_file(dir / "clip.mp4", "checked");
    auto up = resolve_upload_file(dir / "clip.mp4", kFileCap, rt::Links::refuse);
    ASSERT_TRUE(up) << up.error();
    test::swap_file(dir / "clip.mp4", how, dir / "other.bin");
    // The path now leads elsewhere, yet the descriptor held by `up` still yields the old content.
    EXPECT_EQ(drain(*up), "checked");
    auto now = resolve_upload_file(dir / "clip.mp4", kFileCap, rt::Links::refuse);
    ASSERT_FALSE(now);
    // A fifo or a folder is reported as not being a regular file; the remaining swaps end in the
    // general read error because links are refused here.
    EXPECT_EQ(now.error(),
              how == test::Swap::fifo || how == test::Swap::folder ? "Choose a file" : "Could not read the file");
    std::filesystem::remove(dir / "clip.mp4");
  }
}

TEST(ResolveUploadFile, NamesThatAreNotUtf8AreMadeReadable) {
  test::TempDir dir;
  // The byte 0xE9 followed by a dot is not valid UTF-8. It becomes the three-byte replacement
  // character, while the extension survives and still gives image/png.
  auto p = dir / "caf\xe9.png";
  test::write_file(p, "x");
  auto ok = resolve_upload_file(p, kFileCap);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "caf\xef\xbf\xbd.png");
  EXPECT_EQ(ok->content_type, "image/png");
}

TEST(ResolveUploadPath, OnlyFilesChosenInThisRunPass) {
  test::TempDir dir;
  test::write_file(dir / "chosen.webp", "12345");
  test::write_file(dir / "other.webp", "12345");
  std::filesystem::create_symlink(dir / "chosen.webp", dir / "link.webp");
  local_files::LocalFiles files;
  (**files.record.lock()).chosen.insert(std::filesystem::canonical(dir / "chosen.webp"));

  const std::string refused = "not_registered: that file was not chosen in this session";
  // An existing file that was not chosen, a bare relative name, an empty path and a missing file
  // get the same answer, since the gate refuses them before resolve_upload_file runs.
  for (auto p :
       {(dir / "other.webp").string(), std::string("chosen.webp"), std::string(""), (dir / "gone.webp").string()}) {
    auto r = resolve_upload_path(files, p, kFileCap);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), refused) << p;
  }
  // The link passes although links are refused later: the gate resolves it to the chosen file's
  // canonical path, and that path is what gets opened.
  auto via_link = resolve_upload_path(files, (dir / "link.webp").string(), kFileCap);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->name, "chosen.webp");  // the canonical path is uploaded
  EXPECT_EQ(via_link->content_type, "image/webp");

  // A poisoned lock gives no access to the record, so even the chosen file is answered with the
  // busy text.
  files.record.poison();
  auto busy = resolve_upload_path(files, (dir / "chosen.webp").string(), kFileCap);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "busy: Nuvra is busy, try again");
}

}  // namespace
}  // namespace nuvra::media_upload
