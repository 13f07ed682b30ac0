// embed_bundle <web folder> <output folder>
//
// Compresses every file of the web folder with Brotli into one blob, hashes
// every .js and .mjs file (SHA-256, Base64) for the script policy, and writes
// bundle_gen.cpp (the sorted asset table), bundle_blob.S (the blob, included
// with .incbin) and bundle.bin. Fails when index.html is missing, holds an
// inline script, or a file does not decompress back to its bytes.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& msg) {
  std::cerr << "embed_bundle: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const fs::path& p, const std::string& data) {
  if (fs::exists(p) && read_file(p) == data) return;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), std::size_t(n));
}

std::string compress(const std::string& raw) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(raw.size());
  if (cap == 0) cap = raw.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

bool decompresses_to(const std::string& packed, const std::string& raw) {
  std::string out(raw.size() + 1, '\0');
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && size == raw.size() && out.compare(0, size, raw) == 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// An inline script: a <script> element without src, a <script src> with a
// body, an event-handler attribute (on…=), or a javascript: URL.
std::string find_inline_script(const std::string& html) {
  const std::string h = lower(html);
  std::size_t pos = 0;
  while ((pos = h.find('<', pos)) != std::string::npos) {
    if (h.compare(pos, 4, "<!--") == 0) {
      auto end = h.find("-->", pos);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    auto close = h.find('>', pos);
    if (close == std::string::npos) break;
    std::string tag = h.substr(pos + 1, close - pos - 1);
    std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    // Attributes: look for on<letters>= preceded by white space.
    for (std::size_t i = 0; i + 3 < tag.size(); ++i) {
      if (std::isspace(static_cast<unsigned char>(tag[i])) && tag.compare(i + 1, 2, "on") == 0) {
        std::size_t j = i + 3;
        while (j < tag.size() && std::isalpha(static_cast<unsigned char>(tag[j]))) ++j;
        std::size_t k = j;
        while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
        if (j > i + 3 && k < tag.size() && tag[k] == '=') return "an event-handler attribute in <" + name + ">";
      }
    }
    if (tag.find("javascript:") != std::string::npos) return "a javascript: URL in <" + name + ">";
    if (name == "script") {
      auto end = h.find("</script", close);
      if (end == std::string::npos) return "an unclosed <script>";
      std::string body = h.substr(close + 1, end - close - 1);
      bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                     tag.find("\nsrc=") != std::string::npos;
      bool blank = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
      if (!has_src) return "a <script> without src";
      if (!blank) return "a <script src> with a body";
      pos = end + 1;
      continue;
    }
    pos = close + 1;
  }
  return {};
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x\"\"", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: embed_bundle <web folder> <output folder>");
  const fs::path web = argv[1];
  const fs::path out = argv[2];
  if (!fs::is_directory(web)) fail(web.string() + " is not a folder");
  if (!fs::is_regular_file(web / "index.html")) fail("the bundle has no index.html");
  if (auto why = find_inline_script(read_file(web / "index.html")); !why.empty()) {
    fail("index.html has an inline script (" + why + "); the script policy admits only the bundle's own files");
  }
  fs::create_directories(out);

  struct Entry {
    std::string path;
    std::size_t offset, size, raw_size;
  };
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(web, fs::directory_options::follow_directory_symlink)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& f : files) keyed.emplace_back("/" + fs::relative(f, web).generic_string(), f);
  std::sort(keyed.begin(), keyed.end());

  std::string blob;
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes, documents;
  for (const auto& [key, file] : keyed) {
    std::string raw = read_file(file);
    std::string packed = compress(raw);
    if (!decompresses_to(packed, raw)) fail(key + " does not decompress back to its bytes");
    while (blob.size() % 8) blob.push_back('\0');
    entries.push_back({key, blob.size(), packed.size(), raw.size()});
    blob += packed;
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) script_hashes.push_back("'sha256-" + sha256_base64(raw) + "'");
    if (ends_with(key, ".html")) documents.push_back(key);
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  write_if_changed(out / "bundle.bin", blob);
  std::ostringstream s;
  s << "// Generated by tools/embed_bundle. Do not edit.\n"
    << "\t.section .rodata\n\t.global nuvra_bundle_blob\n\t.balign 16\nnuvra_bundle_blob:\n"
    << "\t.incbin \"" << (fs::absolute(out) / "bundle.bin").string() << "\"\n\t.byte 0\n"
    << "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out / "bundle_blob.S", s.str());

  std::ostringstream c;
  c << "// Generated by tools/embed_bundle. Do not edit.\n#include \"framework/assets.h\"\n"
    << "extern \"C\" const unsigned char nuvra_bundle_blob[];\nnamespace nuvra::fw {\nnamespace {\n"
    << "using namespace std::string_view_literals;\n"
    << "const fw::AssetEntry kAssets[] = {\n";
  for (const auto& e : entries) {
    c << "  {" << cpp_string(e.path) << "sv, nuvra_bundle_blob + " << e.offset << ", " << e.size << ", " << e.raw_size
      << "},\n";
  }
  c << "};\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) c << "  " << cpp_string(h) << "sv,\n";
  if (script_hashes.empty()) c << "  \"\"sv,\n";
  c << "};\nconst fw::DocumentHashes kDocuments[] = {\n";
  for (const auto& d : documents) c << "  {" << cpp_string(d) << "sv, {}, {}},\n";
  c << "};\n}  // namespace\nconst fw::EmbeddedBundle& embedded_bundle() {\n"
    << "  static const fw::EmbeddedBundle b{kAssets, std::span<const std::string_view>(kScriptHashes, "
    << script_hashes.size() << "), kDocuments};\n  return b;\n}\n}  // namespace nuvra::fw\n";
  write_if_changed(out / "bundle_gen.cpp", c.str());
  std::cout << "embedded " << entries.size() << " files, " << blob.size() << " bytes compressed, "
            << script_hashes.size() << " script hashes\n";
  return 0;
}
