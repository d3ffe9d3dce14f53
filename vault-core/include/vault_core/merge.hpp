#pragma once
// Three-way merge of items and the current state of an item from its revisions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/item.hpp"
#include "vault_core/sealed.hpp"

namespace vault_core::merge {

// Joins the changes of ours and theirs made since base.
Item merge3(const Item& base, const Item& ours, const Item& theirs);

struct Resolved {
  Item item;
  std::vector<std::string> heads;    // ascending
  std::vector<std::string> missing;  // parents not given, ascending
  bool deleted = false;

  bool operator==(const Resolved&) const = default;
};

// One revision as the merge reads it; the payload is borrowed.
struct RevisionRef {
  std::string_view id;
  const Payload* payload;
};

// None only for an empty list. Independent of the order of the revisions
// (when an id is given twice, its first occurrence counts).
std::optional<Resolved> resolve(std::span<const RevisionRef> revisions);
std::optional<Resolved> resolve(std::span<const std::pair<std::string, Payload>> revisions);

}  // namespace vault_core::merge
