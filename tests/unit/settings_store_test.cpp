/*
 * Exercises SettingsStore against real files in a per-test temporary folder. Values set through
 * the store must reach an owner-only JSON file without leaving a temporary file behind, and
 * opening must survive torn or foreign contents and clear stale temporaries. The autosave schedule
 * is checked in two ways: through the store's background writer, where tests wait on its write
 * counter instead of fixed sleeps, and apart from any thread, by feeding AutosaveDeadline made-up
 * times and collecting when writes fall due.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/thread_start.hpp"
#include "shell/settings_store.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep folders apart across concurrent runs and tests; removing
    // first clears whatever a crashed earlier run left there.
    dir_ = fs::temp_directory_path() / ("quorvane-store-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "window.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read() const {
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& text) const { std::ofstream(file_) << text; }
  // Counts every entry, files and folders alike, so any leftover temporary file pushes the count
  // above one.
  size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  fs::path dir_;
  fs::path file_;
};

// A failed open is recorded as a test failure with the store's error text, and null is returned
// instead of ending the test at once.
std::unique_ptr<SettingsStore> open_store(const fs::path& file, std::chrono::milliseconds autosave,
                                          std::chrono::milliseconds longest = SettingsStore::kLongestUnsaved) {
  auto store = SettingsStore::open(file, autosave, longest);
  if (!store) ADD_FAILURE() << store.error();
  return store ? std::move(*store) : nullptr;
}

TEST_F(SettingsStoreTest, RoundTripsThroughThePrivateFile) {
  {
    // The block ends the store before the stat and the reopen, so only what it left on disk is
    // checked.
    auto store = open_store(file_, 1h);
    EXPECT_FALSE(store->get("chatBounds"));
    store->set("chatBounds", Json{{"x", 1200}, {"y", -48}});
    ASSERT_TRUE(store->flush());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Masking with 0777 keeps the permission bits only; the file must be readable and writable by
  // its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto again = open_store(file_, 1h);
  EXPECT_EQ(again->get("chatBounds"), (Json{{"x", 1200}, {"y", -48}}));
  EXPECT_EQ(files_in_dir(), 1u) << "a temporary file was left behind";
}

// Waits on what the store reports, never on time; the deadline only ends a test that would hang.
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(SettingsStoreTest, ABurstOfChangesIsWrittenOnce) {
  // Five sets in quick succession under a 500 ms pause must give exactly one write, holding the
  // last value, 4.
  auto store = open_store(file_, 500ms);
  for (int i = 0; i < 5; ++i) store->set("n", i);
  ASSERT_TRUE(eventually([&] { return store->writes() >= 1; })) << "never saved";
  EXPECT_EQ(Json::parse(read()).value("n", -1), 4);
  EXPECT_EQ(store->writes(), 1u);
  // Nothing is unsaved after the autosave, so flush must succeed without adding a write.
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->writes(), 1u) << "nothing was left to write";
}

TEST_F(SettingsStoreTest, ChangesThatNeverPauseAreStillSaved) {
  // A change every millisecond, as a long drag reports moves, and a pause the changes never make:
  // the file must follow while they last.
  auto store = open_store(file_, 1h, 30ms);
  int last = 0;
  const bool saved_while_changing = eventually([&] {
    // The set runs inside the predicate, so each poll of eventually, about 1 ms apart, makes
    // another change.
    store->set("n", ++last);
    return store->writes() >= 3;
  });
  ASSERT_TRUE(saved_while_changing) << "a change every millisecond kept the file from being written";
  // The file may lag behind changes made since the latest write, so any value from 1 to the last
  // one set is accepted.
  const int on_disk = Json::parse(read()).value("n", -1);
  EXPECT_GT(on_disk, 0);
  EXPECT_LE(on_disk, last);
}

// When a writer that writes as soon as the deadline has come writes, for changes at the given times
// (milliseconds from the first), with the window store's pause of 100 ms and the 2 s cap.
std::vector<int> writes_for(const std::vector<int>& changes) {
  // A default time point stands for the first change; no clock is read, so the schedule is fully
  // determined by the given times.
  const AutosaveDeadline::Clock::time_point start{};
  AutosaveDeadline deadline(100ms, SettingsStore::kLongestUnsaved);
  std::vector<int> writes;
  auto write_if_due = [&](AutosaveDeadline::Clock::time_point now) {
    // The due check runs before the change at the same time is recorded, so a write due exactly
    // then, as at 2000 ms in the five-second drag, is taken first and that change opens the next
    // window.
    if (auto due = deadline.due(); due && *due <= now) {
      writes.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*due - start).count()));
      deadline.taken();
    }
  };
  for (int at : changes) {
    write_if_due(start + std::chrono::milliseconds(at));
    deadline.changed(start + std::chrono::milliseconds(at));
  }
  // The farthest possible time takes the write still pending after the last change; a drag ending
  // at 992 ms yields 992 + 100 = 1092.
  write_if_due(AutosaveDeadline::Clock::time_point::max());
  return writes;
}

// Moves every 16 ms, a frame's worth, from `from` to `to` inclusive.
std::vector<int> drag(int from, int to) {
  std::vector<int> moves;
  // drag(0, 992) yields 63 moves: 0, 16, 32 and so on up to 992.
  for (int at = from; at <= to; at += 16) moves.push_back(at);
  return moves;
}

struct AutosaveCase {
  const char* name;
  std::vector<int> changes;
  std::vector<int> writes;
};

class AutosaveTest : public testing::TestWithParam<AutosaveCase> {};

TEST_P(AutosaveTest, WritesWhenTheChangesPauseOrAtTheCap) {
  EXPECT_EQ(writes_for(GetParam().changes), GetParam().writes);
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected writes match the earlier of the last change plus 100 ms and the first unsaved
// change plus 2 s: a five-second drag hits the cap at 2000 and 4000, then ends at 4992 for 5092,
// while two half-second drags get 596 and 1596 on their own.
INSTANTIATE_TEST_SUITE_P(
    Deadlines, AutosaveTest,
    testing::Values(AutosaveCase{"ALoneChange", {0}, {100}},
                    AutosaveCase{"AOneSecondDragOnce100MsAfterItEnds", drag(0, 992), {1092}},
                    AutosaveCase{"AFiveSecondDragEvery2SThenAfterItEnds", drag(0, 4992), {2000, 4000, 5092}},
                    AutosaveCase{"TwoDragsWithAPauseBetween", joined(drag(0, 496), drag(1000, 1496)), {596, 1596}}),
    [](const testing::TestParamInfo<AutosaveCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, StaleTemporaryFilesAreRemovedWhenTheStoreOpens) {
  write(R"({"kept": true})");
  auto make = [&](const std::string& name) { std::ofstream(dir_ / name) << "partial"; };
  make("window.json.tmp-a1B2c3");      // left by a process killed mid-write
  make("window.json.tmp-Zz9999");      // another one
  make("window.json.tmp-abc");         // not a name the store makes
  make("other.json.tmp-a1B2c3");       // another store's
  make("window.json.tmp-live01");      // a writer of a running instance holds its lock
  // An exclusive flock on a separate descriptor, held while the store opens, stands for a live
  // writer; that file must survive even though its name has the store's form.
  int live = ::open((dir_ / "window.json.tmp-live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // A folder with a temporary name must be left alone too.
  fs::create_directory(dir_ / "window.json.tmp-folder");

  auto store = open_store(file_, 1h);
  ::close(live);
  EXPECT_EQ(store->get("kept"), Json(true));
  EXPECT_FALSE(fs::exists(dir_ / "window.json.tmp-a1B2c3"));
  EXPECT_FALSE(fs::exists(dir_ / "window.json.tmp-Zz9999"));
  EXPECT_TRUE(fs::exists(dir_ / "window.json.tmp-abc"));
  EXPECT_TRUE(fs::exists(dir_ / "other.json.tmp-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir_ / "window.json.tmp-live01"));
  EXPECT_TRUE(fs::is_directory(dir_ / "window.json.tmp-folder"));
}

TEST_F(SettingsStoreTest, ChangesArePersistedWhenTheStoreEnds) {
  {
    // Neither a pause nor the cap comes before the end: only the end writes.
    auto store = open_store(file_, 1h, 1h);
    store->set("chatBounds", Json{{"x", 5}, {"y", 6}});
  }
  EXPECT_EQ(Json::parse(read()), (Json{{"chatBounds", {{"x", 5}, {"y", 6}}}}));
}

TEST_F(SettingsStoreTest, ATornOrForeignFileReadsAsEmptyAndIsReplacedWhole) {
  // A truncated object, an array and two further contents; each must read as having no value and
  // be replaced by a whole file on flush.
  for (const char* bad : {"{\"chatBounds\": {\"x\": 1", "[1, 2]", "", "\xff\xfe"}) {
    write(bad);
    auto store = open_store(file_, 1h);
    EXPECT_FALSE(store->get("chatBounds")) << bad;
    store->set("chatBounds", Json{{"x", 1}, {"y", 2}});
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(Json::parse(read())["chatBounds"]["x"], 1);
  }
}

TEST_F(SettingsStoreTest, AWriterThatCannotStartRefusesTheStoreAndLeavesTheFileAlone) {
  write("{\"k\":1}");
  // Zero thread starts left makes the writer's start fail; the hook is restored before any
  // assertion so an early-returning ASSERT cannot leave later opens failing.
  thread_start_hook::starts_left = 0;
  auto refused = SettingsStore::open(file_, 1h);
  thread_start_hook::starts_left = -1;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot start a thread: Resource temporarily unavailable");
  // The refused open must leave the existing file byte for byte.
  EXPECT_EQ(read(), "{\"k\":1}");
  EXPECT_EQ(open_store(file_, 1h)->get("k"), Json(1));
}

TEST_F(SettingsStoreTest, AWriteThatFailsIsReportedAndKeepsTheChange) {
  // The parent folder does not exist, so the first write must fail.
  auto store = open_store(dir_ / "missing" / "window.json", 1h);
  store->set("k", 1);
  auto flushed = store->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().find("missing"), std::string::npos) << flushed.error();
  // The failed flush keeps the change in memory and still unsaved, so the flush after the folder
  // is created writes it.
  EXPECT_EQ(store->get("k"), Json(1));
  fs::create_directories(dir_ / "missing");
  EXPECT_TRUE(store->flush());
  EXPECT_TRUE(fs::exists(dir_ / "missing" / "window.json"));
}

}  // namespace
}  // namespace quorvane::shell
