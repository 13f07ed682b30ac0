// The compiled configuration: the values other parts of the program rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "framework/compiled.h"
#include "framework/permissions.h"
#include "runtime/base64.h"

namespace nuvra::fw {
namespace {

const Config& cfg() { return compiled_config(); }

// Input that fails to decode gives an empty string, so a damaged key shows up as a failed
// comparison in the calling test.
std::string b64decode(const std::string& in) {
  auto d = rt::base64_decode(in);
  return d ? std::string(d->begin(), d->end()) : std::string();
}

TEST(Config, IdentityAndPackage) {
  EXPECT_EQ(cfg().product_name, "Nuvra");
  // The version is held twice, here and as `package_version` below, and both expectations must
  // change together.
  EXPECT_EQ(cfg().version, "0.1.12");
  EXPECT_EQ(cfg().identifier, "com.nuvra.shell");
  EXPECT_EQ(cfg().identifier.size(), 15u);
  EXPECT_EQ(cfg().package_name, "nuvra-desktop");
  EXPECT_EQ(cfg().package_version, "0.1.12");
  EXPECT_EQ(cfg().authors, "Nuvra");
  EXPECT_EQ(cfg().description, "Nuvra Desktop");
  EXPECT_EQ(cfg().dev_url, "http://localhost:1420/");
  EXPECT_EQ(cfg().frontend_dist, "../dist");
}

TEST(Config, TheMainWindowIsCreatedHiddenAndFrameless) {
  const auto& w = cfg().main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Nuvra");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1320);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 660);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_FALSE(w.always_on_top);
  // The background is optional, so its presence is asserted before it is dereferenced. The viewer
  // windows opened by the page take this same colour.
  ASSERT_TRUE(w.background);
  EXPECT_EQ(w.background->r, 9);
  EXPECT_EQ(w.background->g, 9);
  EXPECT_EQ(w.background->b, 13);
  EXPECT_EQ(w.background->a, 255);
}

// Compares the two policies directive by directive. The four in `counts` differ by added loopback
// sources, script-src and style-src are spelled out further down, and the remaining six must be
// identical.
TEST(Config, BothPoliciesHaveTheTwelveDirectivesWithTheirSourceCounts) {
  const std::vector<std::string> names = {"base-uri",    "connect-src", "default-src", "font-src",
                                          "form-action", "frame-src",   "img-src",     "media-src",
                                          "object-src",  "script-src",  "style-src",   "worker-src"};
  // Each pair holds the production count first and the development count second.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> counts = {
      {"connect-src", {15, 19}}, {"font-src", {5, 7}}, {"img-src", {12, 14}}, {"media-src", {11, 13}}};
  const Csp& prod = cfg().csp_production;
  const Csp& dev = cfg().csp_development;
  ASSERT_EQ(prod.directives.size(), 12u);
  ASSERT_EQ(dev.directives.size(), 12u);
  for (const auto& n : names) {
    const auto* p = prod.find(n);
    const auto* d = dev.find(n);
    // Stops the test when a name is missing from either policy. The later lookups through `find`
    // dereference its result without a check and depend on this.
    ASSERT_TRUE(p && d) << n;
    if (auto it = counts.find(n); it != counts.end()) {
      EXPECT_EQ(p->sources.size(), it->second.first) << n;
      EXPECT_EQ(d->sources.size(), it->second.second) << n;
      // Development adds loopback after the production sources, in order.
      EXPECT_TRUE(std::equal(p->sources.begin(), p->sources.end(), d->sources.begin())) << n;
      // The production size is the index of the first added source. For connect-src that is index
      // 15, with four additions making 19.
      EXPECT_EQ(d->sources[p->sources.size()], "http://localhost:*") << n;
    } else if (n != "script-src" && n != "style-src") {
      EXPECT_EQ(p->sources, d->sources) << n;
    }
  }
  // Joins the sources with single spaces in stored order, so the comparisons below pin the order
  // as well as the content.
  auto one = [](const Csp& c, const char* n) {
    std::string s;
    for (const auto& x : c.find(n)->sources) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  EXPECT_EQ(one(prod, "base-uri"), "'self'");
  EXPECT_EQ(one(prod, "default-src"), "'self'");
  EXPECT_EQ(one(prod, "object-src"), "'none'");
  EXPECT_EQ(one(prod, "form-action"), "'none'");
  EXPECT_EQ(one(prod, "frame-src"), "'none'");
  EXPECT_EQ(one(prod, "worker-src"), "'self' blob:");
  // 'wasm-unsafe-eval' lets WebAssembly compile without also permitting eval of script text.
  EXPECT_EQ(one(prod, "script-src"), "'self' 'wasm-unsafe-eval'");
  EXPECT_EQ(one(dev, "script-src"), "'self' 'unsafe-inline' 'wasm-unsafe-eval'");
  // Browsers ignore 'unsafe-inline' in a directive that also lists a hash, so the development list
  // must not carry the hash that production has.
  EXPECT_EQ(one(dev, "style-src"), "'self' 'unsafe-inline'");
  const auto& style = prod.find("style-src")->sources;
  ASSERT_EQ(style.size(), 2u);
  EXPECT_EQ(style[0], "'self'");
  EXPECT_EQ(style[1].rfind("'sha256-", 0), 0u);
  // The opening quote and "sha256-" take 8 characters, the Base64 of a 32-byte digest takes 44 and
  // the closing quote 1, which makes 53.
  EXPECT_EQ(style[1].size(), 8u + 44u + 1u);
  EXPECT_EQ(style[1].back(), '\'');
}

// Checks by position that sources in the policy equal the host settings kept elsewhere in the
// configuration. Changing a host in one place only makes this fail.
TEST(Config, PolicySourcesFollowTheHostRolesAndTheBuiltInMediaHosts) {
  const auto& connect = cfg().csp_production.find("connect-src")->sources;
  const auto& h = cfg().hosts;
  // These seven fill indexes 0 to 6, so the API origin is expected at 7 and the web origin at 8.
  const std::vector<std::string> head = {
      "'self'", "ipc:", "http://ipc.localhost", "blob:", "data:", "nuvra-media:", "http://nuvra-media.localhost"};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), connect.begin()));
  EXPECT_EQ(connect[7], h.api_origin);
  EXPECT_EQ(connect[8], h.web_origin);
  ASSERT_EQ(cfg().builtin_media_host_patterns.size(), 2u);
  EXPECT_EQ(cfg().builtin_media_host_patterns[0].rfind("*.", 0), 0u);
  EXPECT_EQ(connect[13], "https://" + cfg().builtin_media_host_patterns[0]);
  EXPECT_EQ(connect[14], "https://" + cfg().builtin_media_host_patterns[1]);
  // The media scheme is admitted for fetches, images and media, never for code.
  for (const char* n : {"script-src", "style-src", "font-src", "worker-src"}) {
    for (const auto& s : cfg().csp_production.find(n)->sources) {
      EXPECT_EQ(s.find("nuvra-media"), std::string::npos) << n;
    }
  }
  const auto& media = cfg().csp_production.find("media-src")->sources;
  // This setting is a bare host, unlike the two origins above, which are compared as they stand.
  // It is expected in media-src and not in connect-src, so stock video can be played but not
  // fetched by script.
  const auto stock_video = "https://" + h.stock_video_host;
  EXPECT_NE(std::find(media.begin(), media.end(), stock_video), media.end());
  EXPECT_EQ(std::find(connect.begin(), connect.end(), stock_video), connect.end());
  // Every host lies under a domain of the product's own.
  for (const auto& s : connect) {
    // Leaves out bare schemes such as "blob:", which have no "://", and the loopback forms.
    if (s.find("://") != std::string::npos && s.find("localhost") == std::string::npos) {
      EXPECT_NE(s.find("nuvra"), std::string::npos) << s;
    }
  }
}

