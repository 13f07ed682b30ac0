/*
 * Builds the script that gives a page its bridge object, and the smaller scripts that later bring
 * it channel messages and app events. bridge_script fills a template whose code defines an object
 * under the callback name, with the functions messages and event; the batch functions and
 * app_event_script write calls to those two, so the names and argument order on both sides must
 * change together. Settings enter the script as JSON literals through js_value. Messages and event
 * payloads travel as JSON text inside a single-quoted string, escaped by append_script_string and
 * read in the page with JSON.parse.
 */
#include "platform/linux/bridge_script.h"

#include <cstdio>

#include "platform/linux/ipc_rules.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Placeholders: @KEY@ @CALLBACK@ @LABEL@ @VERSION@ @IPC@ @MEDIA@ (JSON values).
constexpr const char* kScript = R"JS((() => {
  "use strict";
  if (window.__NUVRA__) return;
  const KEY = @KEY@, CALLBACK = @CALLBACK@, LABEL = @LABEL@, VERSION = @VERSION@, IPC = @IPC@, MEDIA = @MEDIA@;
  const fetch = window.fetch.bind(window);
  const channels = new Map();
  const listeners = new Map();
  let nextListener = 1;
  const randomId = () => crypto.getRandomValues(new Uint32Array(1))[0];

  class Channel {
    constructor(onmessage) {
      do { this.id = randomId(); } while (channels.has(this.id));
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      Object.defineProperty(this, "_next", { value: 0, writable: true });
      Object.defineProperty(this, "_held", { value: new Map() });
      Object.defineProperty(this, "_waiters", { value: [], writable: true });
      channels.set(this.id, this);
    }
    _deliver(index, message) {
      if (index === this._next && this._held.size === 0) {
        this._next++;
        try { this.onmessage(message); } catch (e) { console.error(e); }
      } else {
        this._held.set(index, message);
        while (this._held.has(this._next)) {
          const m = this._held.get(this._next);
          this._held.delete(this._next);
          this._next++;
          try { this.onmessage(m); } catch (e) { console.error(e); }
        }
      }
      if (this._waiters.length) this._waiters = this._waiters.filter(([n, wake]) => (this._next >= n ? (wake(), false) : true));
    }
    _until(n) { return this._next >= n ? Promise.resolve() : new Promise((wake) => this._waiters.push([n, wake])); }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  const channelsIn = (value, out, depth) => {
    if (value instanceof Channel) out.push(value);
    else if (value && typeof value === "object" && depth < 4 && !ArrayBuffer.isView(value) && !(value instanceof ArrayBuffer))
      for (const k of Object.keys(value)) channelsIn(value[k], out, depth + 1);
    return out;
  };

  async function invoke(cmd, args = {}, options = {}) {
    const headers = { [@KEY_HEADER@]: KEY };
    const names = [];
    let own = options && options.headers;
    if (own instanceof Headers) own = Object.fromEntries(own.entries());
    if (own && typeof own === "object") {
      for (const [k, v] of Object.entries(own)) { headers[k] = String(v); names.push(k.toLowerCase()); }
    }
    if (names.length) headers[@NAMES_HEADER@] = names.join(",");
    let body, used = [];
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      used = channelsIn(args, [], 0);
      body = JSON.stringify(args === undefined ? {} : args);
      headers["Content-Type"] = "application/json";
    }
    try {
      const res = await fetch(IPC + encodeURIComponent(cmd), { method: "POST", body, headers });
      const type = res.headers.get("Content-Type") || "";
      let value;
      if (type.startsWith("application/octet-stream")) value = await res.arrayBuffer();
      else { const text = await res.text(); value = text.length ? JSON.parse(text) : null; }
      const counts = res.headers.get(@COUNTS_HEADER@);
      if (counts) {
        await Promise.all(counts.split(",").map((pair) => {
          const [id, n] = pair.split("=").map(Number);
          const ch = channels.get(id);
          return ch ? ch._until(n) : null;
        }));
      }
      if (res.status !== 200) throw value;
      return value;
    } finally {
      for (const ch of used) channels.delete(ch.id);
    }
  }

  const unlisten = (event, id) => { const m = listeners.get(event); if (m) m.delete(id); };
  const event = Object.freeze({
    listen(name, handler) {
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => unlisten(name, id));
    },
    once(name, handler) {
      let off;
      const p = event.listen(name, (e) => { off(); handler(e); });
      return p.then((f) => (off = f));
    },
    unlisten,
    emit: (name, payload) => invoke("plugin:event|emit", { event: name, payload }),
    emitTo: (target, name, payload) => invoke("plugin:event|emit_to", { target, event: name, payload }),
  });

  Object.defineProperty(window, CALLBACK, {
    value: Object.freeze({
      // Both take JSON text and read it with JSON.parse, so what arrives is
      // data: a member named "__proto__" stays a member.
      // "[channel, index, message, channel, index, message, ...]"
      messages(text) {
        const list = JSON.parse(text);
        for (let i = 0; i + 2 < list.length; i += 3) { const ch = channels.get(list[i]); if (ch) ch._deliver(list[i + 1], list[i + 2]); }
      },
      event(name, text) {
        const m = listeners.get(name);
        if (!m || m.size === 0) return;
        const payload = JSON.parse(text);
        for (const [id, fn] of [...m]) { try { fn({ event: name, id, payload }); } catch (e) { console.error(e); } }
      },
    }),
  });

  Object.defineProperty(window, "__NUVRA__", {
    value: Object.freeze({
      invoke,
      Channel,
      event,
      metadata: Object.freeze({
        currentWindow: { label: LABEL },
        currentWebview: { label: LABEL, windowLabel: LABEL },
        version: VERSION,
      }),
    }),
  });

  // Drag regions: pressing on an element marked as one moves the window; a
  // double press toggles maximize.
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute("data-nuvra-drag-region")) return;
    e.preventDefault();
    invoke(e.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(() => {});
  });

  // Links that ask for a new window go to the opener plugin (which the page
  // may not be granted); they never navigate the webview.
  document.addEventListener("click", (e) => {
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a || e.defaultPrevented) return;
    const url = a.href;
    if (!/^(https?:|mailto:|tel:)/i.test(url)) return;
    if (a.target === "_blank" || e.ctrlKey || e.shiftKey || e.metaKey) {
      e.preventDefault();
      invoke("plugin:opener|open_url", { url }).catch(() => {});
    }
  });

  // Media elements cannot play from a custom scheme here: their scheme URLs
  // go to the program's loopback media server, and read back unchanged.
  if (MEDIA.length) {
    const toServer = (v) => {
      if (typeof v !== "string") return v;
      for (const [from, to] of MEDIA) if (v.slice(0, from.length).toLowerCase() === from) return to + v.slice(from.length);
      return v;
    };
    const fromServer = (v) => {
      if (typeof v !== "string") return v;
      for (const [from, to] of MEDIA) if (v.startsWith(to)) return from + v.slice(to.length);
      return v;
    };
    const isMedia = (el) => el instanceof HTMLMediaElement || el instanceof HTMLSourceElement;
    for (const proto of [HTMLMediaElement.prototype, HTMLSourceElement.prototype]) {
      const d = Object.getOwnPropertyDescriptor(proto, "src");
      Object.defineProperty(proto, "src", {
        configurable: true, enumerable: d.enumerable,
        get() { return fromServer(d.get.call(this)); },
        set(v) { d.set.call(this, toServer(String(v))); },
      });
    }
    const cur = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentSrc");
    Object.defineProperty(HTMLMediaElement.prototype, "currentSrc", {
      configurable: true, enumerable: cur.enumerable, get() { return fromServer(cur.get.call(this)); },
    });
    const setAttribute = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (name, value) {
      if (isMedia(this) && String(name).toLowerCase() === "src") value = toServer(String(value));
      return setAttribute.call(this, name, value);
    };
    const fix = (el) => {
      if (!isMedia(el) || !el.hasAttribute("src")) return;
      const s = el.getAttribute("src"), m = toServer(s);
      if (m !== s) setAttribute.call(el, "src", m);
    };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === "attributes") fix(r.target);
        else for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          fix(n);
          n.querySelectorAll("video,audio,source").forEach(fix);
        }
      }
    }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
  }
})();
)JS";

