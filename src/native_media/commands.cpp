/*
 * Answers each of these commands at once through fw::reject_unavailable, reading no argument and
 * starting no work.
 */
#include "native_media/commands.h"

#include "framework/unavailable.h"

namespace nuvra::native_media {

void media_cache_get(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_request(fw::CommandCall& call) { fw::reject_unavailable(call); }
void native_media_image(fw::CommandCall& call) { fw::reject_unavailable(call); }

}  // namespace nuvra::native_media
