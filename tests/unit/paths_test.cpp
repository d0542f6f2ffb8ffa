/*
 * Tests for the private-folder helpers. create_private_dir makes missing folders with mode 0700.
 * It tightens an existing folder owned by the running user but not that folder's parents, and
 * leaves another user's folder as it is. It reports a failure as "cannot create <path>: <reason>".
 * Each PrivateDirs test works in its own fresh temporary root, which is deleted afterwards.
 * ScopedEnv points the XDG data and cache variables at that root so web_storage_dirs creates its
 * folders there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "shell/paths.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

class PrivateDirs : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing six X's in place, so it needs the string's writable buffer.
    std::string templ = (fs::temp_directory_path() / "quorvane-paths-XXXXXX").string();
    // An ASSERT in SetUp ends the test before its body runs, so no test touches a root that was
    // never made.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 0777 drops the file-type bits, so the result can be compared directly with
    // values like 0700.
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(PrivateDirs, MissingFoldersAreMadePrivate) {
  const fs::path dir = root_ / "share" / "com.quorvane.desktop" / "webview";
  ASSERT_TRUE(create_private_dir(dir));
  // Every folder made along the way must be private, not just the last one.
  for (const auto& made : {root_ / "share", root_ / "share" / "com.quorvane.desktop", dir}) EXPECT_EQ(mode(made), 0700u);
}

TEST_F(PrivateDirs, AnOpenFolderOfOursIsTightenedItsParentsAreNot) {
  const fs::path parent = root_ / "share";
  const fs::path dir = parent / "com.quorvane.desktop";
  fs::create_directories(dir);
  ::chmod(parent.c_str(), 0755);
  ::chmod(dir.c_str(), 0775);
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode(dir), 0700u);
  // Only the requested folder is tightened; an existing parent keeps its 0755.
  EXPECT_EQ(mode(parent), 0755u);
}

TEST_F(PrivateDirs, AFolderOfAnotherUserIsLeftAlone) {
  const fs::path dir = root_ / "shared";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  // Handing a folder to another user needs root, so a normal run skips this test instead of
  // failing it.
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  ASSERT_TRUE(create_private_dir(dir));
  EXPECT_EQ(mode(dir), 0755u);
}

TEST_F(PrivateDirs, APathUnderAFileFailsWithTheReason) {
  std::ofstream(root_ / "file") << "not a folder";
  const fs::path dir = root_ / "file" / "com.quorvane.desktop";
  EXPECT_EQ(create_private_dir(dir), fail("cannot create " + dir.string() + ": Not a directory"));
  // A path that already exists as a regular file fails with the same message as a path beneath a
  // file.
  EXPECT_EQ(create_private_dir(root_ / "file"), fail("cannot create " + (root_ / "file").string() + ": Not a directory"));
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // A null result means the variable was unset, so old_ stays empty and the destructor unsets it
    // instead of setting it to an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(PrivateDirs, WebStorageFoldersAreMadeInTheDataAndCacheFolders) {
  ScopedEnv data("XDG_DATA_HOME", (root_ / "data").string());
  ScopedEnv cache("XDG_CACHE_HOME", (root_ / "cache").string());
  auto dirs = web_storage_dirs("com.quorvane.desktop");
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(dirs->data, root_ / "data" / "com.quorvane.desktop" / "webview");
  EXPECT_EQ(dirs->cache, root_ / "cache" / "com.quorvane.desktop" / "webview");
  EXPECT_EQ(mode(dirs->data), 0700u);
  EXPECT_EQ(mode(dirs->cache), 0700u);

  std::ofstream(root_ / "not-a-folder") << "x";
  // Objects are destroyed in reverse order, so this one first restores the data folder set above,
  // and then `data` restores the original value.
  ScopedEnv broken("XDG_DATA_HOME", (root_ / "not-a-folder").string());
  auto failed = web_storage_dirs("com.quorvane.desktop");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot create " + (root_ / "not-a-folder" / "com.quorvane.desktop").string() +
                                ": Not a directory");
}

TEST(FileModes, ProgramsStartedForTheUserGetTheUsersModes) {
  // umask returns the previous mask; 022 is set here as the user's own mask.
  const mode_t before = ::umask(022);
  use_private_file_modes();
  EXPECT_EQ(users_file_mode_mask(), 022u);
  // umask can only be read by setting it, so the lambda sets 0 and immediately puts the old value
  // back.
  const mode_t inside = with_users_file_modes([] {
    const mode_t current = ::umask(0);
    ::umask(current);
    return current;
  });
  EXPECT_EQ(inside, 022u);
  const mode_t after = ::umask(before);
  // Restoring `before` returns the mask in force after startup, which must be the private 077.
  EXPECT_EQ(after, 077u) << "the private modes are back once the program has started";
}

}  // namespace
}  // namespace quorvane::shell
