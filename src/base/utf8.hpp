// UTF-8 text: validation, lossy decoding, Unicode white space, and paths
// named by text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mox {

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space. An invalid
// sequence is not white space, so trimming stops at it.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text` holds a C0 control character or DEL.
bool has_control_characters(std::string_view text);

// True when `text` is valid UTF-8 whose every code point shows as a visible
// mark: no control character (C0, DEL, C1), no white space, and none of the
// code points that show nothing or may show differently on each terminal
// (format characters such as zero-width spaces and direction overrides,
// variation selectors, tags, private use, noncharacters).
bool is_printable_text(std::string_view text);

// A path from UTF-8 text (never through the system's narrow code page).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace mox
