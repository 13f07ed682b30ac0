// The default interface: a title bar with a drag region and window buttons,
// the boot splash, bridge detection and the start-up handshake. It runs as an
// ordinary page too; native calls happen only when the bridge exists.
const bridge = window.__NUVRA__;
const isViewer = new URLSearchParams(location.search).has("viewer");

function invoke(cmd, args) {
  return bridge ? bridge.invoke(cmd, args || {}) : Promise.reject(new Error("no bridge"));
}

function titleBar() {
  const bar = document.createElement("div");
  bar.className = "titlebar";
  const drag = document.createElement("div");
  drag.className = "drag";
  drag.setAttribute("data-nuvra-drag-region", "");
  const mark = document.createElement("div");
  mark.className = "mark";
  mark.setAttribute("data-nuvra-drag-region", "");
  const title = document.createElement("span");
  title.className = "title";
  title.textContent = "Nuvra";
  title.setAttribute("data-nuvra-drag-region", "");
  drag.append(mark, title);
  bar.append(drag);
  if (bridge) {
    const buttons = [
      ["minimize", "\u2013", "plugin:window|minimize"],
      ["maximize", "\u25a1", "plugin:window|toggle_maximize"],
      ["close", "\u2715", "plugin:window|close"],
    ];
    for (const [cls, text, cmd] of buttons) {
      const b = document.createElement("button");
      b.className = cls;
      b.textContent = text;
      b.title = cls[0].toUpperCase() + cls.slice(1);
      b.addEventListener("click", () => invoke(cmd).catch(() => {}));
      bar.append(b);
    }
  }
  return bar;
}

function render() {
  const root = document.getElementById("root");
  const main = document.createElement("main");
  const h = document.createElement("h1");
  h.textContent = "Nuvra";
  const p = document.createElement("p");
  p.textContent = bridge ? "Desktop shell ready." : "Running as a web page.";
  const status = document.createElement("div");
  status.className = "status";
  status.id = "status";
  main.append(h, p, status);
  // The version the bridge carries goes into the first frame: a change after
  // it would keep a second frame buffer in the program and in the web
  // process for as long as the window stays open.
  const known = bridge && bridge.metadata && bridge.metadata.version;
  if (known) status.textContent = "Version " + known;
  root.replaceChildren(titleBar(), main);
  if (bridge && !known) {
    invoke("plugin:app|version").then((v) => (status.textContent = "Version " + v)).catch(() => {});
  }
}

function handshake() {
  if (!bridge || isViewer) return;
  let done = false;
  const ready = (by) => {
    if (done) return;
    done = true;
    // Which of the two asked, for whoever looks at the page.
    document.documentElement.dataset.ready = by;
    invoke("app_ready").catch(() => {});
    invoke("plugin:window|show").catch(() => {});
    invoke("plugin:window|unminimize").catch(() => {});
    invoke("plugin:window|set_focus").catch(() => {});
  };
  // Once the first render has been drawn, or after 600 ms if no frame comes
  // (the program renders a hidden window's page offscreen, so frames do).
  requestAnimationFrame(() => requestAnimationFrame(() => ready("frame")));
  setTimeout(() => ready("timer"), 600);
}

render();
handshake();
if (bridge && !isViewer) {
  // The close button asks to close; the program answers with this event.
  bridge.event.listen("close-requested", () => invoke("hide_main_window").catch(() => {}));
}
