/*
 * Fetches a release list or a skill file as text, in each case by handing a URL, a URL policy and
 * a byte limit to fetch_text_checked. For the release list, the caller's text is first reduced to
 * an origin, which then serves both as the policy's only origin and as the front of the URL. For
 * skills the policy is an argument, so a caller can put another in place of the two-host default.
 */
#include "gateway/addons/addons_fetch.h"

#include "base/http/http_client.h"
#include "base/url/url.h"
#include "gateway/download/guarded_download.h"
#include "runtime/text.h"

namespace nuvra::gateway::addons {

Expected<std::string, fw::CommandError> release_list_origin(std::string_view origin) {
  auto u = url::parse(rt::trim_unicode_whitespace(origin));
  if (!u) return make_unexpected(fw::CommandError::make("invalid_url", "not a valid URL"));
  return u->origin();
}

rt::Task<Expected<std::string, fw::CommandError>> fetch_plugin_releases(std::string origin) {
  auto only = release_list_origin(origin);
  // Text that does not parse ends here with invalid_url, before any request is made.
  if (!only) co_return make_unexpected(only.error());
  // The origin is the policy's one origin; the policy test then refuses
  // what is not https (and an opaque origin's "null").
  download::UrlPolicy policy = download::new_url_policy({*only}, {});
  co_return co_await fetch_text_checked(http::policy_http_client(), policy, *only + kReleaseListPath, kReleaseListLimit,
                                        download::is_text_or_json_content_type);
}

download::UrlPolicy skill_source_policy() {
  return download::new_url_policy({}, std::vector<std::string>(kSkillSourceHosts.begin(), kSkillSourceHosts.end()));
}

rt::Task<Expected<std::string, fw::CommandError>> fetch_skill_source(std::string url, download::UrlPolicy policy) {
  co_return co_await fetch_text_checked(http::policy_http_client(), policy, std::move(url), kSkillSourceLimit,
                                        download::is_text_or_json_content_type);
}

}  // namespace nuvra::gateway::addons
