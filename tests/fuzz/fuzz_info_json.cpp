// Any bytes: the record reader returns a record or a message, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stores/perch_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = mox::parse_info_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (info) (void)mox::state_name(info->state);
  return 0;
}
