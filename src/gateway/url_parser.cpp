// The basic URL parser of the URL Standard (without state override), over
// code points. Every "decrease pointer" of the standard is a `--p` before the
// loop's own `++p`; the EOF code point is `kEof`.
#include <vector>

#include "gateway/url.h"
#include "gateway/url_encoding.h"
#include "gateway/url_host.h"
#include "gateway/url_record.h"

namespace nuvra::url {
namespace {

using namespace detail;

// Lies beyond U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kEof = char32_t(-1);
constexpr const char* kInvalid = "not a valid URL";

// The states of the loop in run. Relative, RelativeSlash and SpecialRelativeOrAuthority are
// entered only when there is a base, which is why the first two dereference it unchecked.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Makes one pass over the cleaned code points, with one state acting per turn. The states fill the
// Record piece by piece and finish turns it into the Url; a failure drops the Record, so the
// caller gets a whole URL or an error. With a base, missing parts are copied from it.
Expected<Url, std::string> run(std::string_view text, const Url* base) {
  auto decoded = decode_utf8(text);
  if (!decoded) return make_unexpected(std::string(kInvalid));
  const std::u32string in = preprocess(*decoded);
  // Signed, because p drops to -1 when a state steps back from the first code point.
  const auto size = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) -> char32_t { return i >= 0 && i < size ? in[i] : kEof; };
  auto remaining_starts = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };
  auto fail = [] { return make_unexpected(std::string(kInvalid)); };

