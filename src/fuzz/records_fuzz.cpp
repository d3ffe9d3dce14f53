// libFuzzer target over the readers that take outside text: the device file
// reader, the envelope value reader, the passkey request reader, the website
// rule readers and site matching, and the CSV import reader. The first byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/device_file.hpp"
#include "vault/records/relay.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/import.hpp"
#include "vault_core/urls.hpp"

namespace {

namespace urls = vault_core::urls;

// Rules written from arbitrary kinds and patterns read back as themselves
// with trimmed patterns; blank ones and ones holding a line break are left out.
void rule_round_trip(std::string_view text) {
  std::vector<urls::Rule> rules;
  // Pieces separated by NUL: a kind byte, then the pattern.
  while (!text.empty()) {
    const auto end = text.find('\0');
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (piece.empty()) continue;
    rules.push_back({static_cast<urls::Match>(static_cast<unsigned char>(piece[0]) % 6), std::string(piece.substr(1))});
  }
  const std::string written = urls::format_rules(rules);
  const auto again = urls::parse_rule_lines(written);
  if (urls::format_rules(again) != written) __builtin_trap();
  std::size_t at = 0;
  for (const auto& r : rules) {
    const auto one = urls::parse_rule_lines(urls::format_rules(std::vector{r}));
    if (urls::check_rule(r) == std::string(urls::kLineBreakProblem)) {
      if (!one.empty()) __builtin_trap();
      continue;
    }
    if (one.empty()) continue;  // blank
    if (one.size() != 1 || one[0].match != r.match || r.pattern.find(one[0].pattern) == std::string::npos ||
        at >= again.size() || !(again[at] == one[0]))
      __builtin_trap();
    ++at;
  }
  if (at != again.size()) __builtin_trap();
}

// Site matching of a page against rules read from the rest of the input.
void site_matching(std::string_view text) {
  const auto cut = text.find('\0');
  const std::string_view page = text.substr(0, cut);
  const std::string_view rule_text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  const auto rules = urls::parse_rule_lines(rule_text);
  const auto [host, rest] = urls::split_url(page);
  if (host.size() > urls::kMaxHostLength) __builtin_trap();
  const std::string guarded = urls::fill_address(page);
  if (!guarded.empty() && urls::fill_address(guarded) != guarded) __builtin_trap();
  (void)urls::entry_matches(rules, guarded);
  (void)urls::site_relation(rules, page);
  (void)urls::card_frame_allowed(page, rule_text);
  for (const auto& r : rules) (void)urls::check_rule(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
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
    case 2:
      (void)vault::records::request_from_text(text);
      break;
    case 3:
      site_matching(text);
      break;
    case 4:
      rule_round_trip(text);
      break;
    default:
      (void)vault_core::import::read_csv(text);
      (void)vault_core::import::csv(text);
      break;
  }
  return 0;
}
