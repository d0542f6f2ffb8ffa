// Screenshot ids and files, reading and deleting them back, and the whole capture against a fake
// screen. Everything happens in a private temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>


#include "core/base64.hpp"
#include "core/parallel_rows.hpp"
#include "core/thread_start.hpp"
#include "capture/files.hpp"
#include "capture/screenshot.hpp"
#include "platform/screen.hpp"
#include "support/jpeg_reader.hpp"

namespace quorvane::capture {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "quorvane-capture-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string b64(const std::string& s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(CaptureIds, FormAndClock) {
  EXPECT_EQ(screenshot_id(1733788800123), "1733788800123_c357b");
  EXPECT_EQ(screenshot_id(0), "0_0");
  EXPECT_EQ(screenshot_file_name(0), "screenshot_0_0.jpg");
  using namespace std::chrono;
  EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(-5))), 0u);
  // Truncated, not rounded.
  EXPECT_EQ(unix_millis(system_clock::time_point(duration_cast<system_clock::duration>(microseconds(1999)))), 1u);
}

TEST(CaptureFiles, SaveCreatesPrivateFoldersAndAWholeFile) {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "screenshots";
  std::string bytes = "jpeg bytes";
  auto saved = save_screenshot(dir, 1733788800123, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, "1733788800123_c357b");
  EXPECT_EQ(saved->path, dir / "screenshot_1733788800123_c357b.jpg");
  EXPECT_EQ(read_text(saved->path), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(saved->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(CaptureFiles, TwoCapturesInOneMillisecondKeepBothFiles) {
  TempDir tmp;
  std::string a = "first", b = "second";
  auto one = save_screenshot(tmp.path(), 5000, std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  auto two = save_screenshot(tmp.path(), 5000, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->path, two->path);
  EXPECT_EQ(two->id, screenshot_id(5001));
  EXPECT_EQ(read_text(one->path), a);
  EXPECT_EQ(read_text(two->path), b);
}

TEST(CaptureFiles, FailedSaveLeavesNoFile) {
  TempDir tmp;
  write_text(tmp.path() / "screenshots", "a file where the folder should be");
  auto saved = save_screenshot(tmp.path() / "screenshots", 1, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Not a directory");
}

TEST(CaptureFiles, AWriteThatFailsLeavesNoFile) {
  // A file size limit makes the write fail after the file was made, for root as for anyone.
  TempDir tmp;
  rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string bytes = "more than four bytes";
  auto refused = save_screenshot(tmp.path(), 1, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File too large");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Paths to read and delete, relative to a fixture with one real screenshot, one outside file and a
// link out of the folder. `survivors` lists what no read or delete may touch; rows that rearrange
// the fixture keep it up to date.
class ScreenshotPaths : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    dir = root / "data" / "screenshots";
    std::string shot = "\xff\xd8 fake jpeg";
    auto saved = save_screenshot(dir, 1733788800123, std::span(reinterpret_cast<const uint8_t*>(shot.data()), shot.size()));
    ASSERT_TRUE(saved);
    good = saved->path.string();
    outside = root / "secret.txt";
    write_text(outside, "secret");
    fs::create_directories(root / "other");
    write_text(root / "other" / "screenshot_1_1.jpg", "elsewhere");
    fs::create_symlink(outside, dir / "screenshot_7_7.jpg");
    write_text(dir / "screenshot_1_2.jpg", "wrong remainder");
    write_text(dir / "notes.txt", "not a screenshot");
    survivors = {outside, root / "other" / "screenshot_1_1.jpg", dir / "screenshot_1_2.jpg", dir / "notes.txt", good};
  }

 public:  // rows of the table arrange the fixture
  TempDir tmp;
  fs::path root;
  fs::path dir;
  std::string good;
  fs::path outside;
  std::vector<fs::path> survivors;
};

struct RefusedRow {
  const char* name;
  // Arranges what the row needs and returns the path to ask for.
  std::function<std::string(ScreenshotPaths& f)> path;
};

class RefusedPaths : public ScreenshotPaths, public testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedPaths, ReadRejectsAndDeleteLeavesEverything) {
  std::string path = GetParam().path(*this);
  auto read = read_images_base64(dir, {good, path});
  ASSERT_FALSE(read);
  // A row that swaps the folder itself refuses the first path already.
  const bool folder_swapped = fs::is_symlink(dir);
  EXPECT_EQ(read.error(), "read " + (folder_swapped ? good : path) + ": not a screenshot file");

  delete_files(dir, {path});
  EXPECT_EQ(read_text(outside), "secret");
  for (const auto& file : survivors) EXPECT_TRUE(fs::exists(file)) << file;
}

// The folder is swapped for a link to another folder that holds a file of the same name, as in a
// race between the capture handing out a path and the read.
std::string swap_folder_for_link(ScreenshotPaths& f) {
  const fs::path moved = f.root / "moved";
  fs::rename(f.dir, moved);
  fs::create_directories(f.root / "decoy");
  const fs::path name = fs::path(f.good).filename();
  write_text(f.root / "decoy" / name, "decoy");
  fs::create_symlink(f.root / "decoy", f.dir);
  f.survivors = {f.outside, f.root / "decoy" / name, moved / name, moved / "notes.txt"};
  return f.good;
}

INSTANTIATE_TEST_SUITE_P(
    Capture, RefusedPaths,
    testing::Values(
        RefusedRow{"Relative", [](auto&) { return std::string("screenshot_1733788800123_c357b.jpg"); }},
        RefusedRow{"RelativeTraversal", [](auto&) { return std::string("../secret.txt"); }},
        RefusedRow{"TraversalOut", [](auto& f) { return (f.dir / ".." / ".." / "secret.txt").string(); }},
        RefusedRow{"TraversalBackIn",
                   [](auto& f) { return (f.dir / ".." / "screenshots" / "screenshot_1733788800123_c357b.jpg").string(); }},
        RefusedRow{"DotSegment", [](auto& f) { return (f.dir / "." / "screenshot_1733788800123_c357b.jpg").string(); }},
        RefusedRow{"AbsoluteElsewhere", [](auto& f) { return (f.root / "secret.txt").string(); }},
        RefusedRow{"SystemFile", [](auto&) { return std::string("/etc/passwd"); }},
        RefusedRow{"RightNameOtherFolder", [](auto& f) { return (f.root / "other" / "screenshot_1_1.jpg").string(); }},
        RefusedRow{"LinkOutOfTheFolder", [](auto& f) { return (f.dir / "screenshot_7_7.jpg").string(); }},
        RefusedRow{"HardLinkToAnOutsideFile",
                   [](auto& f) {
                     fs::create_hard_link(f.outside, f.dir / "screenshot_8_8.jpg");
                     return (f.dir / "screenshot_8_8.jpg").string();
                   }},
        RefusedRow{"FolderSwappedForALink", swap_folder_for_link},
        RefusedRow{"FifoUnderAScreenshotName",
                   [](auto& f) {
                     EXPECT_EQ(::mkfifo((f.dir / "screenshot_6_6.jpg").c_str(), 0600), 0);
                     return (f.dir / "screenshot_6_6.jpg").string();
                   }},
        RefusedRow{"FolderUnderAScreenshotName",
                   [](auto& f) {
                     fs::create_directory(f.dir / "screenshot_5_5.jpg");
                     return (f.dir / "screenshot_5_5.jpg").string();
                   }},
        RefusedRow{"RemainderDoesNotMatch", [](auto& f) { return (f.dir / "screenshot_1_2.jpg").string(); }},
        RefusedRow{"LeadingZero", [](auto& f) { return (f.dir / "screenshot_01_1.jpg").string(); }},
        RefusedRow{"UpperCaseHex", [](auto& f) { return (f.dir / "screenshot_1733788800123_C357B.jpg").string(); }},
        RefusedRow{"OtherFile", [](auto& f) { return (f.dir / "notes.txt").string(); }},
        RefusedRow{"TheFolderItself", [](auto& f) { return f.dir.string(); }},
        RefusedRow{"Empty", [](auto&) { return std::string(); }},
        RefusedRow{"TrailingSlash", [](auto& f) { return (f.dir / "screenshot_1733788800123_c357b.jpg/").string(); }}),
    [](const testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

TEST_F(ScreenshotPaths, ReadGivesBase64OfEachFileInOrder) {
  std::string second = (dir / "screenshot_5_5.jpg").string();
  write_text(second, "not a jpeg at all");
  auto items = read_images_base64(dir, {second, good, second});
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].data_base64, b64("not a jpeg at all"));
  EXPECT_EQ((*items)[1].data_base64, b64("\xff\xd8 fake jpeg"));
  for (const auto& item : *items) EXPECT_EQ(item.mime, "image/jpeg");
  EXPECT_EQ(to_json((*items)[0]).dump(), R"({"dataBase64":")" + b64("not a jpeg at all") + R"(","mime":"image/jpeg"})");

  auto none = read_images_base64(dir, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ScreenshotPaths, ReadOfAMissingFileRejectsTheWholeCall) {
  std::string missing = (dir / "screenshot_9_9.jpg").string();
  auto items = read_images_base64(dir, {good, missing, good});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "read " + missing + ": No such file or directory");
}

TEST_F(ScreenshotPaths, DeleteRemovesScreenshotsAndSkipsWhatIsMissing) {
  std::string missing = (dir / "screenshot_9_9.jpg").string();
  fs::create_directory(dir / "screenshot_3_3.jpg");
  delete_files(dir, {missing, good, (dir / "screenshot_3_3.jpg").string()});
  EXPECT_FALSE(fs::exists(good));
  EXPECT_TRUE(fs::is_directory(dir / "screenshot_3_3.jpg"));
  delete_files(dir, {good});
  delete_files(dir, {});
  // The link itself may go; its target never does.
  delete_files(dir, {(dir / "screenshot_7_7.jpg").string()});
  EXPECT_EQ(read_text(outside), "secret");
}

// A screen that hands out scripted listings and one frame.
class FakeScreen : public platform::ScreenCapture {
 public:
  std::vector<Result<std::vector<platform::ScreenDisplay>>> listings;
  Result<platform::CapturedFrame> frame = fail("no frame");
  std::vector<std::string> captured;
  size_t listed = 0;

  Result<std::vector<platform::ScreenDisplay>> list_displays() override {
    if (listed < listings.size()) return listings[listed++];
    ++listed;
    return fail("listing exhausted");
  }
  Result<platform::CapturedFrame> capture(const platform::ScreenDisplay& display) override {
    captured.push_back(display.name);
    return frame;
  }
};

std::string from_base64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

platform::ScreenDisplay display(std::string name, bool primary) { return {std::move(name), {0, 0, 10, 10}, primary}; }

platform::CapturedFrame pattern(uint32_t w, uint32_t h) {
  platform::CapturedFrame f{w, h, {}};
  f.rgba.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = f.rgba.data() + (size_t{y} * w + x) * 4;
      p[0] = x < w / 2 ? 255 : 0;
      p[1] = y < h / 2 ? 255 : 0;
      p[2] = 40;
      p[3] = 255;
    }
  }
  return f;
}

class CaptureFlow : public testing::Test {
 protected:
  Result<ScreenshotInfo> run() {
    return capture_screenshot(CaptureDeps{screen, [this]() -> Result<fs::path> {
                                            if (data_dir_error) return fail(*data_dir_error);
                                            return tmp.path();
                                          },
                                          [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1733788800123)); }});
  }
  TempDir tmp;
  FakeScreen screen;
  std::optional<std::string> data_dir_error;
};

