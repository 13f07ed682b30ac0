// save_url_to_dir: auto-saving a finished generation from a media URL into
// the folder the page names, without a dialog.
#include "base/files/paths.h"
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/commands.h"
#include "gateway/download/download.h"
#include "gateway/download/url_policy.h"
#include "local_files/auto_save.h"
#include "local_files/folder_rules.h"
#include "local_files/registry.h"
#include "runtime/runtime.h"

namespace nuvra::gateway {

rt::Task<void> save_url_to_dir(fw::CommandCall& call) {
  auto origins = api::api_origins_of(call.app());
  if (!origins) co_return call.reject_text(fw::kApiOriginsBusy);
  auto policy = effective_media_hosts(*origins);
  if (!policy) co_return call.reject_text(policy.error());
  const std::string url = call.text("url");
  if (auto checked = check_url_policy(*policy, url); !checked) {
    co_return call.reject_text(checked.error().code_message());
  }

  const auto launch = local_files::launch_folders_from_env();
  auto target = co_await rt::blocking(
      [&] { return local_files::reserve_auto_save_target(call.text("dir"), call.text("fileName"), launch); });
  if (!target) co_return call.reject_text(target.error().code_message());

  // The download replaces the placeholder by a rename inside the open
  // folder; on failure it leaves no part file, and the placeholder goes too.
  if (auto done = co_await download_to_file(url, *policy, target->folder, target->name); !done) {
    co_await rt::blocking([&] { target->placeholder.remove(); });
    co_return call.reject_text(done.error().error.code_message());
  }
  if (auto still = co_await rt::blocking([&] { return local_files::confirm_auto_save_target(*target, launch); });
      !still) {
    co_return call.reject_text(still.error().code_message());
  }
  local_files::remember_written_file(call.app().state(), target->path);
  call.resolve(files::display_path(target->path));
}

}  // namespace nuvra::gateway
