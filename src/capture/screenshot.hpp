#pragma once
// One screenshot: grab the display, fit it into 1920 x 1080, store it as a JPEG under the data
// folder and return its record with a small thumbnail. Runs on a worker thread, never the main loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "capture/image.hpp"
#include "core/result.hpp"

namespace quorvane::platform {
class ScreenCapture;
}
namespace quorvane::shell {
class AppHandle;
}

namespace quorvane::capture {

struct ScreenshotInfo {
  std::string id;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string thumb_base64;
  std::string thumb_mime;
  std::string file_path;
};

// Members in the order pages rely on.
Json to_json(const ScreenshotInfo& info);

// Whole milliseconds since the Unix epoch, truncated; a clock before the epoch gives 0.
uint64_t unix_millis(std::chrono::system_clock::time_point now);
// "1733788800123_c357b": the milliseconds, an underscore, their remainder by 1,000,000 in hex.
std::string screenshot_id(uint64_t millis);
// "screenshot_<id>.jpg".
std::string screenshot_file_name(uint64_t millis);
// True only for names screenshot_file_name can produce.
bool is_screenshot_file_name(std::string_view name);

// The folder under the data folder that holds the files.
inline constexpr std::string_view kScreenshotsFolder = "screenshots";

// No screenshot the capture writes is larger: a baseline 4:4:4 JPEG of at most 1920 x 1080 pixels
// with the standard Huffman tables spends at most 27 bits on an 8 x 8 block's DC coefficient (a
// 16-bit code and 11 bits of value) and 26 on each of its 63 AC ones (16 + 10), so 209 bytes a
// block, 418 once every byte is a stuffed 0xFF; 240 x 135 blocks of each of three components, plus
// 64 KiB for markers and tables: 40,695,136 bytes. Reads refuse anything larger.
inline constexpr uint64_t kMaxScreenshotFileBytes =
    uint64_t{(kBoxWidth + 7) / 8} * ((kBoxHeight + 7) / 8) * 3 * 2 * ((27 + 63 * 26 + 7) / 8) + 65536;

struct SavedFile {
  std::string id;
  std::filesystem::path path;
};
// Creates `dir` (private) when missing and writes `bytes` under the name of `millis`, through the
// folder itself: a link in its place is refused, never followed. The file appears whole or not at all; when the name is taken (two captures in one millisecond) the next
// millisecond's name is used, so no capture replaces another's file.
Result<SavedFile> save_screenshot(const std::filesystem::path& dir, uint64_t millis,
                                  std::span<const uint8_t> bytes);

struct CaptureDeps {
  platform::ScreenCapture& screen;
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

Result<ScreenshotInfo> capture_screenshot(const CaptureDeps& deps);
Result<ScreenshotInfo> capture_screenshot(shell::AppHandle& app);

}  // namespace quorvane::capture
