#!/usr/bin/python3
"""A tray host, a notification service and a dock on the session bus, for e2e tests.

Owns org.kde.StatusNotifierWatcher (records the items that register) and
org.freedesktop.Notifications (records each notification), and listens to
launcher-entry updates as a dock does. Commands on stdin, one per line;
answers as JSON lines on stdout:
  items                     -> {"items": [...]}
  props                     -> the first item's properties
  menu                      -> the first item's menu: [{"id":N,"label":..,"type":..}]
  click <label>             -> sends the menu item a "clicked" event
  secondary                 -> the item's SecondaryActivate (a middle click)
  notifications             -> {"notifications": [{"app":..,"summary":..,"body":..}]}
  launcher                  -> {"launcher": [{"path":..,"app":..,"props":{..}}]}  (Update signals)

With --color-scheme N it also plays the desktop portal's appearance setting
(1 dark, 2 light, 0 no preference). With --file-chooser it plays the
portal's file chooser, which answers what the last "choose" set:
  choose ["/path", ...] | choose cancel  -> {"choose": ...}
  dialogs                                -> {"dialogs": [{"method":..,"title":..,"options":{..}}]}
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

PORTAL_XML = """
<node><interface name="org.freedesktop.portal.Settings">
  <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
</interface></node>"""

CHOOSER_XML = """
<node><interface name="org.freedesktop.portal.FileChooser">
  <method name="OpenFile">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
  <method name="SaveFile">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
  </method>
  <property name="version" type="u" access="read"/>
</interface></node>"""

file_chooser = "--file-chooser" in sys.argv
choice = None  # list of paths, or None: cancelled
dialogs = []
color_scheme = None
if "--color-scheme" in sys.argv:
    color_scheme = int(sys.argv[sys.argv.index("--color-scheme") + 1])

items = []  # (bus name, object path)
notifications = []
launcher = []
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()


def on_launcher_update(conn, sender, path, iface, signal, params):
    app, props = params.unpack()
    launcher.append({"path": path, "app": app, "props": props})


# Before the names are asked for: by "ready" the bus has the match rule.
bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None, Gio.DBusSignalFlags.NONE,
                     on_launcher_update)


def on_watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # Either a bus name or an object path of the caller.
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(item)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
    invocation.return_value(None)


def on_watcher_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [a + b for a, b in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_notify_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, _, _, summary, body, _, _, _ = params.unpack()
        notifications.append({"app": app, "summary": summary, "body": body})
        invocation.return_value(GLib.Variant("(u)", (len(notifications),)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("mock", "nuvra", "1", "1.2")))
    else:
        invocation.return_value(None)


def export(xml, path, call, get=None):
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    bus.register_object(path, node.interfaces[0], call, get, None)


def on_portal_call(conn, sender, path, iface, method, params, invocation):
    namespace, key = params.unpack()
    if namespace != "org.freedesktop.appearance" or key != "color-scheme":
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        return
    value = GLib.Variant("u", color_scheme)
    # "Read" wraps the value once more.
    invocation.return_value(GLib.Variant("(v)", (value if method == "ReadOne" else GLib.Variant("v", value),)))


def plain(v):
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, bytes):
        return v.decode(errors="replace").rstrip("\0")
    return v


def on_chooser_call(conn, sender, path, iface, method, params, invocation):
    parent, title, options = params.unpack()
    dialogs.append({"method": method, "title": title, "options": plain(options)})
    token = options.get("handle_token", "t")
    handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
    invocation.return_value(GLib.Variant("(o)", (handle,)))

    def respond():
        if choice is None:
            # As the portal sends it: GTK 3 reads "uris" even from a cancel.
            args = GLib.Variant("(ua{sv})", (1, {"uris": GLib.Variant("as", [])}))
        else:
            uris = [GLib.filename_to_uri(p, None) for p in choice]
            args = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", uris)}))
        conn.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", args)
        return False

    GLib.timeout_add(50, respond)


export(WATCHER_XML, "/StatusNotifierWatcher", on_watcher_call, on_watcher_get)
if file_chooser:
    export(CHOOSER_XML, "/org/freedesktop/portal/desktop", on_chooser_call, lambda *a: GLib.Variant("u", 3))
if color_scheme is not None:
    export(PORTAL_XML, "/org/freedesktop/portal/desktop", on_portal_call)
export(NOTIFY_XML, "/org/freedesktop/Notifications", on_notify_call)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_props():
    name, path = items[0]
    v = call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    return {k: (v if isinstance(v, (str, int, bool)) else str(v)) for k, v in v.unpack()[0].items()}


def menu_layout():
    name, _ = items[0]
    menu_path = item_props()["Menu"]
    layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
    out = []
    for child in layout[1][2]:
        cid, props, _ = child
        out.append({"id": cid, "label": props.get("label", ""), "type": props.get("type", "standard")})
    return name, menu_path, out


def command(line):
    words = line.split(" ", 1)
    try:
        if words[0] == "items":
            return {"items": [a + b for a, b in items]}
        if not items and words[0] in ("props", "menu", "click", "secondary"):
            return {"error": "no item registered"}
        if words[0] == "props":
            return item_props()
        if words[0] == "menu":
            return {"menu": menu_layout()[2]}
        if words[0] == "click":
            name, menu_path, entries = menu_layout()
            target = [e for e in entries if e["label"] == words[1]]
            if not target:
                return {"error": "no item " + words[1]}
            call(name, menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (target[0]["id"], "clicked", GLib.Variant("i", 0), 0)), None)
            return {"clicked": words[1]}
        if words[0] == "secondary":
            name, path = items[0]
            call(name, path, "org.kde.StatusNotifierItem", "SecondaryActivate", GLib.Variant("(ii)", (0, 0)), None)
            return {"secondary": True}
        if words[0] == "notifications":
            return {"notifications": notifications}
        if words[0] == "launcher":
            return {"launcher": launcher}
        if words[0] == "choose":
            global choice
            choice = None if words[1] == "cancel" else json.loads(words[1])
            return {"choose": choice}
        if words[0] == "dialogs":
            return {"dialogs": dialogs}
        return {"error": "unknown command"}
    except GLib.Error as e:
        return {"error": e.message}


def reader():
    for line in sys.stdin:
        line = line.strip()
        done = threading.Event()
        result = {}

        def run():
            result.update(command(line))
            done.set()
            return False

        GLib.idle_add(run)
        done.wait()
        print(json.dumps(result), flush=True)
    GLib.idle_add(loop.quit)


def on_names(*_):
    print(json.dumps({"ready": True}), flush=True)
    threading.Thread(target=reader, daemon=True).start()


owned = []


names = ["org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"]
if color_scheme is not None or file_chooser:
    names.append("org.freedesktop.portal.Desktop")


def acquired(conn, name):
    owned.append(name)
    if len(owned) == len(names):
        on_names()


for n in names:
    Gio.bus_own_name_on_connection(bus, n, Gio.BusNameOwnerFlags.NONE, acquired, None)
loop.run()