  Record r;
  State state = State::SchemeStart;
  // Text the current state has collected. Two states hand it over filled: SchemeStart passes on
  // the first letter, and FileHost a drive letter. Other states leave it empty, as the next one
  // expects.
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          r.scheme = encode_utf8(buffer);
          buffer.clear();
          if (r.scheme == "file") {
            // With a base of the same scheme, "https:page" is a relative reference; otherwise the
            // same text takes "page" as the host.
            state = State::File;
          } else if (r.special() && base && base->scheme == r.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (r.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            r.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was ordinary text, as in "a/b", so the letters already read
          // must be seen again.
          p = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        // An opaque path has no segments to resolve against, so such a base accepts nothing but a
        // fragment; even an empty reference fails.
        if (!base || (base->opaque_path && c != '#')) return fail();
        if (base->opaque_path && c == '#') {
          r.scheme = base->scheme;
          r.opaque = true;
          r.opaque_path = base->path;
          r.query = base->query;
          r.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // Must come before the test below, since special() looks at the scheme.
        r.scheme = base->scheme;
        if (c == '/' || (r.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(r, *base);
          r.segments = split_path(*base);
          // An empty reference ends here with the base's path and query, but not its fragment.
          r.query = base->query;
          if (c == '?') {
            r.query = "";
            state = State::Query;
          } else if (c == '#') {
            r.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            r.query.reset();
            // The last segment of the base gives way to the new text: "c" against "/a/b?q" leaves
            // the segment a, then yields "/a/c" without the query.
            shorten_path(r);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (r.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's authority but none of its segments, so the path starts
          // from the root.
          copy_authority(r, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the credentials; an earlier one turns out to be part of them.
          // For "a@b:c@h" the first "@" stores a, and the second processes "%40b:c", giving user
          // name "a%40b" and password "c".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // The first colon splits name from password and is dropped; later colons belong to the
            // password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? r.password : r.username, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r.special() && c == '\\')) {
          // Credentials need a host after them, so "u@/" fails for any scheme.
          if (at_sign_seen && buffer.empty()) return fail();
          // Goes back to where the host starts, because this state only looked for an "@". In
          // "u@host/" the slash is at 6 and the buffer holds 4, so p becomes 1 and the loop's step
          // brings it to 2, the h.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // The flag keeps the colons inside "[::1]" from being taken for the start of a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail();
          auto host = parse_host(buffer, !r.special());
          if (!host) return fail();
          r.host_kind = host->kind;
          r.host = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r.special() && c == '\\')) {
          --p;
          // Non-special schemes may have an empty host, which parse_host answers with
          // HostKind::Empty.
          if (r.special() && buffer.empty()) return fail();
          auto host = parse_host(buffer, !r.special());
          if (!host) return fail();
          r.host_kind = host->kind;
          r.host = std::move(host->text);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (r.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checking after each digit keeps the sum from overflowing, however many digits
              // there are: it can reach 655359 at most before it is refused.
              if (port > 65535) return fail();
            }
            auto def = default_port(r.scheme);
            if (def && *def == port) {
              // A default port is stored as no port, so both spellings give equal URLs, and
              // check_url_policy can treat a missing port as the default one. An empty port, as in
              // "h:", also stays unset.
              r.port.reset();
            } else {
              r.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail();
        }
        break;

      case State::File:
        r.scheme = "file";
        r.host_kind = HostKind::Empty;
        r.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          r.host_kind = base->host_kind;
          r.host = base->host;
          r.segments = split_path(*base);
          r.query = base->query;
          if (c == '?') {
            r.query = "";
            state = State::Query;
          } else if (c == '#') {
            r.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            r.query.reset();
            // A drive letter in the input replaces the whole base path; otherwise only the last
            // base segment goes. The substr is in range because c is not kEof.
            if (!starts_with_windows_drive_letter(std::u32string_view(in).substr(p))) {
              shorten_path(r);
            } else {
              r.segments.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            r.host_kind = base->host_kind;
            r.host = base->host;
            auto base_segments = split_path(*base);
            // A path from the root stays on the base's drive: "/x" against "/C:/a" gives "/C:/x".
            // At the end of input p equals the size, for which substr gives an empty view.
            if (!starts_with_windows_drive_letter(std::u32string_view(in).substr(p)) && !base_segments.empty() &&
                is_windows_drive_letter(base_segments[0], true)) {
              r.segments.push_back(base_segments[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer stays: it is the path's first segment
          } else if (buffer.empty()) {
            r.host_kind = HostKind::Empty;
            r.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail();
            // The name localhost means the same as no host in a file URL, so both end up with the
            // same empty host.
            if (host->kind == HostKind::Domain && host->text == "localhost") host = Host{HostKind::Empty, ""};
            r.host_kind = host->kind;
            r.host = std::move(host->text);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::PathStart:
        if (r.special()) {
          state = State::Path;
          // Special URLs pass through Path even at the end of input, where it adds an empty
          // segment; a URL with just a host therefore gets the path "/". Other schemes keep an
          // empty path.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          r.query = "";
          state = State::Query;
        } else if (c == '#') {
          r.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (r.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // The buffer holds code points below 0x80 only: everything else was encoded.
          std::string segment = encode_utf8(buffer);
          if (is_double_dot(segment)) {
            shorten_path(r);
            // Dots at the end leave an empty segment, which becomes the final slash: "/a/b/.."
            // shortens to the segment a and then gives "/a/". Before a slash nothing is added, as
            // the next segment follows.
            if (!slash) r.segments.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            r.segments.emplace_back();
          } else if (!is_single_dot(segment)) {
            // Only the first segment of a file path can be a drive, and "C|" is stored as "C:" so
            // that later checks for the normalised form recognise it.
            if (r.scheme == "file" && r.segments.empty() && is_windows_drive_letter(segment, false)) segment[1] = ':';
            r.segments.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            r.query = "";
            state = State::Query;
          } else if (c == '#') {
            r.fragment = "";
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          append_percent_encoded(encoded, c, EncodeSet::Path);
          for (char ch : encoded) buffer.push_back(static_cast<unsigned char>(ch));
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          r.query = "";
          state = State::Query;
        } else if (c == '#') {
          r.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          append_percent_encoded(r.opaque_path, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          const auto set = r.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          // The dereference is valid because every move to this state sets the query to "" first;
          // Fragment relies on the same. A lone "?" therefore gives an empty query, not an absent
          // one.
          for (char32_t cp : buffer) append_percent_encoded(*r.query, cp, set);
          buffer.clear();
          if (c == '#') {
            r.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*r.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Tested after the state has acted: one that stepped back from the end gets p below size, so
    // the next state still sees kEof and can finish its part.
    if (p >= size) break;
  }
  return finish(std::move(r));
}

}  // namespace

// Without a base only absolute URLs pass, since NoScheme fails at once.
Expected<Url, std::string> parse(std::string_view input) { return run(input, nullptr); }

Expected<Url, std::string> parse(std::string_view input, const Url& base) { return run(input, &base); }

}  // namespace nuvra::url
