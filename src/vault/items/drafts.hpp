#pragma once
// Unsaved item edits kept on this computer only, sealed under a key derived
// from the account unlock key, in drafts.json of the device folder.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vault/records/files.hpp"
#include "vault/records/json.hpp"
#include "vault/state/state.hpp"
#include "vault_core/bytes.hpp"
#include "vault_core/secure.hpp"

namespace vault::items {

inline constexpr std::size_t kDraftMaxBytes = 524'288;
inline constexpr std::string_view kDraftRefused = "That draft cannot be kept.";

// 1 to 200 bytes of A-Z, a-z, 0-9, "-", "/", ":" and "_".
bool valid_draft_key(std::string_view key);

// drafts.json with drafts older than 7 days left out; nothing on any failure.
records::DraftFile load_drafts();
records::DraftFile load_drafts_at(std::uint64_t now);
// Writes drafts.json, or removes it when no draft is left.
std::expected<void, std::string> save_drafts(const records::DraftFile& file);

// HKDF-SHA256 of the account unlock key, salted with the account id.
vault_core::SecureBytes drafts_key(const state::UnlockedVault& v);
// Binds a draft to the account, this computer's device and the draft key.
vault_core::Bytes draft_associated_data(const state::UnlockedVault& v, std::string_view key);
// nonce ‖ ciphertext ‖ tag of the draft text.
std::expected<vault_core::Bytes, std::string> seal_draft(const state::UnlockedVault& v, std::string_view key,
                                                         std::string_view text);
// [{"key", "at", "data"}] in key order; drafts that do not open or are not
// JSON are skipped.
Json open_draft_rows(vault_core::ByteView drafts_key, const state::UnlockedVault& v, const records::DraftFile& file);

// The draft commands' work; the caller holds the vault lock.
// Stores or replaces a draft stamped `now`; "That draft cannot be kept." for a
// bad key or a text over 512 KiB.
std::expected<void, std::string> put_draft(const state::UnlockedVault& v, std::string_view key, std::string_view text,
                                           std::uint64_t now);
// {"drafts": rows, "keepDays": 7}.
Json list_drafts(const state::UnlockedVault& v);
// Removes one draft; nothing is written when it is not there.
std::expected<void, std::string> discard_draft(std::string_view key);

// The same for the draft commands, under the state lock; "The vault is
// locked." when locked.
std::expected<void, std::string> put_draft(std::string_view key, std::string_view text, std::uint64_t now);
std::expected<Json, std::string> list_drafts();
std::expected<void, std::string> discard_draft_while_unlocked(std::string_view key);

}  // namespace vault::items
