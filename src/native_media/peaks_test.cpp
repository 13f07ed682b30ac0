/*
 * Exercises the reduction of samples to pairs, the file written while they stream and the blob
 * codec, mostly against a second, slower reduction of the same samples. Test audio is built as
 * 16-bit values, turned into bytes and fed in pieces of different sizes; the resulting pairs are
 * compared with those computed from the whole array. The file tests use temporary folders, a pipe
 * with a reader thread, a full device and a process-wide file size limit to reach both success and
 * failure. Files that were finished are read back through the blob decoder, which ties the two
 * formats together.
 */
#include "native_media/peaks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/files/paths.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

// Low byte first whatever the machine's own order, because the accumulator rebuilds samples from
// single bytes. The cast to unsigned keeps the shift free of sign bits: -2 becomes 0xFE, 0xFF.
fw::Bytes le16(const std::vector<std::int16_t>& samples) {
  fw::Bytes b;
  for (std::int16_t s : samples) {
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

// Straightforward reduction to compare against.
std::vector<PeakPair> reference(const std::vector<std::int16_t>& s, std::size_t per) {
  // The end of a group is capped at the end of the samples, so the last one may be shorter: 81
  // samples in groups of 80 give [0, 80) and [80, 81). A zero group size would loop forever.
  std::vector<PeakPair> out;
  for (std::size_t i = 0; i < s.size(); i += per) {
    auto end = s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), i + per));
    auto [mn, mx] = std::minmax_element(s.begin() + static_cast<std::ptrdiff_t>(i), end);
    out.push_back({*mn, *mx});
  }
  return out;
}

std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
  // A fixed seed gives the same samples on each run, so a failure can be repeated. Both bounds are
  // inclusive, so the two extreme values can occur.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> s(n);
  for (auto& x : s) x = static_cast<std::int16_t>(d(rng));
  return s;
}

// Every pair of the stream, the partial bucket's last.
struct Collect {
  // Full buckets arrive through the callback during feed(), while the partial one comes out of
  // finish(). Taking the list with std::exchange leaves it empty, so the object can be fed again
  // from the start.
  PeaksAccumulator acc;
  std::vector<PeakPair> pairs;
  void feed(std::span<const std::uint8_t> b) {
    acc.feed(b, [&](PeakPair p) { pairs.push_back(p); });
  }
  std::vector<PeakPair> finish() {
    if (auto last = acc.finish()) pairs.push_back(*last);
    return std::exchange(pairs, {});
  }
};

TEST(PeaksAccumulator, BucketCountsFollowSampleCounts) {
  struct Case {
    std::size_t samples;
    std::size_t pairs;
  } cases[] = {{0, 0}, {1, 1}, {79, 1}, {80, 1}, {81, 2}, {8000, 100}, {8001, 101}};
  // The edges lie around one bucket: 80 samples fill it and leave nothing for finish() to add,
  // while the 81st opens a second one that only finish() hands out.
  for (const Case& c : cases) {
    Collect acc;
    acc.feed(le16(std::vector<std::int16_t>(c.samples, 7)));
    EXPECT_EQ(acc.finish().size(), c.pairs) << c.samples << " samples";
  }
}

TEST(PeaksAccumulator, LastPairOfOneSampleAndExtremes) {
  std::vector<std::int16_t> s(8000, 0);
  // Sample 5 falls into pair 0 and sample 7,999 into pair 99 (7,999 / 80), each among zeros, so
  // the other bound stays 0. The lone -3 must give -3 twice: a bucket starts from its first
  // sample, not from zero.
  s[5] = -32768;
  s[7999] = 32767;
  s.push_back(-3);  // the 8,001st sample makes a bucket of its own
  Collect acc;
  acc.feed(le16(s));
  auto pairs = acc.finish();
  ASSERT_EQ(pairs.size(), 101u);
  EXPECT_EQ(pairs[0], (PeakPair{-32768, 0}));
  EXPECT_EQ(pairs[99], (PeakPair{0, 32767}));
  EXPECT_EQ(pairs[100], (PeakPair{-3, -3}));
}

TEST(PeaksAccumulator, AnyChunkingGivesTheSamePairs) {
  // 24,017 samples make 300 full buckets and one of 17 samples. Odd chunk sizes leave half a
  // sample pending at their borders, a chunk of 160 bytes is one whole bucket, and chunks of one
  // byte make every sample wait for its second half.
  const auto s = noise(8000 * 3 + 17, 1);
  const fw::Bytes bytes = le16(s);
  const auto want = reference(s, 80);
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 79u, 160u, 65535u, 65536u}) {
    Collect acc;
    for (std::size_t i = 0; i < bytes.size(); i += chunk)
      acc.feed(std::span(bytes).subspan(i, std::min(chunk, bytes.size() - i)));
    EXPECT_EQ(acc.finish(), want) << "chunk " << chunk;
  }
}

