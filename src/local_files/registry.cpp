#include "local_files/registry.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "local_files/part_file.h"

namespace nuvra::local_files {

namespace {

using Json = nlohmann::json;

std::optional<std::string> read_whole_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::nullopt;
  return s;
}

std::vector<fs::path> canonical_list(const std::vector<std::string>& in) {
  std::vector<fs::path> out;
  for (const auto& s : in) {
    if (auto c = canonical_path(s)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

std::optional<fs::path> canonical_path(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::optional<StoredRecord> parse_stored_record(std::string_view text) {
  // Each of the three keys must appear exactly once at the top level.
  std::set<std::string> seen;
  bool duplicate = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  for (const char* key : {"version", "roots", "written"}) {
    if (!j.contains(key)) return std::nullopt;
  }
  const Json& v = j["version"];
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) return std::nullopt;
  StoredRecord r;
  for (auto [key, list] : {std::pair{"roots", &r.roots}, std::pair{"written", &r.written}}) {
    const Json& a = j[key];
    if (!a.is_array()) return std::nullopt;
    for (const auto& e : a) {
      if (!e.is_string()) return std::nullopt;
      list->push_back(e.get<std::string>());
    }
  }
  return r;
}

std::shared_ptr<LocalFiles> load_local_files(const Expected<fs::path, std::string>& data_folder) {
  auto state = std::make_shared<LocalFiles>();
  auto locked = state->record.lock();  // fresh: never poisoned
  LocalFilesRecord* rec = &**locked;
  if (!data_folder) return state;
  rec->store_path = *data_folder / kRecordName;
  if (auto text = read_whole_file(*rec->store_path)) {
    if (auto stored = parse_stored_record(*text)) {
      auto roots = canonical_list(stored->roots);
      for (auto& r : roots) {
        // Only neighbouring duplicates merge.
        if (!rec->roots.empty() && rec->roots.back() == r) continue;
        rec->roots.push_back(std::move(r));
        if (rec->roots.size() == kMaxRoots) break;
      }
      for (auto& w : canonical_list(stored->written)) {
        if (rec->written.size() == kMaxWritten) break;
        rec->written.push_back(std::move(w));
      }
    }
  }
  rec->data_folder = canonical_path(*data_folder);
  return state;
}

void register_chosen_paths(fw::StateStore& states, const std::vector<std::string>& paths) {
  auto lf = states.get<LocalFiles>();
  if (!lf) return;
  auto rec = lf->record.lock();
  if (!rec) return;
  for (const auto& p : paths) {
    if ((*rec)->chosen.size() >= kMaxChosen) break;
    if (auto c = canonical_path(p)) (*rec)->chosen.insert(std::move(*c));
  }
}

Expected<void, std::string> store_record(const LocalFilesRecord& rec) {
  if (!rec.store_path) return {};
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["roots"] = nlohmann::ordered_json::array();
  for (const auto& r : rec.roots) j["roots"].push_back(r.string());
  j["written"] = nlohmann::ordered_json::array();
  for (const auto& w : rec.written) j["written"].push_back(w.string());
  std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::error_code ec;
  fs::create_directories(rec.store_path->parent_path(), ec);
  return write_file_atomically(*rec.store_path,
                               std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void remember_written_file(fw::StateStore& states, const fs::path& path) {
  auto lf = states.get<LocalFiles>();
  if (!lf) return;
  auto c = canonical_path(path);
  if (!c) return;
  auto rec = lf->record.lock();
  if (!rec) return;
  auto& w = (*rec)->written;
  std::erase(w, *c);
  w.push_front(*c);
  while (w.size() > kMaxWritten) w.pop_back();
  (void)store_record(**rec);
}

}  // namespace nuvra::local_files
