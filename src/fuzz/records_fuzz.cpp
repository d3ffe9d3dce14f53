// libFuzzer target over the record readers that take outside text: the
// device file reader, the envelope value reader and the passkey request reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault/records/device_file.hpp"
#include "vault/records/relay.hpp"
#include "vault/records/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto f = vault::records::device_file_from_json(text)) {
        // What reads must write and read back to the same record.
        auto again = vault::records::device_file_from_json(vault::records::write_device_file_json(*f));
        if (!again || !(*again == *f)) __builtin_trap();
      }
      break;
    case 1:
      if (auto v = vault_core::json::parse(text)) {
        if (auto e = vault::records::envelope_from_value(std::move(*v))) {
          auto again = vault::records::envelope_from_value(vault::records::envelope_to_value(*e));
          if (!again || !(*again == *e)) __builtin_trap();
        }
      }
      break;
    default:
      (void)vault::records::request_from_text(text);
      break;
  }
  return 0;
}