TEST(PeaksAccumulator, SampleSplitAcrossChunksIsReassembled) {
  // -2 is 0xFE 0xFF: split, each half alone would read as another value.
  const fw::Bytes b = le16({100, -2});
  Collect acc;
  // Three bytes hold all of 100 and the low half of -2, so one sample is reduced and 0xFE waits
  // for the next call.
  acc.feed(std::span(b).first(3));
  EXPECT_TRUE(acc.acc.has_pending_byte());
  acc.feed(std::span(b).subspan(3));
  EXPECT_FALSE(acc.acc.has_pending_byte());
  EXPECT_EQ(acc.finish(), (std::vector<PeakPair>{{-2, 100}}));
}

TEST(PeaksAccumulator, TrailingOddByteIsDiscarded) {
  fw::Bytes b = le16({1, 2});
  // Two whole samples take four bytes, so the fifth has no partner. Counted as a sample, it would
  // raise the maximum above 2.
  b.push_back(0x7F);
  Collect acc;
  acc.feed(b);
  EXPECT_EQ(acc.finish(), (std::vector<PeakPair>{{1, 2}}));
}

std::vector<PeakPair> read_back(const std::filesystem::path& p) {
  const std::string b = test::read_file(p);
  auto blob = decode_peaks_blob(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. A blob that fails to decode therefore goes on as an empty list.
  EXPECT_TRUE(blob);
  EXPECT_EQ(b.size(), kPeaksHeaderBytes + 4 * (blob ? blob->pairs.size() : 0)) << "count and length agree";
  return blob ? blob->pairs : std::vector<PeakPair>{};
}

TEST(AccumulatePeaks, ReadsAPipeToItsEndIntoTheFileAndClosesIt) {
  test::TempDir dir;
  const auto s = noise(50000, 2);
  const fw::Bytes bytes = le16(s);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SharedPeaks acc;
  // The file has to be open before the reader starts, because samples fed to a writer without one
  // are lost.
  ASSERT_TRUE((*acc.lock())->open(dir / "k.peaks"));
  std::thread reader([&] { accumulate_peaks(fds[0], acc); });
  // Odd-sized writes so reads end mid-sample.
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = std::min<std::size_t>(4097, bytes.size() - i);
    // A pipe may take fewer bytes than offered, so the position moves by what was written, not by
    // the size asked for.
    ssize_t w = ::write(fds[1], bytes.data() + i, n);
    ASSERT_GT(w, 0);
    i += static_cast<std::size_t>(w);
  }
  ::close(fds[1]);
  // With the write end closed the reader sees end of stream and can be joined. The join has to
  // come before finish(), or late chunks could miss the file.
  reader.join();
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by the consumer
  auto count = (*acc.lock())->finish();
  ASSERT_TRUE(count);
  // 50,000 / 80 is exactly 625, so no partial bucket is left over.
  EXPECT_EQ(*count, 625u);
  EXPECT_EQ(read_back(dir / "k.peaks"), reference(s, 80));
}

TEST(AccumulatePeaks, PoisonedLockDropsChunksButDrainsThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SharedPeaks acc;
  acc.poison();
  std::thread reader([&] { accumulate_peaks(fds[0], acc); });
  // A reader that gave up at the poisoned lock would leave the writes below blocked or failing
  // instead of completing.
  const fw::Bytes b(300000, 1);  // more than a pipe buffer: the reader must keep reading
  for (std::size_t i = 0; i < b.size();) i += static_cast<std::size_t>(::write(fds[1], b.data() + i, b.size() - i));
  ::close(fds[1]);
  reader.join();
}

// The pairs reach the file block by block while the samples stream: what is
// held in memory is one block, however long the audio.
TEST(PeaksWriter, WritesAsTheSamplesComeAndPutsTheCountLast) {
  test::TempDir dir;
  const auto path = dir / "k.peaks";
  PeaksWriter w;
  ASSERT_TRUE(w.open(path));
  EXPECT_EQ(std::filesystem::file_size(path), kPeaksHeaderBytes);
  const std::size_t block_pairs = kPeaksWriteBytes / 4;
  // That is 49,159 full buckets and one of 33 samples, 49,160 pairs in all: three full blocks of
  // 16,384 and eight pairs for finish() to write.
  const auto s = noise((3 * block_pairs + 7) * 80 + 33, 3);
  const fw::Bytes bytes = le16(s);
  const std::size_t first = block_pairs * 80 * 2;  // exactly one block of pairs
  w.feed(std::span(bytes).first(first));
  EXPECT_EQ(std::filesystem::file_size(path), kPeaksHeaderBytes + kPeaksWriteBytes) << "written, not held";
  for (std::size_t i = first; i < bytes.size(); i += 65536)
    w.feed(std::span(bytes).subspan(i, std::min<std::size_t>(65536, bytes.size() - i)));
  // Seven pairs wait in the block and 33 samples in the open bucket; neither is in the file before
  // finish().
  EXPECT_EQ(std::filesystem::file_size(path), kPeaksHeaderBytes + 3 * kPeaksWriteBytes);
  auto count = w.finish();
  ASSERT_TRUE(count);
  const auto want = reference(s, 80);
  EXPECT_EQ(*count, want.size());
  EXPECT_EQ(read_back(path), want);
  const fw::Bytes blob = encode_peaks_blob(want);
  // Byte equality covers the header too: the count patched in at the end must match what the
  // one-shot encoder writes.
  EXPECT_EQ(test::read_file(path), std::string(blob.begin(), blob.end()));
}

