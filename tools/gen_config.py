#!/usr/bin/env python3
"""Turns config/ into one C++ file that builds the program's configuration.

Usage: gen_config.py <config dir> <output .cpp> [--development]

Resolves the capability of the window "main" through the permission manifests
into the sorted grant list, fills the host roles into both security policies,
and decodes the first icon into RGBA pixels. Nothing is read at run time.
"""
import base64
import hashlib
import json
import os
import struct
import sys
import zlib

CSP_ORDER = ["base-uri", "connect-src", "default-src", "font-src", "form-action", "frame-src", "img-src",
             "media-src", "object-src", "script-src", "style-src", "worker-src"]


def fail(msg):
    sys.stderr.write("gen_config: " + msg + "\n")
    sys.exit(1)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def decode_png_rgba(path):
    """A minimal PNG reader: 8-bit RGBA, not interlaced (what config/icons holds)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(path + " is not a PNG file")
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, t = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if t == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype != 6 or interlace:
                fail(path + ": only 8-bit RGBA, non-interlaced icons are supported")
        elif t == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride, out, prev = w * 4, bytearray(), bytearray(w * 4)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out += line
        prev = line
    return w, h, bytes(out)


def cpp_str(s):
    out = '"'
    for ch in s.encode("utf-8"):
        if ch in (0x22, 0x5C):
            out += "\\" + chr(ch)
        elif 0x20 <= ch < 0x7F:
            out += chr(ch)
        else:
            out += "\\x%02x\"\"" % ch
    return out + '"'


def perm_name(cmd):
    return cmd.replace("_", "-")


def group_key(group):
    # "core:window" -> "window"; plugin groups keep their name.
    return group.split(":", 1)[1] if group.startswith("core:") else group


def resolve_grants(manifests, capability):
    """Expands the capability's permission ids into the granted command keys."""
    allow = {}  # "group:allow-x" -> [command]
    sets = {}   # "group:default" -> [permission ids]
    for group, m in manifests.items():
        if group.startswith("_"):
            continue
        for cmd in m.get("commands", []):
            allow[group + ":allow-" + perm_name(cmd)] = [cmd]
        for extra in m.get("extra", {}):
            allow[group + ":" + extra] = []
        d = m.get("default")
        if d == "all":
            sets[group + ":default"] = [group + ":allow-" + perm_name(c) for c in m["commands"]]
        elif isinstance(d, list):
            sets[group + ":default"] = [p if ":" in p and not p.startswith("allow-") else group + ":" + p for p in d]

    granted = set()

    def expand(pid, depth=0):
        if depth > 8:
            fail("permission sets nest too deeply at " + pid)
        if pid in sets:
            for p in sets[pid]:
                expand(p, depth + 1)
        elif pid in allow:
            group = pid.rsplit(":", 1)[0]
            for cmd in allow[pid]:
                granted.add("plugin:" + group_key(group) + "|" + cmd)
        else:
            fail("unknown permission " + pid)

    for pid in capability["permissions"]:
        expand(pid)
    return sorted(granted)


def fill_roles(src, roles):
    for k, v in roles.items():
        src = src.replace("{" + k + "}", v)
    if "{" in src:
        fail("unfilled host role in " + src)
    return src


