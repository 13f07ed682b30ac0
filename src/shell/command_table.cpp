/*
 * Holds the commands the page can call as one constant table and finds a command by its exact
 * name. build_table writes the rows, command_table builds them on first use and keeps them for the
 * rest of the program, and find_command searches an index of pointers into that same table. Table
 * and index are function-local statics, which the language initialises once even when threads race
 * for them, and neither is changed afterwards. References and pointers handed out therefore stay
 * valid, and lookups need no lock.
 */
#include "shell/command_table.h"

#include <algorithm>
#include <array>

#include "gateway/commands.h"
#include "local_files/commands.h"
#include "local_files/state.h"
#include "media_upload/commands.h"
#include "native_media/commands.h"
#include "render/commands.h"
#include "shell/shell_commands.h"

namespace nuvra::shell {

namespace {

using fw::ArgType;
using T = ArgType;
// The mode decides where a body runs, so it is part of the command's behaviour: Inline and Sync
// bodies hold up the main loop, and work that waits belongs in Task.
constexpr RunMode kInline = RunMode::Inline, kSync = RunMode::Sync, kTask = RunMode::Task;
// Names the last, optional field of a row. A row that leaves it out gets false, so a new command
// whose arguments or answer hold a key or a bearer has to pass it explicitly.
constexpr bool kCredentials = true;

// The need shared by the commands that work on registered local files, such as open_path and
// read_local_media. The field name appears in the refusal the page sees, while the type identifies
// the state itself, so the two have to be kept in step. Each call gives a new vector, because each
// row owns its list.
std::vector<StateNeed> files() { return {{"files", std::type_index(typeid(local_files::LocalFiles))}}; }

// A row gives name, run mode, needed states, arguments, body and, where it applies, the
// credentials flag. Arguments stand in the order they are read, which the command reference prints
// too, so reordering them changes which faulty argument is met first. After an argument's key and
// type may come its permitted words, as for the action of render_output_action, and then a check
// of its own; options of render_start has an empty word list just to reach that check. An empty
// argument list, as for save_bytes, means that no named argument is read before the body runs.
std::vector<CommandSpec> build_table() {
  namespace gw = gateway;
  namespace lf = local_files;
  namespace up = media_upload;
  namespace nm = native_media;
  namespace rj = render;
  // clang-format off
  return {
      {"notify", kInline, {}, {{"title", T::Text}, {"body", T::Text}}, notify},
      {"app_ready", kInline, {}, {}, app_ready},
      {"hide_main_window", kSync, {}, {}, hide_main_window},
      {"api_request", kTask, {},
       {{"method", T::Text}, {"url", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"body", T::OptJson},
        {"headers", T::OptFields}},
       gw::api_request, kCredentials},
      {"api_stream", kTask, {},
       {{"url", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"body", T::Json}, {"onEvent", T::Channel},
        {"streamId", T::OptText}},
       gw::api_stream, kCredentials},
      {"api_event_stream", kTask, {},
       {{"method", T::OptText}, {"url", T::Text}, {"bearer", T::OptText}, {"body", T::OptJson},
        {"headers", T::OptFields}, {"onEvent", T::Channel}, {"streamId", T::OptText}},
       gw::api_event_stream, kCredentials},
      {"api_text_stream", kTask, {},
       {{"method", T::OptText}, {"url", T::Text}, {"bearer", T::OptText}, {"body", T::OptJson},
        {"headers", T::OptFields}, {"onEvent", T::Channel}, {"streamId", T::Text}},
       gw::api_text_stream, kCredentials},
      {"cancel_api_stream", kInline, {}, {{"streamId", T::Text}}, gw::cancel_api_stream},
      {"configure_api_origins", kTask, {}, {{"origins", T::Texts}, {"mediaHosts", T::OptTexts}},
       gw::configure_api_origins},
      {"configure_client_context", kTask, {},
       {{"surface", T::OptText}, {"platform", T::OptText}, {"version", T::OptText}, {"capabilities", T::OptTexts},
        {"ui", T::OptText}},
       gw::configure_client_context},
      {"fetch_bytes", kTask, {}, {{"url", T::Text}}, gw::fetch_bytes},
      {"download_url", kTask, {}, {{"url", T::Text}, {"fileName", T::Text}}, gw::download_url},
      {"open_external", kSync, {}, {{"url", T::Text}}, gw::open_external},
      {"device_label", kTask, {}, {}, gw::device_label},
      {"store_api_key", kTask, {}, {{"namespace", T::Text}, {"value", T::OptText}}, gw::store_api_key, kCredentials},
      {"read_api_key", kTask, {}, {{"namespace", T::Text}}, gw::read_api_key, kCredentials},
      {"session_refresh_read", kTask, {}, {{"origin", T::Text}}, gw::session_refresh_read, kCredentials},
      {"session_refresh_write", kTask, {}, {{"origin", T::Text}, {"record", T::Json}}, gw::session_refresh_write, kCredentials},
      {"session_refresh_clear", kTask, {}, {{"origin", T::Text}}, gw::session_refresh_clear},
      {"detect_plugins", kSync, {}, {}, gw::detect_plugins},
      {"fetch_plugin_releases", kTask, {}, {{"origin", T::Text}}, gw::fetch_plugin_releases},
      {"fetch_skill_source", kTask, {}, {{"url", T::Text}}, gw::fetch_skill_source},
      {"open_path", kInline, files(), {{"path", T::Text}, {"reveal", T::OptBool}}, lf::open_path},
      {"reveal_in_folder", kSync, {}, {{"path", T::Text}}, lf::reveal_in_folder},
      {"save_bytes", kTask, {}, {}, lf::save_bytes},
      {"save_export_file", kTask, {}, {}, lf::save_export_file},
      {"save_url_to_dir", kTask, {}, {{"url", T::Text}, {"dir", T::Text}, {"fileName", T::Text}},
       gw::save_url_to_dir},
      {"pick_directory", kTask, {}, {}, lf::pick_directory},
      {"pick_local_media", kTask, {}, {{"multiple", T::OptBool}}, lf::pick_local_media},
      {"read_local_media", kTask, files(), {{"path", T::Text}, {"maxBytes", T::Count}}, lf::read_local_media},
      {"set_watch_folder", kTask, {}, {{"path", T::OptText}}, lf::set_watch_folder},
      {"upload_file", kTask, {},
       {{"url", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"maxBytes", T::OptCount}},
       up::upload_file, kCredentials},
      {"upload_path", kTask, files(),
       {{"apiBase", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"backend", T::OptBool},
        {"path", T::Text}, {"maxBytes", T::OptCount}, {"uploadId", T::OptText}},
       up::upload_path, kCredentials},
      {"upload_path_stream", kTask, files(),
       {{"apiBase", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"path", T::Text},
        {"maxBytes", T::OptCount}, {"uploadId", T::OptText}, {"onEvent", T::Channel}},
       up::upload_path_stream, kCredentials},
      {"upload_media_file", kTask, {},
       {{"apiBase", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"backend", T::OptBool},
        {"maxBytes", T::OptCount}, {"uploadId", T::OptText}},
       up::upload_media_file, kCredentials},
      {"upload_media_file_stream", kTask, {},
       {{"apiBase", T::Text}, {"bearer", T::OptText}, {"apiKey", T::OptText}, {"maxBytes", T::OptCount},
        {"uploadId", T::OptText}, {"onEvent", T::Channel}},
       up::upload_media_file_stream, kCredentials},
      {"upload_bytes", kTask, {}, {}, up::upload_bytes, kCredentials},
      {"upload_cancel", kSync, {}, {{"uploadId", T::Text}}, up::upload_cancel},
      {"upload_provide_bearer", kSync, {}, {{"uploadId", T::Text}, {"bearer", T::Text}}, up::upload_provide_bearer, kCredentials},
      {"media_cache_get", kTask, {}, {{"url", T::Text}}, nm::media_cache_get},
      {"native_media_request", kTask, {}, {{"url", T::Text}, {"proxy", T::Bool}}, nm::native_media_request},
      {"native_media_peaks", kTask, {}, {{"key", T::Text}}, nm::native_media_peaks},
      {"native_media_image", kTask, {}, {{"url", T::Text}, {"maxEdge", T::OptEdge}}, nm::native_media_image},
      {"native_media_clear", kTask, {}, {}, nm::native_media_clear},
      {"native_media_cancel", kSync, {}, {{"url", T::OptText}}, nm::native_media_cancel},
      {"native_media_overview", kSync, {}, {}, nm::native_media_overview},
      {"native_media_settings_set", kInline, {}, {{"settings", T::Json}}, nm::native_media_settings_set},
      {"render_start", kTask, {},
       {{"snapshot", T::Json}, {"encoder", T::Text}, {"options", T::OptObject, {}, rj::export_options_refusal},
        {"fileName", T::Text}, {"apiBase", T::Text}, {"apiKey", T::Text}},
       rj::render_start, kCredentials},
      {"render_status", kSync, {}, {{"id", T::Text}}, rj::render_status},
      {"render_cancel", kSync, {}, {{"id", T::Text}}, rj::render_cancel},
      {"render_output_action", kSync, {},
       {{"id", T::Text}, {"action", T::OneOf, {"open", "reveal", "register"}}}, rj::render_output_action},
      {"render_provide_bearer", kSync, {}, {{"id", T::Text}, {"bearer", T::Text}}, rj::render_provide_bearer, kCredentials},
      {"render_runtime_status", kSync, {}, {}, rj::render_runtime_status},
      {"render_capabilities", kTask, {}, {}, rj::render_capabilities},
  };
  // clang-format on
}

// The table sorted by (length, bytes) for matching.
struct Index {
  // Pointers into the table's vector. They hold only while that vector neither grows nor moves,
  // which the const static in command_table ensures.
  std::vector<const CommandSpec*> by_length;
  explicit Index(const std::vector<CommandSpec>& table) {
    for (const auto& c : table) by_length.push_back(&c);
    // Length comes first and bytes only break ties: notify, with 6 characters, precedes app_ready,
    // with 9, which precedes the equally long open_path. The search in find_command has to use
    // this same order, or it would miss commands that exist.
    std::sort(by_length.begin(), by_length.end(), [](const CommandSpec* a, const CommandSpec* b) {
      return a->name.size() != b->name.size() ? a->name.size() < b->name.size() : a->name < b->name;
    });
  }
};

}  // namespace

// The rows keep the order in which they are written; sorting is left to the index, so that readers
// of the table, such as the command reference, see related commands together.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Gives null for a name that is not in the table, so callers passing a name from outside have to
// check the result before using it.
const CommandSpec* find_command(std::string_view name) {
  // Calling command_table here makes sure that the table exists before the index points into it,
  // whichever of the two functions is used first. The sort is paid for once, on the first lookup.
  static const Index index(command_table());
  // Finds the first command that does not sort before the name. Most commands are told apart by
  // length alone, and bytes are compared only between names of equal length.
  auto it = std::lower_bound(index.by_length.begin(), index.by_length.end(), name,
                             [](const CommandSpec* c, std::string_view n) {
                               return c->name.size() != n.size() ? c->name.size() < n.size() : c->name < n;
                             });
  // The search gives a position, not a match: open_file lands on open_path and is turned down by
  // the comparison, as is an empty name, which lands on the first entry. A name that sorts after
  // all commands gives the end, which must be tested before it is dereferenced.
  return it != index.by_length.end() && (*it)->name == name ? *it : nullptr;
}

}  // namespace nuvra::shell
