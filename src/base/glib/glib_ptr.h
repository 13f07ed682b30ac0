// GLib values held by C++ objects, for every library that calls GLib. A
// local holds its reference through g_autoptr / g_autofree / g_autolist; a
// reference that lives in a struct or a class (one kept across callbacks, a
// source attached to a loop) or leaves the function that took it is held
// here, so that it is given back once, on every path.
#pragma once

#include <glib-object.h>

#include <memory>

namespace nuvra::glib {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// One reference to a GObject (a full one: sink a floating reference first).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

// A list holding one reference to each of its GObjects.
using GObjectList = std::unique_ptr<GList, GObjectListFree>;

struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GSourceEnd {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

// A source this program made and attached: detached from its context, then
// given back.
using OwnedSource = std::unique_ptr<GSource, GSourceEnd>;

}  // namespace nuvra::glib
