#pragma once
// JSON forms of items and their parts: member tables, the compact item writer
// and the environment-reference reader.
#include <string>
#include <string_view>
#include <type_traits>

#include "vault_core/item.hpp"
#include "vault_core/json.hpp"
#include "vault_core/json_enums.hpp"  // Kind and FieldKind texts

namespace vault_core::item {

const json::Record<Stamp>& json_record(std::type_identity<Stamp>);
const json::Record<Field>& json_record(std::type_identity<Field>);
const json::Record<HistoryEntry>& json_record(std::type_identity<HistoryEntry>);
const json::Record<Conflict>& json_record(std::type_identity<Conflict>);
const json::Record<Item>& json_record(std::type_identity<Item>);
const json::Record<EnvRef>& json_record(std::type_identity<EnvRef>);

// Appends the compact form of an item.
void write_item(std::string& out, const Item& item);
// Reads a whole "env:" field value.
json::Expected<EnvRef> env_ref_from_json(std::string_view text);

}  // namespace vault_core::item

namespace vault_core {
using item::env_ref_from_json;
}  // namespace vault_core
