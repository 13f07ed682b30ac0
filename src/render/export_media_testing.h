// Test seam of render/export_media.h: job folders after the program's end.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/export_media_testing.h is private to nuvra_render"
#endif

namespace nuvra::render {

// Folders may be made again after end_export_media.
void allow_export_media_again_for_tests();

}  // namespace nuvra::render
