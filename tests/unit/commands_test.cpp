#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_commands.hpp"
#include "support/fake_app.hpp"
#include "shell/app.hpp"
#include "shell/commands.hpp"

namespace quorvane::shell {
namespace {

// Records what commands ask of the application; nothing else is reachable from these bodies.
class RecordingApp : public AppHandle {
 public:
  std::vector<std::pair<std::string, Json>> emitted;
  std::optional<int> exit_code;
  int blocking_tasks = 0;
  std::optional<std::string> pool_error;  // set: the blocking pool has no thread for a task

  Result<> emit(std::string_view event, const Json& payload) override {
    emitted.emplace_back(std::string(event), payload);
    return {};
  }
  void listen(std::string, std::function<void(const Json&)>) override {}
  void run_on_main(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
  Result<> spawn_blocking(std::function<void()> task) override {
    if (pool_error) return fail(*pool_error);
    ++blocking_tasks;
    task();
    return {};
  }
  void request_exit(int code) override { exit_code = code; }
  Result<std::filesystem::path> app_data_dir() override { return fail("no data folder in tests"); }
  Result<SettingsStore*> store(std::string_view, std::chrono::milliseconds) override { return fail("no stores"); }
  StateRegistry& states() override { return states_; }
  platform::Windows& windows() override { std::abort(); }
  platform::GlobalShortcuts& shortcuts() override { std::abort(); }
  platform::Processes& processes() override { std::abort(); }

 private:
  StateRegistry states_;
};

std::optional<Result<Json>> call(const CommandTable& table, AppHandle& app, const std::string& name, Json args) {
  std::optional<Result<Json>> reply;
  if (!table.dispatch(app, name, std::move(args), [&](Result<Json> r) { reply = std::move(r); })) return std::nullopt;
  return reply;
}

CommandTable decoding_table() {
  CommandTable table;
  table.add("set_chat_height", [](AppHandle&, const Args& a) -> Result<Json> {
    auto h = a.number("height");
    if (!h) return fail(h.error());
    return *h;
  });
  table.add("set_window_opacity", [](AppHandle&, const Args& a) -> Result<Json> {
    auto o = a.number("opacity");
    if (!o) return fail(o.error());
    auto w = a.optional_text("window");
    if (!w) return fail(w.error());
    return Json{{"opacity", *o}, {"window", w->value_or("chat")}};
  });
  table.add("island_report_pill_width", [](AppHandle&, const Args& a) -> Result<Json> {
    auto w = a.u32("width");
    if (!w) return fail(w.error());
    return *w;
  });
  table.add("set_island_expanded", [](AppHandle&, const Args& a) -> Result<Json> {
    auto e = a.boolean("expanded");
    if (!e) return fail(e.error());
    return nullptr;
  });
  table.add("update_hotkeys", [](AppHandle&, const Args& a) -> Result<Json> {
    auto c = a.text_map("config");
    if (!c) return fail(c.error());
    return Json(*c);
  });
  table.add("read_screenshots_for_ai", [](AppHandle&, const Args& a) -> Result<Json> {
    auto p = a.text_list("paths");
    if (!p) return fail(p.error());
    return Json(*p);
  });
  return table;
}

struct DecodeCase {
  const char* name;
  const char* command;
  const char* args;   // JSON
  const char* reply;  // JSON of the value, or nullptr when rejected
  const char* error;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ArgumentDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ArgumentDecoding, RepliesTheValueOrTheFixedText) {
  const auto& c = GetParam();
  RecordingApp app;
  auto reply = call(decoding_table(), app, c.command, Json::parse(c.args));
  ASSERT_TRUE(reply);
  if (c.reply != nullptr) {
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_EQ(**reply, Json::parse(c.reply));
  } else {
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Args, ArgumentDecoding,
    testing::Values(
        DecodeCase{"Number", "set_chat_height", R"({"height": 300.5})", "300.5", nullptr},
        DecodeCase{"IntegerAsNumber", "set_chat_height", R"({"height": 300})", "300.0", nullptr},
        DecodeCase{"MissingKey", "set_window_opacity", R"({})", nullptr,
                   "invalid args `opacity` for command `set_window_opacity`: "
                   "command set_window_opacity missing required key opacity"},
        DecodeCase{"ArgumentsNotAnObject", "set_chat_height", R"([1])", nullptr,
                   "invalid args `height` for command `set_chat_height`: "
                   "command set_chat_height missing required key height"},
        DecodeCase{"WrongType", "set_chat_height", R"({"height": "tall"})", nullptr,
                   "invalid args `height` for command `set_chat_height`: invalid type: string \"tall\", expected f64"},
        DecodeCase{"OptionalAbsent", "set_window_opacity", R"({"opacity": 0.5})",
                   R"({"opacity": 0.5, "window": "chat"})", nullptr},
        DecodeCase{"OptionalNull", "set_window_opacity", R"({"opacity": 0.5, "window": null})",
                   R"({"opacity": 0.5, "window": "chat"})", nullptr},
        DecodeCase{"OptionalGiven", "set_window_opacity", R"({"opacity": 0.5, "window": "island"})",
                   R"({"opacity": 0.5, "window": "island"})", nullptr},
        DecodeCase{"OptionalWrongType", "set_window_opacity", R"({"opacity": 0.5, "window": 3})", nullptr,
                   "invalid args `window` for command `set_window_opacity`: invalid type: integer `3`, expected a string"},
        DecodeCase{"U32", "island_report_pill_width", R"({"width": 4294967295})", "4294967295", nullptr},
        DecodeCase{"U32Negative", "island_report_pill_width", R"({"width": -1})", nullptr,
                   "invalid args `width` for command `island_report_pill_width`: invalid value: integer `-1`, expected u32"},
        DecodeCase{"U32TooLarge", "island_report_pill_width", R"({"width": 4294967296})", nullptr,
                   "invalid args `width` for command `island_report_pill_width`: "
                   "invalid value: integer `4294967296`, expected u32"},
        DecodeCase{"U32Fraction", "island_report_pill_width", R"({"width": 1.5})", nullptr,
                   "invalid args `width` for command `island_report_pill_width`: "
                   "invalid type: floating point `1.5`, expected u32"},
        DecodeCase{"BooleanMissing", "set_island_expanded", R"({})", nullptr,
                   "invalid args `expanded` for command `set_island_expanded`: "
                   "command set_island_expanded missing required key expanded"},
        DecodeCase{"BooleanWrongType", "set_island_expanded", R"({"expanded": 1})", nullptr,
                   "invalid args `expanded` for command `set_island_expanded`: invalid type: integer `1`, expected a boolean"},
        DecodeCase{"TextMap", "update_hotkeys", R"({"config": {"record": "Ctrl+R", "quit": ""}})",
                   R"({"quit": "", "record": "Ctrl+R"})", nullptr},
        DecodeCase{"TextMapWithNumber", "update_hotkeys", R"({"config": {"record": 1}})", nullptr,
                   "invalid args `config` for command `update_hotkeys`: invalid type: integer `1`, expected a string"},
        DecodeCase{"TextList", "read_screenshots_for_ai", R"({"paths": ["a", "b"]})", R"(["a", "b"])", nullptr},
        DecodeCase{"TextListNotAList", "read_screenshots_for_ai", R"({"paths": "a"})", nullptr,
                   "invalid args `paths` for command `read_screenshots_for_ai`: invalid type: string \"a\", expected a sequence"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandTable, UnknownNamesAreDeclinedAndNamesAreExact) {
  RecordingApp app;
  auto table = decoding_table();
  EXPECT_FALSE(call(table, app, "set_theme", Json::object()));
  EXPECT_FALSE(call(table, app, "Set_Chat_Height", Json::object()));
  EXPECT_TRUE(table.contains("set_chat_height"));
}

TEST(CommandTable, AsyncBodiesRunOnTheBlockingPoolAndReplyFromThere) {
  RecordingApp app;
  CommandTable table;
  table.add_async("take_screenshot", [](AppHandle&, Args args, Reply reply) { reply(Json(args.command())); });
  auto reply = call(table, app, "take_screenshot", Json::object());
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(**reply, "take_screenshot");
  EXPECT_EQ(app.blocking_tasks, 1);
}

TEST(CommandTable, AnAsyncBodyWithoutAThreadIsRefusedWithTheReason) {
  RecordingApp app;
  app.pool_error = "cannot start a thread: Resource temporarily unavailable";
  CommandTable table;
  bool ran = false;
  table.add_async("take_screenshot", [&](AppHandle&, Args, Reply reply) {
    ran = true;
    reply(Json(nullptr));
  });
  auto reply = call(table, app, "take_screenshot", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, fail("cannot start a thread: Resource temporarily unavailable"));
  EXPECT_FALSE(ran);
}

TEST(CommandTable, DeferredBodiesRunInOrderOnTheCallingThreadAndReplyLater) {
  RecordingApp app;
  CommandTable table;
  std::vector<std::string> ran;
  std::vector<Reply> held;
  table.add_deferred("start_recording", [&](AppHandle&, Args args, Reply reply) {
    ran.push_back(args.command());
    held.push_back(std::move(reply));
  });
  std::vector<Result<Json>> replies;
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(table.dispatch(app, "start_recording", Json::object(),
                               [&](Result<Json> r) { replies.push_back(std::move(r)); }));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"start_recording", "start_recording"}));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(app.blocking_tasks, 0);
  held[1](Json(2));
  held[0](fail("late"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], Result<Json>(Json(2)));
  EXPECT_EQ(replies[1], Result<Json>(fail("late")));
  EXPECT_TRUE(table.contains("start_recording"));
}

// The failures a body meets in reading its input become that request's error, on either path.
struct ExpectedFailure {
  std::string name;
  bool async;
  std::function<Json(const Args&)> read;
  std::string error_starts;
};

class ExpectedFailures : public testing::TestWithParam<ExpectedFailure> {};

TEST_P(ExpectedFailures, BecomeAnErrorReply) {
  const auto& row = GetParam();
  RecordingApp app;
  CommandTable table;
  if (row.async) {
    table.add_async("read", [&row](AppHandle&, Args args, Reply reply) { reply(row.read(args)); });
  } else {
    table.add("read", [&row](AppHandle&, const Args& args) -> Result<Json> { return row.read(args); });
  }
  auto reply = call(table, app, "read", Json{{"code", "seven"}});
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_TRUE(reply->error().starts_with(row.error_starts)) << reply->error();
  table.add("after", [](AppHandle&, const Args&) -> Result<Json> { return 1; });
  EXPECT_EQ(call(table, app, "after", Json::object()), Result<Json>(1));
}

INSTANTIATE_TEST_SUITE_P(
    CommandTable, ExpectedFailures,
    testing::Values(
        ExpectedFailure{"TypeError", false, [](const Args& a) { return Json(a.raw()["code"].get<int>()); },
                        "[json.exception.type_error.302]"},
        ExpectedFailure{"MissingKey", false, [](const Args& a) { return a.raw().at("height"); },
                        "[json.exception.out_of_range.403]"},
        ExpectedFailure{"ParseError", false, [](const Args& a) { return Json::parse(a.raw()["code"].get<std::string>()); },
                        "[json.exception.parse_error.101]"},
        ExpectedFailure{"AsyncTypeError", true, [](const Args& a) { return Json(a.raw()["code"].get<bool>()); },
                        "[json.exception.type_error.302]"}),
    [](const auto& info) { return info.param.name; });

// Anything else is no refused command: out of memory or a broken invariant ends the process.
TEST(CommandTableDeathTest, UnexpectedExceptionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool async : {false, true}) {
    RecordingApp app;
    CommandTable table;
    table.add("out_of_memory", [](AppHandle&, const Args&) -> Result<Json> { throw std::bad_alloc(); });
    table.add_async("invariant", [](AppHandle&, Args, Reply) { throw std::logic_error("broken invariant"); });
    const std::string name = async ? "invariant" : "out_of_memory";
    EXPECT_DEATH(call(table, app, name, Json::object()), async ? "broken invariant" : "bad_alloc");
  }
}

TEST(AppCommands, RelayQuitAndPermissions) {
  test::FakeApp app;
  CommandTable table;
  register_app_commands(table);

  auto relayed = call(table, app, "dispatch_app_action", Json{{"action", "no_such_action"}});
  ASSERT_TRUE(relayed && *relayed);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, Json>{"app-action", "no_such_action"}));

