/*
 * Checks an item's fields before a save and words the first problem found for the user. The title
 * check stands apart from the general one, so a caller that needs both must call both. Parsing of
 * looks, website rules and references is left to vault_core; only the variable name rule is
 * decided here.
 */
#include "vault/sync/item_input.hpp"

#include <string_view>

#include "vault_core/cards.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/text_case.hpp"

namespace vault::sync {
namespace {

using vault_core::item::Kind;

bool is_variable_name(std::string_view name) {
  // A leading digit is refused although digits may follow: "2ND_KEY" fails, "KEY_2" and "_KEY"
  // pass.
  if (name.empty() || name.size() > 100 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> item_title_problem(const ChangeFields& fields) {
  auto title = fields.find("title");
  if (title == fields.end() || vault_core::text_case::trim_space(title->second.first.view()).empty()) {
    return "Give the item a title.";
  }
  return std::nullopt;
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
    // The prefix is four characters, so "env:API_KEY" checks "API_KEY", and a bare "env:" leaves
    // an empty name, which is refused.
    const std::string rest = name.substr(4);
    if (!is_variable_name(rest)) return "\"" + rest + "\" is not a variable name: use A-Z, 0-9 and _.";
    // The value has to parse as a reference, so plain text typed in here is refused and not saved.
    if (!vault_core::item::env_ref_from_json(field.first.view())) {
      return rest + " must point at a field, not hold a value.";
    }
  }
  return std::nullopt;
}

Json rule_problems(const std::vector<vault_core::urls::Rule>& rules) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The index is the position in `rules`, not in the answer: if only the third rule fails, the
    // one row has index 2.
    if (auto problem = vault_core::urls::check_rule(rules[i])) rows.push_back(Json{{"index", i}, {"problem", *problem}});
  }
  return rows;
}

}  // namespace vault::sync
