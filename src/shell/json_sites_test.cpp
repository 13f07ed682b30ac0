// Every reader of JSON from files, feeds, child processes and the network
// against a value nested 100,000 deep and an object of 1,000,000 members:
// the deep one is refused as that site refuses a broken text, the large one
// read in time linear in its size with the site's usual outcome.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/plugins.h"
#include "framework/updater.h"
#include "gateway/credentials/credential_record.h"
#include "local_files/record.h"
#include "media_upload/upload_bytes_args.h"
#include "native_media/probe.h"
#include "native_media/strict_json.h"
#include "render/render_plan.h"
#include "render/worker_events.h"

namespace nuvra::shell {
namespace {

// Starts with a comma because it is inserted after an existing member. The brackets are balanced,
// so the text is well-formed JSON and only its depth can cause a refusal. It is built once and
// shared by the tests run in the same process.
const std::string& json_sites_deep_member() {
  static const std::string s = ",\"deep\":" + std::string(100000, '[') + std::string(100000, ']');
  return s;
}

// Members look like `,"m12":2`. The names run from m0 to m999999 without repeats, so no site can
// refuse the object for a duplicate key.
const std::string& json_sites_many_members() {
  static const std::string s = [] {
    std::string out;
    // The text comes to 11,888,890 bytes: six fixed characters for each member plus the digits of
    // its index. The 16 MiB reserved hold it without a reallocation.
    out.reserve(16 << 20);
    for (int i = 0; i < 1000000; ++i) out += ",\"m" + std::to_string(i) + "\":" + std::to_string(i % 10);
    return out;
  }();
  return s;
}

// Reduces an optional of any type to a word, so that sites with unrelated result types can share
// one table.
template <class T>
std::string read_or(const std::optional<T>& v, const char* yes) {
  return v ? yes : "refused";
}

// One reader and its expected results. `outcome` returns either a fixed word or the site's own
// error text, and `plain`, `deep` and `many` are what it must return with no extra member, the
// nested one and the million.
struct JsonSite {
  const char* name;
  std::string document;  // "@" stands where the extra member goes
  std::function<std::string(const std::string&)> outcome;
  std::string plain, deep, many;
};

// Sites that return an error text list it under `deep`, so they must refuse nesting with exactly
// that text. The window-state reader returns an object even on refusal, recognised by the absence
// of "main". sign_in_record is the one site that refuses the million members as well.
const std::vector<JsonSite>& json_sites() {
  static const std::vector<JsonSite> sites = {
      {"worker_event_line", R"({"type":"error","message":"m"@})",
       [](const std::string& t) { return read_or(render::parse_worker_event(t), "event"); }, "event", "refused",
       "event"},
      {"settings_and_media_entries", R"({"a":{"b":1}@})",
       [](const std::string& t) { return read_or(native_media::parse_strict_json(t), "read"); }, "read", "refused",
       "read"},
      {"window_state_file", R"({"main":{"width":800}@})",
       [](const std::string& t) { return fw::read_window_state_text(t).contains("main") ? "read" : "refused"; }, "read",
       "refused", "read"},
      {"sign_in_record", R"({"refreshToken":"t","expiresAt":1,"accountId":"a"@})",
       [](const std::string& t) { return read_or(gateway::credentials::parse_session_record_text(t), "record"); },
       "record", "refused", "refused"},
      {"render_plan", R"({"assets":[]@})",
       [](const std::string& t) {
         auto p = render::parse_render_plan(t);
         return p ? "plan" : p.error();
       },
       "plan", "Invalid library download authorization", "plan"},
      {"release_feed", R"({"version":"1.0.0","url":"https://d/x","signature":"s"@})",
       [](const std::string& t) {
         auto r = fw::read_release_record(t, "linux-x86_64");
         return r ? "record" : r.error();
       },
       "record", "the update feed's release record is not a JSON object", "record"},
      {"probe_output", R"({"streams":[{"codec_type":"audio"}],"format":{"duration":"2.5"}@})",
       [](const std::string& t) {
         auto p = native_media::parse_probe_output(t);
         return p ? "probe" : p.error();
       },
       "probe", "ffprobe output is not JSON", "probe"},
      {"native_paths_record", R"({"version":1,"roots":[],"written":[]@})",
       [](const std::string& t) { return read_or(local_files::parse_stored_record(t), "record"); }, "record", "refused",
       "record"},
      {"upload_header", R"({"apiBase":"https://a","fileName":"f","contentType":"image/png"@})",
       [](const std::string& t) { return read_or(media_upload::parse_upload_bytes_meta(t), "meta"); }, "meta",
       "refused", "meta"},
  };
  return sites;
}

// One site a test, so each reads its million members in a run of its own.
class JsonSites : public ::testing::TestWithParam<std::size_t> {};

TEST_P(JsonSites, DeepValuesAreRefusedAndManyMembersReadAsUsual) {
  const JsonSite& s = json_sites()[GetParam()];
  const auto at = s.document.find('@');
  // Replaces the "@" by the extra text: `{"assets":[]@}` with nothing added becomes
  // `{"assets":[]}`. Each document must contain exactly one "@", since only the first is replaced.
  auto with = [&](const std::string& extra) { return s.document.substr(0, at) + extra + s.document.substr(at + 1); };
  // Goes first to show that the document itself is accepted, so a later refusal can only come from
  // the added member.
  EXPECT_EQ(s.outcome(with("")), s.plain);
  EXPECT_EQ(s.outcome(with(json_sites_deep_member())), s.deep);
  EXPECT_EQ(s.outcome(with(json_sites_many_members())), s.many);
}

// The range is half-open and gives the indices 0 to 8, one for each site. A tenth site runs only
// once the 9 is raised. The site names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EverySite, JsonSites, ::testing::Range<std::size_t>(0, 9),
                         [](const auto& info) { return std::string(json_sites()[info.param].name); });

}  // namespace
}  // namespace nuvra::shell