  const Json granted = {{"screen", "granted"}, {"microphone", "granted"}};
  EXPECT_EQ((*call(table, app, "permissions_status", Json::object()))->dump(),
            R"({"screen":"granted","microphone":"granted"})") << "members in their fixed order";
  EXPECT_TRUE(app.fake_windows.calls.empty()) << "the status alone touches no window";
  for (const char* name : {"permissions_request_microphone", "permissions_request_screen"}) {
    app.fake_windows.calls.clear();
    EXPECT_EQ(**call(table, app, name, Json::object()), granted) << name;
    EXPECT_EQ(app.fake_windows.calls_matching("set_always_on_top"),
              (std::vector<std::string>{"set_always_on_top(login,false)", "set_always_on_top(permissions,false)"}))
        << name;
  }
  EXPECT_EQ(**call(table, app, "permissions_needs_setup", Json::object()), false);

  // Every pane releases the gate windows; only the microphone pane has a page, and there is none here.
  for (const char* pane : {"screen", "Microphone"}) {
    app.fake_windows.calls.clear();
    EXPECT_EQ(**call(table, app, "permissions_open_settings", Json{{"pane", pane}}), nullptr) << pane;
    EXPECT_EQ(app.fake_windows.calls_matching("set_always_on_top").size(), 2u) << pane;
  }
  auto microphone = *call(table, app, "permissions_open_settings", Json{{"pane", "microphone"}});
  ASSERT_FALSE(microphone);
  EXPECT_EQ(microphone.error(), "this system has no microphone privacy settings page to open");

