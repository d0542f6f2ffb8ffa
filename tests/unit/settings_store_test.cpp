#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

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

TEST_F(SettingsStoreTest, RoundTripsThroughThePrivateFile) {
  {
    SettingsStore store(file_, 1h);
    EXPECT_FALSE(store.get("chatBounds"));
    store.set("chatBounds", Json{{"x", 1200}, {"y", -48}});
    ASSERT_TRUE(store.flush());
  }
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  SettingsStore again(file_, 1h);
  EXPECT_EQ(again.get("chatBounds"), (Json{{"x", 1200}, {"y", -48}}));
  EXPECT_EQ(files_in_dir(), 1u) << "a temporary file was left behind";
}

TEST_F(SettingsStoreTest, AutosavesOnceAfterTheLastChange) {
  SettingsStore store(file_, 30ms);
  for (int i = 0; i < 5; ++i) store.set("n", i);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Json::parse(read().empty() ? "{}" : read()).value("n", -1) != 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never saved";
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(SettingsStoreTest, ChangesArePersistedWhenTheStoreEnds) {
  {
    SettingsStore store(file_, 1h);
    store.set("chatBounds", Json{{"x", 5}, {"y", 6}});
  }
  EXPECT_EQ(Json::parse(read()), (Json{{"chatBounds", {{"x", 5}, {"y", 6}}}}));
}

TEST_F(SettingsStoreTest, ATornOrForeignFileReadsAsEmptyAndIsReplacedWhole) {
  for (const char* bad : {"{\"chatBounds\": {\"x\": 1", "[1, 2]", "", "\xff\xfe"}) {
    write(bad);
    SettingsStore store(file_, 1h);
    EXPECT_FALSE(store.get("chatBounds")) << bad;
    store.set("chatBounds", Json{{"x", 1}, {"y", 2}});
    ASSERT_TRUE(store.flush());
    EXPECT_EQ(Json::parse(read())["chatBounds"]["x"], 1);
  }
}

TEST_F(SettingsStoreTest, AWriteThatFailsIsReportedAndKeepsTheChange) {
  SettingsStore store(dir_ / "missing" / "window.json", 1h);
  store.set("k", 1);
  auto flushed = store.flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().find("missing"), std::string::npos) << flushed.error();
  EXPECT_EQ(store.get("k"), Json(1));
  fs::create_directories(dir_ / "missing");
  EXPECT_TRUE(store.flush());
  EXPECT_TRUE(fs::exists(dir_ / "missing" / "window.json"));
}

}  // namespace
}  // namespace quorvane::shell
