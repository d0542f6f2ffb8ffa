#include "window/drawn_cards.hpp"

#include <string_view>

namespace quorvane::window {

namespace {

struct Card {
  std::string_view label;
  platform::DrawnCard card;
};

// Kept in step with the stylesheets; the end-to-end tests look at the corners on a bare X server.
// The island's shape follows its shell as each frame draws it, cut to its input area (pill or
// panel), so only its radius counts.
// The chat page reports where its card's top lies and the thumbnails it draws above it
// (set_opaque_area).
constexpr Card kCards[] = {
    {"login", {6, 22}},
    {"permissions", {6, 22}},
    {"island", {0, 22}},
    {"chat", {6, 16}},
};

}  // namespace

void apply_drawn_cards(platform::Windows& windows) {
  for (const Card& c : kCards) {
    if (windows.has_window(c.label)) (void)windows.set_drawn_card(c.label, c.card);
  }
}

}  // namespace quorvane::window
