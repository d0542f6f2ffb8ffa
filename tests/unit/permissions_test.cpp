/*
 * Tests for the command permission table. check_permission rules on a command for a given window
 * label and on whether the page is local, and a parameterized table of calls pins its answers. A
 * second test scans the bridge script and the web sources for every plugin command they name. It
 * then checks that each of those commands passes for each window in the generated app context. URL
 * scope, glob matching and command splitting are checked on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "config/context.hpp"
#include "config/permissions.hpp"
#include "shell/bridge_script.hpp"

namespace quorvane::config {
namespace {

// One row of the table: the call to check and the exact error expected, or nullptr when the call
// must pass.
struct Decision {
  const char* name;
  const char* command;
  const char* window;
  bool local;
  const char* error;  // nullptr: allowed
};
// Lets gtest print only the row's name in failure output instead of the raw bytes of the struct.
void PrintTo(const Decision& c, std::ostream* os) { *os << c.name; }

class PermissionDecision : public testing::TestWithParam<Decision> {};

TEST_P(PermissionDecision, FollowsTheTable) {
  // Static, so the table is built once and shared by every row.
  static const PermissionTable table = build_permission_table();
  const auto& c = GetParam();
  auto result = check_permission(table, c.command, c.window, c.local);
  if (c.error == nullptr) {
    // On an unexpected refusal, the table's own error text is printed.
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    // A refusal must carry exactly this message, which names the command.
    EXPECT_EQ(result.error(), c.error);
  }
}

// The last argument names each instance after its row, so every name must be unique and a valid
// identifier. The rows show that window labels must match exactly ("chat2" is refused), and that a
// page that is not local is refused even a command the table grants.
INSTANTIATE_TEST_SUITE_P(
    Calls, PermissionDecision,
    testing::Values(
        Decision{"ListenFromLogin", "plugin:event|listen", "login", true, nullptr},
        Decision{"EmitFromChat", "plugin:event|emit", "chat", true, nullptr},
        Decision{"DragFromChat", "plugin:window|start_dragging", "chat", true, nullptr},
        Decision{"VisibleFromPermissions", "plugin:window|is_visible", "permissions", true, nullptr},
        Decision{"FocusFromIsland", "plugin:window|set_focus", "island", true, nullptr},
        Decision{"OpenUrlFromLogin", "plugin:opener|open_url", "login", true, nullptr},
        Decision{"UpdaterCheck", "plugin:updater|check", "island", true, nullptr},
        Decision{"StoreGet", "plugin:store|get", "chat", true, nullptr},
        Decision{"WindowCloseIsNotGranted", "plugin:window|close", "chat", true,
                 "Command plugin:window|close not allowed by ACL"},
        Decision{"SetTitleIsNotGranted", "plugin:window|set_title", "login", true,
                 "Command plugin:window|set_title not allowed by ACL"},
        Decision{"ZoomIsNotGranted", "plugin:webview|set_webview_zoom", "chat", true,
                 "Command plugin:webview|set_webview_zoom not allowed by ACL"},
        Decision{"UnknownNamespace", "plugin:shell|execute", "chat", true,
                 "Command plugin:shell|execute not allowed by ACL"},
        Decision{"OtherWindowLabel", "plugin:event|listen", "settings", true,
                 "Command plugin:event|listen not allowed by ACL"},
        Decision{"LabelsAreExact", "plugin:event|listen", "chat2", true,
                 "Command plugin:event|listen not allowed by ACL"},
        Decision{"RemotePage", "plugin:event|listen", "chat", false,
                 "Command plugin:event|listen not allowed by ACL"}),
    [](const auto& info) { return info.param.name; });

// Every shell command that the pages or the bridge script call must pass for every window the program
// defines, or that page would fail at run time with "not allowed by ACL".
TEST(PermissionTable, GrantsEveryShellCommandThePagesUseToEveryWindow) {
  // A set, so a command named in many places is checked only once per window.
  std::set<std::string> used;
  // Namespaces may hold lowercase letters and hyphens, and commands lowercase letters and
  // underscores; for example, "plugin:global-shortcut|is_registered" matches whole.
  const std::regex command(R"(plugin:[a-z-]+\|[a-z_]+)");
  auto collect = [&](const std::string& text) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), command); it != std::sregex_iterator(); ++it)
      used.insert(it->str());
  };
  collect(shell::bridge_script("chat", "key"));
  // The web sources are found by walking two folders up from the fixtures folder.
  const auto web_src = std::filesystem::path(QUORVANE_FIXTURES) / "../../web/src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web_src)) {
    const std::string name = entry.path().filename().string();
    // Test files, marked by ".test." in their name, are skipped, so commands used only by tests
    // need no grant.
    if (!entry.is_regular_file() || name.find(".test.") != std::string::npos) continue;
    if (!name.ends_with(".ts") && !name.ends_with(".tsx")) continue;
    std::ifstream in(entry.path());
    collect(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // The bridge's own listen, the window moves and the opener, at least, must have been found.
  for (const char* expected : {"plugin:event|listen", "plugin:window|start_dragging", "plugin:opener|open_url"})
    EXPECT_TRUE(used.contains(expected)) << expected;

  const auto table = build_permission_table();
  // Windows come from the app context generated with an empty asset table, so each window the
  // program defines is covered.
  for (const auto& window : generate_app_context(AssetTable{}).windows) {
    for (const auto& name : used) {
      auto allowed = check_permission(table, name, window.label, true);
      EXPECT_TRUE(allowed) << window.label << ": " << allowed.error();
    }
  }
}

// Only the http, https, mailto and tel schemes may be opened; any other scheme is refused with
// "Not allowed to open url " followed by the URL.
TEST(UrlScope, OpensWebMailAndPhoneAddressesOnly) {
  const auto table = build_permission_table();
  for (const char* url : {"https://example.com/signup", "http://127.0.0.1:8787/device", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(check_url_scope(table, url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/file", "about:blank"}) {
    auto result = check_url_scope(table, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + url);
  }
}

// `*` matches any run of characters, including none, and `?` matches exactly one, and the pattern
// must cover the whole string; "*a*b" fails on "xxbxxa" because the string does not end in b.
TEST(GlobMatch, StarAndQuestionMark) {
  EXPECT_TRUE(glob_match("chat", "chat"));
  EXPECT_FALSE(glob_match("chat", "chats"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("win-*", "win-1"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
  EXPECT_FALSE(glob_match("https://*", "http://a"));
  EXPECT_TRUE(glob_match("a?c", "abc"));
  EXPECT_FALSE(glob_match("a?c", "ac"));
  EXPECT_TRUE(glob_match("*a*b", "xxaxxb"));
  EXPECT_FALSE(glob_match("*a*b", "xxbxxa"));
}

// Everything after "plugin:" up to the first bar is the namespace, and the rest, including any
// later bars, is the command. A name without the prefix gives an empty result.
TEST(SplitPluginCommand, SplitsAtTheFirstBar) {
  auto c = split_plugin_command("plugin:global-shortcut|is_registered");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ns, "global-shortcut");
  EXPECT_EQ(c->command, "is_registered");
  EXPECT_FALSE(split_plugin_command("quit_app"));
  EXPECT_EQ(split_plugin_command("plugin:a|b|c")->command, "b|c");
}

}  // namespace
}  // namespace quorvane::config
