#include <fstream>

#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

void native_media_peaks(fw::CommandCall& call) {
  const std::string key = call.text("key");
  if (!is_media_key(key)) return call.reject(fw::CommandError::make("invalid_key", "not a media key"));
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  std::optional<fw::Bytes> bytes;
  try {
    bytes =
        rt::Runtime::instance().run_blocking([path = peaks_path((*service)->root, key)]() -> std::optional<fw::Bytes> {
          std::ifstream in(path, std::ios::binary);
          if (!in) return std::nullopt;
          fw::Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          if (in.bad()) return std::nullopt;
          return b;
        });
  } catch (...) {
  }
  if (!bytes) return call.reject(fw::CommandError::make("not_found", "no peaks for this media"));
  call.resolve_bytes(std::move(*bytes));
}

}  // namespace nuvra::native_media
