/*
 * Reads command arguments out of a JSON object through typed accessors and routes commands by name
 * to their bodies. Each Args accessor finds its key through member and fails with one message
 * shape, "invalid args `k` for command `c`: …". CommandTable keeps three maps: sync bodies reply
 * on the calling thread, deferred bodies receive the Reply to answer later, and async bodies run
 * on the blocking pool. dispatch searches them in that order.
 */
#include "shell/commands.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

#include "core/log.hpp"
#include "shell/app.hpp"

namespace quorvane::shell {
namespace {

// How a JSON value reads in a type-mismatch message.
std::string describe(const Json& value) {
  // Signed and unsigned integers both read as "integer"; strings keep their JSON quotes.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "an unknown value";
  }
}

// Example: a string "a" where a number is wanted gives: invalid type: string "a", expected f64.
std::string mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

}  // namespace

std::string Args::invalid(const std::string& key, const std::string& reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Args that are not an object count as missing every key.
Result<const Json*> Args::member(const std::string& key) const {
  if (args_.is_object()) {
    if (auto it = args_.find(key); it != args_.end()) return &*it;
  }
  return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

// Integers pass too and are converted to double.
Result<double> Args::number(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_number()) return fail(invalid(key, mismatch(**value, "f64")));
  return (*value)->get<double>();
}

Result<bool> Args::boolean(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return fail(invalid(key, mismatch(**value, "a boolean")));
  return (*value)->get<bool>();
}

Result<std::string> Args::text(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid(key, mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

// Unlike member, absence is no error: no object, no key or a null value all give an empty
// optional.
Result<std::optional<std::string>> Args::optional_text(const std::string& key) const {
  if (!args_.is_object()) return std::optional<std::string>{};
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid(key, mismatch(*it, "a string")));
  return std::optional<std::string>{it->get<std::string>()};
}

Result<uint32_t> Args::u32(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  const Json& v = **value;
  // The JSON library parses non-negative whole numbers as unsigned, so 7 passes and 4294967296
  // fails as too large. -1 is signed and gets the same invalid-value text, and any float is a type
  // mismatch.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) {
      return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
    }
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    return fail(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>())));
  }
  return fail(invalid(key, mismatch(v, "u32")));
}

// The first non-string element fails the whole call.
Result<std::vector<std::string>> Args::text_list(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return fail(invalid(key, mismatch(**value, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **value) {
    if (!item.is_string()) return fail(invalid(key, mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> Args::text_map(const std::string& key) const {
  auto value = member(key);
  if (!value) return fail(value.error());
  if (!(*value)->is_object()) return fail(invalid(key, mismatch(**value, "a map")));
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : (*value)->items()) {
    if (!item.is_string()) return fail(invalid(key, mismatch(item, "a string")));
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

void end_on_unexpected_exception(const char* what) noexcept {
  log_line(fmt::format("a command failed beyond recovery: {}", what));
  std::abort();
}

// Success answers the page with JSON null.
Result<Json> null_or_error(const Result<>& done) {
  if (!done) return fail(done.error());
  return Json(nullptr);
}

// The command ignores its arguments.
CommandTable::Sync operation_command(Result<> (*operation)(AppHandle&)) {
  return [operation](AppHandle& app, const Args&) { return null_or_error(operation(app)); };
}

// insert_or_assign replaces an earlier body of the same name in this map only. A same-named body
// in another map stays beside it, and dispatch's search order decides which one runs.
void CommandTable::add(std::string name, Sync body) { sync_.insert_or_assign(std::move(name), std::move(body)); }

void CommandTable::add_async(std::string name, Async body) {
  async_.insert_or_assign(std::move(name), std::move(body));
}

// The sync body runs on the blocking pool, and its return value goes to the reply.
void CommandTable::add_blocking(std::string name, Sync body) {
  add_async(std::move(name), [body = std::move(body)](AppHandle& app, Args args, Reply reply) { reply(body(app, args)); });
}

void CommandTable::add_deferred(std::string name, Async body) {
  deferred_.insert_or_assign(std::move(name), std::move(body));
}

bool CommandTable::contains(const std::string& name) const {
  return sync_.contains(name) || async_.contains(name) || deferred_.contains(name);
}

// Names come in map order, sync then async then deferred; a name registered in two maps is listed
// twice.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, body] : sync_) out.push_back(name);
  for (const auto& [name, body] : async_) out.push_back(name);
  for (const auto& [name, body] : deferred_) out.push_back(name);
  return out;
}

bool CommandTable::dispatch(AppHandle& app, const std::string& name, Json args, Reply reply) const {
  if (auto it = sync_.find(name); it != sync_.end()) {
    reply(run_body([&] { return it->second(app, Args(name, std::move(args))); }));
    return true;
  }
  if (auto it = deferred_.find(name); it != deferred_.end()) {
    auto ran = run_body([&]() -> Result<Json> {
      it->second(app, Args(name, std::move(args)), reply);
      return Json(nullptr);
    });
    if (!ran) reply(std::move(ran));
    return true;
  }
  if (auto it = async_.find(name); it != async_.end()) {
    // The task owns copies of the body, name and reply and takes args by move. `app` is captured
    // by reference and must outlive the task. If the pool refuses the task, the page gets that
    // error, and true is still returned because the name was found.
    Result<> spawned = app.spawn_blocking([&app, body = it->second, name, args = std::move(args), reply]() mutable {
      auto ran = run_body([&]() -> Result<Json> {
        body(app, Args(name, std::move(args)), reply);
        return Json(nullptr);
      });
      if (!ran) reply(std::move(ran));
    });
    if (!spawned) reply(fail(spawned.error()));
    return true;
  }
  return false;
}

}  // namespace quorvane::shell
