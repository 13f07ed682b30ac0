#include "framework/command_error.h"

#include "runtime/text.h"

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

}  // namespace nuvra::fw
