/*
 * Probes a shell script posing as FFmpeg, and the system's own FFmpeg where there is one, and
 * checks the reported capabilities. A probe reads the version, then the encoder list, then runs a
 * one-frame test encode for the encoders found in that list. The fake appends each step to a log
 * file, so tests can check the number of runs, their overlap and whether a result came from the
 * cache. The last tests call the list parser and the H.264 preference directly, without running a
 * program.
 */
#include "render_runtime/capabilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/thread_refusal.h"

namespace nuvra::render_runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in FFmpeg: a shell script that answers the listing commands as
// told and logs every test encode ("+ id" when it starts, "- id" at its end).
class FakeFfmpeg {
 public:
  // The three parts are shell fragments pasted into the script. A listing part must end with its
  // own exit, otherwise the script runs on past the case into the encode section and logs a "+"
  // line for a listing.
  FakeFfmpeg(const std::string& version_part, const std::string& encoders_part, const std::string& encode_part)
      : dir_("nuvra-fake-ffmpeg") {
    path_ = (dir_ / "ffmpeg").string();
    log_ = (dir_ / "log").string();
    std::ostringstream s;
    // The second argument picks the listing. Test encodes start with "-hide_banner -loglevel",
    // which matches neither branch, so they reach the loop that takes the word after "-c:v" as the
    // encoder id: "-c:v gif" logs "+ gif" and then all arguments.
    s << "#!/bin/sh\n"
      << "LOG='" << log_ << "'\n"
      << "case \"$2\" in\n"
      << "  -version) echo version >> \"$LOG\"\n"
      << version_part << "\n  ;;\n"
      << "  -encoders) echo encoders >> \"$LOG\"\n"
      << encoders_part << "\n  ;;\n"
      << "esac\n"
      << "enc=''; prev=''\n"
      << "for a in \"$@\"; do [ \"$prev\" = '-c:v' ] && enc=\"$a\"; prev=\"$a\"; done\n"
      << "echo \"+ $enc $*\" >> \"$LOG\"\n"
      // The end is logged however the encode exits (a failing one too); an
      // encode that execs or is killed logs none.
      << "trap 'echo \"- $enc\" >> \"$LOG\"' EXIT\n"
      << encode_part << "\n"
      << "exit 0\n";
    // The probe starts this file as a program, so it needs both the "#!" line and the execute bits
    // set next.
    test::write_file(path_, s.str());
    ::chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  // Before the first run there is no log file, which reads as an empty log.
  std::string log() const { return fs::exists(log_) ? test::read_file(log_) : std::string(); }
  // Compares whole lines, so counting "version" is not thrown off by the arguments logged on a "+"
  // line.
  int count(const std::string& word) const {
    std::istringstream in(log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line == word) ++n;
    return n;
  }

 private:
  test::TempDir dir_;
  std::string path_, log_;
};

// Lists 16 of the 17 known encoders; libsvtav1 is the one left out. The last row merely begins
// with that name and must not count as a listing, and the h264_nvenc row ends in "\r\n" to check
// that line ending. The quoted 'EOF' keeps the shell from expanding the text.
const char* kAllListed =
    "cat <<'EOF'\n"
    "Encoders:\n"
    " V..... = Video\n"
    " ------\n"
    " V....D libx264              libx264 H.264 / AVC\n"
    " V....D h264_nvenc           NVIDIA NVENC H.264 encoder\r\n"
    " V..... h264_qsv             H.264 (Intel Quick Sync Video acceleration)\n"
    " V....D h264_amf             AMD AMF H.264 Encoder\n"
    " V....D h264_videotoolbox    VideoToolbox H.264 Encoder\n"
    " V....D libx265              libx265 H.265 / HEVC\n"
    " V....D hevc_nvenc           NVIDIA NVENC hevc encoder\n"
    " V..... hevc_qsv             HEVC\n"
    " V....D hevc_amf             AMD AMF HEVC encoder\n"
    " V....D libaom-av1           libaom AV1\n"
    " V....D av1_nvenc            NVIDIA NVENC av1 encoder\n"
    " V..... av1_qsv              AV1\n"
    " V....D av1_amf              AMD AMF AV1 encoder\n"
    " V....D libvpx-vp9           libvpx VP9\n"
    " V....D prores_ks            Apple ProRes (iCodec Pro)\n"
    " V....D gif                  GIF (Graphics Interchange Format)\n"
    " libsvtav1-is-not-the-second-word x\n"
    "EOF\n"
    "exit 0";

const char* kVersionOk = "echo 'ffmpeg version 9.9-fake Copyright'; echo 'built with sh'; exit 0";

// Returns a reference into the capabilities passed in, so those must outlive its use. A missing id
// records a failure and yields a shared blank entry, which lets the rest of the test go on.
const EncoderCapability& entry(const RenderCapabilities& c, std::string_view id) {
  for (const auto& e : c.encoders)
    if (e.id == id) return e;
  static EncoderCapability none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

// Runs against the real program and expects its hardware encoders to fail, so it presumes a
// machine on which none of them can initialize.
TEST(CapabilityProbe, DebianFfmpegOffersLibx264AndNoHardware) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  // What the build offers is under test here, not the time limits: a busy
  // machine must not turn a slow test encode into "unusable".
  ProbeLimits generous;
  generous.listing = 120s;
  generous.encode = 300s;
  auto caps = probe_ffmpeg_capabilities("/usr/bin/ffmpeg", generous);
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  ASSERT_TRUE(caps.version);
  // A match at position 0 makes this a starts-with check; the rest of the line varies by build.
  EXPECT_EQ(caps.version->rfind("ffmpeg version", 0), 0u) << *caps.version;
  EXPECT_FALSE(caps.error);
  // Asserted rather than expected, because the loop below indexes 17 entries. Results must keep
  // the order of known_encoders(), since preferred encoders are given as positions in it.
  ASSERT_EQ(caps.encoders.size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(caps.encoders[i].id, known_encoders()[i].id);
    EXPECT_EQ(caps.encoders[i].label, known_encoders()[i].label);
    EXPECT_EQ(caps.encoders[i].hardware, known_encoders()[i].hardware);
    EXPECT_EQ(caps.encoders[i].usable, !caps.encoders[i].diagnostic.has_value());
  }
  EXPECT_TRUE(entry(caps, "libx264").usable) << entry(caps, "libx264").diagnostic.value_or("");
  EXPECT_TRUE(entry(caps, "gif").usable);
  EXPECT_TRUE(entry(caps, "prores_ks").usable);
  for (const auto& e : caps.encoders) {
    if (!e.hardware) continue;
    EXPECT_FALSE(e.usable) << e.id;
    ASSERT_TRUE(e.diagnostic) << e.id;
    EXPECT_FALSE(e.diagnostic->empty());
    // Diagnostics are cut at 400 characters, and a UTF-8 character takes up to 4 bytes, so the
    // bound in bytes is 1600.
    EXPECT_LE(e.diagnostic->size(), 400u * 4);
  }
  EXPECT_EQ(preferred_h264_encoders(caps), std::vector<std::size_t>{4});
}

TEST(CapabilityProbe, ListedUnlistedFailingAndHangingEncoders) {
  // Each failing encoder exercises one diagnostic rule: blank output, output that is too long,
  // bytes that are not UTF-8, and no exit at all. The others fall through the case and succeed.
  FakeFfmpeg ff(kVersionOk, kAllListed,
                "case \"$enc\" in\n"
                "  h264_nvenc) printf '  \\n\\t' >&2; exit 1;;\n"
                "  hevc_nvenc) printf '  %0500d  \\n' 0 >&2; exit 1;;\n"
                "  av1_nvenc) printf 'caf\\351 failed\\n' >&2; exit 3;;\n"
                "  h264_amf) exec sleep 300;;\n"
                "esac");
  ProbeLimits limits;
  // Long enough for the script's quick encodes, yet far below the 300 second sleep, so h264_amf is
  // the one that runs out of time.
  limits.encode = 1500ms;
  auto caps = probe_ffmpeg_capabilities(ff.path(), limits);
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  EXPECT_EQ(caps.version, "ffmpeg version 9.9-fake Copyright");
  ASSERT_EQ(caps.encoders.size(), 17u);

  const auto& svt = entry(caps, "libsvtav1");
  EXPECT_FALSE(svt.listed);
  EXPECT_FALSE(svt.usable);
  EXPECT_EQ(svt.diagnostic, "Not included in this FFmpeg build");
  EXPECT_EQ(ff.log().find("+ libsvtav1"), std::string::npos);  // no test encode

  EXPECT_TRUE(entry(caps, "libx264").usable);
  EXPECT_FALSE(entry(caps, "libx264").diagnostic);
  EXPECT_TRUE(entry(caps, "h264_nvenc").listed);  // the line ended in "\r\n"
  // Its error output is nothing but white space, which leaves no text to report, so the general
  // message is used.
  EXPECT_EQ(entry(caps, "h264_nvenc").diagnostic, "Encoder could not initialize");
  // The script prints 500 zeros with spaces around them; trimming drops the spaces and the limit
  // keeps 400 zeros.
  EXPECT_EQ(entry(caps, "hevc_nvenc").diagnostic, std::string(400, '0'));
  // Octal 351 is byte 0xE9, which is not valid UTF-8 before a space, so it becomes U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(entry(caps, "av1_nvenc").diagnostic, "caf\xef\xbf\xbd failed");
  EXPECT_EQ(entry(caps, "h264_amf").diagnostic, "FFmpeg capability check timed out");
  EXPECT_TRUE(entry(caps, "gif").usable);  // the probe went on after the hang

  // At most four test encodes at a time, and a batch ends before the next starts.
  std::istringstream in(ff.log());
  std::string line;
  // The log is replayed in order: "+" raises running, "-" lowers it, and most keeps the peak. The
  // hanging encode still counts in started, which is why that total is 16.
  int running = 0, most = 0, started = 0;
  while (std::getline(in, line)) {
    if (line.rfind("+ ", 0) == 0) ++started;
    // The killed encode never logs its end; count the others.
    if (line.rfind("+ h264_amf", 0) == 0) continue;
    if (line.rfind("+ ", 0) == 0) most = std::max(most, ++running);
    if (line.rfind("- ", 0) == 0) --running;
  }
  EXPECT_EQ(started, 16);
  EXPECT_LE(most, 4);
}

// No thread for the test encodes: each runs on the calling thread instead,
// and every listed encoder is still tested.
TEST(CapabilityProbe, EncodersAreTestedWithoutThreadsToSpare) {
  FakeFfmpeg ff(kVersionOk, kAllListed, "exit 0");
  test::RefuseThreads refuse;
  auto caps = probe_ffmpeg_capabilities(ff.path());
  // There are 17 refusals but 16 encodes, because the unlisted libsvtav1 asks for a thread as well
  // and then runs nothing.
  EXPECT_EQ(refuse.refused(), int(known_encoders().size()));  // one thread an encoder, refused each time
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  for (const auto& e : caps.encoders) EXPECT_EQ(e.usable, e.listed) << e.id;
  std::istringstream log(ff.log());
  int started = 0;
  for (std::string line; std::getline(log, line);) started += line.rfind("+ ", 0) == 0;
  EXPECT_EQ(started, 16);
}

TEST(CapabilityProbe, TestEncodeArguments) {
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  const std::string head =
      "-hide_banner -loglevel error -nostdin -f lavfi -i color=c=black:s=1280x720:r=30 "
      "-frames:v 1 -an -c:v ";
  EXPECT_EQ(joined(test_encode_args("libx264")), head + "libx264 -pix_fmt yuv420p -f null -");
  EXPECT_EQ(joined(test_encode_args("prores_ks")), head + "prores_ks -pix_fmt yuv422p10le -f null -");
  // GIF gets no -pix_fmt, unlike the two encoders above.
  EXPECT_EQ(joined(test_encode_args("gif")), head + "gif -f null -");
}

// A failed listing must leave nothing behind, so that a later call can succeed once FFmpeg works.
// Each case probes the same path twice, and the version count has to rise from 1 to 2.
TEST(CapabilityProbe, ListingFailuresAreNotCached) {
  struct Case {
    const char* why;
    std::string version;
    std::string encoders;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"-version fails", "echo nope >&2; exit 1", kAllListed, "FFmpeg version check failed"},
      {"-encoders fails", kVersionOk, "exit 2", "FFmpeg encoder enumeration failed"},
      {"-version hangs", "exec sleep 300", kAllListed, "FFmpeg capability check timed out"},
      {"-encoders hangs", kVersionOk, "exec sleep 300", "FFmpeg capability check timed out"},
  };
  ProbeLimits limits;
  // Bounds the two hanging cases to about a second a round instead of the script's 300.
  limits.listing = 1000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeFfmpeg ff(c.version, c.encoders, "");
    for (int round = 1; round <= 2; ++round) {
      auto caps = probe_ffmpeg_capabilities(ff.path(), limits);
      EXPECT_FALSE(caps.available);
      // Holds even when -version succeeded and -encoders failed: a partial result is not reported.
      EXPECT_FALSE(caps.version);
      EXPECT_TRUE(caps.encoders.empty());
      EXPECT_EQ(caps.error, c.error);
      EXPECT_EQ(ff.count("version"), round);  // probed again
      EXPECT_EQ(capabilities_json(caps).dump(),
                std::string(R"({"available":false,"version":null,"encoders":[],"error":")") + c.error + "\"}");
    }
  }
}

