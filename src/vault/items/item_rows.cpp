/*
 * Turns the items of an open session into the text of the list answer. The list builder first
 * gathers the vaults that hold keys, then takes each vault's ids in blocks, has worker threads
 * merge and write one row per item into a slot of its own, and joins the slots in order on the
 * calling thread. The row writer draws the detail line from a helper that picks fields by item
 * kind. The session is only read, but the builder keeps views and pointers into its data, so it
 * must not change while a list is being built.
 */
#include "vault/items/item_rows.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vault_core/cards.hpp"
#include "vault_core/json_enums.hpp"
#include "vault_core/parallel.hpp"
#include "vault_core/report.hpp"

namespace vault::items {
namespace {

using vault_core::item::Item;
using vault_core::item::Kind;

std::optional<std::string> text_of(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

constexpr std::string_view kDots = "\xE2\x80\xA2\xE2\x80\xA2";  // ••

// The detail line, or none.
std::optional<std::string> subtitle_of(const Item& item) {
  switch (item.kind) {
    case Kind::Card: {
      // A card without a number has no detail line, even when other fields are set. With one, the
      // line is the brand name, the two dots and the last digits, such as 4242 for a number ending
      // in 4242.
      auto number = item.get("number");
      if (!number) return std::nullopt;
      auto brand = vault_core::cards::brand_of(*number);
      return brand.name + " " + std::string(kDots) + " " + vault_core::cards::last4(*number);
    }
    case Kind::BankAccount: {
      // Four outcomes: bank and digits give "Bank •• 1234", a bank alone its name, digits alone
      // "•• 1234", and neither gives none. An account number that yields no last digits counts as
      // absent, so no line ends in bare dots.
      std::optional<std::string> last4;
      if (auto account = item.get("accountNumber")) {
        std::string l = vault_core::cards::last4(*account);
        if (!l.empty()) last4 = std::move(l);
      }
      if (auto bank = item.get("bank")) {
        if (last4) return std::string(*bank) + " " + std::string(kDots) + " " + *last4;
        return std::string(*bank);
      }
      if (last4) return std::string(kDots) + " " + *last4;
      return std::nullopt;
    }
    case Kind::SshKey:
      return text_of(item.get("fingerprint"));
    case Kind::Identity:
      return vault_core::item::identity_line(item);
    case Kind::Env: {
      std::size_t n = 0;
      // Only fields whose name starts with "env:" count as variables, so a title or note is not
      // counted. One gives "1 variable", none gives "0 variables".
      for (const auto& [name, field] : item.fields) {
        if (name.starts_with("env:")) ++n;
      }
      return std::to_string(n) + (n == 1 ? " variable" : " variables");
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Writes each key directly followed by its value, so a new member needs both calls together, in
// the place where it should appear. Members that don't apply are written as null rather than left
// out, which gives every row the same set of keys. Holder, brand and look are filled for cards
// only.
void write_item_row(vault_core::json::Writer& w, const vault_core::session::CurrentItem& entry) {
  const Item& item = entry.resolved.item;
  const bool card = item.kind == Kind::Card;
  const auto text_or_null = [&](std::optional<std::string_view> v) { v ? w.string(*v) : w.null(); };
  w.begin_json_object();
  w.key("id");
  w.string(entry.id);
  w.key("vault");
  w.string(entry.vault);
  w.key("kind");
  w.string(json_enum(std::type_identity<Kind>{}).text(item.kind));
  w.key("title");
  w.string(item.title());
  w.key("username");
  text_or_null(item.get("username"));
  w.key("url");
  const auto urls = item.urls();
  text_or_null(urls.empty() ? std::nullopt : std::optional<std::string_view>(urls.front()));
  w.key("subtitle");
  const auto subtitle = subtitle_of(item);
  text_or_null(subtitle);
  w.key("holder");
  text_or_null(card ? item.get("name") : std::nullopt);
  w.key("brand");
  const auto number = card ? item.get("number") : std::nullopt;
  if (number)
    w.string(json_enum(std::type_identity<vault_core::cards::CardBrand>{}).text(vault_core::cards::brand_of(*number).brand));
  else
    w.null();
  w.key("look");
  text_or_null(card ? item.get("look") : std::nullopt);
  w.key("keys");
  w.u64(vault_core::report::sections_of(item).size());
  w.key("updated");
  w.u64(entry.stamp.ms);
  w.key("conflict");
  w.boolean(item.conflict.has_value());
  w.key("deleted");
  w.boolean(entry.resolved.deleted);
  w.key("hasTotp");
  w.boolean(item.fields.contains("totp"));
  w.end_json_object();
}

std::string item_list_text(const vault_core::Session& session, std::size_t* rows) {
  // Room for every row at once: a growing text would leave its smaller
  // buffers behind, while room not written to costs no memory.
  constexpr std::size_t kRowRoom = 512;
  // Items are merged and their rows written a block at a time, spread over
  // threads, then appended in id order.
  constexpr std::size_t kBlock = 1024;
  // The vaults with a key, each with its data, found once.
  std::vector<std::pair<std::string_view, const vault_core::session::VaultData*>> vaults;
  // Counts every stored item, including those that later get no row, so it is an upper bound used
  // only to reserve room: 1000 items reserve 512,000 bytes.
  std::size_t items = 0;
  for (const auto& [id, data] : session.vault_data()) {
    if (data.keys.empty()) continue;
    vaults.emplace_back(id, &data);
    items += data.items.size();
  }
  std::string out;
  out.reserve(items * kRowRoom);
  out += "{\"items\":[";
  std::size_t n = 0;
  std::vector<std::string_view> ids;
  std::vector<std::string> texts;
  for (const auto& [vault, data] : vaults) {
    ids.clear();
    for (const auto& [id, revs] : data->items) ids.push_back(id);
    // With 2500 ids the blocks hold 1024, 1024 and 452 items. The slots are reused from block to
    // block, which limits how many finished rows wait beside the output.
    for (std::size_t from = 0; from < ids.size(); from += kBlock) {
      const std::size_t block = std::min(kBlock, ids.size() - from);
      // Every slot is reset to empty before the workers start, because an empty slot is how a
      // worker says its item has no row. Text left from the block before would be appended twice.
      texts.assign(block, std::string());
      vault_core::parallel::run(block, vault_core::session::thread_count(session.ingest_config(), block),
                                [&](std::size_t i) {
                                  const auto entry = session.item(vault, ids[from + i]);
                                  if (!entry) return;
                                  const Item& item = entry->resolved.item;
                                  if (item.fields.empty() || item.kind == Kind::Prefs || item.kind == Kind::Audit)
                                    return;
                                  // Each worker writes to slot i alone, and the vector is not
                                  // resized while they run, so the slots need no lock.
                                  vault_core::json::Writer w(texts[i]);
                                  write_item_row(w, *entry);
                                });
      for (const auto& text : texts) {
        if (text.empty()) continue;
        // The comma depends on rows written so far, across blocks and vaults, not on the slot
        // index. Skipped items therefore leave no doubled or leading comma.
        if (n++ > 0) out += ',';
        out += text;
      }
    }
  }
  out += "]}";
  if (rows) *rows = n;
  return out;
}

}  // namespace vault::items
