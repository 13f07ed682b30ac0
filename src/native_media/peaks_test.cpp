#include "native_media/peaks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace nuvra::native_media {
namespace {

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
  std::vector<PeakPair> out;
  for (std::size_t i = 0; i < s.size(); i += per) {
    auto end = s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), i + per));
    auto [mn, mx] = std::minmax_element(s.begin() + static_cast<std::ptrdiff_t>(i), end);
    out.push_back({*mn, *mx});
  }
  return out;
}

std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> s(n);
  for (auto& x : s) x = static_cast<std::int16_t>(d(rng));
  return s;
}

TEST(PeaksAccumulator, BucketCountsFollowSampleCounts) {
  struct Case {
    std::size_t samples;
    std::size_t pairs;
  } cases[] = {{0, 0}, {1, 1}, {79, 1}, {80, 1}, {81, 2}, {8000, 100}, {8001, 101}};
  for (const Case& c : cases) {
    PeaksAccumulator acc;
    acc.feed(le16(std::vector<std::int16_t>(c.samples, 7)));
    EXPECT_EQ(acc.finish().size(), c.pairs) << c.samples << " samples";
  }
}

TEST(PeaksAccumulator, LastPairOfOneSampleAndExtremes) {
  std::vector<std::int16_t> s(8000, 0);
  s[5] = -32768;
  s[7999] = 32767;
  s.push_back(-3);  // the 8,001st sample makes a bucket of its own
  PeaksAccumulator acc;
  acc.feed(le16(s));
  auto pairs = acc.finish();
  ASSERT_EQ(pairs.size(), 101u);
  EXPECT_EQ(pairs[0], (PeakPair{-32768, 0}));
  EXPECT_EQ(pairs[99], (PeakPair{0, 32767}));
  EXPECT_EQ(pairs[100], (PeakPair{-3, -3}));
}

TEST(PeaksAccumulator, AnyChunkingGivesTheSamePairs) {
  const auto s = noise(8000 * 3 + 17, 1);
  const fw::Bytes bytes = le16(s);
  const auto want = reference(s, 80);
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 79u, 160u, 65535u, 65536u}) {
    PeaksAccumulator acc;
    for (std::size_t i = 0; i < bytes.size(); i += chunk)
      acc.feed(std::span(bytes).subspan(i, std::min(chunk, bytes.size() - i)));
    EXPECT_EQ(acc.finish(), want) << "chunk " << chunk;
  }
}

TEST(PeaksAccumulator, SampleSplitAcrossChunksIsReassembled) {
  // -2 is 0xFE 0xFF: split, each half alone would read as another value.
  const fw::Bytes b = le16({100, -2});
  PeaksAccumulator acc;
  acc.feed(std::span(b).first(3));
  EXPECT_TRUE(acc.has_pending_byte());
  acc.feed(std::span(b).subspan(3));
  EXPECT_FALSE(acc.has_pending_byte());
  EXPECT_EQ(acc.finish(), (std::vector<PeakPair>{{-2, 100}}));
}

TEST(PeaksAccumulator, TrailingOddByteIsDiscarded) {
  fw::Bytes b = le16({1, 2});
  b.push_back(0x7F);
  PeaksAccumulator acc;
  acc.feed(b);
  EXPECT_EQ(acc.finish(), (std::vector<PeakPair>{{1, 2}}));
}

TEST(AccumulatePeaks, ReadsAPipeToItsEndAndClosesIt) {
  const auto s = noise(50000, 2);
  const fw::Bytes bytes = le16(s);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SharedPeaks acc;
  std::thread reader([&] { accumulate_peaks(fds[0], acc); });
  // Odd-sized writes so reads end mid-sample.
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = std::min<std::size_t>(4097, bytes.size() - i);
    ssize_t w = ::write(fds[1], bytes.data() + i, n);
    ASSERT_GT(w, 0);
    i += static_cast<std::size_t>(w);
  }
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by the consumer
  EXPECT_EQ((*acc.lock())->finish(), reference(s, 80));
}

TEST(AccumulatePeaks, PoisonedLockDropsChunksButDrainsThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SharedPeaks acc;
  acc.poison();
  std::thread reader([&] { accumulate_peaks(fds[0], acc); });
  const fw::Bytes b(300000, 1);  // more than a pipe buffer: the reader must keep reading
  for (std::size_t i = 0; i < b.size();) i += static_cast<std::size_t>(::write(fds[1], b.data() + i, b.size() - i));
  ::close(fds[1]);
  reader.join();
}

TEST(PeaksBlob, HeaderAndPairsAreLittleEndian) {
  const std::vector<PeakPair> pairs{{-32768, 32767}, {-1, 258}};
  const fw::Bytes blob = encode_peaks_blob(pairs);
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
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->pairs.size(), 2u);

  // A count below what follows reads only count pairs.
  fw::Bytes fewer = blob;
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