TEST_F(CaptureFlow, FitsStoresAndDescribesTheScreenshot) {
  screen.listings = {std::vector{display("left", false), display("main", true), display("right", true)}};
  screen.frame = pattern(2560, 1440);
  testing::internal::CaptureStderr();
  auto info = run();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(screen.captured, std::vector<std::string>{"main"});
  EXPECT_EQ(screen.listed, 1u);

  fs::path file = tmp.path() / "screenshots" / "screenshot_1733788800123_c357b.jpg";
  EXPECT_EQ(info->id, "1733788800123_c357b");
  EXPECT_EQ(info->width, 1920u);
  EXPECT_EQ(info->height, 1080u);
  EXPECT_EQ(info->thumb_mime, "image/jpeg");
  EXPECT_EQ(info->file_path, file.string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(std::regex_match(log, std::regex("Quorvane: screenshot 1920\u00d71080 in [0-9]+ms \\(file [0-9]+ KB, thumb [0-9]+ KB\\)\n")))
      << log;
  auto thumb = test::decode_jpeg(from_base64(info->thumb_base64));
  EXPECT_EQ(thumb.width, 220);
  EXPECT_EQ(thumb.height, 124);

  Json json = to_json(*info);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, testing::ElementsAre("id", "width", "height", "thumbBase64", "thumbMime", "filePath"));
  EXPECT_TRUE(json["width"].is_number());

  // The stored picture and the thumbnail decode to the fitted and the thumbnail sizes, with the
  // pattern's quadrants where they belong.
  auto stored = test::decode_jpeg(read_text(file));
  ASSERT_EQ(stored.width, 1920);
  ASSERT_EQ(stored.height, 1080);
  EXPECT_THAT(stored.at(480, 269), testing::ElementsAre(testing::Ge(251), testing::Ge(251), testing::Lt(60)));
  EXPECT_NEAR(stored.at(1440, 269)[0], 0, 4);
  EXPECT_NEAR(stored.at(1440, 269)[2], 40, 4);
}

