/*
 * Answers the extension's requests for identities and cards: two views list rows to choose from,
 * and two fills return the field values asked for. Vault data is read inside state::with_unlocked,
 * which fails when the vault is locked; views leave the activity time alone and fills stamp it.
 * Where a request carries a page address, that is judged before the vault is opened. A card fill
 * goes further: it checks the frames, looks the card up, asks the owner, and only then opens the
 * vault again for the values and the audit record.
 */
#include "vault/extension/wallet.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "vault/cards/card_fields.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/publish.hpp"
#include "vault_core/cards.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault_native/auth.hpp"

namespace vault::extension {
namespace {

using vault_core::SecureString;
namespace item = vault_core::item;
namespace urls = vault_core::urls;

constexpr std::size_t kMaxRows = 30;
// A request with six frames is accepted; one with seven is refused as a whole, not cut down to
// six.
constexpr std::size_t kMaxFrames = 6;

// The keys a fill may ask for, matched by exact spelling. A stored field outside this list, such
// as a password, is dropped from the request before the item is read.
constexpr std::array<std::string_view, 13> kIdentityKeys = {
    "fullName", "givenName", "familyName", "email",  "phone",      "company", "address1",
    "address2", "address3",  "city",       "region", "postalCode", "country"};
constexpr std::array<std::string_view, 7> kCardKeys = {"name", "number", "month", "year", "year4", "expiry", "cvv"};

// Keeps the caller's order and repeats: city, nope, city gives city, city. A repeat does no harm
// later, since values are written into an object by key.
template <std::size_t N>
std::vector<std::string> wanted(const std::vector<std::string>& list, const std::array<std::string_view, N>& keys) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (std::find(keys.begin(), keys.end(), s) != keys.end()) out.push_back(s);
  }
  return out;
}

// A missing field and an empty one look the same to callers, which is why a stored but empty full
// name also gets the fallback.
std::string field_or_empty(const item::Item& it, std::string_view name) {
  return std::string(it.get(name).value_or(""));
}

// A row with its sort key; the sort is stable.
struct Row {
  // Sorted before the key, lowest first. Identity rows all use 0, so their title alone decides;
  // card rows carry how well the card's addresses match the page.
  std::uint8_t level = 0;
  std::string key;
  Json value;
};

// The exact site a secure page is on, as the owner check names it: host and
// a port other than 443 for https, the whole origin for a local http page;
// empty when its address cannot be read that far.
std::string secure_page_site(const urls::PageAddress& page) {
  return page.exact_scheme && page.url.starts_with("https://") ? urls::exact_site(page) : urls::web_origin(page);
}

// "A, B and C".
std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Sorts before cutting, so the rows lost beyond kMaxRows are the last in order. The values are
// moved out, so the caller's rows are spent afterwards.
Json first_rows(std::vector<Row>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return std::tie(a.level, a.key) < std::tie(b.level, b.key); });
  Json items = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kMaxRows; ++i) items.push_back(std::move(rows[i].value));
  return Json{{"items", std::move(items)}};
}

}  // namespace

std::vector<std::string> wanted_identity_fields(const std::vector<std::string>& fields) {
  return wanted(fields, kIdentityKeys);
}
std::vector<std::string> wanted_card_fields(const std::vector<std::string>& parts) { return wanted(parts, kCardKeys); }

// Adds an audit record for a vault that has a membership and does nothing for others. A failure to
// publish is only logged, so the caller's fill still goes through.
void record_extension_use(state::UnlockedVault& v, std::string_view vault, std::string_view item_id, std::string_view action,
                          std::string_view field) {
  if (!v.session().membership(vault)) return;
  sync::AuditRecord record{std::string(vault), {vault_core::audit::Event{std::string(action), std::string(item_id),
                                                                   std::string(field) + " (Telvar Vault for Chrome)"}}};
  if (auto published = sync::publish_audit(v, std::move(record)); !published) {
    state::log_line("[vault] could not record the extension's use: " + published.error());
  }
}