TEST(Config, DeepLinkSchemeAndUpdater) {
  EXPECT_EQ(cfg().deep_link_schemes, std::vector<std::string>{"nuvra"});
  ASSERT_EQ(cfg().updater_endpoints.size(), 2u);
  // The double-brace placeholders are part of the stored text and are not filled in at this point.
  EXPECT_EQ(cfg().updater_endpoints[0],
            cfg().hosts.api_origin + "/v2/client-releases/desktop/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(cfg().updater_endpoints[1], cfg().hosts.web_origin + "/desktop/latest.json");
  const auto& key = cfg().updater_pubkey;
  EXPECT_EQ(key.size(), 152u);
  // The whole two-line key file is stored as one line of Base64, and the key on its second line is
  // Base64 again. The test therefore decodes twice.
  EXPECT_EQ(key.find('\n'), std::string::npos);
  std::string file = b64decode(key);
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string key_line = file.substr(nl + 1);
  // The file may or may not end with a newline. Removing it keeps the length check below the same
  // in both cases.
  if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  // 2 + 8 + 32 bytes make 42, and 42 / 3 * 4 gives 56 characters without padding.
  EXPECT_EQ(key_line.size(), 56u);  // "Ed", key id and Ed25519 key, in Base64
  EXPECT_EQ(b64decode(key_line).substr(0, 2), "Ed");
  EXPECT_EQ(cfg().window_state_file, ".window-state.json");
  EXPECT_EQ(cfg().window_state_flags, 39u);
}

// Each command gives one allow and one deny permission, while an extra permission counts as an
// allow only. The single extra one, in the opener group, explains 206 against 205.
TEST(Config, EighteenManifestsWith206AllowAnd205DenyPermissions) {
  const auto& m = cfg().manifests;
  EXPECT_EQ(m.size(), 18u);
  std::size_t allow = 0, deny = 0;
  std::map<std::string, std::size_t> commands;
  for (const auto& g : m) {
    allow += g.commands.size() + g.extra_permissions.size();
    deny += g.commands.size();
    // A group listed twice would overwrite its first entry and leave fewer than the 18 expected
    // groups, so duplicates fail the map comparison.
    commands[g.group] = g.commands.size();
  }
  EXPECT_EQ(allow, 206u);
  EXPECT_EQ(deny, 205u);
  const std::map<std::string, std::size_t> expected = {
      {"core", 0},      {"core:app", 15},      {"core:event", 4},      {"core:image", 5},    {"core:menu", 22},
      {"core:path", 8}, {"core:resources", 1}, {"core:tray", 12},      {"core:webview", 18}, {"core:window", 78},
      {"deep-link", 4}, {"dialog", 5},         {"global-shortcut", 5}, {"notification", 16}, {"opener", 3},
      {"process", 2},   {"updater", 4},        {"window-state", 3}};
  EXPECT_EQ(commands, expected);
  for (const auto& g : m) {
    if (g.group == "global-shortcut") {
      EXPECT_FALSE(g.has_default);
    }
    if (g.group == "opener") {
      EXPECT_EQ(g.extra_permissions, std::vector<std::string>{"allow-default-urls"});
    }
  }
}

// Adding or removing a grant changes both the total and the count of its group below.
TEST(Config, The115GrantsAreForMainAndLocalContentOnly) {
  const auto& grants = cfg().grants;
  EXPECT_EQ(grants.size(), 115u);
  // Equal neighbours still count as sorted, so this checks the order of the keys and not that they
  // are unique.
  EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end(), [](auto& a, auto& b) { return a.key < b.key; }));
  std::map<std::string, int> by_group;
  for (const auto& g : grants) {
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << g.key;
    EXPECT_TRUE(g.local_only) << g.key;
    ASSERT_EQ(g.key.rfind("plugin:", 0), 0u);
    // "plugin:" is 7 characters long. For "plugin:window|show" the bar is at 13, so 6 characters
    // are taken and the group is "window". Grant keys use this short name, where the manifests say
    // "core:window".
    by_group[g.key.substr(7, g.key.find('|') - 7)]++;
  }
  // Dialog, global-shortcut, notification and opener have manifests but no entry here: their
  // commands exist as permissions, yet the page is granted none of them.
  const std::map<std::string, int> expected = {{"app", 8},         {"deep-link", 1}, {"event", 4},   {"image", 5},
                                               {"menu", 22},       {"path", 8},      {"process", 2}, {"resources", 1},
                                               {"tray", 12},       {"updater", 4},   {"webview", 5}, {"window", 40},
                                               {"window-state", 3}};
  EXPECT_EQ(by_group, expected);
}

