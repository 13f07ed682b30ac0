#include "shell/app_main.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/files/part_file.h"
#include "framework/app.h"
#include "framework/compiled.h"
#include "framework/plugins.h"
#include "gateway/api/state.h"
#include "local_files/state.h"
#include "media_upload/state.h"
#include "native_media/commands.h"
#include "native_media/state.h"
#include "render/export_media.h"
#include "render/state.h"
#include "render/worker.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "shell/desktop_events.h"
#include "shell/dispatcher.h"
#include "shell/setup.h"

namespace nuvra::shell {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// A fatal stop: one line on standard error and status 101, without running
// static destructors under threads that are still working.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

struct ContextJob {
  const fw::Config* config = nullptr;
  std::string error;
};

void* build_config_on_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  // An exception must not leave the thread (that would abort).
  try {
    job->config = &fw::compiled_config();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The end of the program, on every road out (quit, end of input, a closed
// session or a signal, restart): downloads and saves still under way leave
// neither their part files nor their reserved names behind, no tool it
// started (FFmpeg, the renderer worker) runs on, then no encode or analysis
// leaves its part file in the media cache and the exports it ends leave none
// of their library media; calls waiting for the answer budget or a permit
// leave their queues.
void end_of_program(fw::App& app) {
  rt::Runtime::instance().ending().cancel();
  files::end_unfinished_writes();
  rt::end_child_processes();
  if (auto media = app.state().get<native_media::NativeMediaState>()) native_media::end_native_media(*media);
  render::end_export_media();
}

}  // namespace

const fw::Config& build_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, build_config_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) fatal("the generated context failed during its creation: " + job.error);
  return *job.config;
}

fw::Builder assemble_builder() {
  (void)gateway::api::default_client_context();
  fw::Builder builder;
  builder.plugin(fw::single_instance_plugin(open_files_handler))
      .plugin(fw::deep_link_plugin())
      .plugin(fw::notification_plugin())
      .plugin(fw::opener_plugin())
      .plugin(fw::dialog_plugin())
      .plugin(fw::process_plugin())
      .plugin(fw::updater_plugin())
      .plugin(fw::window_state_plugin(".window-state.json",
                                      fw::kStateSize | fw::kStatePosition | fw::kStateMaximized | fw::kStateFullscreen))
      .plugin(fw::global_shortcut_plugin(handle_global_shortcut));

  builder.manage(std::make_shared<local_files::WatchState>());
  builder.manage(std::make_shared<gateway::api::StreamCancels>());
  builder.manage(std::make_shared<gateway::api::ApiOrigins>());
  builder.manage(std::make_shared<media_upload::UploadState>());
  builder.manage(std::make_shared<render::RenderJobs>());
  builder.manage(std::make_shared<native_media::NativeMediaState>());

  builder.register_asynchronous_uri_scheme_protocol(native_media::kMediaScheme,
                                                    native_media::spawn_media_scheme_handler);
  builder.on_window_event(handle_window_event)
      .on_webview_event(handle_webview_event)
      .setup(setup_app)
      .invoke_handler(invoke_handler);
  return builder;
}

int app_main(platform::Platform& platform, std::vector<std::string> args) {
  // The client context reads the version from the configuration, so the
  // configuration is built first, on its own thread.
  const fw::Config& config = build_context();
  // The runtime's timer thread, before anything needs it.
  try {
    (void)rt::Runtime::instance();
  } catch (const std::system_error& e) {
    fatal(std::string("error while running Nuvra Desktop: ") + e.what());
  }
  fw::Builder builder = assemble_builder();
  // The programs only: tests run many applications in one process.
  builder.on_exit(end_of_program);
  auto app = builder.build(config, fw::embedded_bundle(), platform, std::move(args));
  if (!app) fatal("error while running Nuvra Desktop: " + app.error());
  int code = (*app)->run();
  // No renderer outlives the program.
  render::kill_running_render_workers();
  return code;
}

}  // namespace nuvra::shell
