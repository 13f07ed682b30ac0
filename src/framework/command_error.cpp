#include "framework/command_error.h"

#include <algorithm>
#include <cctype>

namespace nuvra::fw {

Json serialize_command_error(const CommandError& e) {
  Json j = Json::object();
  // nlohmann's object keeps keys sorted; "code" < "message" < "status" is
  // already the order the page expects.
  j["code"] = e.code;
  j["message"] = e.message;
  if (e.status) j["status"] = *e.status;
  return j;
}

Json CommandError::to_json() const { return serialize_command_error(*this); }

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &h.value;
    }
  }
  return nullptr;
}

}  // namespace nuvra::fw
