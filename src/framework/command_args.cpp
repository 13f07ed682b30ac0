/*
 * Checks the named arguments of a command call against its specs and keeps them for the command
 * body. extract_args takes over the call, walks the specs in order and files each accepted value
 * under its key; the first refusal answers the page and ends the walk. The CommandCall getters
 * then convert stored values without checking types again, so a getter must fit the type declared
 * in the spec. An optional argument left out is stored as null, which keeps it apart from a key
 * that was never declared.
 */
#include "framework/command_args.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "framework/app.h"
#include "platform/bridge.h"
#include "runtime/json_number.h"
#include "runtime/json_reader.h"
#include "runtime/text.h"

namespace nuvra::fw {

namespace {

// The shortest text that reads back as the same double, with a decimal point
// (1.5, 5.0, 1e300), as the page's JSON reader would show it.
std::string format_float(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  // 5.0 is printed as "5" and becomes "5.0", so it does not read like an integer. Text with a
  // point or an exponent stays as it is, and the n in the set exempts "inf" and "nan".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

Expected<void, std::string> check_string_array(const Json& v) {
  if (!v.is_array()) return make_unexpected(invalid_type_text(v, "a sequence"));
  for (const auto& e : v) {
    // Names the element, not the array: ["a", 5] gives "invalid type: integer `5`, expected a
    // string".
    if (!e.is_string()) return make_unexpected(invalid_type_text(e, "a string"));
  }
  return {};
}

}  // namespace

// An optional type has to be listed here, or extract_args treats it as required and sends its null
// into the type check. Json is left out on purpose of its rule: null is a value there, and only
// absence is refused.
bool is_optional_arg(ArgType t) {
  switch (t) {
    case ArgType::OptText:
    case ArgType::OptBool:
    case ArgType::OptCount:
    case ArgType::OptEdge:
    case ArgType::OptJson:
    case ArgType::OptTexts:
    case ArgType::OptFields:
    case ArgType::OptObject: return true;
    default: return false;
  }
}

std::string invalid_type_text(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// Separates two refusals: an integer outside the range is an invalid value, anything else an
// invalid type. With a max of 255 and the name "u8", 300 gives "invalid value: integer `300`,
// expected u8", while a string gives "invalid type".
Expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  auto out_of_range = [&](const std::string& digits) {
    return make_unexpected("invalid value: integer `" + digits + "`, expected " + std::string(name));
  };
  if (auto u = rt::json_unsigned(v)) {
    if (*u > max) return out_of_range(std::to_string(*u));
    return *u;
  }
  // Integers that json_unsigned gave no value for, such as -1, are still reported as out of range
  // and not as a wrong type.
  if (v.is_number_integer()) return out_of_range(std::to_string(v.get<std::int64_t>()));
  return make_unexpected(invalid_type_text(v, name));
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string:
      // Dumping the prefix as JSON adds the quotes and escapes. The replace handler substitutes
      // invalid UTF-8, where the default one would throw while an error text is being built.
      return "string " + Json(rt::text_prefix(v.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
    case Json::value_t::binary:  // a byte array as the bridge reads it
      return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

Expected<CommandCall, std::string> extract_args(Invoke&& inv, const std::vector<ArgSpec>& specs) {
  CommandCall call;
  call.inv_ = std::move(inv);
  // Taken from call.inv_ after the move, since inv no longer holds the call. Both cmd and body
  // refer into call and are used only until it is returned.
  const std::string& cmd = call.inv_.command;
  const Json* body = call.inv_.json_body();
  for (const auto& spec : specs) {
    const std::string key(spec.key);
    // Answers the page and returns the same text, so a caller that receives the error has a call
    // that is already rejected.
    auto refuse = [&](const std::string& reason) {
      auto text = invalid_args_text(cmd, key, reason);
      call.inv_.responder.reject_text(text);
      return make_unexpected(text);
    };
    // Tested per argument, so a command without specs accepts a bytes payload, and one with specs
    // refuses it at its first key.
    if (!body) {
      return refuse("command " + cmd + " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    // Stays null for a missing key and also for a JSON body that is no object, such as an array;
    // both read as absent.
    const Json* v = nullptr;
    if (body->is_object()) {
      auto it = body->find(key);
      if (it != body->end()) v = &*it;
    }
    const bool absent = v == nullptr;
    // Only absence is refused here. A null for a required Text goes on and fails its type check
    // with "invalid type: null, expected a string".
    if (absent && !is_optional_arg(spec.type)) return refuse("command " + cmd + " missing required key " + key);
    if (is_optional_arg(spec.type) && (absent || v->is_null())) {
      // Stored rather than skipped: the getters look the key up through json, which aborts on a
      // key it does not find.
      call.values_[key] = nullptr;
      continue;
    }
    // v is set by now: an absent required argument was refused and an absent optional one skipped.
    const Json& val = *v;
    switch (spec.type) {
      case ArgType::Text:
      case ArgType::OptText:
        if (!val.is_string()) return refuse(invalid_type_text(val, "a string"));
        break;
      case ArgType::Bool:
      case ArgType::OptBool:
        if (!val.is_boolean()) return refuse(invalid_type_text(val, "a boolean"));
        break;
      case ArgType::Count:
      case ArgType::OptCount:
        if (auto r = read_unsigned(val, std::numeric_limits<std::uint64_t>::max(), "u64"); !r) return refuse(r.error());
        break;
      case ArgType::OptEdge:
        // This limit lets opt_edge narrow the number to 32 bits without loss; 4294967296 is
        // refused here.
        if (auto r = read_unsigned(val, std::numeric_limits<std::uint32_t>::max(), "u32"); !r) return refuse(r.error());
        break;
      case ArgType::Json:
      case ArgType::OptJson: break;
      case ArgType::Texts:
      case ArgType::OptTexts:
        if (auto r = check_string_array(val); !r) return refuse(r.error());
        break;
      case ArgType::OptFields: {
        if (!val.is_object()) return refuse(invalid_type_text(val, "a map"));
        Fields f;
        for (auto it = val.begin(); it != val.end(); ++it) {
          if (!it.value().is_string()) return refuse(invalid_type_text(it.value(), "a string"));
          f.emplace_back(it.key(), it.value().get<std::string>());
        }
        // opt_fields reads this list of pairs, but the object is also stored in values_ below,
        // where opt_fields looks for null first.
        call.fields_[key] = std::move(f);
        break;
      }
      case ArgType::OptObject:
        if (!val.is_object()) return refuse(invalid_type_text(val, "a map"));
        break;
      case ArgType::OneOf: {
        if (!val.is_string()) return refuse(invalid_type_text(val, "a string"));
        const auto s = val.get<std::string>();
        bool ok = false;
        std::string list;
        // Runs through all variants even after a match, because the refusal lists them: "unknown
        // variant `x`, expected one of `a`, `b`".
        for (auto var : spec.variants) {
          ok = ok || s == var;
          if (!list.empty()) list += ", ";
          list += "`" + std::string(var) + "`";
        }
        if (!ok) return refuse("unknown variant `" + rt::text_prefix(s) + "`, expected one of " + list);
        break;
      }
      case ArgType::Channel: {
        std::optional<platform::ChannelSink> sink;
        // A call without a resolver leaves sink empty and is refused like a value that names no
        // channel.
        if (call.inv_.resolve_channel) sink = call.inv_.resolve_channel(val);
        if (!sink) return refuse(invalid_type_text(val, "a channel"));
        call.channels_[key] = Channel(std::move(*sink));
        break;
      }
    }
    if (spec.check) {
      if (auto reason = spec.check(val)) return refuse(*reason);
    }
    call.values_[key] = val;
  }
  return call;
}

namespace {

// Marked noreturn because json and channel go on to use the iterator after calling it.
[[noreturn]] void unknown_key(std::string_view /*key*/) {
  // A body read a key its command's table row does not declare: a program
  // fault, never the page's.
  std::abort();
}
}  // namespace

// Unlike the getters, this answers false for an undeclared key instead of aborting.
bool CommandCall::has(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && !it->second.is_null();
}

// The reference points into this call's map and is valid only as long as the call keeps its
// values.
const Json& CommandCall::json(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) unknown_key(key);
  return it->second;
}

// Meant for required keys: an optional one may hold null, which cannot be converted to a string.
// opt_text tests for that first; the other pairs of getters divide the work the same way.
std::string CommandCall::text(std::string_view key) const { return json(key).get<std::string>(); }

std::optional<std::string> CommandCall::opt_text(std::string_view key) const {
  const auto& v = json(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

bool CommandCall::flag(std::string_view key) const { return json(key).get<bool>(); }

std::optional<bool> CommandCall::opt_flag(std::string_view key) const {
  const auto& v = json(key);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

// extract_args has passed the value through read_unsigned, so a negative number does not get here
// to wrap around.
std::uint64_t CommandCall::count(std::string_view key) const { return json(key).get<std::uint64_t>(); }

std::optional<std::uint64_t> CommandCall::opt_count(std::string_view key) const {
  const auto& v = json(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::vector<std::string> CommandCall::texts(std::string_view key) const {
  return json(key).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> CommandCall::opt_texts(std::string_view key) const {
  const auto& v = json(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::vector<std::string>>();
}

std::optional<Fields> CommandCall::opt_fields(std::string_view key) const {
  // Going through json also makes an undeclared key abort here.
  if (json(key).is_null()) return std::nullopt;
  auto it = fields_.find(key);
  // A value that is not null but has no list, as under a key declared with another type, gives an
  // empty list.
  return it == fields_.end() ? Fields{} : it->second;
}

const Channel& CommandCall::channel(std::string_view key) const {
  auto it = channels_.find(key);
  // Only arguments declared as Channel are filed here, so a key of another type aborts too, even
  // though json would find it.
  if (it == channels_.end()) unknown_key(key);
  return it->second;
}

rt::Task<platform::DialogAnswer> CommandCall::show_dialog(platform::DialogRequest req) const {
  // Overwrites whatever tag the caller put into the request, so the dialog is tied to this call.
  req.call = inv_.tag;
  return app().show_dialog(std::move(req));
}

}  // namespace nuvra::fw
