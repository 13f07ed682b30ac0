// The local-files commands, as the dispatcher's table calls them.
#pragma once

#include "framework/command_args.h"

namespace nuvra::local_files {

void open_path(fw::CommandCall& call);
void reveal_in_folder(fw::CommandCall& call);
void save_bytes(fw::CommandCall& call);
void save_export_file(fw::CommandCall& call);
void save_url_to_dir(fw::CommandCall& call);
void pick_directory(fw::CommandCall& call);
void pick_local_media(fw::CommandCall& call);
void read_local_media(fw::CommandCall& call);
void set_watch_folder(fw::CommandCall& call);

}  // namespace nuvra::local_files