TEST_F(CaptureFlow, WithoutAPrimaryTheFirstOfAFreshListingIsUsed) {
  screen.listings = {std::vector{display("a", false), display("b", false)},
                     std::vector{display("fresh", false), display("b", false)}};
  screen.frame = pattern(64, 32);
  testing::internal::CaptureStderr();
  auto info = run();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(screen.captured, std::vector<std::string>{"fresh"});
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 32u);
}

struct FailureRow {
  const char* name;
  std::function<void(FakeScreen&, std::optional<std::string>&)> arrange;
  std::string error;
};

class CaptureFailures : public CaptureFlow, public testing::WithParamInterface<FailureRow> {};

TEST_P(CaptureFailures, EndWithTheirTextAndWriteNothing) {
  GetParam().arrange(screen, data_dir_error);
  testing::internal::CaptureStderr();
  auto info = run();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), GetParam().error);
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(tmp.path() / "screenshots") && !fs::is_empty(tmp.path() / "screenshots"));
}

INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureFailures,
    testing::Values(
        FailureRow{"ListingFails", [](FakeScreen& s, auto&) { s.listings = {fail("cannot open display ':9'")}; },
                   "cannot open display ':9'"},
        FailureRow{"NoDisplayAtAll",
                   [](FakeScreen& s, auto&) { s.listings = {std::vector<platform::ScreenDisplay>{}, std::vector<platform::ScreenDisplay>{}}; },
                   "no monitors found"},
        FailureRow{"SecondListingFails",
                   [](FakeScreen& s, auto&) { s.listings = {std::vector{display("a", false)}, fail("gone")}; },
                   "no monitors found"},
        FailureRow{"GrabFails",
                   [](FakeScreen& s, auto&) {
                     s.listings = {std::vector{display("a", true)}};
                     s.frame = fail("X error: BadMatch (request 73)");
                   },
                   "X error: BadMatch (request 73)"},
        FailureRow{"ShortBuffer",
                   [](FakeScreen& s, auto&) {
                     s.listings = {std::vector{display("a", true)}};
                     s.frame = platform::CapturedFrame{100, 100, std::vector<uint8_t>(100 * 100 * 4 - 1)};
                   },
                   "invalid capture buffer"},
        FailureRow{"SizeOverflows",
                   [](FakeScreen& s, auto&) {
                     s.listings = {std::vector{display("a", true)}};
                     s.frame = platform::CapturedFrame{0xFFFFFFFFu, 0xFFFFFFFFu, std::vector<uint8_t>(16)};
                   },
                   "invalid capture buffer"},
        FailureRow{"EmptyFrameFailsInTheEncoder",
                   [](FakeScreen& s, auto&) {
                     s.listings = {std::vector{display("a", true)}};
                     s.frame = platform::CapturedFrame{0, 0, {}};
                   },
                   "Empty JPEG image (DNL not supported)"},
        FailureRow{"DataFolderUnavailable",
                   [](FakeScreen& s, std::optional<std::string>& dir_error) {
                     s.listings = {std::vector{display("a", true)}};
                     s.frame = pattern(8, 8);
                     dir_error = "no home folder";
                   },
                   "no home folder"}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

TEST_F(ScreenshotPaths, AFileLargerThanAnyScreenshotIsRefusedUnread) {
  const fs::path at_bound = dir / "screenshot_2_2.jpg", beyond = dir / "screenshot_3_3.jpg";
  // Sparse: the size is what counts, and a refused file is never read.
  write_text(at_bound, "");
  fs::resize_file(at_bound, kMaxScreenshotFileBytes);
  write_text(beyond, "");
  fs::resize_file(beyond, kMaxScreenshotFileBytes + 1);
  auto refused = read_images_base64(dir, {good, beyond.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "read " + beyond.string() + ": File too large");
  auto taken = read_images_base64(dir, {at_bound.string()});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)[0].data_base64.size(), (kMaxScreenshotFileBytes + 2) / 3 * 4);
}

