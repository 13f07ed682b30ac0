#include <memory>

#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/eviction.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

// Runs on the main thread; the cache scan goes to the blocking pool and the
// call is answered from there, so a large cache never stalls the windows.
void native_media_overview(fw::CommandCall& call) {
  auto service = native_media_state(call.app());
  if (!service) return call.reject(service.error());
  fw::Json assets = fw::Json::array();
  if (auto g = (*service)->entries.lock()) {
    for (const auto& [key, e] : **g) assets.push_back(serialize_media_entry(e));
  }
  const Settings settings = read_native_media_settings(**service);
  auto held = std::make_shared<fw::CommandCall>(std::move(call));
  rt::Runtime::instance().spawn_blocking(
      [held, root = (*service)->root, assets = std::move(assets), settings]() mutable {
        fw::Json out = fw::Json::object();
        out["assets"] = std::move(assets);
        out["settings"] = serialize_media_settings(settings);
        out["cacheBytes"] = total_bytes(scan_cache_usage(root));
        held->resolve(std::move(out));
      });
}

}  // namespace nuvra::native_media
