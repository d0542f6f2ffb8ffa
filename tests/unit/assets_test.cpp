/*
 * Tests the asset lookup: text is Brotli-compressed into a Fixture, an AssetTable is built over
 * its entries, and the tests check which key serve_asset answers a request path with, what MIME
 * type it reports, how damaged entries are handled, and how brotli_decompress copes with large and
 * empty input. Entries refer into storage the Fixture owns, so a Fixture has to outlive every
 * table built from it. The fallback for any path that finds nothing is the generic /index.html, so
 * most cases check both the chosen key and the type.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>
#include <random>

#include "config/assets.hpp"

namespace quorvane::config {
namespace {

// The buffer starts at the encoder's worst-case size plus 64 spare bytes; BrotliEncoderCompress
// writes the real length back into `size`, and the vector is cut to it. A failed encode is
// recorded as a test failure, but the buffer is still returned.
std::vector<uint8_t> compress(std::string_view text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The standard eight-byte PNG signature followed by filler, so the type can be found from the
// content even when the path's extension disagrees.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

// Owns the compressed bytes the table's spans point into.
struct Fixture {
  // Deques because push_back on a deque never moves existing elements, so the entries made from
  // earlier keys and blobs stay valid as later ones are added; a vector could reallocate and leave
  // them dangling.
  std::deque<std::string> keys;
  std::deque<std::vector<uint8_t>> blobs;
  std::vector<AssetEntry> entries;

  Fixture& add(std::string key, std::vector<uint8_t> bytes) {
    keys.push_back(std::move(key));
    blobs.push_back(std::move(bytes));
    entries.push_back({keys.back(), blobs.back()});
    return *this;
  }
  Fixture& file(std::string key, std::string_view text) { return add(std::move(key), compress(text)); }
  // Builds a new table over the current entries on each call, so a table taken before later add
  // calls does not see those entries.
  AssetTable table() const { return AssetTable(entries); }
};

// One file for each type the parameterised cases check, with /index.html as the page every
// unmatched path falls back to.
Fixture shipped() {
  Fixture f;
  f.file("/index.html", "<title>generic</title>")
      .file("/login.html", "<title>login</title>")
      .file("/assets/login-AbCd1234.js", "export {}")
      .file("/assets/globals-C0YvDIwk.css", "body{}")
      .file("/brand/mark.png", kPng)
      .file("/docs/index.html", "<title>docs</title>")
      .file("/data.json", "{}")
      .file("/icon.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>")
      .file("/notes.txt", "plain words");
  return f;
}

struct ServeCase {
  const char* name;
  const char* path;
  const char* key;
  const char* mime;
};
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class ServeAsset : public testing::TestWithParam<ServeCase> {};

TEST_P(ServeAsset, FindsTheFileAndItsType) {
  const auto& c = GetParam();
  auto fixture = shipped();
  auto served = serve_asset(fixture.table(), c.path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, c.key);
  EXPECT_EQ(served->mime, c.mime);
  EXPECT_EQ(served->bytes, *fixture.table().get(c.key));
}

// The cases show the fallbacks in order: an empty path or "/" maps to /index.html, a missing
// extension or trailing slash tries the .html file, a folder tries its index.html,
// percent-encoding is decoded before the lookup, and a case mismatch or unknown path ends at
// /index.html.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAsset,
    testing::Values(
        ServeCase{"Root", "/", "/index.html", "text/html"},
        ServeCase{"Empty", "", "/index.html", "text/html"},
        ServeCase{"Page", "/login.html", "/login.html", "text/html"},
        ServeCase{"PageWithoutExtension", "/login", "/login.html", "text/html"},
        ServeCase{"TrailingSlash", "/login/", "/login.html", "text/html"},
        ServeCase{"PercentEncoded", "/login%2Ehtml", "/login.html", "text/html"},
        ServeCase{"KeysAreCaseSensitive", "/Login.html", "/index.html", "text/html"},
        ServeCase{"UnknownPath", "/no/such/file", "/index.html", "text/html"},
        ServeCase{"FolderIndex", "/docs", "/docs/index.html", "text/html"},
        ServeCase{"Script", "/assets/login-AbCd1234.js", "/assets/login-AbCd1234.js", "text/javascript"},
        ServeCase{"Stylesheet", "/assets/globals-C0YvDIwk.css", "/assets/globals-C0YvDIwk.css", "text/css"},
        ServeCase{"PngBySignature", "/brand/mark.png", "/brand/mark.png", "image/png"},
        ServeCase{"Json", "/data.json", "/data.json", "application/json"},
        ServeCase{"SvgByExtension", "/icon.svg", "/icon.svg", "image/svg+xml"},
        ServeCase{"Text", "/notes.txt", "/notes.txt", "text/plain"},
        // The type follows the requested path, not the file that answered it.
        ServeCase{"MissingScriptKeepsScriptType", "/assets/gone.js", "/index.html", "text/javascript"}),
    [](const auto& info) { return info.param.name; });

// A PNG signature beats a .txt extension but not .svg; with neither a known extension nor a
// signature, the type is text/html.
TEST(AssetMimeType, SignatureWinsOverExtensionExceptForSvg) {
  EXPECT_EQ(asset_mime_type("/picture.txt", kPng), "image/png");
  EXPECT_EQ(asset_mime_type("/picture.svg", kPng), "image/svg+xml");
  EXPECT_EQ(asset_mime_type("/readme", "no signature"), "text/html");
  EXPECT_EQ(asset_mime_type("/favicon.ico", "no signature"), "image/vnd.microsoft.icon");
  EXPECT_EQ(asset_mime_type("/module.mjs", "x"), "text/javascript");
}

// Three ways an entry breaks: bytes that are no Brotli stream, a long stream cut three bytes
// short, and a complete stream followed by one stray byte. Each reads as absent, and the lookup
// moves on to its next candidate: /docs continues to /docs.html, while the other two reach
// /index.html.
TEST(AssetTable, BrokenEntriesCountAsAbsentAndTheLookUpGoesOn) {
  auto good = compress("<title>docs page</title>");
  auto truncated = compress(std::string(20000, 'x') + "end");
  truncated.resize(truncated.size() - 3);
  auto trailing = compress("<title>trailing</title>");
  trailing.push_back(0x42);

  Fixture f;
  f.add("/docs", {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02})  // not a Brotli stream
      .add("/docs.html", good)
      .add("/big.html", truncated)
      .add("/tail.html", trailing)
      .file("/index.html", "<title>generic</title>");
  auto table = f.table();

  EXPECT_FALSE(table.get("/docs"));
  EXPECT_FALSE(table.get("/big.html"));
  EXPECT_FALSE(table.get("/tail.html"));
  EXPECT_EQ(serve_asset(table, "/docs")->key, "/docs.html");
  EXPECT_EQ(serve_asset(table, "/big.html")->key, "/index.html");
  EXPECT_EQ(serve_asset(table, "/tail.html")->key, "/index.html");
}

// When the generic page itself cannot be decoded, and when the table is empty, there is nothing
// left to fall back to, so no asset is served.
TEST(AssetTable, NothingWhenEvenTheGenericPageIsUnusable) {
  Fixture f;
  f.add("/index.html", {0x00, 0x01});
  EXPECT_FALSE(serve_asset(f.table(), "/anything"));
  EXPECT_FALSE(serve_asset(AssetTable{}, "/"));
}

TEST(BrotliDecompress, LargeFilesCrossManyPieces) {
  // A fixed seed keeps the random text, and so the stream size, the same on every run.
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 300000; ++i) text.push_back(static_cast<char>('a' + rng() % 26));
  text += std::string(200000, 'z');  // compresses far below 4096 bytes per 4096 of output
  auto stream = compress(text);
  // Random letters barely compress, so the stream is larger than three 4096-byte pieces and the
  // decoder has to take in input across several pieces.
  ASSERT_GT(stream.size(), 3 * 4096u);
  EXPECT_EQ(brotli_decompress(stream), text);
  // A valid stream of empty text decodes to an empty string, while zero input bytes are not a
  // stream at all and fail.
  EXPECT_EQ(brotli_decompress(compress("")), "");
  EXPECT_FALSE(brotli_decompress({}));
}

}  // namespace
}  // namespace quorvane::config
