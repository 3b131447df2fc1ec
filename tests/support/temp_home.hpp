// A fresh home for each test: JARN_HOME points at a new temporary directory,
// removed again (with everything in it) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mox::testing {

// Creates a new empty directory under the system's temporary directory.
std::filesystem::path make_temp_dir(std::string_view prefix);

// Sets (or removes) an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class TempHome : public ::testing::Test {
 protected:
  TempHome();
  ~TempHome() override;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path moxery() const { return home_ / "moxery"; }

  // Creates moxery/<id> (and moxery) and returns its path.
  std::filesystem::path make_perch(std::string_view id);

  // Writes `content` to `path`, creating parent directories.
  static void write(const std::filesystem::path& path, std::string_view content);

 private:
  std::filesystem::path home_;
  EnvGuard guard_;
};

}  // namespace mox::testing