TEST_F(CaptureFlow, AScreenshotsFolderSwappedForALinkIsRefusedAndNothingLandsOutside) {
  screen.listings = {std::vector{display("a", true)}, std::vector{display("a", true)}};
  screen.frame = pattern(8, 8);
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  for (const fs::path& target : {outside, tmp.path() / "missing"}) {
    fs::create_directory_symlink(target, tmp.path() / "screenshots");
    testing::internal::CaptureStderr();
    auto info = run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(info) << target;
    EXPECT_EQ(info.error(), "the screenshots folder is a symbolic link");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
    fs::remove(tmp.path() / "screenshots");
  }
}

TEST_F(CaptureFlow, ADataFolderWhosePathIsNotUtf8RoundTripsAScreenshot) {
  const fs::path data = tmp.path() / "donn\xe9" "es";
  screen.listings = {std::vector{display("a", true)}};
  screen.frame = pattern(16, 8);
  testing::internal::CaptureStderr();
  auto info = capture_screenshot(CaptureDeps{screen, [&data]() -> Result<fs::path> { return data; }});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(info) << info.error();
  const fs::path dir = data / "screenshots";
  const fs::path file = dir / ("screenshot_" + info->id + ".jpg");
  // The page gets text, with U+FFFD for the byte that is not UTF-8, and hands that text back.
  EXPECT_EQ(info->file_path, (tmp.path() / "donn\xef\xbf\xbd" "es" / "screenshots" / file.filename()).string());
  auto items = read_images_base64(dir, {info->file_path});
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(from_base64((*items)[0].data_base64), read_text(file));
  delete_files(dir, {info->file_path});
  EXPECT_FALSE(fs::exists(file));
}