TEST(CapabilityProbe, MissingProgramCannotStart) {
  auto caps = probe_ffmpeg_capabilities("/nonexistent/nuvra/ffmpeg");
  EXPECT_FALSE(caps.available);
  ASSERT_TRUE(caps.error);
  // Compares the prefix alone and leaves the reason that follows it open.
  EXPECT_EQ(caps.error->rfind("FFmpeg could not start: ", 0), 0u) << *caps.error;
}

TEST(CapabilityProbe, GarbageOutputListsNothing) {
  // The version text has two invalid bytes and no newline. Stripping newlines from the random
  // bytes leaves one long line, in which an encoder's name as the second word is practically
  // impossible. Both commands exit 0, so FFmpeg still counts as available.
  FakeFfmpeg ff("printf '\\377\\376garbage'; exit 0", "head -c 3000 /dev/urandom | tr -d '\\n'; exit 0", "");
  auto caps = probe_ffmpeg_capabilities(ff.path());
  ASSERT_TRUE(caps.available);
  EXPECT_EQ(caps.version, "\xef\xbf\xbd\xef\xbf\xbdgarbage");
  for (const auto& e : caps.encoders) {
    EXPECT_FALSE(e.listed) << e.id;
    EXPECT_EQ(e.diagnostic, "Not included in this FFmpeg build");
  }
}

