// Where upload bytes come from: chosen files, the open dialog, bytes sent
// with the call, and the multipart upload_file; their checks and texts.
#include <sys/stat.h>
#include <unistd.h>

#include "integration/upload_fixture.h"
#include "support/swapped_file.h"

namespace nuvra::test {
namespace {

using UploadSources = UploadStudio;

// Encodes byte by byte, so JSON metadata with non-ASCII names fits in a header. For example "{"
// (0x7B) becomes %7B, and "Ü", two bytes in UTF-8, becomes %C3%9C.
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for std::isalnum and would give
  // a negative index into hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Counts the dialogs this host has reported since it started, so 0 means that none was opened yet.
std::size_t dialogs(const HeadlessHost& h) {
  return h.count([](const Json& j) { return j.value("platform", "") == "dialog"; });
}

// Each refusal must come before any request to the service. The expected texts also show which
// check wins when a path could fail several.
TEST_F(UploadSources, PathChecksComeBeforeAnyUploadIsRegistered) {
  grant();
  auto small = chosen_file("small.bin", 1001);
  auto three = chosen_file("three.bin", 3 * 1048576);
  auto empty = chosen_file("empty.png", 0);
  auto folder = files / "folder";
  std::filesystem::create_directory(folder);
  // The folder is dropped like a file, so it counts as chosen and is refused for being a folder,
  // not for being unregistered.
  host->send({{"desktop", "drop"}, {"paths", {folder.string()}}});
  auto huge = files / "huge.mov";
  { std::ofstream(huge).put('x'); }
  ASSERT_EQ(::truncate(huge.c_str(), 600ll << 20), 0);  // sparse: no 600 MiB written
  host->send({{"desktop", "drop"}, {"paths", {huge.string()}}});
  // Exists on disk but is never dropped, so being unchosen is its only fault.
  write_file(files / "never.png", "x");

  // A null max_bytes leaves the built-in limit of 512 MB. The page can lower that limit but not
  // raise it: 1 << 40 still gives the 512 MB text for the 600 MiB file. A limit of 2097152 is
  // written as 2 MB, while 1000 stays in bytes. An empty file gets the size text too.
  struct Case {
    std::filesystem::path path;
    Json max_bytes;
    std::string error;
  } cases[] = {
      {files / "never.png", nullptr, "not_registered: that file was not chosen in this session"},
      {folder, nullptr, "Choose a file"},
      {empty, nullptr, "Choose a file smaller than 512 MB"},
      {small, 1000, "Choose a file smaller than 1000 bytes"},
      {three, 2097152, "Choose a file smaller than 2 MB"},
      {huge, std::uint64_t(1) << 40, "Choose a file smaller than 512 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The same id each time: a registered upload would have been released.
    auto r = host->call("upload_path", upload_args(c.path, {{"maxBytes", c.max_bytes}, {"uploadId", "same"}}));
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_TRUE(api_calls().empty());
  auto bad = host->call("upload_path", upload_args(small, {{"maxBytes", -1}}));
  ASSERT_TRUE(bad["error"].is_string());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, so only the
  // argument and command names are pinned.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("invalid args `maxBytes` for command `upload_path`", 0), 0u);
  // The limit is inclusive: 1001 bytes pass with maxBytes 1001. It also shows that the earlier
  // refusals did not make the file lose its chosen state.
  EXPECT_EQ(host->call("upload_path", upload_args(small, {{"maxBytes", 1001}}))["ok"]["status"], 201);
}

// The chosen file is opened and judged once, before the presign, and only
// that descriptor is sent: what its path turns into while the presign waits
// is never uploaded and holds nothing up; what it turned into before the
// call is refused at once.
TEST_F(UploadSources, AChosenFileIsSentAsItWasChecked) {
  grant();
  constexpr std::uint64_t kSize = 1000;
  // The replacement file has the same size, so only this checksum tells the two apart.
  const auto checked = fnv1a(HttpsServer::pattern_bytes(0, kSize));
  write_file(files / "other.bin", std::string(kSize, 'o'));  // the same size, other bytes
  int n = 0;
  // Each kind of swap is tried twice: during the upload, where the checked bytes must still
  // arrive, and before the call, where the path must be refused.
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    const std::string id = "swap-" + std::to_string(++n);
    auto during = chosen_file(id + "-during.mp4", kSize);
    int call = start_stream("upload_path_stream", upload_args(during, {{"uploadId", id}}));
    // This event marks the window the test needs: the file has been opened and checked, but the
    // presign is still waiting for its bearer.
    ASSERT_TRUE(wait_messages(call, {{"event", "needBearer"}}));
    swap_file(during, how, files / "other.bin");
    // Lets the presign go on, now that the path has changed.
    EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", id}, {"bearer", "fresh"}})["ok"], true);
    // A condition and not an assertion: if the upload failed before the record, the test goes on
    // to the answer and prints it.
    if (wait_messages(call, {{"event", "needBearer"}}, 2)) {  // the record's
      host->call("upload_provide_bearer", {{"uploadId", id}, {"bearer", "fresh"}});
    }
    auto r = host->wait_answer(call, 30s);
    if (how == Swap::fifo) release_fifo(during);  // only a faulty open waits there
    ASSERT_EQ(r["ok"]["status"], 201) << r.dump();
    // The storage keeps the bodies of earlier rounds, so the last one belongs to this upload.
    auto put = storage.bodies().back();
    EXPECT_EQ(put.size, kSize);
    EXPECT_EQ(put.checksum, checked);

    auto before = chosen_file(id + "-before.mp4", kSize);
    // A call after the drop: the drop has been taken in when it answers.
    EXPECT_EQ(host->call("upload_provide_bearer", {{"uploadId", id}, {"bearer", "late"}})["ok"], false);
    swap_file(before, how, files / "other.bin");
    auto refused = host->call("upload_path", upload_args(before), 30s);
    if (how == Swap::fifo) release_fifo(before);
    // A link leads the gate elsewhere, to a file never chosen.
    const bool not_a_file = how == Swap::fifo || how == Swap::folder;
    EXPECT_EQ(refused["error"],
              not_a_file ? "Choose a file" : "not_registered: that file was not chosen in this session")
        << refused.dump();
  }
  // One PUT per swap, all from the first half of each round; the refused calls sent nothing.
  EXPECT_EQ(storage.bodies().size(), std::size(kSwaps));
  // A new upload still works after all the swaps, so none of them left the service stuck.
  EXPECT_EQ(host->call("upload_path", upload_args(chosen_file("after.mp4", kSize)))["ok"]["status"], 201);
}

TEST_F(UploadSources, DialogUploadsNeedACredentialBeforeTheDialog) {
  grant();
  // Two ways to have no credential: a blank bearer, which the apiKey does not replace, and a null
  // bearer with no key at all.
  for (Json creds : {Json{{"bearer", ""}, {"apiKey", "key"}}, Json{{"bearer", nullptr}}}) {
    Json args = {{"apiBase", api.origin()}};
    for (auto& [k, v] : creds.items()) args[k] = v;
    auto r = host->call("upload_media_file", args);
    EXPECT_EQ(r["error"], "No credential configured");
  }
  EXPECT_EQ(dialogs(*host), 0u);

  // Queued before the call, so the dialog finds its answer waiting. Null means that the user
  // dismissed it, which is a null result and not an error.
  host->send({{"dialog", nullptr}});
  auto dismissed = host->call("upload_media_file", {{"apiBase", api.origin()}, {"apiKey", "key"}, {"uploadId", "d"}});
  EXPECT_EQ(dismissed["ok"], nullptr);
  // The dialog did open this time, so the empty result comes from dismissing it.
  EXPECT_EQ(dialogs(*host), 1u);
  EXPECT_TRUE(api_calls().empty());
}

TEST_F(UploadSources, APickedFileUploadsButIsNotChosenForLater) {
  grant();
  auto picked = files / "picked.WAV";
  write_file(picked, "RIFF....");
  host->send({{"dialog", picked.string()}});
  int id = start_stream("upload_media_file_stream", {{"apiBase", api.origin()}, {"apiKey", "key-1"}});
  auto r = host->wait_answer(id, 20s);
  ASSERT_EQ(r["ok"]["status"], 201) << r.dump();
  auto presign = api.requests_to("/v1/assets/uploads/presign").at(0);
  // The size is 8 for the eight characters written above, and the type follows the extension
  // whatever its case.
  EXPECT_EQ(presign.body, R"({"contentType":"audio/wav","fileName":"picked.WAV","size":8})");
  // With no bearer given, the apiKey is sent in its place.
  EXPECT_EQ(presign.header("authorization"), "Bearer key-1");
  EXPECT_EQ(events(id).front(), Json({{"event", "phase"}, {"phase", "presign"}}));
  // Picking a file in the dialog covers that one upload; the same path is not accepted by
  // upload_path afterwards.
  auto later = host->call("upload_path", upload_args(picked));
  EXPECT_EQ(later["error"], "not_registered: that file was not chosen in this session");

  // A dialog result that is not an absolute path is refused.
  host->send({{"dialog", "relative/name.png"}});
  auto odd = host->call("upload_media_file", {{"apiBase", api.origin()}, {"bearer", "b"}});
  EXPECT_EQ(odd["error"], "Could not open that file");
}

TEST_F(UploadSources, BytesWithTheirMetadataHeader) {
  grant();
  Json meta = {{"apiBase", api.origin()},         {"bearer", "tok"},       {"fileName", "Ünïcode name.png"},
               {"contentType", "image/x-custom"}, {"uploadId", "bytes-1"}, {"extra", {{"ignored", 1}}}};
  std::string bytes = "\x89PNG\r\n\x1a\n raw \x00\xff";
  // The body travels raw and everything else sits in the encoded header. The unknown field "extra"
  // must not make the metadata invalid.
  auto r = host->call_raw("upload_bytes", bytes, {{"X-Nuvra-Upload", percent_encode(meta.dump())}});
  ASSERT_EQ(r["ok"]["status"], 201) << r.dump();
  // Compared after parsing, so key order does not matter here. The type is the one given in the
  // metadata, not the one the .png name would suggest, and the size is that of the body.
  EXPECT_EQ(Json::parse(api.requests_to("/v1/assets/uploads/presign").at(0).body),
            Json({{"contentType", "image/x-custom"}, {"fileName", "Ünïcode name.png"}, {"size", bytes.size()}}));
  auto put = storage.bodies().at(0);
  EXPECT_EQ(put.head, bytes);
  EXPECT_EQ(put.header("content-type"), "image/x-custom");

  // The array form of the seven values.
  Json array = {api.origin(), "tok", nullptr, "a.bin", "application/octet-stream", nullptr, nullptr};
  // Position replaces the key: origin first, bearer second, file name fourth, content type fifth,
  // with null accepted in the other three. The header name is in lower case this time and is still
  // found.
  EXPECT_EQ(host->call_raw("upload_bytes", "x", {{"x-nuvra-upload", percent_encode(array.dump())}})["ok"]["status"],
            201);
}

TEST_F(UploadSources, BytesArgumentsAndSizesAreCheckedFirst) {
  grant();
  Json meta = {{"apiBase", api.origin()}, {"bearer", "t"}, {"fileName", "a.png"}, {"contentType", "image/png"}};
  auto enc = [](const Json& j) { return percent_encode(j.dump()); };
  // Each variant starts from metadata that would be accepted and changes one thing, so a refusal
  // can be put down to that change.
  Json no_type = meta;
  no_type.erase("contentType");
  Json limited = meta;
  limited["maxBytes"] = 1000;
  Json bad_type = meta;
  // If sent as it stands, the line break would start a header of its own in the request.
  bad_type["contentType"] = "image/png\r\nx-evil: 1";
  // Two texts for two stages: this one when the header is absent or has raw non-ASCII characters,
  // the next when it can be read but does not decode to acceptable metadata.
  const std::string needs = "invalid_argument: upload_bytes needs x-nuvra-upload";
  const std::string invalid = "invalid_argument: x-nuvra-upload is not valid";
  // Decoding is strict: repeated keys, text after the JSON value and a fractional maxBytes are
  // refused instead of being tolerated. The size cases come with good metadata, and 1001 bytes
  // against a limit of 1000 is just one too many.
  struct Case {
    const char* name;
    std::string body;
    Json headers;
    std::string error;
  } cases[] = {
      {"no header", "x", Json::object(), needs},
      {"unusable header", "x", {{"x-nuvra-upload", "caf\u00e9"}}, needs},
      {"empty object", "x", {{"x-nuvra-upload", "%7B%7D"}}, invalid},
      {"no content type", "x", {{"x-nuvra-upload", enc(no_type)}}, invalid},
      {"bad escape", "x", {{"x-nuvra-upload", "%7B%zz"}}, invalid},
      {"key given twice",
       "x",
       {{"x-nuvra-upload", percent_encode(R"({"apiBase":"a","fileName":"f","contentType":"c","fileName":"g"})")}},
       invalid},
      {"text after the value", "x", {{"x-nuvra-upload", enc(meta) + "%20x"}}, invalid},
      {"fractional limit",
       "x",
       {{"x-nuvra-upload", percent_encode(R"({"apiBase":"a","fileName":"f","contentType":"c","maxBytes":1.5})")}},
       invalid},
      {"empty body", "", {{"x-nuvra-upload", enc(meta)}}, "Choose an image smaller than 10 MB"},
      {"over the limit",
       std::string(1001, 'b'),
       {{"x-nuvra-upload", enc(limited)}},
       "Choose an image smaller than 1000 bytes"},
      {"type not sendable", "x", {{"x-nuvra-upload", enc(bad_type)}}, "invalid_argument: contentType is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host->call_raw("upload_bytes", c.body, c.headers);
    EXPECT_EQ(r["error"], c.error) << r.dump();
  }
  EXPECT_TRUE(api_calls().empty());
}

// The older form sends the bytes as an array of numbers within the JSON arguments, without the
// metadata header.
TEST_F(UploadSources, BytesInTheOlderJsonForm) {
  grant();
  Json ok = {{"apiBase", api.origin()},
             {"apiKey", "k"},
             {"fileName", "j.png"},
             {"contentType", "image/png"},
             {"bytes", {1, 2, 255}}};
  auto r = host->call("upload_bytes", ok);
  ASSERT_EQ(r["ok"]["status"], 201) << r.dump();
  // The explicit length compares exactly three bytes; 255 must arrive as the single byte 0xFF.
  EXPECT_EQ(storage.bodies().at(0).head, std::string("\x01\x02\xff", 3));

  const Json refused = "invalid_argument: upload_bytes arguments are not valid";
  Json too_big = ok;
  // One above the largest byte value, so it must be refused and not wrapped to 0.
  too_big["bytes"] = {256};
  Json no_bytes = ok;
  no_bytes.erase("bytes");
  Json no_name = ok;
  no_name.erase("fileName");
  for (const auto& body : {too_big, no_bytes, no_name}) EXPECT_EQ(host->call("upload_bytes", body)["error"], refused);
}

TEST_F(UploadSources, UploadFilePostsOneMultipartPart) {
  StreamingServer target;  // the API URL the page names, read as raw bytes
  // A failing status with one header that should reach the page and one that should not.
  target.answer({404, {{"X-Request-Id", "rq"}, {"Set-Cookie", "no"}}, "not here"});
  // Destroys the fixture's host before the next one is built; assigning the new host directly
  // would construct it while the old one still existed.
  host = nullptr;  // a host that declares the multipart target as its API origin
  HeadlessHost::Options o;
  o.env = trust_test_ca_env();
  host = std::make_unique<HeadlessHost>(o);
  ASSERT_TRUE(host->call("configure_api_origins", {{"origins", {target.origin()}}}).contains("ok"));

  Json args = {{"url", target.url("/v1/files?x=1")}, {"apiKey", "K-1"}};
  EXPECT_EQ(host->call("upload_file", {{"url", target.url("/v1/files")}})["error"], "No credential configured");
  // The fixture's API server is not among the origins declared to this host, so even a URL
  // accepted elsewhere is refused here.
  EXPECT_EQ(host->call("upload_file", {{"url", api.url("/v1/files")}, {"bearer", "b"}})["error"], "host not allowed");
  // Both refusals came before the user was asked for a file.
  EXPECT_EQ(dialogs(*host), 0u);
  host->send({{"dialog", nullptr}});
  EXPECT_EQ(host->call("upload_file", args)["ok"], nullptr);

  // The quotes test how the name is escaped inside the quoted filename parameter, where each
  // becomes %22.
  auto file = files / "scene \"one\".glb";
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = HttpsServer::pattern_byte(i);
  write_file(file, content);
  host->send({{"dialog", file.string()}});
  auto r = host->call("upload_file", args);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // An HTTP error from the target is still a result for the page, so the 404 arrives under ok with
  // its body.
  EXPECT_EQ(r["ok"]["status"], 404);
  EXPECT_EQ(r["ok"]["body"], "not here");
  // Set-Cookie is held back, while the request id passes with its name in lower case.
  EXPECT_EQ(r["ok"]["headers"], Json({{"content-type", "text/plain"}, {"x-request-id", "rq"}}));

  auto got = target.bodies().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/files?x=1");
  EXPECT_EQ(got.header("authorization"), "Bearer K-1");
  EXPECT_TRUE(got.header("x-nuvra-client-version"));
  EXPECT_FALSE(got.header("expect"));
  // A missing header becomes an empty string, which then fails the prefix assertion with a
  // readable message.
  auto type = got.header("content-type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is not known beforehand, so it is read from the request and used to rebuild the
  // framing the body should have.
  const std::string boundary = type.substr(prefix.size());
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"scene %22one%22.glb\"\r\n"
                           "Content-Type: model/gltf-binary\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  // The length must equal part header, 300000 content bytes and closing boundary exactly, which
  // leaves no room for another field or stray bytes.
  EXPECT_EQ(got.header("content-length"), std::to_string(head.size() + content.size() + tail.size()));
  ASSERT_EQ(got.parts.size(), 1u);
  EXPECT_EQ(got.parts[0].name, "file");
  EXPECT_EQ(got.parts[0].filename, "scene %22one%22.glb");
  EXPECT_EQ(got.parts[0].content_type, "model/gltf-binary");
  EXPECT_EQ(got.parts[0].size, content.size());
  EXPECT_EQ(got.parts[0].checksum, fnv1a(content));

  // Another dialog needs another queued answer. The limit can be judged only after the pick, and
  // the 300000 bytes exceed 1000.
  host->send({{"dialog", file.string()}});
  EXPECT_EQ(host->call("upload_file", {{"url", target.url("/v1/files")}, {"bearer", "b"}, {"maxBytes", 1000}})["error"],
            "Choose a file smaller than 1000 bytes");
}

}  // namespace
}  // namespace nuvra::test