// Threads that cannot be started: the capture refuses with a clear error, row-parallel work runs on
// the calling thread instead. Each row lets `starts` threads start and makes every later start fail.
struct ThreadStartRow {
  const char* name;
  int starts;
  // What the work gave: "ok" or its error text.
  std::function<std::string()> act;
  std::string expected;
};

class ThreadStartFailures : public testing::TestWithParam<ThreadStartRow> {
 protected:
  void TearDown() override { thread_start_hook::starts_left = -1; }
};

TEST_P(ThreadStartFailures, GiveErrorsNotAborts) {
  thread_start_hook::starts_left = GetParam().starts;
  EXPECT_EQ(GetParam().act(), GetParam().expected);
}

// Every row of a large range is visited exactly once, whichever helpers started.
std::string rows_once() {
  constexpr uint32_t kRows = 1000;
  std::vector<std::atomic<int>> seen(kRows);
  for_each_row_range(kRows, 1 << 30, 1, [&seen](uint32_t from, uint32_t to) {
    for (uint32_t y = from; y < to; ++y) seen[y].fetch_add(1);
  });
  for (const auto& count : seen) {
    if (count.load() != 1) return "a row visited " + std::to_string(count.load()) + " times";
  }
  return "ok";
}

// A capture large enough to be fitted in parallel rows.
std::string capture_large() {
  TempDir tmp;
  FakeScreen screen;
  screen.listings = {std::vector{display("a", true)}};
  screen.frame = pattern(2560, 1440);
  testing::internal::CaptureStderr();
  auto info = capture_screenshot(CaptureDeps{screen, [&tmp]() -> Result<fs::path> { return tmp.path(); }});
  const std::string log = testing::internal::GetCapturedStderr();
  if (!info) {
    if (!log.empty()) return "logged: " + log;
    if (fs::exists(tmp.path() / "screenshots")) return "a folder was made";
    return info.error();
  }
  return info->width == 1920 && info->height == 1080 ? "ok" : "wrong size";
}

INSTANTIATE_TEST_SUITE_P(
    Capture, ThreadStartFailures,
    testing::Values(ThreadStartRow{"RowsWithNoHelper", 0, rows_once, "ok"},
                    ThreadStartRow{"RowsWithOneHelper", 1, rows_once, "ok"},
                    ThreadStartRow{"RowsWithTwoHelpers", 2, rows_once, "ok"},
                    ThreadStartRow{"ScreenshotWithNoThread", 0, capture_large,
                                   "cannot start a thread: Resource temporarily unavailable"},
                    ThreadStartRow{"ScreenshotWithEveryThread", -1, capture_large, "ok"}),
    [](const testing::TestParamInfo<ThreadStartRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::capture
