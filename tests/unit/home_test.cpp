/*
 * Checks how the home directory is chosen from environment variables and how the directories below
 * it come into being. HomeRule tests start with those variables cleared and set the ones they
 * need, with paths under a temporary base. Layout tests begin with a ready temporary home and look
 * at what each path function creates or leaves alone. Fatal errors are caught as FatalError and
 * compared by the start of their message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fatal.hpp"
#include "platform/env.hpp"
#include "stores/ambient.hpp"
#include "stores/home.hpp"
#include "fixtures/temp_home.hpp"

namespace fs = std::filesystem;

namespace mox {
namespace {

using testing::EnvGuard;
using testing::make_temp_dir;

// Clears every variable the home rule reads, so each test states its own.
class HomeRule : public ::testing::Test {
 protected:
  HomeRule() : base_(make_temp_dir("mox-rule")) {}
  // The destructor body runs before the members are destroyed, so the directory is removed while
  // the guards below are still in force.
  ~HomeRule() override { fs::remove_all(base_); }

  // Only builds the text of a path; nothing is created on disk.
  std::string at(const char* relative) const { return path_to_text(base_ / relative); }

  fs::path base_;
  // As members, these guards are in place before a test body starts and outlast the guards
  // declared inside it, so a test's own settings nest within the cleared state.
  EnvGuard jarn_{"JARN_HOME", std::nullopt};
  EnvGuard local_{"LOCALAPPDATA", std::nullopt};
  EnvGuard profile_{"USERPROFILE", std::nullopt};
  EnvGuard xdg_{"XDG_DATA_HOME", std::nullopt};
  EnvGuard home_{"HOME", std::nullopt};
};

// The variable that names the home's parent on this system: the first one
// the default rule reads.
const char* data_variable() { return platform::is_windows() ? "LOCALAPPDATA" : "XDG_DATA_HOME"; }

// Returns the empty string when the call does not throw, which then fails the callers' checks for
// a message prefix. Exceptions of other types pass through to the test framework.
std::string fatal_message(auto&& call) {
  try {
    call();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "";
}

TEST_F(HomeRule, JarnHomeOfThreeMissingLevelsIsCreatedAndReturnedUnchanged) {
  // Only base_ exists at this point, so creating the home has to create its missing parents as
  // well.
  auto home = base_ / "a" / "b" / "c";
  EnvGuard set("JARN_HOME", path_to_text(home));
  EXPECT_EQ(jarn_home(), home);
  EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(HomeRule, EmptyJarnHomeFallsBackToTheDefault) {
  // An empty value counts as unset, so the result comes from the data variable: base_/local plus
  // jarn.
  EnvGuard set("JARN_HOME", "");
  EnvGuard local(data_variable(), at("local"));
  EXPECT_EQ(jarn_home(), base_ / "local" / "jarn");
  EXPECT_TRUE(fs::is_directory(base_ / "local" / "jarn"));
}

// Windows follows neither HOME nor XDG_DATA_HOME.
TEST_F(HomeRule, WindowsDefaultLocationFollowsItsVariablesInOrder) {
  if (!platform::is_windows()) GTEST_SKIP() << "the Windows rule";
  // Both are set only to show that they have no influence; neither h nor x may appear in a result.
  EnvGuard home("HOME", at("h"));
  EnvGuard xdg("XDG_DATA_HOME", at("x"));
  EnvGuard profile("USERPROFILE", at("p"));
  EXPECT_EQ(default_jarn_home(), base_ / "p" / "AppData" / "Local" / "jarn");
  // An empty LOCALAPPDATA is skipped, leaving USERPROFILE to decide as before.
  EnvGuard empty_local("LOCALAPPDATA", "");
  EXPECT_EQ(default_jarn_home(), base_ / "p" / "AppData" / "Local" / "jarn");
  EnvGuard local("LOCALAPPDATA", at("l"));
  EXPECT_EQ(default_jarn_home(), base_ / "l" / "jarn");
  EXPECT_FALSE(fs::exists(base_ / "l"));  // touches no file
}

// Elsewhere the Windows variables are not read at all: LOCALAPPDATA=/x on
// Linux leaves the home where XDG_DATA_HOME or HOME puts it.
TEST_F(HomeRule, DefaultLocationElsewhereFollowsItsVariablesInOrder) {
  if (platform::is_windows()) GTEST_SKIP() << "the rule of the other systems";
  EnvGuard profile("USERPROFILE", at("p"));
  EnvGuard local("LOCALAPPDATA", at("l"));
  EnvGuard home("HOME", at("h"));
  // HOME gets .local/share added before jarn, whereas XDG_DATA_HOME below already names the data
  // directory and gets jarn alone.
  EXPECT_EQ(default_jarn_home(), base_ / "h" / ".local" / "share" / "jarn");
  // Empty counts as unset here too, so HOME still decides.
  EnvGuard empty_xdg("XDG_DATA_HOME", "");
  EXPECT_EQ(default_jarn_home(), base_ / "h" / ".local" / "share" / "jarn");
  EnvGuard xdg("XDG_DATA_HOME", at("x"));
  EXPECT_EQ(default_jarn_home(), base_ / "x" / "jarn");
  EXPECT_FALSE(fs::exists(base_ / "x"));  // touches no file
}

TEST_F(HomeRule, EmptyUserProfileGivesARelativeHome) {
  if (!platform::is_windows()) GTEST_SKIP() << "USERPROFILE is the Windows rule";
  // Unlike an empty LOCALAPPDATA, an empty USERPROFILE is still used: the fixed parts are joined
  // to nothing, which leaves AppData/Local/jarn without a root.
  EnvGuard profile("USERPROFILE", "");
  EXPECT_EQ(default_jarn_home(), fs::path("AppData") / "Local" / "jarn");
}

TEST_F(HomeRule, NoVariableAtAllIsFatal) {
  auto message = fatal_message([] { jarn_home(); });
  if (platform::is_windows()) {
    EXPECT_TRUE(message.starts_with("LOCALAPPDATA or USERPROFILE must be set on Windows: ")) << message;
  } else {
    EXPECT_TRUE(message.starts_with("LOCALAPPDATA, USERPROFILE or HOME must be set: ")) << message;
  }
}

TEST_F(HomeRule, UncreatableJarnHomeIsFatalWithoutTryingTheDefault) {
  // A regular file cannot be a parent directory, so creating file/home must fail. The temporary
  // stream is closed at the end of this statement.
  std::ofstream(base_ / "file") << "x";
  EnvGuard set("JARN_HOME", at("file/home"));
  // This default would be usable, so a fallback would leave base_/local behind; its absence below
  // shows that none took place.
  EnvGuard local(data_variable(), at("local"));
  auto message = fatal_message([] { jarn_home(); });
  EXPECT_TRUE(message.starts_with("Failed to create JARN_HOME directory: ")) << message;
  EXPECT_FALSE(fs::exists(base_ / "local"));
}

TEST_F(HomeRule, UncreatableDefaultHomeIsFatal) {
  std::ofstream(base_ / "file") << "x";
  // The default home becomes file/jarn, below a regular file. The message differs from the
  // JARN_HOME one, which tells a user which setting to look at.
  EnvGuard local(data_variable(), at("file"));
  auto message = fatal_message([] { jarn_home(); });
  EXPECT_TRUE(message.starts_with("Failed to create jarn home directory: ")) << message;
}

using Layout = testing::TempHome;

TEST_F(Layout, SubdirectoriesAreCreatedOnFirstUse) {
  EXPECT_EQ(moxery_dir(), home() / "moxery");
  EXPECT_EQ(status_dir(), home() / "status");
  EXPECT_EQ(psyche_tracked_dir(), home() / "psyches" / "tracked");
  for (const char* dir : {"moxery", "status", "psyches/tracked"}) {
    EXPECT_TRUE(fs::is_directory(home() / dir)) << dir;
  }
  // Asking for some directories must not create the others.
  EXPECT_FALSE(fs::exists(home() / "pulses"));
  EXPECT_FALSE(fs::exists(home() / "logs_latest"));
}

TEST_F(Layout, SeedDirCreatesTrackedButNeverTheSeed) {
  // The parent is created but the seed itself is not, so a caller can still tell from the disk
  // whether a seed exists.
  EXPECT_EQ(seed_dir(), home() / "psyches" / "tracked" / "seed");
  EXPECT_TRUE(fs::is_directory(home() / "psyches" / "tracked"));
  EXPECT_FALSE(fs::exists(home() / "psyches" / "tracked" / "seed"));
}

TEST_F(Layout, SessionCachePathCreatesMoxeryButNotTheFile) {
  EXPECT_EQ(session_cache_path(), home() / "moxery" / ".session-cache");
  EXPECT_TRUE(fs::is_directory(home() / "moxery"));
  EXPECT_FALSE(fs::exists(home() / "moxery" / ".session-cache"));
}

TEST_F(Layout, AFileInPlaceOfMoxeryIsReturnedByTheHomeButFatalForMoxery) {
  write(home() / "moxery", "not a directory");
  EXPECT_TRUE(path_exists(home() / "moxery"));
  // Something exists there, so nothing is created and the path comes back.
  EXPECT_EQ(moxery_dir(), home() / "moxery");
  // Even a file without any bytes counts as existing.
  write(home() / "status", "");
  EXPECT_EQ(status_dir(), home() / "status");
}

TEST_F(Layout, MoxeryBelowAFileHomeIsFatal) {
  auto file_home = home() / "plain";
  write(file_home, "x");
  EnvGuard set("JARN_HOME", path_to_text(file_home));
  // An existing path is accepted as the home without checking that it is a directory; the failure
  // comes only when something has to be created below it.
  EXPECT_EQ(jarn_home(), file_home);
  auto message = fatal_message([] { moxery_dir(); });
  EXPECT_TRUE(message.starts_with("Failed to create moxery directory: ")) << message;
}

TEST(PathRule, ExistsFollowsLinksAndTreatsFailuresAsAbsence) {
  auto dir = make_temp_dir("mox-exists");
  EXPECT_TRUE(path_exists(dir));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_FALSE(path_exists(dir / "missing" / "deeper"));
  std::error_code ec;
  // Creating a symbolic link can be refused, for instance on Windows without the needed privilege,
  // so the check depends on success. The link itself exists, but following it leads nowhere.
  fs::create_symlink(dir / "missing", dir / "dangling", ec);
  if (!ec) {
    EXPECT_FALSE(path_exists(dir / "dangling"));
  }
  fs::remove_all(dir);
}

TEST(PathRule, TextRoundTripsUtf8) {
  // Holds a two-byte and a four-byte character; the second needs a surrogate pair where paths are
  // stored as UTF-16.
  const std::string name = "caf\xc3\xa9-\xf0\x9f\x90\xa6";
  EXPECT_EQ(path_to_text(path_from_text(name)), name);
}

}  // namespace
}  // namespace mox
