/*
 * Gives each test its own home directory and environment. TempHome makes the directory first and
 * then points JARN_HOME at it; at the end the directory is deleted, and the guard member then puts
 * the variable back.
 */
#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "stores/home.hpp"

namespace fs = std::filesystem;

namespace mox::testing {

fs::path make_temp_dir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // create_directory returns false when the name is already there, and the next round takes a new
  // counter value. Other failures throw and so end the loop.
  for (;;) {
    auto name = std::string(prefix) + "-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(stamp) + "-" + std::to_string(counter++);
    auto dir = fs::temp_directory_path() / name;
    if (fs::create_directory(dir)) return dir;
  }
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A variable that was not set leaves saved_ empty, which tells the destructor to unset it again.
  if (auto old = platform::get_env(name_)) saved_ = *old;
  if (value) {
    platform::set_env(name_, *value);
  } else {
    platform::unset_env(name_);
  }
}

EnvGuard::~EnvGuard() {
  if (saved_) {
    platform::set_env(name_, *saved_);
  } else {
    platform::unset_env(name_);
  }
}

TempHome::TempHome() : home_(make_temp_dir("mox-home")), guard_("JARN_HOME", path_to_text(home_)) {}

TempHome::~TempHome() {
  // With an error_code a failed removal is ignored; an exception leaving a destructor would end
  // the test program.
  std::error_code ec;
  fs::remove_all(home_, ec);
}

fs::path TempHome::make_perch(std::string_view id) {
  auto dir = moxery() / path_from_text(id);
  fs::create_directories(dir);
  return dir;
}

void TempHome::write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace mox::testing
