// render_capabilities: the probe of the runtime's FFmpeg, on the blocking pool.
#include <exception>

#include "framework/app.h"
#include "render/commands.h"
#include "render_runtime/capabilities.h"
#include "render_runtime/runtime_resources.h"
#include "runtime/runtime.h"

namespace nuvra::render {

rt::Task<void> render_capabilities(fw::CommandCall& call) {
  auto ffmpeg = render_runtime::render_runtime_ffmpeg(call.app());
  if (!ffmpeg) co_return call.reject_text(ffmpeg.error());
  // A std::exception from the awaited probe or from capabilities_json becomes a rejection, so the
  // call still gets an answer.
  try {
    // The lambda captures this string by value, so the probe on the pool thread has its own copy.
    const std::string path = ffmpeg->string();
    auto caps = co_await rt::blocking([path] { return render_runtime::probe_ffmpeg_capabilities(path); });
    call.resolve(capabilities_json(caps));
  } catch (const std::exception& e) {
    call.reject_text(e.what());
  }
}

}  // namespace nuvra::render
