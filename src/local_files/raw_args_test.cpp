/*
 * Runs both argument readers over tables of bodies and headers and compares the name, the bytes
 * and the error text they return. Raw bodies are made from strings by one helper; JSON bodies are
 * built in place or, in the last test, parsed from text with the option that lets byte arrays
 * arrive as binary values. Where bytes should be used in place, the tests compare data pointers,
 * because equal contents would not reveal a copy.
 */
#include "local_files/raw_args.h"

#include <gtest/gtest.h>

#include "runtime/json_reader.h"

namespace nuvra::local_files {
namespace {

using fw::Json;

fw::InvokeBody raw(const std::string& s) { return fw::Bytes(s.begin(), s.end()); }

TEST(RawArgs, SaveBytesNames) {
  struct Case {
    fw::Headers headers;
    std::string name;
  };
  // "%20" becomes a space while "+" stays, so this is percent-decoding and not form decoding.
  // "%80" is well-formed hex but decodes to a lone continuation byte, which is not UTF-8, so it
  // falls back like "%ZZ".
  const std::vector<Case> cases = {
      {{{"x-nuvra-file-name", "clip%20one.mp4"}}, "clip one.mp4"},
      {{{"X-NUVRA-FILE-NAME", "a+b.png"}}, "a+b.png"},
      {{{"x-nuvra-file-name", "%ZZ"}}, "nuvra"},
      {{{"x-nuvra-file-name", "\x80"}}, "nuvra"},
      {{{"x-nuvra-file-name", "%80"}}, "nuvra"},
      {{{"x-nuvra-file-name", ""}}, ""},  // the sanitiser makes it "nuvra"
      {{{"x-other", "a.png"}}, "nuvra"},
      {{}, "nuvra"},
  };
  // The body has to outlive every result taken from it, since FileBody keeps only a pointer to a
  // raw body.
  const auto body = raw("bytes");
  for (const auto& c : cases) {
    auto a = save_bytes_args(body, c.headers);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, c.name);
    EXPECT_EQ(a->bytes().data(), std::get<fw::Bytes>(body).data());  // used in place
    EXPECT_EQ(a->bytes().size(), 5u);
  }
  // A missing header alone would give the name "nuvra", so this error comes from the form of the
  // body.
  auto json = save_bytes_args(fw::InvokeBody(Json::object()), {});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().code, "invalid_argument");
  EXPECT_EQ(json.error().message, "save_bytes takes raw bytes");
}

TEST(RawArgs, SaveExportForms) {
  struct Case {
    fw::InvokeBody body;
    fw::Headers headers;
    // The expected name when `ok` is true, otherwise the complete error text.
    std::string name_or_error;
    std::string bytes;  // empty with an error
    bool ok;
  };
  // With a raw body, a missing or non-ASCII header is an error, but a readable one that does not
  // decode ("%zz") still gives "nuvra". In the JSON form, an element must be an integer from 0 to
  // 255, so 256, -1 and 1.5 are each refused.
  const std::vector<Case> cases = {
      {raw("%PDF"), {{"x-nuvra-file-name", "a%20b.pdf"}}, "a b.pdf", "%PDF", true},
      {raw("%PDF"), {{"x-nuvra-file-name", "%zz"}}, "nuvra", "%PDF", true},
      {raw("%PDF"), {}, "Invalid export filename", "", false},
      {raw("%PDF"), {{"x-nuvra-file-name", "caf\xc3\xa9.pdf"}}, "Invalid export filename", "", false},
      {Json{{"fileName", "a.pdf"}, {"bytes", {37, 80, 68, 70}}, {"extra", 1}}, {}, "a.pdf", "%PDF", true},
      {Json::array({"a.pdf", {37}}), {}, "a.pdf", "%", true},
      {Json{{"fileName", "a.pdf"}}, {}, "missing field `bytes`", "", false},
      {Json{{"bytes", {1}}}, {}, "missing field `fileName`", "", false},
      {Json{{"fileName", "a.pdf"}, {"bytes", {256}}}, {}, "invalid value: integer `256`, expected u8", "", false},
      {Json{{"fileName", "a.pdf"}, {"bytes", {-1}}}, {}, "invalid value: integer `-1`, expected u8", "", false},
      {Json{{"fileName", "a.pdf"}, {"bytes", {1.5}}}, {}, "invalid type: floating point `1.5`, expected u8", "", false},
      {Json{{"fileName", "a.pdf"}, {"bytes", "AAA="}},
       {},
       "invalid type: string \"AAA=\", expected a sequence",
       "",
       false},
      {Json{{"fileName", nullptr}, {"bytes", {1}}}, {}, "invalid type: null, expected a string", "", false},
      {Json::array({"a.pdf"}), {}, "invalid length 1, expected struct LegacyExport with 2 elements", "", false},
      {Json("x"), {}, "invalid type: string \"x\", expected struct LegacyExport", "", false},
  };
  for (const auto& c : cases) {
    auto a = save_export_args(c.body, c.headers);
    if (c.ok) {
      ASSERT_TRUE(a) << a.error();
      EXPECT_EQ(a->name, c.name_or_error);
      // Only contents are compared: these JSON bodies hold arrays of numbers, which leave no byte
      // buffer to point into.
      auto b = a->bytes();
      EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes);
    } else {
      ASSERT_FALSE(a) << c.name_or_error;
      EXPECT_EQ(a.error(), c.name_or_error);
    }
  }
}

TEST(RawArgs, SaveExportUsesTheBytesTheBridgeReadInPlace) {
  // The options store just its address, so it must stay alive while read_json runs.
  static const rt::CallByteArrays kAtTop{};
  rt::JsonReadOptions o;
  o.byte_arrays = &kAtTop;
  for (const char* text : {R"({"fileName":"a.pdf","bytes":[37,80,68,70]})", R"(["a.pdf",[37,80,68,70]])"}) {
    auto read = rt::read_json(text, o);
    ASSERT_TRUE(read);
    const fw::InvokeBody body(std::move(*read));
    auto a = save_export_args(body, {});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->name, "a.pdf");
    const fw::Json& j = std::get<fw::Json>(body);
    // get_binary throws on an ordinary array, so this also checks that the reader turned the
    // numbers into bytes.
    const auto& bytes = (j.is_array() ? j[1] : j["bytes"]).get_binary();
    EXPECT_EQ(a->bytes().data(), bytes.data()) << text;
    EXPECT_EQ(std::string(a->bytes().begin(), a->bytes().end()), "%PDF");
  }
}

}  // namespace
}  // namespace nuvra::local_files
