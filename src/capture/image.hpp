#pragma once
// Image work of the screenshot: the fit into the capture box, the triangle-filter resize and the
// JPEG encoder. Pure functions, no display and no disk.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorvane::capture {

// RGBA, 4 bytes a pixel, rows top to bottom, no padding.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr uint32_t kBoxWidth = 1920;
inline constexpr uint32_t kBoxHeight = 1080;
inline constexpr uint32_t kThumbWidth = 220;

// Size of a picture once fitted into 1920 x 1080; pictures inside the box keep their size.
Size fit_size(uint32_t width, uint32_t height);
// Height of the 220-pixel-wide thumbnail of a fitted picture.
uint32_t thumb_height(uint32_t width, uint32_t height);

// Separable triangle filter, vertical pass first; a resize to the picture's own size is a copy.
// Both sides of the source and the target must be at least 1.
RgbaImage resize(const RgbaImage& src, uint32_t width, uint32_t height);

// Baseline JFIF 1.02, 4:4:4, Annex K tables scaled by quality, standard Huffman tables. Alpha is
// dropped. Fails with the encoder's own text (sides outside what the encoder takes, for example).
Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, uint8_t quality);

}  // namespace quorvane::capture
