/*
 * Runs UploadBody and MultipartBody to their end and compares the chunk sizes, bytes, progress
 * events and errors that come out. Most tests write a temporary file, wrap it with file_upload
 * under an announced size that may differ from the real one, and collect the outcome in a Drained.
 * The resend tests keep the body and call rewind() between two drains of the same object.
 */
#include "media_upload/upload_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "media_upload/multipart.h"
#include "support/temp_dir.h"

namespace nuvra::media_upload {
namespace {

// Bytes and chunks gathered before a failure stay in place next to `error`, so a test can tell a
// partial transfer from a complete one.
struct Drained {
  std::vector<std::size_t> chunks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  std::string bytes;
  std::optional<std::string> error;
};

// A template because UploadBody and MultipartBody share next_chunk() but no base class is needed
// for it. It continues from the body's current position and does not rewind.
template <class Body>
void drain_into(Body& body, Drained& d) {
  for (;;) {
    auto c = body.next_chunk();
    if (!c) {
      d.error = c.error();
      return;
    }
    if (c->empty()) return;
    d.chunks.push_back(c->size());
    d.bytes.append(reinterpret_cast<const char*>(c->data()), c->size());
  }
}

Drained drain(const ResolvedUpload& up) {
  Drained d;
  auto body = UploadBody::open(up, [&](const UploadEvent& e) { d.progress.emplace_back(e.sent, e.total); });
  if (!body) {
    d.error = body.error();
    return d;
  }
  drain_into(*body, d);
  return d;
}

// A failed open is not checked here: the invalid descriptor is passed on, and UploadBody::open is
// what must refuse it.
ResolvedUpload file_upload(const std::filesystem::path& p, std::uint64_t size) {
  return {"f.bin", "application/octet-stream", UploadSource::file(rt::Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC))),
          size};
}

constexpr std::uint64_t MiB = 1048576;

TEST(UploadBody, ChunksAndProgressFollowTheFileSize) {
  test::TempDir dir;
  struct Case {
    std::uint64_t size;
    std::size_t chunks;
    std::vector<std::uint64_t> progress_at;
  } cases[] = {
      {1, 1, {1}},
      {3 * MiB, 12, {MiB, 2 * MiB, 3 * MiB}},
      {MiB + 1, 5, {MiB, MiB + 1}},
      {kChunkSize - 1, 1, {kChunkSize - 1}},
  };
  // For 1 MiB + 1 byte, four chunks of 262144 reach 1048576 and trigger the first event; the fifth
  // chunk is a single byte and triggers the final one. At exactly 3 MiB the last step and the end
  // coincide, giving one event and not two.
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);
    auto p = dir / ("f" + std::to_string(c.size));
    test::write_file(p, data);
    auto d = drain(file_upload(p, c.size));
    ASSERT_FALSE(d.error) << *d.error;
    EXPECT_EQ(d.chunks.size(), c.chunks) << c.size;
    for (auto n : d.chunks) EXPECT_LE(n, kChunkSize);
    EXPECT_EQ(d.bytes, data);
    std::vector<std::uint64_t> at;
    for (auto [sent, total] : d.progress) {
      at.push_back(sent);
      EXPECT_EQ(total, c.size);
    }
    EXPECT_EQ(at, c.progress_at) << c.size;
  }
}

// A resent body starts over from its first byte; progress never goes back.
TEST(UploadBody, RewindSendsTheSameBytesAgainWithoutRepeatingProgress) {
  test::TempDir dir;
  std::string data(2 * MiB + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 3);
  auto p = dir / "r.bin";
  test::write_file(p, data);
  std::vector<std::uint64_t> progress;
  auto body = UploadBody::open(file_upload(p, data.size()), [&](const UploadEvent& e) { progress.push_back(e.sent); });
  ASSERT_TRUE(body);
  // This chunk is thrown away, so `first` lacks the first 256 KiB; `again` must hold the whole
  // data because it starts after the rewind.
  ASSERT_TRUE(body->next_chunk());  // part of the body went out, then the connection closed
  Drained first;
  drain_into(*body, first);
  ASSERT_TRUE(body->rewind());
  Drained again;
  drain_into(*body, again);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.bytes, data);
  // The body was read twice through, but the second pass adds no events: the mark left by the
  // first already stands at the total.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{MiB, 2 * MiB, 2 * MiB + 5}));

  MultipartBody mp("file", "r.bin", "application/octet-stream",
                   std::move(*UploadBody::open(file_upload(p, data.size()), {})), "b0undary");
  Drained once, twice;
  drain_into(mp, once);
  // Rewinding must restart the part header and closing boundary along with the file, or the second
  // copy would be shorter than total().
  ASSERT_TRUE(mp.rewind());
  drain_into(mp, twice);
  EXPECT_EQ(once.bytes, twice.bytes);
  EXPECT_EQ(twice.bytes.size(), mp.total());
}

TEST(UploadBody, OnlyTheAnnouncedSizeIsSent) {
  test::TempDir dir;
  auto p = dir / "grew";
  test::write_file(p, std::string(1000, 'a'));
  auto grown = drain(file_upload(p, 600));  // the file grew after its size was taken
  ASSERT_FALSE(grown.error);
  EXPECT_EQ(grown.bytes.size(), 600u);

  // The first chunk asks for 262144 of the announced 300000 bytes and gets 1000, so it fails
  // without handing out the partial data.
  auto shrunk = drain(file_upload(p, 300000));  // it shrank
  ASSERT_TRUE(shrunk.error);
  EXPECT_EQ(*shrunk.error, "early eof");
}

TEST(UploadBody, MissingFileAndSharedBytes) {
  test::TempDir dir;
  // The error comes from open(), before any chunk is asked for.
  auto missing = drain(file_upload(dir / "nope", 10));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(*missing.error, "Could not read the file");

  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(kChunkSize + 3, 0x5a);
  auto d = drain({"b", "image/png", UploadSource::bytes(bytes), bytes->size()});
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.chunks, (std::vector<std::size_t>{kChunkSize, 3}));
  // The first chunk, 262144 bytes, is below the 1 MiB step, so the one event is the final one at
  // 262147.
  EXPECT_EQ(d.progress.size(), 1u);
}

TEST(MultipartBody, OneFilePartWithItsLengthKnownUpFront) {
  test::TempDir dir;
  auto p = dir / "clip.mp4";
  test::write_file(p, "0123456789");
  auto file = UploadBody::open(file_upload(p, 10), {});
  ASSERT_TRUE(file);
  // The quote and the line break in the file name must come out percent-encoded; left raw, they
  // would end the quoted value or start a new header line.
  MultipartBody body("file", "a\"b\r\nc.mp4", "video/mp4", std::move(*file), "XYZ");
  EXPECT_EQ(body.content_type(), "multipart/form-data; boundary=XYZ");
  Drained d;
  drain_into(body, d);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.bytes,
            "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0Ac.mp4\"\r\n"
            "Content-Type: video/mp4\r\n\r\n0123456789\r\n--XYZ--\r\n");
  // total() counts the framing as well as the ten file bytes.
  EXPECT_EQ(body.total(), d.bytes.size());
  EXPECT_NE(MultipartBody::random_boundary(), MultipartBody::random_boundary());
}

}  // namespace
}  // namespace nuvra::media_upload