// The search resumes behind the inserted text, so a value that contains its own placeholder is not
// expanded again and the loop ends. The placeholder must not be empty, as an empty one would match
// forever.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Appends JSON text with U+2028 and U+2029 (E2 80 A8, E2 80 A9) escaped:
// valid JSON either way, but line breaks in script source.
void append_script_safe(std::string& out, std::string_view json_text) {
  for (std::size_t at = 0;;) {
    const std::size_t e2 = json_text.find('\xE2', at);
    // An E2 with fewer than two bytes after it cannot begin a separator, nor can any later one, so
    // the rest goes out as it is. This also keeps the reads below inside the text.
    if (e2 == std::string_view::npos || e2 + 2 >= json_text.size()) {
      out.append(json_text.substr(at));
      return;
    }
    const char last = json_text[e2 + 2];
    // Other characters may begin with E2 too, such as the euro sign (E2 82 AC). Only the E2 is
    // copied here, and the search goes on from the byte after it.
    if (json_text[e2 + 1] != '\x80' || (last != '\xA8' && last != '\xA9')) {
      out.append(json_text.substr(at, e2 + 1 - at));
      at = e2 + 1;
      continue;
    }
    out.append(json_text.substr(at, e2 - at));
    out += last == '\xA8' ? "\\u2028" : "\\u2029";
    at = e2 + 3;
  }
}

}  // namespace

