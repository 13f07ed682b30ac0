// The presign, transfer and record exchange as the service sees it, through
// nuvra-headless: every request's method, path, headers and body, the events
// on the channel, the bearer hand-over and the service's failures.
#include "integration/upload_fixture.h"

namespace nuvra::test {
namespace {

using UploadFlow = UploadStudio;

Json parse_body(const std::string& s) { return Json::parse(s); }

// Runs the streaming command end to end and pins what the service, the storage and the channel
// each see. No upload_provide_bearer call is made here, which is what makes both bearer requests
// run into their wait.
TEST_F(UploadFlow, StreamedUploadMakesThreeRequestsAndReportsItsPhases) {
  grant();
  // Three whole MiB, 3145728 bytes, so the progress steps of 1048576 end exactly on the total and
  // the event list below has no partial last step.
  constexpr std::uint64_t kSize = 3 * 1048576;
  auto file = chosen_file("Clip One.MP4", kSize);
  int id = start_stream("upload_path_stream", upload_args(file, {{"uploadId", "u-1"}}));

  // Both bearer requests go unanswered: each waits its 5 s, then the
  // starting token is used.
  auto answer = host->wait_answer(id, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The body is JSON text inside a string, not a nested object, so it is compared character for
  // character. The headers must be empty even though the upload succeeded.
  EXPECT_EQ(answer["ok"],
            Json({{"status", 201}, {"body", R"({"url":"https://cdn.example/obj-1"})"}, {"headers", Json::object()}}));

  auto presign = api.requests_to("/v1/assets/uploads/presign");
  auto record = api.requests_to("/v1/assets/uploads/record");
  // These stop the test on a wrong count, since indexing an empty vector below would be undefined.
  // They also show that neither request was repeated.
  ASSERT_EQ(presign.size(), 1u);
  ASSERT_EQ(record.size(), 1u);
  for (const auto* r : {&presign[0], &record[0]}) {
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("authorization"), "Bearer tok-start");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("x-nuvra-client-surface"), "web");
    EXPECT_EQ(r->header("x-nuvra-client-platform"), "desktop");
    // Only the presence of the version is checked, so the test does not depend on its value.
    EXPECT_TRUE(r->header("x-nuvra-client-version"));
  }
  // Compared as text, so key order, spacing and the absence of further fields are pinned too. The
  // upper-case extension still gives video/mp4, while the file name keeps its case and its space.
  EXPECT_EQ(presign[0].body, R"({"contentType":"video/mp4","fileName":"Clip One.MP4","size":3145728})");
  EXPECT_EQ(record[0].body,
            R"({"contentType":"video/mp4","fileName":"Clip One.MP4","filePath":"assets/obj-1","size":3145728})");

  auto puts = storage.bodies();
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/bucket/obj-1?sig=abc");
  EXPECT_EQ(put.header("content-type"), "video/mp4");
  // The storage must be told the exact length up front, here 3145728.
  EXPECT_EQ(put.header("content-length"), std::to_string(kSize));
  EXPECT_FALSE(put.header("authorization"));  // the storage never sees the bearer
  EXPECT_FALSE(put.header("expect"));
  EXPECT_FALSE(put.header("x-nuvra-client-surface"));
  EXPECT_TRUE(put.complete);
  EXPECT_EQ(put.size, kSize);
  // The right size alone would not notice blocks that were repeated or sent out of order; the
  // checksum over the same generated pattern does.
  EXPECT_EQ(put.checksum, fnv1a(HttpsServer::pattern_bytes(0, kSize)));

  // Each API request announces its phase first and then asks for a bearer. The upload phase has no
  // needBearer because the PUT carries no authorization. Progress starts at 0 and ends at the
  // total.
  std::vector<Json> expected = {
      {{"event", "phase"}, {"phase", "presign"}},
      {{"event", "needBearer"}},
      {{"event", "phase"}, {"phase", "upload"}},
      {{"event", "progress"}, {"sent", 0}, {"total", kSize}},
      {{"event", "progress"}, {"sent", 1048576}, {"total", kSize}},
      {{"event", "progress"}, {"sent", 2097152}, {"total", kSize}},
      {{"event", "progress"}, {"sent", 3145728}, {"total", kSize}},
      {{"event", "phase"}, {"phase", "record"}},
      {{"event", "needBearer"}},
  };
  // The whole list is compared, so an extra, missing or reordered event fails as well as a wrong
  // one.
  EXPECT_EQ(events(id), expected);
}

// A bearer handed over answers just the request that asked for it: the presign gets the fresh one,
// and the record must ask again instead of reusing it.
TEST_F(UploadFlow, FreshBearersFromThePageGoToTheirRequestOnly) {
  grant();
  auto file = chosen_file("a.png", 10);
  int id = start_stream("upload_path_stream", upload_args(file, {{"uploadId", "u-b"}}));
  // Counts the needBearer messages of this call so far, so need(1) marks the presign's question
  // and need(2) the record's.
  auto need = [&](std::size_t n) { return wait_messages(id, Json{{"event", "needBearer"}}, n); };
  ASSERT_TRUE(need(1));
  // The leading space is deliberate. The value is not blank, so it is accepted, and the presign
  // check below then finds two spaces after the word Bearer.
  auto given = host->call("upload_provide_bearer", {{"uploadId", "u-b"}, {"bearer", " fresh-1"}});
  EXPECT_EQ(given["ok"], true);
  // One question takes one answer: a second bearer for it is turned down with false, not as an
  // error.
  EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", "u-b"}, {"bearer", "again"}})["ok"], false);
  ASSERT_TRUE(need(2));
  // A blank answer counts as none: the record request falls back to the
  // starting token, not to the first fresh one.
  EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", "u-b"}, {"bearer", " \t "}})["ok"], true);
  auto answer = host->wait_answer(id, 20s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(api.requests_to("/v1/assets/uploads/presign").at(0).header("authorization"),
            "Bearer  fresh-1");  // passed on untrimmed
  EXPECT_EQ(api.requests_to("/v1/assets/uploads/record").at(0).header("authorization"), "Bearer tok-start");
  // Once the call has answered, its uploadId takes no more bearers.
  EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", "u-b"}, {"bearer", "late"}})["ok"], false);
}

TEST_F(UploadFlow, WithoutAChannelNothingWaitsAndTheBaseLosesItsTrailingSlashes) {
  grant();
  auto file = chosen_file("noext", 1);
  // The lookup below uses a path with a single leading slash, so a base whose three slashes were
  // kept would not lead there.
  auto r = host->call("upload_path", upload_args(file, {{"apiBase", api.origin() + "///"}, {"backend", true}}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["status"], 201);
  auto presign = api.requests_to("/v1/assets/uploads/presign");
  ASSERT_EQ(presign.size(), 1u);
  // A name without an extension falls back to the generic type.
  EXPECT_EQ(parse_body(presign[0].body)["contentType"], "application/octet-stream");

  // A base with a path keeps it in front of the endpoint.
  api.on("/api/v1/assets/uploads/presign",
         Reply::json(Json{{"uploadUrl", storage.url("/k")}, {"assetUrl", "a"}, {"readUrl", "https://read/x"}}.dump()));
  api.on("/api/v1/assets/uploads/record", Reply::json("{}"));
  // The base ends in /api/, so the endpoint becomes /api/v1/assets/uploads/presign, the path
  // registered above, without a doubled slash.
  auto r2 = host->call("upload_path", upload_args(file, {{"apiBase", api.origin() + "/api/"}}));
  ASSERT_TRUE(r2.contains("ok")) << r2.dump();
  EXPECT_EQ(r2["ok"]["body"], R"({"url":"https://read/x"})");  // record without url: the presign's readUrl
}

// Failures the service reports arrive under ok with a status, not as a rejected call. The
// service's 401 and 409 pass through with their own bodies; unusable answers and failed PUTs, such
// as a 500 or an unfollowed 307, become a 502 with a fixed text.
TEST_F(UploadFlow, ServiceAnswersDecideTheOutcome) {
  auto file = chosen_file("b.jpg", 5);
  // The puts and records fields are the requests this case adds, not running totals. Without a
  // record reply the loop registers an empty JSON object.
  struct Case {
    const char* name;
    Reply presign;
    StreamingServer::Answer put;
    std::optional<Reply> record;
    int status;
    std::string body;
    std::size_t puts, records;
  };
  const std::string url = storage.url("/o");
  // clang-format off
  Case cases[] = {
      {"presign refused", Reply::json(R"({"error":"expired"})", 401).header("x-request-id", "r-1"), {}, {}, 401,
       R"({"error":"expired"})", 0, 0},
      {"presign without assetUrl", Reply::json(Json{{"uploadUrl", url}, {"readUrl", "x"}}.dump()), {}, {}, 502,
       R"({"error":"Upload authorization was incomplete"})", 0, 0},
      {"presign not JSON", Reply::text("<html>"), {}, {}, 502, R"({"error":"Upload authorization was incomplete"})",
       0, 0},
      {"PUT fails", Reply::json(Json{{"uploadUrl", url}, {"assetUrl", "a"}}.dump()), {500, {}, "boom"}, {}, 502,
       R"({"error":"Upload failed: HTTP 500"})", 1, 0},
      {"PUT redirected", Reply::json(Json{{"uploadUrl", url}, {"assetUrl", "a"}}.dump()),
       {307, {{"Location", "/elsewhere"}}, ""}, {}, 502, R"({"error":"Upload failed: HTTP 307"})", 1, 0},
      {"record without any URL", Reply::json(Json{{"uploadUrl", url}, {"assetUrl", "a"}}.dump()), {200, {}, ""},
       Reply::json(R"({"url":7})"), 502, R"({"error":"Upload returned no URL"})", 1, 1},
      {"record refused", Reply::json(Json{{"uploadUrl", url}, {"assetUrl", "a"}}.dump()), {204, {}, ""},
       Reply::json(R"({"error":"quota"})", 409), 409, R"({"error":"quota"})", 1, 1},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes keep their requests from case to case, so the counts are taken before the call and
    // compared as differences.
    auto puts_before = storage.bodies().size();
    auto records_before = api.count("/v1/assets/uploads/record");
    api.on("/v1/assets/uploads/presign", c.presign);
    api.on("/v1/assets/uploads/record", c.record.value_or(Reply::json("{}")));
    storage.answer(c.put);
    auto r = host->call("upload_path", upload_args(file));
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["status"], c.status);
    EXPECT_EQ(r["ok"]["body"], c.body);
    EXPECT_EQ(storage.bodies().size() - puts_before, c.puts);
    EXPECT_EQ(api.count("/v1/assets/uploads/record") - records_before, c.records);
    // The service's own headers come with its 401, whereas the 502 answers made on this side carry
    // none.
    if (c.status == 401) {
      EXPECT_EQ(r["ok"]["headers"], Json({{"content-type", "application/json"}, {"x-request-id", "r-1"}}));
    } else if (c.status == 502) {
      EXPECT_EQ(r["ok"]["headers"], Json::object());
    }
  }
}

// Unlike the service's answers above, these calls reject with an error text.
TEST_F(UploadFlow, RefusedRequestsRejectWithTheirTexts) {
  auto file = chosen_file("c.webp", 5);
  struct Case {
    const char* name;
    Json args;
    std::optional<std::string> upload_url;
    std::string error;
  } cases[] = {
      {"blank token", {{"bearer", " \u00a0"}, {"apiKey", "key"}}, std::nullopt, "No credential configured"},
      {"no credential at all", {{"bearer", nullptr}}, std::nullopt, "No credential configured"},
      {"undeclared API base", {{"apiBase", "https://127.0.0.1:1"}}, std::nullopt, "host not allowed"},
      {"plain http storage", {}, std::string("http://127.0.0.1:9/o"), "not_https: only https URLs are allowed"},
      {"storage host not allowed", {}, std::string("https://storage.invalid/o"), "host_not_allowed: host not allowed"},
      {"storage URL with credentials", {}, storage.url("/o").insert(8, "u:p@"), "host_not_allowed: host not allowed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.on("/v1/assets/uploads/presign",
           Reply::json(Json{{"uploadUrl", c.upload_url.value_or(storage.url("/o"))}, {"assetUrl", "a"}}.dump()));
    auto args = upload_args(file, c.args);
    // A null bearer in the table means that the argument is left out altogether, which null alone
    // would not do.
    if (args["bearer"].is_null()) args.erase("bearer");
    auto r = host->call("upload_path", args);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"], c.error);
  }
  // Checked once for all cases: no refused URL led to a PUT.
  EXPECT_TRUE(storage.bodies().empty());
  // No request carried a credential to anything but the API.
  for (const auto& r : api_calls()) EXPECT_EQ(r.path, "/v1/assets/uploads/presign");
}

TEST_F(UploadFlow, SecretsStayOutOfEventsAndErrors) {
  // An ftp upload URL makes the call fail after the presign has been answered, so the error is
  // built when the token has already been in use.
  api.on("/v1/assets/uploads/presign", Reply::json(Json{{"uploadUrl", "ftp://x"}, {"assetUrl", "a"}}.dump()));
  auto file = chosen_file("d.png", 3);
  int id = start_stream("upload_path_stream", upload_args(file, {{"bearer", "SECRET-TOKEN-123"}}));
  auto r = host->wait_answer(id, 20s);
  ASSERT_TRUE(r.contains("error"));
  // Searches every line the host wrote, answers and channel events alike; stderr is checked
  // separately below.
  for (const auto& line : host->lines()) EXPECT_EQ(line.dump().find("SECRET-TOKEN-123"), std::string::npos) << line;
  EXPECT_EQ(host->stderr_text().find("SECRET-TOKEN-123"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::test