TEST(Config, TheDefaultIconIs32By32Rgba) {
  EXPECT_EQ(cfg().icon_width, 32);
  EXPECT_EQ(cfg().icon_height, 32);
  // 32 * 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(cfg().icon_rgba.size(), 4096u);
}

// A call is allowed only when its key is granted, the window label matches and the content is
// local. The rows break one condition at a time. `set_focus` isn't granted, "Main" differs from
// "main" in case alone, and `show` is refused to remote content but allowed to local content in
// the same window.
TEST(Permissions, GrantedOnlyToMainsOwnContent) {
  Permissions p(cfg().grants);
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:webview|create_webview_window", "main", true, true},
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_decorations", "main", true, false},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:notification|notify", "main", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:window|show", "viewer-1234", true, false},
      {"plugin:window|show", "Main", true, false},
      {"plugin:window|show", "main", false, false},
      {"plugin:window|show", "main", true, true},
      {"plugin:nothing|show", "main", true, false},
  };
  for (const auto& c : cases) {
    // The key, the window and the origin go into the failure message because all rows share this
    // one expectation.
    EXPECT_EQ(p.allowed(c.key, c.window, c.local), c.allowed)
        << c.key << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

// A pattern without a star must equal the whole label, so "main" doesn't cover "main2". A trailing
// star accepts any rest, including an empty one.
TEST(Permissions, LabelPatterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_TRUE(label_matches("viewer-*", "viewer-1"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_FALSE(label_matches("viewer-*", "main"));
}

}  // namespace
}  // namespace nuvra::fw
