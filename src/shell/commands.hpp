#pragma once
// The program's own command table: look-up by exact name, argument decoding with the fixed error
// texts, synchronous bodies on the main loop and asynchronous ones that reply later from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace quorvane::shell {

class AppHandle;

// Reply channel of one request; must be called exactly once. Safe from any thread: the shell
// delivers the reply to the page from the main loop.
using Reply = std::function<void(Result<Json>)>;

// Decodes named arguments of one request. Every getter fails with
// "invalid args `{key}` for command `{command}`: {reason}".
class Args {
 public:
  Args(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

  Result<double> number(const std::string& key) const;
  Result<bool> boolean(const std::string& key) const;
  Result<std::string> text(const std::string& key) const;
  Result<std::optional<std::string>> optional_text(const std::string& key) const;
  Result<uint32_t> u32(const std::string& key) const;
  Result<std::vector<std::string>> text_list(const std::string& key) const;
  // An object of texts, kept in key order.
  Result<std::map<std::string, std::string>> text_map(const std::string& key) const;

  const std::string& command() const { return command_; }
  const Json& raw() const { return args_; }

 private:
  Result<const Json*> member(const std::string& key) const;
  std::string invalid(const std::string& key, const std::string& reason) const;

  std::string command_;
  Json args_;
};

// Logs what was thrown and aborts.
[[noreturn]] void end_on_unexpected_exception(const char* what) noexcept;

// Runs one command body. Only the failures a body may meet in reading its input, JSON type, range
// and parse errors, become an error reply; any other exception (out of memory, a broken invariant)
// ends the process instead of turning into a refused command that leaves the host half-changed.
template <class Body>
Result<Json> run_body(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const Json::exception& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    end_on_unexpected_exception(e.what());
  } catch (...) {
    end_on_unexpected_exception("an exception of unknown type");
  }
}

// A body's outcome that carries no value: null, or the error text.
Result<Json> null_or_error(const Result<>& done);

class CommandTable {
 public:
  using Sync = std::function<Result<Json>(AppHandle&, const Args&)>;
  using Async = std::function<void(AppHandle&, Args, Reply)>;

  void add(std::string name, Sync body);
  void add_async(std::string name, Async body);
  // A synchronous body run on the blocking pool, for work that may block.
  void add_blocking(std::string name, Sync body);
  // A body run on the main loop in the order the requests came, which must return at once and
  // answer later through its Reply, for work that hands itself to a thread of its own.
  void add_deferred(std::string name, Async body);

  // Runs the named command; false when the name is unknown (the caller rejects with
  // "Command {} not found"). Must be called on the main loop.
  bool dispatch(AppHandle& app, const std::string& name, Json args, Reply reply) const;

  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Sync, std::less<>> sync_;
  std::map<std::string, Async, std::less<>> async_;
  std::map<std::string, Async, std::less<>> deferred_;
};

// An operation on the application as a command body: no arguments, null or the error text.
CommandTable::Sync operation_command(Result<> (*operation)(AppHandle&));

}  // namespace quorvane::shell
