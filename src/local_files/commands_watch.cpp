#include "framework/unavailable.h"
#include "local_files/commands.h"

namespace nuvra::local_files {

void set_watch_folder(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::local_files