TEST(PeaksWriter, NoSamplesGiveTheHeaderAloneAndAFailedWriteIsReported) {
  test::TempDir dir;
  PeaksWriter empty;
  ASSERT_TRUE(empty.open(dir / "silent.peaks"));
  EXPECT_EQ(empty.finish(), 0u);
  EXPECT_TRUE(read_back(dir / "silent.peaks").empty());

  PeaksWriter missing;
  auto refused = missing.open(dir / "no-such-folder" / "k.peaks");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), files::system_error_text(ENOENT));

  PeaksWriter full;
  // This device opens normally but refuses each write for lack of space, so the failure comes from
  // writing the header, within open().
  auto no_room = full.open("/dev/full");
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error(), files::system_error_text(ENOSPC));
}

// A file that stops growing part way: the rest of the audio is still taken
// (FFmpeg must not block on the pipe), the failure is reported at the end.
TEST(PeaksWriter, AWriteThatFailsMidwayIsReportedByFinish) {
  test::TempDir dir;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, the write
  // returns EFBIG instead. Only the soft limit is lowered, so it can be raised again afterwards.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = kPeaksHeaderBytes + kPeaksWriteBytes + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  PeaksWriter w;
  // The results are kept and checked after the limit and the handler are restored: a failed ASSERT
  // here would leave the test with the whole process still limited.
  const bool opened = bool(w.open(dir / "k.peaks"));
  const fw::Bytes bytes = le16(noise(4 * (kPeaksWriteBytes / 4) * 80, 4));
  w.feed(bytes);
  auto r = w.finish();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), files::system_error_text(EFBIG));
  // Pairs go on being counted after the failed write: four blocks make 65,536 although little more
  // than one fitted in the file.
  EXPECT_EQ(w.count(), 4 * kPeaksWriteBytes / 4);
}

TEST(PeaksBlob, HeaderAndPairsAreLittleEndian) {
  const std::vector<PeakPair> pairs{{-32768, 32767}, {-1, 258}};
  const fw::Bytes blob = encode_peaks_blob(pairs);
  // 8000 is 0x1F40 and is stored as 40 1F; -32768 is 0x8000, stored as 00 80; 258 is 0x0102,
  // stored as 02 01.
  const fw::Bytes want{'N', 'V', 'P', 'K', 1,    0,    10,   0,    0x40, 0x1F, 0,    0,
                       2,   0,   0,   0,   0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x02, 0x01};
  EXPECT_EQ(blob, want);
  EXPECT_EQ(encode_peaks_blob({}).size(), 16u);
}

TEST(PeaksBlob, ReaderRules) {
  const std::vector<PeakPair> pairs{{1, 2}, {3, 4}, {5, 6}};
  const fw::Bytes blob = encode_peaks_blob(pairs);

  auto whole = decode_peaks_blob(blob);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->window_ms, 10);
  EXPECT_EQ(whole->sample_rate, 8000u);
  EXPECT_EQ(whole->pairs, pairs);

  // Cut short: only the pairs that are fully there.
  auto cut = decode_peaks_blob(std::span(blob).first(16 + 4 * 2 + 3));
  // The header still claims three pairs, but (27 - 16) / 4 leaves two, and the three odd bytes are
  // ignored.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->pairs.size(), 2u);

  // A count below what follows reads only count pairs.
  fw::Bytes fewer = blob;
  // Byte 12 is the low byte of the count, which follows the magic, version, window and sample
  // rate.
  fewer[12] = 1;
  EXPECT_EQ(decode_peaks_blob(fewer)->pairs.size(), 1u);

  EXPECT_FALSE(decode_peaks_blob(std::span(blob).first(15)));
  fw::Bytes bad_magic = blob;
  bad_magic[0] = 'X';
  EXPECT_FALSE(decode_peaks_blob(bad_magic));
  fw::Bytes v2 = blob;
  v2[4] = 2;
  EXPECT_FALSE(decode_peaks_blob(v2));
}

}  // namespace
}  // namespace nuvra::native_media
