#include "base/bounded_read.hpp"

#include <algorithm>
#include <istream>
#include <streambuf>

namespace mox {

std::string read_at_most(std::istream& in, std::size_t limit) {
  std::string text;
  // Reserved whole, so growing never holds an old copy beside the new one;
  // the system backs only the pages that are written.
  text.reserve(limit + 1);
  char chunk[64 * 1024];
  while (text.size() <= limit) {
    const auto want = std::min(sizeof chunk, limit + 1 - text.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    if (in.gcount() <= 0) break;
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

LineRead read_line_at_most(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  // As in read_at_most; a string kept for the next line keeps its room.
  if (line.capacity() < limit + 1) line.reserve(limit + 1);
  std::istream::sentry ready(in, true);
  if (!ready) return LineRead::End;
  auto* buffer = in.rdbuf();
  bool began = false;
  for (;;) {
    const auto c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      if (!began) return LineRead::End;
      break;
    }
    began = true;
    if (c == '\n') break;
    if (line.size() <= limit) line.push_back(static_cast<char>(c));
  }
  if (line.size() <= limit) return LineRead::Line;
  line.clear();
  return LineRead::TooLong;
}

}  // namespace mox
