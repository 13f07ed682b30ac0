#include "framework/unavailable.h"
#include "local_files/commands.h"

namespace nuvra::local_files {

void pick_directory(fw::CommandCall& call) { fw::reject_unavailable(call); }
void pick_local_media(fw::CommandCall& call) { fw::reject_unavailable(call); }
void read_local_media(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::local_files