std::expected<Json, std::string> identities_view() {
  return state::with_unlocked(state::Activity::Unchanged, [](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    std::vector<Row> rows;
    for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
      for (const auto& entry : v.session().items(vault)) {
        const auto& it = entry.resolved.item;
        if (entry.resolved.deleted || it.kind != item::Kind::Identity) continue;
        auto line = item::identity_line(it);
        Json row{{"vault", entry.vault},
                 {"id", entry.id},
                 {"title", std::string(it.title())},
                 {"line", line ? Json(*line) : Json(nullptr)}};
        rows.push_back({0, vault_core::text_case::lower(it.title()), std::move(row)});
      }
    }
    return first_rows(rows);
  });
}

std::expected<Json, std::string> answer_identity_fill(const records::ExtIdentityFillArgs& args) {
  // Comes before the vault is touched, so an insecure page gets this answer whether the vault is
  // locked or not.
  if (!urls::is_secure_page(args.url))
    return std::unexpected(std::string("Telvar Vault fills only on secure (https) pages."));
  const std::string& vault = args.vault;
  const std::string& id = args.id;
  const auto keys = wanted_identity_fields(args.fields);
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto entry = v.session().item(vault, id);
    if (!entry) return std::unexpected(std::string("That address is gone."));
    const auto& it = entry->resolved.item;
    if (entry->resolved.deleted || it.kind != item::Kind::Identity)
      return std::unexpected(std::string("That is not an address."));
    Json values = Json::object();
    for (const auto& key : keys) {
      std::string value = field_or_empty(it, key);
      if (key == "fullName" && value.empty()) {
        // Either part may be missing, which leaves a space at one end, or only a space; trimming
        // turns the latter into an empty value that is then left out.
        value = field_or_empty(it, "givenName") + " " + field_or_empty(it, "familyName");
        value = std::string(vault_core::text_case::trim_space(value));
      }
      if (!value.empty()) values[key] = value;
    }
    return Json{{"title", std::string(it.title())}, {"values", std::move(values)}};
  });
}

std::expected<Json, std::string> page_cards_view(const records::ExtPageArgs& args) {
  const urls::PageAddress page = urls::page_address(args.url);
  // An empty list and not an error: a page that cannot be filled simply has no cards to offer,
  // even while the vault is locked.
  if (!urls::is_secure_page(page)) return Json{{"items", Json::array()}};
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    std::vector<Row> rows;
    for (const auto& vault : vault_core::session::session_vault_ids(v.session())) {
      for (const auto& entry : v.session().items(vault)) {
        const auto& it = entry.resolved.item;
        auto number = it.get("number");
        if (!number || entry.resolved.deleted || it.kind != item::Kind::Card) continue;
        const auto rules = it.url_rules();
        // A lower rank is a better match, and kRankNone means that no rule fits the page. Such
        // cards stay in the list, after the linked ones and with linked false.
        const std::uint8_t level = urls::entry_matches(rules, page);
        Json row{{"vault", entry.vault},
                 {"id", entry.id},
                 {"title", std::string(it.title())},
                 {"brand", vault_core::cards::brand_of(*number).name},
                 {"last4", vault_core::cards::last4(*number)},
                 {"holder", field_or_empty(it, "name")},
                 {"linked", level < urls::kRankNone}};
        rows.push_back({level, vault_core::text_case::lower(it.title()), std::move(row)});
      }
    }
    return first_rows(rows);
  });
}

