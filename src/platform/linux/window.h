// Native windows: a GtkWindow holding one webview, made from a WindowConfig,
// with the window operations, the geometry the window-state plugin stores
// and restores, the background colour, and the desktop's window events
// (close requests, moves and resizes, focus) passed to the host.
#pragma once

#ifndef NUVRA_BUILDING_PLATFORM_LINUX
#error "platform/linux/window.h is private to nuvra_platform_linux"
#endif

#include "platform/linux/core.h"
#include "platform/window.h"

namespace nuvra::platform::linux_gtk {

Expected<void, std::string> create_native_window(Core& core, GtkApplication* app, const WindowConfig& cfg);
Expected<void, std::string> native_window_op(NativeWindow& w, WindowOp op);
WindowGeometry native_window_state(const NativeWindow& w);
void apply_native_geometry(NativeWindow& w, const WindowGeometry& g);
// The window's own background (what shows before the webview paints), and
// the webview's.
void set_native_window_background(NativeWindow& w, Rgba c);
void set_native_webview_background(NativeWindow& w, Rgba c);

}  // namespace nuvra::platform::linux_gtk
