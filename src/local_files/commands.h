// The local-files commands, as the dispatcher's table calls them.
#pragma once

#include "framework/command_args.h"
#include "runtime/task.h"

namespace nuvra::local_files {

void open_path(fw::CommandCall& call);
void reveal_in_folder(fw::CommandCall& call);
rt::Task<void> save_bytes(fw::CommandCall& call);
rt::Task<void> save_export_file(fw::CommandCall& call);
rt::Task<void> pick_directory(fw::CommandCall& call);
rt::Task<void> pick_local_media(fw::CommandCall& call);
rt::Task<void> read_local_media(fw::CommandCall& call);
void set_watch_folder(fw::CommandCall& call);

}  // namespace nuvra::local_files
