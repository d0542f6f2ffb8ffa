#include "config/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace quorvane::config {
namespace {

constexpr size_t kPiece = 4096;

std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

struct Signature {
  size_t offset;
  std::string_view bytes;
  std::string_view mime;
};

// Enough of the usual signature table for what a web build ships; text formats have none and fall
// through to the extension rules.
constexpr std::array<Signature, 14> kSignatures{{
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {0, "BM", "image/bmp"},
    {0, "%PDF-", "application/pdf"},
    {0, std::string_view("\x00asm", 4), "application/wasm"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, "\x1f\x8b", "application/gzip"},
    {0, "PK\x03\x04", "application/zip"},
    {4, "ftyp", "video/mp4"},
}};

std::optional<std::string_view> sniff(std::string_view content) {
  for (const auto& sig : kSignatures) {
    if (content.size() >= sig.offset + sig.bytes.size() &&
        content.substr(sig.offset, sig.bytes.size()) == sig.bytes) {
      return sig.mime;
    }
  }
  return std::nullopt;
}

std::string_view mime_from_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Ext {
    std::string_view ext, mime;
  };
  static constexpr Ext kTable[] = {
      {"css", "text/css"},        {"less", "text/css"},
      {"sass", "text/css"},       {"styl", "text/css"},
      {"csv", "text/csv"},        {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},  {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},       {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},   {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  };
  for (const auto& e : kTable) {
    if (e.ext == ext) return e.mime;
  }
  return "text/html";
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream) {
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (dec == nullptr) return std::nullopt;
  std::string out;
  std::array<uint8_t, kPiece> window;
  size_t pos = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = nullptr;
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (pos >= stream.size()) break;  // stream ended before the decoder was done
      size_t n = std::min(kPiece, stream.size() - pos);
      next_in = stream.data() + pos;
      avail_in = n;
      pos += n;
    }
    size_t avail_out = window.size();
    uint8_t* next_out = window.data();
    res = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
    if (res == BROTLI_DECODER_RESULT_SUCCESS || res == BROTLI_DECODER_RESULT_ERROR) break;
  }
  BrotliDecoderDestroyInstance(dec);
  // Bytes after the end of the stream count as corruption too.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || pos != stream.size()) return std::nullopt;
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key == key) return brotli_decompress(entry.brotli);
  }
  return std::nullopt;
}

std::string asset_mime_type(std::string_view path, std::string_view content) {
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(content); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  return std::string(mime_from_extension(path));
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto bytes = table.get(candidate)) {
      std::string mime = asset_mime_type(path, *bytes);
      return ServedAsset{candidate, std::move(*bytes), std::move(mime)};
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::config
