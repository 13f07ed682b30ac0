#include "framework/unavailable.h"
#include "local_files/commands.h"

namespace nuvra::local_files {

void open_path(fw::CommandCall& call) { fw::reject_unavailable(call); }
void reveal_in_folder(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::local_files
