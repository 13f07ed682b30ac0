// save_url_to_dir: auto-saving a finished generation into a folder.
#include "framework/unavailable.h"
#include "local_files/commands.h"

namespace nuvra::local_files {

void save_url_to_dir(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::local_files
