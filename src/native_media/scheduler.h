// The per-key scheduler: one task per media key runs the due passes one
// after another, analysis before proxy, each admitted by the service's
// semaphores (two analyses and one proxy encode at a time, first come first
// served). A task waiting for a permit holds no thread.
#pragma once

#ifndef NUVRA_BUILDING_NATIVE_MEDIA
#error "native_media/scheduler.h is private to nuvra_native_media"
#endif

#include <memory>
#include <string>

namespace nuvra::native_media {

class MediaService;
struct MediaEntry;

// Analysis is due while idle or queued; the proxy while wanted, enabled, not
// known to lack video, and idle or queued.
bool analysis_due(const MediaEntry& e);
bool proxy_due(const MediaEntry& e, bool proxies_enabled);

// Starts the task for `key` (its entry's `scheduled` mark already set) and
// returns at once. The task clears the mark when it ends, after one last
// look under the entries lock: a request that arrived meanwhile with a step
// due and no cancel pending keeps it going.
void schedule_media_job(std::shared_ptr<MediaService> service, std::string key);

}  // namespace nuvra::native_media