  // Without a permissions window the request still replies the status; only login is released.
  app.fake_windows.remove("permissions");
  app.fake_windows.calls.clear();
  EXPECT_EQ(**call(table, app, "permissions_request_screen", Json::object()), granted);
  EXPECT_EQ(app.fake_windows.calls_matching("set_always_on_top"),
            (std::vector<std::string>{"set_always_on_top(login,false)"}));

  EXPECT_FALSE(app.exit_code);
  EXPECT_EQ(**call(table, app, "quit_app", Json::object()), nullptr);
  EXPECT_EQ(app.exit_code, 0);
}

TEST(AppCommands, RestartStartsTheSameCommandLineAndEndsOnlyWhenItStarted) {
  struct Case {
    const char* name;
    std::optional<std::string> executable_error;
    std::optional<std::string> start_error;
    std::vector<std::string> starts;  // what was started
    std::optional<std::string> error;  // the reply's error; none = replied null and asked to exit 0
  };
  const std::string program = "/opt/quorvane/quorvane";
  const std::vector<Case> cases = {
      {"started", std::nullopt, std::nullopt, {"start(/opt/quorvane/quorvane --flag two words)"}, std::nullopt},
      {"start refused", std::nullopt, "Failed to execute child process (Resource temporarily unavailable)",
       {"start(/opt/quorvane/quorvane --flag two words)"},
       "cannot restart Quorvane: the new instance did not start: Failed to execute child process (Resource "
       "temporarily unavailable)"},
      {"executable unknown", "cannot find the running program: No such file or directory", std::nullopt, {},
       "cannot restart Quorvane: cannot find the running program: No such file or directory"},
  };
  for (const Case& c : cases) {
    test::FakeApp app;
    CommandTable table;
    register_app_commands(table);
    app.fake_processes.arguments = {"--flag", "two words"};
    if (c.executable_error) app.fake_processes.executable = fail(*c.executable_error);
    if (c.start_error) app.fake_processes.start_errors[program] = *c.start_error;

    auto reply = call(table, app, "restart_app", Json::object());
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(app.fake_processes.calls, c.starts) << c.name;
    if (c.error) {
      ASSERT_FALSE(*reply) << c.name;
      EXPECT_EQ(reply->error(), *c.error) << c.name;
      EXPECT_FALSE(app.exit_code) << c.name << ": a failed restart keeps this instance running";
    } else {
      ASSERT_TRUE(*reply) << c.name;
      EXPECT_EQ(**reply, nullptr) << c.name;
      EXPECT_EQ(app.exit_code, 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvane::shell
