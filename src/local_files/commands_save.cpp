#include "framework/unavailable.h"
#include "local_files/commands.h"

namespace nuvra::local_files {

void save_bytes(fw::CommandCall& call) { fw::reject_unavailable(call); }
void save_export_file(fw::CommandCall& call) { fw::reject_unavailable(call); }
void save_url_to_dir(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::local_files
