// The URL parser's cost: a short URL, an IDN host, a reference against a
// base, and hosts, paths and queries of 1 KiB to 256 KiB, whose per-byte
// figures show that the cost grows linearly.
#include <benchmark/benchmark.h>

#include <string>

#include "base/url/url.h"

namespace {

// Parses one text over and over. The input must be valid: a refusal ends the benchmark with an
// error, so a fast rejection is never reported as a parse time.
void parse_or_fail(benchmark::State& state, const std::string& text) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto u = nuvra::url::parse(text);
    if (!u) {
      state.SkipWithError("refused");
      return;
    }
    // Makes the result count as used, so that the compiler cannot drop the parse.
    benchmark::DoNotOptimize(u->path.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ShortUrl(benchmark::State& state) { parse_or_fail(state, "https://a.example/x"); }
BENCHMARK(BM_ShortUrl);

void BM_TypicalApiUrl(benchmark::State& state) {
  parse_or_fail(state, "https://api.example.net:8443/v1/jobs/42/outputs?limit=20&cursor=abc#top");
}
BENCHMARK(BM_TypicalApiUrl);

// The two escaped bytes are the UTF-8 form of u with diaeresis. The next benchmark has the same
// host already in Punycode, so the pair shows what the conversion costs.
void BM_IdnHost(benchmark::State& state) { parse_or_fail(state, "https://m\xC3\xBCnchen.example/x"); }
BENCHMARK(BM_IdnHost);

void BM_PunycodeHost(benchmark::State& state) { parse_or_fail(state, "https://xn--mnchen-3ya.example/x"); }
BENCHMARK(BM_PunycodeHost);

void BM_RelativeToBase(benchmark::State& state) {
  auto base = nuvra::url::parse("https://a.example/one/two/three?q#f");
  for (auto _ : state) {
    // The last segment of the base goes, `..` takes off `two` and `.` adds nothing: the path is
    // /one/four/five and the query x.
    auto u = nuvra::url::parse("../four/./five?x", *base);
    benchmark::DoNotOptimize(u->path.data());
  }
}
BENCHMARK(BM_RelativeToBase);

// Labels of 60 letters, as long hosts are made of.
std::string long_host(std::size_t n) {
  // Each round adds 61 bytes. For 1,024 that is 17 rounds or 1,037 bytes, cut back to 16 full
  // labels and one of 48 letters.
  std::string host;
  while (host.size() < n) host += std::string(60, 'a') + ".";
  host.resize(n);
  // The cut can fall just after a dot, as with n = 122. The dot becomes a letter, which keeps the
  // length and gives a last label of 61, within the DNS limit of 63.
  if (host.back() == '.') host.back() = 'b';
  return host;
}

void BM_LongHost(benchmark::State& state) {
  parse_or_fail(state, "https://" + long_host(static_cast<std::size_t>(state.range(0))) + "/");
}
// Each size is 16 times the one before, so at linear cost the bytes per second stay about level.
BENCHMARK(BM_LongHost)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

void BM_LongPath(benchmark::State& state) {
  std::string path;
  while (path.size() < static_cast<std::size_t>(state.range(0))) path += "/segment";
  parse_or_fail(state, "https://a.example" + path);
}
BENCHMARK(BM_LongPath)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

// Spaces and quotes to encode, and dot segments to drop.
void BM_LongPathToEncode(benchmark::State& state) {
  // In each unit `..` removes the segment with the space and quote, and `%2e` counts as a single
  // dot, so by the URL Standard only /d remains of its 15 bytes.
  std::string path;
  while (path.size() < static_cast<std::size_t>(state.range(0))) path += "/a b\"c/../%2e/d";
  parse_or_fail(state, "https://a.example" + path);
}
BENCHMARK(BM_LongPathToEncode)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

void BM_LongQuery(benchmark::State& state) {
  std::string query;
  while (query.size() < static_cast<std::size_t>(state.range(0))) query += "&key=value";
  parse_or_fail(state, "https://a.example/?" + query);
}
BENCHMARK(BM_LongQuery)->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10);

// Hostile inputs of 256 KiB, accepted or not: each must stay linear.
void parse_any(benchmark::State& state, const std::string& text) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto u = nuvra::url::parse(text);
    // Whether the text was accepted is the only thing used, so refusals are timed like successes.
    benchmark::DoNotOptimize(u.has_value());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Adds whole units only, so no label or UTF-8 sequence is cut and the result may pass `n`: 9-byte
// units reach 262,152 for 262,144. An empty unit would never end the loop.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  while (out.size() < n) out += unit;
  return out;
}

constexpr std::size_t kHostile = 256 << 10;

void BM_Hostile_PunycodeLabels(benchmark::State& state) {
  parse_any(state, "https://" + repeated("xn--ls8h.", kHostile) + "/");
}
BENCHMARK(BM_Hostile_PunycodeLabels);

void BM_Hostile_IgnoredCodePoints(benchmark::State& state) {
  parse_any(state, "https://" + repeated("\xC2\xAD", kHostile) + "a/");  // soft hyphens, mapped to nothing
}
BENCHMARK(BM_Hostile_IgnoredCodePoints);

// Labels of two Chinese characters, 7 bytes with the dot, each of which needs its own Punycode
// conversion.
void BM_Hostile_IdnLabels(benchmark::State& state) {
  parse_any(state, "https://" + repeated("\xE4\xB8\x80\xE4\xB8\x81.", kHostile) + "/");
}
BENCHMARK(BM_Hostile_IdnLabels);

// By the URL Standard the last @ ends the credentials, so the host is just `h` and every @ before
// it belongs to the user part.
void BM_Hostile_AtSigns(benchmark::State& state) { parse_any(state, "https://" + repeated("a@", kHostile) + "h/"); }
BENCHMARK(BM_Hostile_AtSigns);

void BM_Hostile_DotSegments(benchmark::State& state) {
  parse_any(state, "https://h/" + repeated("a/../%2e%2E/", kHostile));
}
BENCHMARK(BM_Hostile_DotSegments);

// A host that ends in a number is read as an IPv4 address by the URL Standard, and one of more
// than four parts is refused.
void BM_Hostile_Ipv4Parts(benchmark::State& state) { parse_any(state, "https://" + repeated("1.", kHostile) + "/"); }
BENCHMARK(BM_Hostile_Ipv4Parts);

}  // namespace

BENCHMARK_MAIN();