TEST(CapabilityProbe, EmptyVersionOutputAndTheCache) {
  FakeFfmpeg ff("exit 0", kAllListed, "");
  auto first = probe_ffmpeg_capabilities(ff.path());
  ASSERT_TRUE(first.available);
  // With no version line to show, the plain name stands in, so an available FFmpeg has a version
  // text.
  EXPECT_EQ(first.version, "FFmpeg");
  // Taken between the two probes; any run by the second one would add a line.
  const auto log = ff.log();
  auto second = probe_ffmpeg_capabilities(ff.path());
  EXPECT_EQ(ff.log(), log);  // no FFmpeg run at all
  EXPECT_EQ(capabilities_json(second), capabilities_json(first));
}

TEST(CapabilityProbe, EveryRunHasAClearedEnvironment) {
  // What each run was given, less the PWD the shell exports of itself.
  const std::string note = "echo \"env $(env | grep -v '^PWD=' | wc -l)\" >> \"$LOG\"";
  FakeFfmpeg ff(note + "\n" + kVersionOk, note + "\n" + kAllListed, note);
  auto caps = probe_ffmpeg_capabilities(ff.path());
  ASSERT_TRUE(caps.available) << caps.error.value_or("");
  EXPECT_TRUE(entry(caps, "libx264").usable);
  EXPECT_EQ(ff.count("env 0"), 2 + 16) << ff.log();  // the listings and every listed encoder
}