def main():
    if len(sys.argv) < 3:
        fail("usage: gen_config.py <config dir> <output .cpp> [--development]")
    cfg_dir, out_path = sys.argv[1], sys.argv[2]
    development = "--development" in sys.argv[3:]
    app = load(os.path.join(cfg_dir, "app.json"))
    hosts = load(os.path.join(cfg_dir, "hosts.json"))
    sec = load(os.path.join(cfg_dir, "security.json"))
    manifests = load(os.path.join(cfg_dir, "permissions", "manifests.json"))
    capability = load(os.path.join(cfg_dir, "permissions", "main.json"))

    style_hash = "'sha256-" + base64.b64encode(hashlib.sha256(sec["admittedInlineStyle"].encode()).digest()).decode() + "'"
    roles = {k: v for k, v in hosts.items() if not k.startswith("_")}
    roles["admittedInlineStyleHash"] = style_hash

    prod = {d: [fill_roles(s, roles) for s in sec["production"][d]] for d in CSP_ORDER}
    dev = {d: list(v) for d, v in prod.items()}
    for d, extra in sec["developmentExtra"].items():
        dev[d] += extra
    for d, repl in sec["developmentReplace"].items():
        dev[d] = list(repl)
    if sorted(prod) != sorted(CSP_ORDER):
        fail("the production policy must have exactly the twelve directives")

    upd = app["plugins"]["updater"]
    pubkey = upd["pubkey"]
    if pubkey.startswith("@"):
        pubkey = open(os.path.join(cfg_dir, pubkey[1:]), encoding="ascii").read().strip()
    try:
        decoded = base64.b64decode(pubkey, validate=True).decode("ascii")
    except Exception:
        fail("the updater public key is not Base64")
    if "minisign public key" not in decoded:
        fail("the updater public key is not a minisign public key file")
    endpoints = [e.replace("{api}", hosts["api"]).replace("{web}", hosts["web"]) for e in upd["endpoints"]]

    grants = resolve_grants(manifests, capability)
    win = app["windows"][0]
    viewer = app["viewerWindow"]
    icon_w, icon_h, icon_px = decode_png_rgba(os.path.join(cfg_dir, app["icons"][0]))
    ws = app["plugins"]["window-state"]

    o = []
    w = o.append
    w("// Generated from config/ by tools/gen_config.py. Do not edit.")
    w('#include "framework/config.h"')
    w("namespace nuvra::fw {")
    w("namespace {")
    w("const unsigned char kIcon[] = {" + ",".join(str(b) for b in icon_px) + "};")
    w("fw::Config build() {")
    w("  fw::Config c;")
    w("  c.product_name = %s;" % cpp_str(app["productName"]))
    w("  c.version = %s;" % cpp_str(app["version"]))
    w("  c.identifier = %s;" % cpp_str(app["identifier"]))
    w("  c.package_name = %s;" % cpp_str(app["package"]["name"]))
    w("  c.package_version = %s;" % cpp_str(app["package"]["version"]))
    w("  c.authors = %s;" % cpp_str(app["package"]["authors"]))
    w("  c.description = %s;" % cpp_str(app["package"]["description"]))
    w("  c.user_agent = %s;" % cpp_str(app["userAgent"]))
    w("  c.development = %s;" % ("true" if development else "false"))
    w("  c.dev_url = %s;" % cpp_str(app["build"]["devUrl"]))
    w("  c.frontend_dist = %s;" % cpp_str(app["build"]["frontendDist"]))
    w("  auto& m = c.main_window;")
    w("  m.label = %s; m.title = %s; m.url = %s;" % (cpp_str(win["label"]), cpp_str(win["title"]), cpp_str(win["url"])))
    w("  m.width = %d; m.height = %d; m.min_width = %d; m.min_height = %d;" %
      (win["width"], win["height"], win["minWidth"], win["minHeight"]))
    w("  m.center = %s; m.visible = %s; m.decorations = %s; m.resizable = %s; m.drag_drop = %s;" %
      tuple("true" if win[k] else "false" for k in ("center", "visible", "decorations", "resizable", "dragDropEnabled")))
    w("  m.background = platform::Rgba{%d, %d, %d, %d};" % tuple(win["backgroundColor"]))
    w("  c.viewer_window = fw::ViewerWindow{%s, %d, %d, %d, %d, %s, %s};" %
      (cpp_str(viewer["labelPrefix"]), viewer["width"], viewer["height"], viewer["minWidth"], viewer["minHeight"],
       cpp_str(viewer["title"]), "true" if viewer["alwaysOnTop"] else "false"))
    for name, pol in (("csp_production", prod), ("csp_development", dev)):
        for d in CSP_ORDER:
            w("  c.%s.directives.push_back({%s, {%s}});" % (name, cpp_str(d), ", ".join(cpp_str(s) for s in pol[d])))
    for s in app["plugins"]["deep-link"]["desktop"]["schemes"]:
        w("  c.deep_link_schemes.push_back(%s);" % cpp_str(s))
    for e in endpoints:
        w("  c.updater_endpoints.push_back(%s);" % cpp_str(e))
    w("  c.updater_pubkey = %s;" % cpp_str(pubkey))
    w("  c.hosts = fw::HostRoles{%s};" % ", ".join(cpp_str(x) for x in (
        hosts["api"], hosts["web"], "https://" + hosts["authDb"], "https://" + hosts["extraDb"],
        "https://" + hosts["mediaStorage"], hosts["objectStoragePattern"], hosts["stockCdnHost"],
        hosts["userContentImageDomain"], hosts["stockPhotoHost"], hosts["stockVideoHost"])))
    w("  c.builtin_media_host_patterns = {%s, %s};" % (cpp_str(hosts["objectStoragePattern"]), cpp_str(hosts["stockCdnHost"])))
    w("  c.window_state_file = %s; c.window_state_flags = %d;" % (cpp_str(ws["file"]), ws["flags"]))
    for group, mf in manifests.items():
        if group.startswith("_"):
            continue
        d = mf.get("default")
        dset = [("allow-" + perm_name(x)) for x in mf["commands"]] if d == "all" else (d or [])
        w("  c.manifests.push_back(fw::PermissionManifest{%s, {%s}, {%s}, %s, {%s}});" % (
            cpp_str(group), ", ".join(cpp_str(x) for x in mf.get("commands", [])),
            ", ".join(cpp_str(x) for x in mf.get("extra", {})), "true" if d is not None else "false",
            ", ".join(cpp_str(x) for x in dset)))
    wins = ", ".join(cpp_str(x) for x in capability["windows"])
    local = "true" if capability.get("local", True) else "false"
    for g in grants:
        w("  c.grants.push_back(fw::Grant{%s, {%s}, %s});" % (cpp_str(g), wins, local))
    w("  c.icon_rgba.assign(kIcon, kIcon + sizeof kIcon); c.icon_width = %d; c.icon_height = %d;" % (icon_w, icon_h))
    w("  return c;")
    w("}")
    w("}  // namespace")
    w("const fw::Config& compiled_config() {")
    w("  static const fw::Config c = build();")
    w("  return c;")
    w("}")
    w("}  // namespace nuvra::fw")
    text = "\n".join(o) + "\n"
    if os.path.exists(out_path) and open(out_path, encoding="utf-8").read() == text:
        return
    with open(out_path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
