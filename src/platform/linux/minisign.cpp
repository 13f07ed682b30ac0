/*
 * Turns key and signature text into bytes and checks a file's data against them. Both entry points
 * go through the same steps: file_text undoes an outer Base64 layer, lines splits the result, and
 * b64 decodes the line that matters. verify_minisign takes the key that parse_minisign_key filled,
 * rejects a bad format or a foreign key id first, then checks the signature over the data and last
 * the one over the trusted comment. Failures come back as messages for the caller to show.
 */
#include "platform/linux/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

#include "runtime/text.h"

namespace nuvra::platform::linux_gtk {

namespace {

// Spaces, tabs, line ends and NUL padding around a key or a signature.
std::string_view trim(std::string_view s) { return rt::trim_bytes(s, std::string_view(" \t\r\n\0", 5)); }

// Blank text decodes to an empty vector, not to nullopt, so callers must check the size they
// expect. The buffer is as long as the text, which is enough because four characters give at most
// three bytes.
std::optional<std::vector<std::uint8_t>> b64(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Repeated calls are harmless: libsodium returns 1 when it is already set up. Both entry points
  // decode before they verify, so this also readies the later signature calls.
  if (sodium_init() < 0) return std::nullopt;
  // Because `end` is passed, libsodium reports success even when it stops at a foreign character.
  // Comparing `end` with the end of the text turns such a partial decode into a failure.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The views point into `text`, which must outlive them. Blank lines are kept so that line numbers
// hold, but a final line end adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The text itself when it already is a minisign file, else its Base64 decoding.
std::optional<std::string> file_text(std::string_view text) {
  auto t = trim(text);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return std::string(t);
  auto raw = b64(t);
  if (!raw) return std::nullopt;
  std::string s(raw->begin(), raw->end());
  // A bare key line is valid Base64 too, but its bytes lack this prefix. The nullopt sends
  // parse_minisign_key to its key-line branch.
  if (trim(s).substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return s;
}

}  // namespace

Expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  std::string key_line;
  if (auto file = file_text(text)) {
    auto ls = lines(*file);
    if (ls.size() < 2) return make_unexpected(std::string("the public key file has no key line"));
    // Copied, because the views in `ls` point into `file`, which ends with this block.
    key_line = std::string(trim(ls[1]));
  } else {
    key_line = std::string(trim(text));
  }
  auto raw = b64(key_line);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which keeps both copies below in
  // range.
  if (!raw || raw->size() != 42) return make_unexpected(std::string("the public key is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return make_unexpected(std::string("the public key is not an Ed25519 key"));
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.public_key.data(), raw->data() + 10, 32);
  return k;
}

Expected<void, std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                            const MinisignKey& key) {
  auto file = file_text(signature);
  if (!file) return make_unexpected(std::string("the signature is not a minisign signature"));
  auto ls = lines(*file);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature. No
  // signature covers the first line.
  if (ls.size() < 4 || ls[2].substr(0, kTrusted.size()) != kTrusted) {
    return make_unexpected(std::string("the signature is not a minisign signature"));
  }
  auto sig = b64(ls[1]);
  // 2 + 8 + 64 = 74, so the signature proper starts at offset 10.
  if (!sig || sig->size() != 74) return make_unexpected(std::string("the signature is not a minisign signature"));
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else return make_unexpected(std::string("the signature uses an unknown algorithm"));
  // The id is only a label that gives a clearer message; the proof is the signature check below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return make_unexpected(std::string("the signature was made with another key"));
  }
  const std::uint8_t* sig_bytes = sig->data() + 10;
  int bad;
  if (prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.public_key.data());
  }
  if (bad) return make_unexpected(std::string("the signature does not match the file"));
  // The global signature binds the trusted comment to this signature.
  auto global = b64(ls[3]);
  if (!global || global->size() != 64) return make_unexpected(std::string("the trusted comment is not signed"));
  auto comment = ls[2].substr(kTrusted.size());
  // The signed message is the 64 signature bytes, without algorithm and key id, then the comment
  // without its prefix. A 20-character comment gives 84 bytes.
  std::vector<std::uint8_t> signed_part(sig_bytes, sig_bytes + 64);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.public_key.data())) {
    return make_unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace nuvra::platform::linux_gtk
