#include "base/url/url.h"
#include "framework/app.h"
#include "gateway/commands.h"
#include "runtime/text.h"

namespace nuvra::gateway {

void open_external(fw::CommandCall& call) {
  const std::string link = call.text("url");
  const std::string_view trimmed = rt::trim_unicode_whitespace(link);
  const std::string probe = rt::ascii_lowercase(trimmed.substr(0, 8));
  if (!probe.starts_with("https://") && !probe.starts_with("http://") && !probe.starts_with("mailto:")) {
    return call.reject_text("blocked non-web url scheme: " + link);
  }
  // Parsed once: what passed the check is what opens, as its serialisation
  // (the parser drops tabs and line breaks, encodes the rest), never the
  // page's text.
  auto parsed = url::parse(trimmed);
  if (!parsed) return call.reject_text("blocked invalid url: " + link);
  if (parsed->scheme != "https" && parsed->scheme != "http" && parsed->scheme != "mailto") {
    return call.reject_text("blocked non-web url scheme: " + link);
  }
  if (auto opened = call.app().open_uri(parsed->href()); !opened) return call.reject_text(opened.error());
  call.resolve(nullptr);
}

}  // namespace nuvra::gateway
