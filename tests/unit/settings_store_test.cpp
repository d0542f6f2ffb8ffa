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

#include "core/thread_start.hpp"
#include "shell/settings_store.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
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
  size_t files_in_dir() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  fs::path dir_;
  fs::path file_;
};

std::unique_ptr<SettingsStore> open_store(const fs::path& file, std::chrono::milliseconds autosave) {
  auto store = SettingsStore::open(file, autosave);
  if (!store) ADD_FAILURE() << store.error();
  return store ? std::move(*store) : nullptr;
}

TEST_F(SettingsStoreTest, RoundTripsThroughThePrivateFile) {
  {
    auto store = open_store(file_, 1h);
    EXPECT_FALSE(store->get("chatBounds"));
    store->set("chatBounds", Json{{"x", 1200}, {"y", -48}});
    ASSERT_TRUE(store->flush());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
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
  auto store = open_store(file_, 500ms);
  for (int i = 0; i < 5; ++i) store->set("n", i);
  ASSERT_TRUE(eventually([&] { return store->writes() >= 1; })) << "never saved";
  EXPECT_EQ(Json::parse(read()).value("n", -1), 4);
  EXPECT_EQ(store->writes(), 1u);
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(store->writes(), 1u) << "nothing was left to write";
}

TEST_F(SettingsStoreTest, ChangesThatNeverStopAreStillSaved) {
  // A change every millisecond, as a long drag reports moves: the file must follow while they last
  // and not wait for a quiet moment that never comes.
  auto store = open_store(file_, 30ms);
  int last = 0;
  const bool saved_while_changing = eventually([&] {
    store->set("n", ++last);
    return store->writes() >= 3;
  });
  ASSERT_TRUE(saved_while_changing) << "a change every millisecond kept the file from being written";
  const int on_disk = Json::parse(read()).value("n", -1);
  EXPECT_GT(on_disk, 0);
  EXPECT_LE(on_disk, last);
}

TEST_F(SettingsStoreTest, StaleTemporaryFilesAreRemovedWhenTheStoreOpens) {
  write(R"({"kept": true})");
  auto make = [&](const std::string& name) { std::ofstream(dir_ / name) << "partial"; };
  make("window.json.tmp-a1B2c3");      // left by a process killed mid-write
  make("window.json.tmp-Zz9999");      // another one
  make("window.json.tmp-abc");         // not a name the store makes
  make("other.json.tmp-a1B2c3");       // another store's
  make("window.json.tmp-live01");      // a writer of a running instance holds its lock
  int live = ::open((dir_ / "window.json.tmp-live01").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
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
    auto store = open_store(file_, 1h);
    store->set("chatBounds", Json{{"x", 5}, {"y", 6}});
  }
  EXPECT_EQ(Json::parse(read()), (Json{{"chatBounds", {{"x", 5}, {"y", 6}}}}));
}

TEST_F(SettingsStoreTest, ATornOrForeignFileReadsAsEmptyAndIsReplacedWhole) {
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
  thread_start_hook::starts_left = 0;
  auto refused = SettingsStore::open(file_, 1h);
  thread_start_hook::starts_left = -1;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(read(), "{\"k\":1}");
  EXPECT_EQ(open_store(file_, 1h)->get("k"), Json(1));
}

TEST_F(SettingsStoreTest, AWriteThatFailsIsReportedAndKeepsTheChange) {
  auto store = open_store(dir_ / "missing" / "window.json", 1h);
  store->set("k", 1);
  auto flushed = store->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().find("missing"), std::string::npos) << flushed.error();
  EXPECT_EQ(store->get("k"), Json(1));
  fs::create_directories(dir_ / "missing");
  EXPECT_TRUE(store->flush());
  EXPECT_TRUE(fs::exists(dir_ / "missing" / "window.json"));
}

}  // namespace
}  // namespace quorvane::shell
