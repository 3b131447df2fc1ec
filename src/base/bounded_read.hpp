// Reading untrusted input with a bound on what is held: past the bound, at
// most one byte more is kept, whatever the writer goes on sending.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace mox {

// The stream to its end, or its first `limit` + 1 bytes when it is longer:
// a result longer than `limit` says the input was too long, without the rest
// of it having been read. The caller checks the stream for a read error
// (bad()).
std::string read_at_most(std::istream& in, std::size_t limit);

enum class LineRead {
  Line,     // `line` holds the next line, without its line break
  TooLong,  // the next line was longer than the limit; it has been skipped
  End,      // the stream has ended (or failed) before another line began
};

// Reads the next line of `in` into `line`. A line longer than `limit` bytes
// is read through to its line break (or the end of the stream) but not kept:
// `line` is then empty and never held more than `limit` + 1 bytes of it. The
// last line needs no line break.
LineRead read_line_at_most(std::istream& in, std::string& line, std::size_t limit);

}  // namespace mox
