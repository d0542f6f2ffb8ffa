#pragma once
// The web files compiled into the program: each stored as one Brotli stream, decompressed again on
// every request, and the rules that turn a request path of the app scheme into a file and its type.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::config {

struct AssetEntry {
  std::string_view key;               // absolute path, "/login.html"
  std::span<const uint8_t> brotli;    // the file, compressed
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<AssetEntry> entries) : entries_(std::move(entries)) {}

  // The decompressed file for an exact key; nothing when the key is absent or its stream is broken.
  std::optional<std::string> get(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::vector<AssetEntry> entries_;
};

struct ServedAsset {
  std::string key;    // the entry that answered
  std::string bytes;
  std::string mime;
};

// Answers one app-scheme request path ("/", "/login", "/assets/a.js", percent-encoded or not).
// Unknown paths fall back to "/index.html"; nothing only when even that is missing or broken.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Media type from the content's signature, else from the extension of `path`.
std::string asset_mime_type(std::string_view path, std::string_view content);

// One Brotli stream, decoded in 4096-byte pieces; nothing when it is corrupt or ends early.
std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream);

// The table generated from the page build (tools/assetgen).
AssetTable embedded_asset_table();

}  // namespace quorvane::config
