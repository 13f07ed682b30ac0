// A window created hidden keeps its webview in an offscreen window of its
// size until it is first shown. WebKit counts a view there as visible, so the
// page lays out, paints and runs its animation frames before the window is on
// screen, and a page that asks to be shown once it has drawn asks within a
// frame or two of its first layout; a view in a hidden window draws nothing.
// The first show moves the view into its window.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/stage.h is private to nuvra_platform_linux"
#endif

#include "platform/linux/core.h"

namespace nuvra::platform::linux_gtk {

// Whether this WebKitGTK realises a view in an offscreen window safely.
bool can_stage_views();

// Puts the window's view into a new offscreen window of the window's size.
void stage_view(NativeWindow& w);

// The offscreen window follows the size the window will open at.
void fit_stage(NativeWindow& w, int width, int height);

// Moves a staged view into its window (nothing when it is there already);
// background colours are taken again once the page has drawn there.
void unstage_view(NativeWindow& w);

// The window is going: its staged view goes with it.
void drop_stage(NativeWindow& w);

}  // namespace nuvra::platform::linux_gtk
