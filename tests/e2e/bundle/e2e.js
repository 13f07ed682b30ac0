// The e2e page: records the app events it receives; it never calls
// app_ready by itself (the tests decide when).
const events = [];
window.__e2e = { events, loaded: true };
const names = ["os-open-files", "deep-link", "close-requested", "tray-quick-generate", "global-quick", "e2e-ping"];
if (window.__NUVRA__) {
  for (const n of names) window.__NUVRA__.event.listen(n, (e) => events.push({ event: e.event, payload: e.payload }));
}