// Appends text for use inside a single-quoted script string; the quotes themselves are the
// caller's. Doubling the backslash lets JSON's own escapes survive: the two characters \n in JSON
// are written \\n, the script string turns them back into \n, and JSON.parse then reads a line
// break. Double quotes need no escape here.
void append_script_string(std::string& out, std::string_view text) {
  std::size_t at = 0;
  // Plain bytes are only passed over; the run from at up to i is copied when an escape is due. For
  // "it's" the quote at 2 copies "it", adds \' and sets at to 3, and the "s" goes out after the
  // loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* escaped;
    switch (text[i]) {
      case '\\': escaped = "\\\\"; break;
      case '\'': escaped = "\\'"; break;
      case '\n': escaped = "\\n"; break;
      case '\r': escaped = "\\r"; break;
      case '\xE2':
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9); other E2 sequences pass.
        if (i + 2 >= text.size() || text[i + 1] != '\x80' || (text[i + 2] != '\xA8' && text[i + 2] != '\xA9')) continue;
        // The script string itself decodes this escape, so JSON.parse sees the real character,
        // which JSON allows within a string.
        out.append(text.substr(at, i - at));
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        // Moves to the last of the three bytes; the loop's own step then goes past it.
        i += 2;
        at = i + 1;
        continue;
      default: continue;
    }
    out.append(text.substr(at, i - at));
    out += escaped;
    at = i + 1;
  }
  out.append(text.substr(at));
}

// The value as a script expression, quotes included for a string. Bytes that are not UTF-8 become
// U+FFFD, where the default handling would throw. Other characters stay unescaped in the dump, so
// js_text still has to deal with the line separators.
std::string js_value(const Json& v) { return js_text(v.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// Without an E2 byte there is nothing to escape, and the text is handed back without building a
// second string.
std::string js_text(std::string json_text) {
  if (json_text.find('\xE2') == std::string::npos) return json_text;
  std::string out;
  // An escape turns 3 bytes into 6, so the spare 16 cover five separators before the string has to
  // grow.
  out.reserve(json_text.size() + 16);
  append_script_safe(out, json_text);
  return out;
}

// The result can run twice in one page: the second run sees window.__NUVRA__ and leaves the first
// bridge in place.
std::string bridge_script(const BridgeSettings& s) {
  Json media = Json::array();
  // The page compares the lowercased start of a URL with from, so from must be in lower case to
  // match; the first matching pair wins. An empty map becomes [], and the script then leaves the
  // media elements alone.
  for (const auto& [from, to] : s.media_map) media.push_back(Json::array({from, to}));
  std::string out = kScript;
  // Values bring their own quotes, so the template has none around its placeholders. The closing @
  // keeps @KEY@ from matching inside @KEY_HEADER@.
  replace_all(out, "@KEY_HEADER@", js_value(std::string(kKeyHeader)));
  replace_all(out, "@NAMES_HEADER@", js_value(std::string(kHeaderNamesHeader)));
  replace_all(out, "@COUNTS_HEADER@", js_value(std::string(kChannelCountsHeader)));
  replace_all(out, "@KEY@", js_value(s.invoke_key));
  replace_all(out, "@CALLBACK@", js_value(s.callback));
  replace_all(out, "@LABEL@", js_value(s.label));
  replace_all(out, "@VERSION@", js_value(s.version));
  replace_all(out, "@IPC@", js_value(std::string(kIpcBase)));
  replace_all(out, "@MEDIA@", js_value(media));
  return out;
}

// Leaves both the script string and the JSON array open for the entries. The callback is pasted in
// as script, not quoted, so it must be an expression that names the object, such as a plain
// identifier.
std::string channel_batch_start(const std::string& callback) { return callback + ".messages('["; }

// Adds one channel, index, message triple, which the page reads three items at a time. Indexes
// must run from 0 without gaps in each channel: the page holds back index 2 until 1 has come, and
// a call whose answer carries a message count waits until that many have been delivered. A skipped
// index would therefore stall both.
void append_channel_batch_entry(std::string& batch, std::uint32_t channel, std::uint64_t index,
                                std::string_view json_text) {
  // The batch must come from channel_batch_start, since back() needs a character to look at. A
  // complete JSON value cannot end in an opening bracket, so this character marks only the empty
  // batch. Messages 1 and 2 on channel 7 give 7,0,1,7,1,2.
  if (batch.back() != '[') batch += ',';
  // At most 10 digits for the channel, 20 for the index, two commas and the closing zero make 33,
  // so the text is never cut and n is its true length.
  char digits[48];
  const int n = std::snprintf(digits, sizeof digits, "%u,%llu,", unsigned(channel), (unsigned long long)index);
  batch.append(digits, std::size_t(n));
  append_script_string(batch, json_text);
}

// Gives a call such as window["cb"]?.event("saved",'{"id":1}'); where the ?. makes it do nothing
// in a page without the bridge. The name is a literal of its own, so the page can look up
// listeners first and parse the payload only if there are some.
std::string app_event_script(const std::string& callback, const std::string& event, const Json& payload) {
  std::string out = "window[" + js_value(callback) + "]?.event(" + js_value(event) + ",'";
  append_script_string(out, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  out += "');";
  return out;
}

}  // namespace nuvra::platform::linux_gtk
