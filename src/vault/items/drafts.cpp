// Sealed drafts in drafts.json.
#include "vault/items/drafts.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "vault/state/data_dirs.hpp"
#include "vault_core/aead.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/json_reader.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"

namespace vault::items {

namespace {

std::filesystem::path drafts_path(const std::filesystem::path& dir) { return dir / "drafts.json"; }

}  // namespace

bool valid_draft_key(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  // Plain ASCII ranges keep the result independent of the locale. The bytes of a multi-byte UTF-8
  // character fall outside them, so such a key is refused.
  for (unsigned char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The caller's time decides which drafts are too old, so put_draft can use one moment for both the
// age check and the new stamp. A missing file gives the same empty result as a first start, with v
// at 0.
records::DraftFile load_drafts_at(std::uint64_t now) {
  auto dir = state::device_dir();
  if (!dir) return records::DraftFile{.v = 0, .drafts = {}};
  std::ifstream in(drafts_path(*dir), std::ios::binary);
  if (!in) return records::DraftFile{.v = 0, .drafts = {}};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(); a real read error does, and then the partial
  // text is not used.
  if (in.bad()) return records::DraftFile{.v = 0, .drafts = {}};
  return records::load_draft_file(text, now);
}

records::DraftFile load_drafts() { return load_drafts_at(state::now_ms()); }

std::expected<void, std::string> save_drafts(const records::DraftFile& file) {
  auto dir = state::device_dir();
  if (!dir) return std::unexpected(dir.error());
  if (file.drafts.empty()) {
    std::error_code ignored;
    // This overload reports through the error code instead of throwing, and a file that is already
    // absent is no error.
    std::filesystem::remove(drafts_path(*dir), ignored);
    return {};
  }
  return state::write_file_atomic(drafts_path(*dir), records::write_draft_file_json(file));
}

// The key is derived afresh on each call and is never written to the file. The label keeps it
// apart from other keys made from the same unlock key; changing the label, salt or length would
// leave the kept drafts unopenable.
vault_core::SecureBytes drafts_key(const state::UnlockedVault& v) {
  return vault_core::kdf::hkdf_sha256(vault_core::as_bytes(v.session().account_public().accountId), v.keys().auk.view(),
                                 vault_core::as_bytes(vault_core::labels::kDrafts), 32);
}

// Sealing and opening must both build these bytes from the same parts in the same order. A sealed
// text moved under another key of drafts.json, or brought from another device, therefore does not
// open.
vault_core::Bytes draft_associated_data(const state::UnlockedVault& v, std::string_view key) {
  return vault_core::Canon::make(vault_core::labels::kDraft)
      .text(v.session().account_public().accountId)
      .text(v.device().deviceId)
      .text(key)
      .finish();
}

std::expected<vault_core::Bytes, std::string> seal_draft(const state::UnlockedVault& v, std::string_view key,
                                                         std::string_view text) {
  auto dkey = drafts_key(v);
  const auto ad = draft_associated_data(v, key);
  // All drafts of an account share one key, so each seal needs a fresh random nonce. Using a nonce
  // twice under one key would break the encryption.
  auto nonce = vault_core::random::bytes(vault_core::aead::kNonceLen);
  if (!nonce) return std::unexpected(std::string("No secure random numbers are available on this machine."));
  return vault_core::aead::seal_with_nonce(dkey.view(), nonce->view(), vault_core::as_bytes(text), ad);
}

Json open_draft_rows(vault_core::ByteView dkey, const state::UnlockedVault& v, const records::DraftFile& file) {
  Json rows = Json::array();
  for (const auto& [key, draft] : file.drafts) {
    // Anything shorter than the fixed overhead cannot be a sealed text, so it is passed over
    // before decryption is tried.
    if (draft.sealed.size() < vault_core::aead::kOverhead) continue;
    auto plain = vault_core::aead::open(dkey, draft.sealed, draft_associated_data(v, key));
    // A draft that does not open is missing from the rows, but nothing is removed from the file
    // here.
    if (!plain) continue;
    // The editor state may hold secrets: read without leaving copies behind.
    auto data = vault_core::json::parse(vault_core::as_text(plain->view()));
    if (!data) continue;
    rows.push_back(Json{{"key", key}, {"at", draft.at}, {"data", std::move(*data)}});
  }
  return rows;
}

std::expected<void, std::string> put_draft(const state::UnlockedVault& v, std::string_view key, std::string_view text,
                                           std::uint64_t now) {
  // Key and size are checked before anything is sealed or read, so a refused draft leaves the file
  // as it was.
  if (!valid_draft_key(key) || text.size() > kDraftMaxBytes) return std::unexpected(std::string(kDraftRefused));
  auto sealed = seal_draft(v, key, text);
  if (!sealed) return std::unexpected(sealed.error());
  // The whole file is loaded, changed and written back. Drafts that loading left out as too old
  // therefore also disappear from the disk with this save.
  auto file = load_drafts_at(now);
  file.drafts[std::string(key)] = records::SealedDraft{.at = now, .sealed = std::move(*sealed)};
  // A load that found no file returns v as 0, so the version is set before each write.
  file.v = 1;
  return save_drafts(file);
}

Json list_drafts(const state::UnlockedVault& v) {
  const auto dkey = drafts_key(v);
  // The 7 tells the caller how long drafts are kept; the limit itself is applied while loading, so
  // the two must stay in step.
  return Json{{"drafts", open_draft_rows(dkey.view(), v, load_drafts())}, {"keepDays", 7}};
}

// Removing a draft needs no key, because the entry is dropped by its name without being opened.
std::expected<void, std::string> discard_draft(std::string_view key) {
  auto file = load_drafts();
  if (file.drafts.erase(std::string(key)) == 0) return {};
  return save_drafts(file);
}

std::expected<void, std::string> put_draft(std::string_view key, std::string_view text, std::uint64_t now) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) { return put_draft(v, key, text, now); });
}

std::expected<Json, std::string> list_drafts() {
  return state::with_unlocked(state::Activity::Unchanged,
                              [](state::UnlockedVault& v) -> std::expected<Json, std::string> { return list_drafts(v); });
}

// The vault must be unlocked although its contents are not used, so drafts cannot be discarded
// while it is locked.
std::expected<void, std::string> discard_draft_while_unlocked(std::string_view key) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault&) { return discard_draft(key); });
}

}  // namespace vault::items
