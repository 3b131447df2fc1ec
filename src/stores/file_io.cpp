/*
 * Wraps std::filesystem and file streams for whole-file and directory work, turning failures into
 * nullopt or false without a reason. The calls share no state; list_subdirectories() filters what
 * list_directory() returns.
 */
#include "stores/file_io.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.hpp"

namespace mox {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

bool write_file(const std::filesystem::path& path, std::string_view content) {
  // Comes before the stream, which would create a missing file with default permissions. Its
  // result is not looked at: the open below decides.
  platform::create_private_file(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Buffered bytes may be written only here, so a full disk can show up this late; hence the test
  // after the close.
  out.close();
  return !out.fail();
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Does not follow links, so a link to a directory passes the test below and is itself removed.
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || std::filesystem::is_directory(status)) return false;
  return std::filesystem::remove(path, ec);
}

std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> entries;
  // The iterator cannot step past an entry that fails to read, so the
  // listing ends there and what was read so far stands.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::optional<std::vector<std::filesystem::path>> list_subdirectories(const std::filesystem::path& dir) {
  auto entries = list_directory(dir);
  if (!entries) return std::nullopt;
  // An entry whose kind cannot be read, such as a dangling link, is dropped without failing the
  // listing.
  std::erase_if(*entries, [](const std::filesystem::path& entry) {
    std::error_code ec;
    return !std::filesystem::is_directory(entry, ec);
  });
  return entries;
}

}  // namespace mox
