// Any bytes, cut into texts: every record's JSON parses back to the same
// fields, with invalid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "commands/outcomes.hpp"

namespace {

// Aborts in every build, where assert would vanish under NDEBUG; the fuzzer reports the abort as a
// crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// Malformed text makes json::parse throw, and nothing here catches it, so bad JSON ends the run
// too. The newline check holds each record to one line even when a field contains a newline.
nlohmann::json parse_back(const std::expected<std::string, std::string>& text) {
  require(text.has_value());
  require(text->find('\n') == std::string::npos);
  return nlohmann::json::parse(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  std::size_t start = 0;
  // Always yields three texts: "a|b" gives "a", "b" and "", since a start equal to the input's
  // size is still valid for substr. From "a|b|c|d" the third text is "c" and the rest is dropped.
  for (int i = 0; i < 3; ++i) {
    auto end = input.find('|', start);
    texts.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? input.size() : end + 1;
  }
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(mox::lossy_utf8(t));
  // Varies with the input's length; with a 64-bit size, length 2 already gives 5308871522, so a
  // count narrowed to 32 bits would not match.
  const std::uint64_t number = size * 2654435761u;

  auto check = parse_back(mox::to_json(mox::DoctorCheck{texts[0], texts[1], texts[2]}));
  require(check["name"] == expected[0] && check["status"] == expected[1] && check["detail"] == expected[2]);

  auto list = parse_back(mox::to_json(mox::ListOutcome{{mox::PerchInfo{texts[0], number, texts[1], true, false}}, {}}));
  require(list["online"][0]["id"] == expected[0] && list["online"][0]["pending"] == number);
  require(list["online"][0]["state"] == expected[1] && list["offline"].empty());

  auto ring = parse_back(mox::to_json(mox::RingOutcome{texts[0], mox::RingStatus::Queued, texts[2]}));
  require(ring["target"] == expected[0] && ring["reply"] == expected[2]);

  auto stop = parse_back(mox::to_json(mox::StopOutcome{texts, mox::StopMode::All}));
  require(stop["stopped"].size() == 3 && stop["stopped"][1] == expected[1] && stop["mode"] == "all");
  return 0;
}
