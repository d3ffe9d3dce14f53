#include "vault/sync/prefs_item.hpp"

#include "vault/sync/vault_records.hpp"
#include "vault_core/cards.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/session.hpp"

namespace vault {
namespace {

using vault_core::item::Kind;

bool is_variable_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::optional<SettingsItem> locate_settings_item(const UnlockedVault& v) {
  for (const auto& vault : vault_core::session::session_vault_ids(v.session)) {
    if (v.session.membership(vault)) continue;
    for (const auto& entry : v.session.items(vault)) {
      if (entry.resolved.item.kind == Kind::Prefs && !entry.resolved.deleted) {
        return SettingsItem{entry.vault, entry.id, entry.resolved.item};
      }
    }
  }
  return std::nullopt;
}

records::Prefs load_prefs(const UnlockedVault& v) {
  auto found = locate_settings_item(v);
  if (!found) return {};
  auto text = found->item.get("prefs");
  if (!text) return {};
  auto prefs = records::prefs_from_json(*text);
  if (!prefs) return {};
  return std::move(*prefs);
}

std::string prefs_to_json(const records::Prefs& prefs) { return records::write_prefs_json(prefs); }

std::expected<void, std::string> save_prefs(UnlockedVault& v, const records::Prefs& prefs) {
  const std::string text = prefs_to_json(prefs);
  ItemChange change;
  change.kind = Kind::Prefs;
  change.fields.emplace("title", std::pair{vault_core::SecureString(kSettingsTitle), vault_core::FieldKind::Text});
  change.fields.emplace("prefs", std::pair{vault_core::SecureString(text), vault_core::FieldKind::Text});
  if (auto found = locate_settings_item(v)) {
    if (found->item.get("prefs") == std::optional<std::string_view>(text)) return {};
    change.vault = found->vault;
    change.item = found->id;
  } else {
    auto target = default_vault_id(v);
    if (!target) return std::unexpected(std::string("No vault key could be opened on this device."));
    change.vault = *target;
  }
  std::vector<ItemChange> changes;
  changes.push_back(std::move(change));
  auto saved = save_items(v, std::move(changes));
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::optional<std::string> validate_item_input(Kind kind, const ChangeFields& fields) {
  if (kind == Kind::Prefs) return "Settings are saved from Settings.";
  if (auto look = fields.find("look"); look != fields.end()) {
    if (auto parsed = vault_core::cards::Look::parse(look->second.first.view()); !parsed) {
      return parsed.error().text();
    }
  }
  if (auto urls = fields.find("urls"); urls != fields.end()) {
    for (const auto& rule : vault_core::urls::parse_rule_lines(urls->second.first.view())) {
      if (auto problem = vault_core::urls::check_rule(rule)) {
        return "The website rule \"" + rule.pattern + "\" does not work: " + *problem;
      }
    }
  }
  for (const auto& [name, field] : fields) {
    if (!name.starts_with("env:")) continue;
    const std::string rest = name.substr(4);
    if (!is_variable_name(rest)) return "\"" + rest + "\" is not a variable name: use A-Z, 0-9 and _.";
    if (!vault_core::item::env_ref_from_json(field.first.view())) {
      return rest + " must point at a field, not hold a value.";
    }
  }
  return std::nullopt;
}

Json rule_problems(const std::vector<vault_core::urls::Rule>& rules) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto problem = vault_core::urls::check_rule(rules[i])) rows.push_back(Json{{"index", i}, {"problem", *problem}});
  }
  return rows;
}

}  // namespace vault
