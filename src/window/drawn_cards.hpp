#pragma once
// What each page paints of its window, for desktops that show transparent pixels black.
#include "platform/platform.hpp"

namespace quorvane::window {

// Gives every window the card its page draws (web/src/styles: `.chat-panel`, `.gate-card` and the
// island's shell, each 6 px inside its window with the radius set there). Missing windows are skipped.
void apply_drawn_cards(platform::Windows& windows);

}  // namespace quorvane::window
