/*
 * Checks the client context fields a caller supplies and swaps the result into the shared
 * ApiOrigins record. build_client_context starts from the defaults and overwrites each given field
 * once its check passes, returning at the first failure. apply_client_context calls it before
 * taking the lock, so bad arguments leave the stored context as it was.
 */
#include "gateway/client_context.h"

#include <algorithm>
#include <string_view>

namespace nuvra::gateway {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

bool valid_version(std::string_view v) {
  // The empty test must come first, since v[0] is read after it. "1.2.0-beta+3" passes, "-1" fails
  // on its first character.
  if (v.empty() || v.size() > 32 || !(is_alpha(v[0]) || is_digit(v[0]))) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// Commas are not allowed, so the list build_api_request joins with commas can be split again
// without doubt.
bool valid_capability(std::string_view c) {
  if (c.empty() || c.size() > 64 || !(is_lower(c[0]) || is_digit(c[0]))) return false;
  return std::all_of(c.begin(), c.end(),
                     [](char x) { return is_lower(x) || is_digit(x) || x == '.' || x == '_' || x == '-'; });
}

// Capitals, spaces and dots are refused, and unlike the other checks there is no rule for the
// first character.
bool valid_ui(std::string_view u) {
  if (u.empty() || u.size() > 160) return false;
  return std::all_of(u.begin(), u.end(), [](char x) { return is_lower(x) || is_digit(x) || x == ';' || x == '='; });
}

fw::CommandError invalid(const char* field) {
  return fw::CommandError::make("invalid_argument", std::string("invalid ") + field);
}

}  // namespace

Expected<api::ClientContext, fw::CommandError> build_client_context(const ClientContextArgs& args) {
  api::ClientContext ctx = api::default_client_context();
  if (args.surface) {
    if (*args.surface != "desktop" && *args.surface != "web") return make_unexpected(invalid("surface"));
    ctx.surface = *args.surface;
  }
  if (args.platform) {
    const std::string& p = *args.platform;
    if (p != "macos" && p != "linux" && p != "windows" && p != "desktop") return make_unexpected(invalid("platform"));
    ctx.platform = p;
  }
  if (args.version) {
    if (!valid_version(*args.version)) return make_unexpected(invalid("version"));
    ctx.version = *args.version;
  }
  if (args.capabilities) {
    std::vector<std::string> caps = *args.capabilities;
    // An empty list passes and sets the capabilities to none.
    if (!std::all_of(caps.begin(), caps.end(), [](const std::string& c) { return valid_capability(c); })) {
      return make_unexpected(invalid("capabilities"));
    }
    // unique drops only neighbouring repeats, so the list has to be sorted first.
    std::sort(caps.begin(), caps.end());
    caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
    // Counted after repeats are gone: 33 entries with one repeated become 32 and pass.
    if (caps.size() > kMaxCapabilities) return make_unexpected(invalid("capabilities"));
    ctx.capabilities = std::move(caps);
  }
  if (args.ui) {
    if (!valid_ui(*args.ui)) return make_unexpected(invalid("ui"));
    ctx.ui = *args.ui;
  }
  return ctx;
}

Expected<void, fw::CommandError> apply_client_context(api::ApiOrigins& state, const ClientContextArgs& args) {
  auto ctx = build_client_context(args);
  if (!ctx) return make_unexpected(ctx.error());
  // The guard is held through the assignment, so a reader that locks the record sees the old
  // context or the new one, not a mix.
  auto locked = state.record.lock();
  if (!locked) return make_unexpected(fw::CommandError::make("busy", fw::kBusy));
  (*locked)->client_context = std::move(*ctx);
  return {};
}

}  // namespace nuvra::gateway
