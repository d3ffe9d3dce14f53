#pragma once
// The checks an item's fields pass before they are saved: the editor's title
// rule, then the checks every save from outside makes (card looks, website
// rules, environment variables).
#include <optional>
#include <string>
#include <vector>

#include "vault/records/json.hpp"
#include "vault_core/item.hpp"
#include "vault_core/session.hpp"
#include "vault_core/urls.hpp"

namespace vault::sync {

using ChangeFields = decltype(vault_core::session::ItemChange::fields);

// "Give the item a title." when the fields have no title, or one of white space only.
std::optional<std::string> item_title_problem(const ChangeFields& fields);
// The first problem of an item about to be saved, or none.
std::optional<std::string> validate_item_input(vault_core::item::Kind kind, const ChangeFields& fields);
// [{"index", "problem"}] of the rules that do not work.
Json rule_problems(const std::vector<vault_core::urls::Rule>& rules);

}  // namespace vault::sync