TEST(CapabilityProbe, JsonMembersInOrder) {
  // The label's middle dot must come out as raw UTF-8 rather than an escape, and the absent
  // diagnostic as null rather than a left-out member.
  EncoderCapability c{"libx264", "H.264 \u00b7 CPU", false, true, true, std::nullopt};
  EXPECT_EQ(capability_json(c).dump(),
            R"({"id":"libx264","label":"H.264 · CPU","hardware":false,"listed":true,"usable":true,"diagnostic":null})");
}

// The first word of a row holds flags, so a name there does not count. The match is exact and
// case-sensitive, takes a tab as a separator and needs no newline at the end.
TEST(EncoderListed, SecondWordOfSomeLine) {
  EXPECT_TRUE(encoder_listed(" V....D libx264 x\n", "libx264"));
  EXPECT_TRUE(encoder_listed("a\tlibx264", "libx264"));
  EXPECT_FALSE(encoder_listed("libx264 other\n", "libx264"));
  EXPECT_FALSE(encoder_listed(" V....D libx264x\n", "libx264"));
  EXPECT_FALSE(encoder_listed(" V....D LIBX264\n", "libx264"));
  EXPECT_FALSE(encoder_listed("", "libx264"));
}

TEST(PreferredH264, HardwareFirstThenLibx264) {
  RenderCapabilities caps;
  caps.available = true;
  for (const auto& k : known_encoders()) caps.encoders.push_back({std::string(k.id), std::string(k.label), k.hardware});
  // Nothing is marked usable yet, and libx264 at position 4 is still offered as the fallback.
  EXPECT_EQ(preferred_h264_encoders(caps), std::vector<std::size_t>{4});
  for (auto& e : caps.encoders)
    if (e.id == "h264_qsv" || e.id == "h264_videotoolbox" || e.id == "hevc_nvenc") e.usable = true;
  // The two usable H.264 hardware encoders come first, at 1 and 3; hevc_nvenc is usable too but is
  // another codec.
  EXPECT_EQ(preferred_h264_encoders(caps), (std::vector<std::size_t>{1, 3, 4}));
  // Even with no entries the answer is 4, so positions refer to known_encoders() and not to the
  // list passed in.
  EXPECT_EQ(preferred_h264_encoders(RenderCapabilities{}), std::vector<std::size_t>{4});
}

}  // namespace
}  // namespace nuvra::render_runtime
