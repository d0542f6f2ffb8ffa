/*
 * Brings the app to its first gate in a fixed order: all four windows must exist before any is
 * changed, then each is prepared, the island is sized and placed, and the chat window is restored
 * or placed by default. After that every window but login is hidden, login is shown and the island
 * tracker is started. Any failing step ends setup with its error.
 */
#include "gate/setup.hpp"

#include "gate/gate.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "window/helpers.hpp"
#include "window/island_tracker.hpp"
#include "window/placement.hpp"

namespace quorvane::gate {

using namespace window;

Result<> setup_app(shell::AppHandle& app) {
  auto& windows = app.windows();
  constexpr std::string_view kOrder[] = {kLoginLabel, kPermissionsLabel, kIslandLabel, kChatLabel};
  for (auto label : kOrder)
    if (!windows.has_window(label)) return fail(std::string(label) + " window missing");
  for (auto label : kOrder)
    if (auto r = prepare_overlay_window(windows, label); !r) return r;
  if (auto r = windows.set_size(kIslandLabel, {kIslandWidth, kIslandHeight}); !r) return r;
  if (auto r = place_island(windows); !r) return r;
  auto restored = restore_chat_position(app);
  if (!restored) return fail(restored.error());
  if (!*restored)
    if (auto r = place_chat_default(app); !r) return r;
  for (auto label : {kPermissionsLabel, kIslandLabel, kChatLabel}) (void)windows.hide(label);
  if (auto r = show_login(app); !r) return r;
  return start_island_tracker(app);
}

}  // namespace quorvane::gate
