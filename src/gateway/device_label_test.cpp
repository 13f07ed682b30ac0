/*
 * Checks the label from the hash upwards. A separate SipHash implementation is first proved
 * against a known vector and then used to judge siphash13_zero_key; after that come source
 * precedence, reading the host name file, case folding and zero padding. The fingerprint 5a251d,
 * that of "abc", links the hash test with the label cases.
 */
#include "gateway/device_label.h"

#include <gtest/gtest.h>

#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::gateway {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// SipHash-c-d as its paper describes it, for comparison.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, const string& m) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull, v2 = k0 ^ 0x6c7967656e657261ull,
                v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  // Bytes covered by whole 8-byte words; the remaining 0 to 7 go into the final word.
  std::size_t full = m.size() / 8 * 8;
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(m[at + i])) << (8 * i);
    return w;
  };
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t w = word(i, 8);
    v3 ^= w;
    for (int r = 0; r < c; ++r) round();
    v0 ^= w;
  }
  // The final word holds the leftover bytes at the bottom and the length modulo 256 in the top
  // byte: "abc" with its end mark, 4 bytes, gives 0x04000000ff636261. It is mixed in even when
  // nothing is left over.
  std::uint64_t last = word(full, m.size() - full) | (std::uint64_t(m.size() & 0xff) << 56);
  v3 ^= last;
  for (int r = 0; r < c; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(DeviceLabel, SipHash13IsTheOneThreeVariant) {
  // The reference vector of SipHash-2-4 (key 00..0f, 15 bytes 00..0e) checks the reference itself.
  string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(char(i));
  EXPECT_EQ(reference_siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, fifteen), 0xa129ca6149be45e5ull);
  // The lengths 0, 4, 17 and 15 cover an empty input, a partial word alone, and whole words
  // followed by a remainder.
  for (const string& m : {string(""), string("abc\xff"), string("0123456789abcdef!"), fifteen}) {
    EXPECT_EQ(siphash13_zero_key(m), reference_siphash(1, 3, 0, 0, m));
  }
  EXPECT_EQ(siphash13_zero_key("abc\xff") & 0xFFFFFF, 0x5a251dull);
}

TEST(DeviceLabel, Sources) {
  struct Case {
    optional<string> computername, hostname, file;
    string label;
  };
  // The cases sharing 5a251d show that case, outer whitespace (U+3000 included) and the file's
  // newline do not change the fingerprint.
  const Case cases[] = {
      {"abc", nullopt, nullopt, "linux, 5a251d"},
      {"ABC", nullopt, nullopt, "linux, 5a251d"},
      {nullopt, nullopt, "abc\n", "linux, 5a251d"},
      {nullopt, "abc", "other\n", "linux, 5a251d"},
      {" \t abc \u3000", nullopt, nullopt, "linux, 5a251d"},
      {nullopt, nullopt, nullopt, "linux"},
      {"  ", "abc", "abc", "linux"},                  // the first present source decides, blank or not
      {"\xff\xfe", "abc", nullopt, "linux, 5a251d"},  // not UTF-8: passed over
      {nullopt, nullopt, "\n", "linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_label_from(c.computername, c.hostname, c.file), c.label)
        << c.computername.value_or("-") << " / " << c.hostname.value_or("-");
  }
}

// The host name file is read without waiting: a FIFO, a device or a folder
// in its place is no source; a link is followed.
TEST(DeviceLabel, AHostnameFileThatIsNotOneIsNoSource) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere", "abc\n");
  const auto file = dir / "hostname";
  for (auto how : test::kSwaps) {
    SCOPED_TRACE(test::swap_name(how));
    test::swap_file(file, how, dir / "elsewhere");
    // The content comes back untrimmed, newline included; trimming is left to device_label_from.
    EXPECT_EQ(test::without_waiting([&] { return read_hostname_file(file); }, file),
              how == test::Swap::link_out ? optional<string>("abc\n") : nullopt);
  }
}

TEST(DeviceLabel, OnlyAsciiLettersFold) {
  // ß is the same in both spellings and only ASCII letters differ, so the labels match. É and é
  // are not folded and hash differently.
  EXPECT_EQ(device_label_from("Straße", nullopt, nullopt), device_label_from("STRAßE", nullopt, nullopt));
  EXPECT_NE(device_label_from("émile", nullopt, nullopt), device_label_from("Émile", nullopt, nullopt));
}

TEST(DeviceLabel, AlwaysSixDigits) {
  // Search a name whose fingerprint has a leading zero digit.
  for (int i = 0; i < 100000; ++i) {
    string name = "host" + std::to_string(i);
    string bytes = name + "\xff";
    // Below 0x100000 the highest of the six digits is zero, which holds for about one name in
    // sixteen, so the search ends early.
    if ((siphash13_zero_key(bytes) & 0xFFFFFF) < 0x100000) {
      string label = device_label_from(name, nullopt, nullopt);
      EXPECT_EQ(label.size(), string("linux, ").size() + 6);
      // "linux, " fills positions 0 to 6, so position 7 is the first digit.
      EXPECT_EQ(label[7], '0') << label;
      return;
    }
  }
  FAIL() << "no small fingerprint found";
}

}  // namespace
}  // namespace nuvra::gateway
