#pragma once
// The embedded web UI: a fixed table of Brotli streams built from the UI's
// dist folder, and how one request is answered from it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// One stored file: its key ("/" + path inside the folder) and Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stream;
};

// The table and the script-src hash sources ("'sha256-…'") that apply to
// every page.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;

  const AssetEntry* find(std::string_view key) const;
};

// The UI built into this program.
const AssetTable& embedded_assets();

// One answer: the served bytes, their content type, and the security policy
// header for HTML pages.
struct AssetResponse {
  std::string key;
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> csp;
};

// Decodes a Brotli stream in 4,096-byte steps of input and output; none when
// the stream is damaged or incomplete.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// Percent escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Content type of a served file from its extension, else from its first bytes.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body);

// Answers a request path: one trailing "/" dropped, percent escapes decoded,
// the empty path meaning the index page; a missing path is tried with
// ".html", then "/index.html", then the index page itself. An entry that does
// not decode counts as missing. None when nothing answers.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace app
