#pragma once
// Read-only reports over the open vault: security findings, look-alike
// logins, an item's timeline, the logins an address fills, and the variables
// of environment items with the fields they can point at.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/records/args.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/report.hpp"
#include "vault_core/secure.hpp"
#include "vault_core/session.hpp"

namespace vault::items {

inline constexpr std::string_view kEnvironmentGone = "That environment is gone.";
// The problem of a variable whose value does not read as a reference.
inline constexpr std::string_view kEnvNotAReference = "it does not point at a field";

// Every item of the given vaults, vault after vault, deleted ones included.
std::vector<vault_core::session::CurrentItem> vault_item_rows(const vault_core::Session& session,
                                                              const std::vector<std::string>& vaults);
// One report entry per item row; the rows must outlive the entries.
std::vector<vault_core::report::Entry> report_entries(const std::vector<vault_core::session::CurrentItem>& rows);
// [{"vault", "id", "title"}] per (vault, item) pair.
Json entry_title_rows(const state::UnlockedVault& v, const std::vector<std::pair<std::string, std::string>>& entries);

// {"findings"}.
Json security_view(const state::UnlockedVault& v, const records::SecurityArgs& args);
// {"groups": [[{"vault", "id", "title"}]]}.
Json duplicates_view(const state::UnlockedVault& v);
// {"events"}, newest first.
Json timeline_view(const state::UnlockedVault& v, std::string_view vault, std::string_view item);
// {"matches": [{"vault", "id", "title", "fill"}]}.
Json url_test_view(const state::UnlockedVault& v, std::string_view url);

// {"sources": [{"vault", "item", "field", "label", "var"}]}.
Json env_source_rows(const state::UnlockedVault& v);
// {"rows"}: per variable {"var", "ok": true, "ref", "label"} or {"var", "ok": false, "problem"}.
std::expected<Json, std::string> env_rows_view(const state::UnlockedVault& v, std::string_view vault, std::string_view item);

struct DotenvText {
  vault_core::SecureString text;
  std::uint64_t count = 0;
  std::vector<std::string> problems;  // "{var}: {problem}"
};
// The dotenv text of the variables that resolve.
std::expected<DotenvText, std::string> build_dotenv_text(const state::UnlockedVault& v, std::string_view vault,
                                                         std::string_view item);

// The same for the report commands, under the state lock; "The vault is
// locked." when locked. Only the dotenv text marks the time of last use.
std::expected<Json, std::string> security_view(const records::SecurityArgs& args);
std::expected<Json, std::string> duplicates_view();
std::expected<Json, std::string> timeline_view(std::string_view vault, std::string_view item);
std::expected<Json, std::string> url_test_view(std::string_view url);
std::expected<Json, std::string> env_source_rows();
std::expected<Json, std::string> env_rows_view(std::string_view vault, std::string_view item);
std::expected<DotenvText, std::string> build_dotenv_text(std::string_view vault, std::string_view item);

}  // namespace vault::items