std::expected<Json, std::string> answer_card_fill(const records::ExtCardFillArgs& args) {
  const std::string& url = args.url;
  const urls::PageAddress page = urls::page_address(url);
  if (!urls::is_secure_page(page)) {
    return std::unexpected(std::string("Telvar Vault fills cards only on secure (https) pages."));
  }
  const auto& frames = args.frames;
  constexpr std::string_view kSayWhich = "Say which card fields to fill.";
  if (frames.empty() || frames.size() > kMaxFrames) return std::unexpected(std::string(kSayWhich));

  // The owner check names the exact site of the page and of every frame the
  // card goes to, so a page or frame whose site cannot be read gets nothing.
  const std::string page_site = secure_page_site(page);
  if (page_site.empty()) return std::unexpected(std::string(kCardPageUnread));

  struct Kept {
    std::size_t index;
    std::string frame_url;
    std::vector<std::string> keys;
  };
  std::vector<Kept> kept;
  std::vector<std::string> frame_sites;
  // Each frame is judged, even one that asks for nothing, and a single bad frame refuses the whole
  // request before the card is looked up or the owner asked.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string& frame_url = frames[i].frameUrl;
    const urls::PageAddress frame = urls::page_address(frame_url);
    const std::string origin = urls::web_origin(frame);
    if (!origin.empty() && !urls::is_secure_page(frame))
      return std::unexpected("A card field on this page is in a frame from " + origin +
                             ", which is not a secure (https) page. Telvar Vault will not fill it.");
    const std::string frame_site = secure_page_site(frame);
    if (frame_site.empty() || !urls::card_frame_allowed(page, frame))
      return std::unexpected("A card field on this page is in a frame from " + urls::base_domain(frame_url) +
                             ", which is not " + urls::base_domain(url) +
                             " or a known payment provider. Telvar Vault will not fill it.");
    auto keys = wanted_card_fields(frames[i].parts);
    // Skipped only after the address checks. The frame gets no values and is not named to the
    // owner, since no card data goes there.
    if (keys.empty()) continue;
    kept.push_back({i, frame_url, std::move(keys)});
    // Names a site once, however many frames share it, and leaves out the page's own, which the
    // question already gives.
    if (frame_site != page_site && std::ranges::find(frame_sites, frame_site) == frame_sites.end()) {
      frame_sites.push_back(frame_site);
    }
  }
  if (kept.empty()) return std::unexpected(std::string(kSayWhich));

  const std::string& vault = args.vault;
  const std::string& id = args.id;
  // Fetches just the title and last four digits for the question, as copies that outlive this
  // access. The activity time stays as it is because the owner may still refuse.
  auto found = state::with_unlocked(state::Activity::Unchanged,
                                    [&](state::UnlockedVault& v) -> std::expected<std::pair<std::string, std::string>, std::string> {
                                      auto entry = v.session().item(vault, id);
                                      if (!entry) return std::unexpected(std::string("That card is gone."));
                                      const auto& it = entry->resolved.item;
                                      if (entry->resolved.deleted || it.kind != item::Kind::Card)
                                        return std::unexpected(std::string("That is not a card."));
                                      return std::pair{std::string(it.title()),
                                                       vault_core::cards::last4(it.get("number").value_or(""))};
                                    });
  if (!found) return std::unexpected(std::move(found.error()));
  const auto& [title, last4] = *found;

  {
    // The exact hosts (and ports) the card goes to, not a base domain other sites share.
    std::string reason = "fill your card " + title + " (ending " + last4 + ") on " + page_site;
    if (!frame_sites.empty()) {
      reason += (frame_sites.size() == 1 ? ", in a frame of " : ", in frames of ") + joined_names(frame_sites);
    }
    // Asked between the two vault accesses, not inside one, so the vault can be locked while the
    // question is open; the access below then fails and no value leaves.
    auto confirmed = vault_native::platform::verify_owner(reason);
    if (!confirmed) return std::unexpected(confirmed.error().text());
  }

  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    Json out = Json::array();
    for (const auto& frame : kept) {
      Json values = Json::object();
      for (const auto& key : frame.keys) {
        // A wanted field the card has no value for is left out; its frame is still listed, with an
        // empty values object if nothing was found.
        auto value = cards::card_field_value(v.session(), vault, id, key);
        if (value) values[key] = std::string(value->view());
      }
      out.push_back(Json{{"index", frame.index}, {"frameUrl", frame.frame_url}, {"values", std::move(values)}});
    }
    // One record covers the request, however many frames were filled.
    record_extension_use(v, vault, id, "fill", "card");
    return Json{{"frames", std::move(out)}, {"title", title}};
  });
}

}  // namespace vault::extension
