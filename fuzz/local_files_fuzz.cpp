// The local files' readers of outside input on arbitrary bytes: the record
// "native-paths.json", percent-decoding of header values and the file-name
// sanitiser. Besides not crashing: a record that parses serialises and parses
// back to the same lists; a sanitised name is one non-empty path component
// within the byte cap, never "." or "..", and sanitising it again changes
// nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local_files/name_rules.h"
#include "local_files/record.h"
#include "local_files/sanitize.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_record(std::string_view text) {
  auto rec = nuvra::local_files::parse_stored_record(text);
  if (!rec) return;
  auto again = nuvra::local_files::serialize_stored_record(rec->roots, rec->written);
  if (!again) return;  // a path that is not UTF-8 is not written
  auto back = nuvra::local_files::parse_stored_record(*again);
  require(back && back->roots == rec->roots && back->written == rec->written);
}

void check_name(std::string_view requested) {
  using namespace nuvra::local_files;
  std::string name = sanitize_file_name(requested);
  require(!name.empty() && name.size() <= kMaxNameBytes);
  require(name != "." && name != "..");
  require(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  require(name.find('\0') == std::string::npos);
  require(sanitize_file_name(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check_record(in);
  check_name(in);
  check_name(nuvra::local_files::percent_decode(in));
  return 0;
}
