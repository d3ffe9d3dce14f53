/*
 * Describes how items and their parts map to JSON, and reads the environment references stored in
 * an item's fields. Each json_record overload is selected by a type tag and returns a table that
 * pairs JSON keys with members. The writing and parsing functions hand over to the json helpers
 * for these types.
 */
#include "vault_core/item_json.hpp"

#include <algorithm>

namespace vault_core::item {

const json::Record<Stamp>& json_record(std::type_identity<Stamp>) {
  // A function-local static is built on the first call, safely even with several threads, and
  // lives until the program ends, so the returned reference stays valid. The quoted keys are the
  // stored format: renaming a member is harmless, but changing a key stops existing text from
  // being read.
  static const json::Record<Stamp> r{"Stamp",
                                     {
                                         json::required("ms", &Stamp::ms),
                                         json::required("c", &Stamp::c),
                                         json::required("d", &Stamp::d),
                                     }};
  return r;
}

const json::Record<Field>& json_record(std::type_identity<Field>) {
  static const json::Record<Field> r{"Field",
                                     {
                                         json::required("v", &Field::v),
                                         json::required("k", &Field::k),
                                         json::required("s", &Field::s),
                                     }};
  return r;
}

const json::Record<HistoryEntry>& json_record(std::type_identity<HistoryEntry>) {
  static const json::Record<HistoryEntry> r{"HistoryEntry",
                                            {
                                                json::required("field", &HistoryEntry::field),
                                                json::required("v", &HistoryEntry::v),
                                                json::required("s", &HistoryEntry::s),
                                            }};
  return r;
}

const json::Record<Conflict>& json_record(std::type_identity<Conflict>) {
  static const json::Record<Conflict> r{"Conflict", {json::required("fields", &Conflict::fields)}};
  return r;
}

const json::Record<Item>& json_record(std::type_identity<Item>) {
  // An item without history or conflict is written without those keys, and both may be absent on
  // reading; kind and fields have to be present.
  static const json::Record<Item> r{"Item",
                                    {
                                        json::required("kind", &Item::kind),
                                        json::required("fields", &Item::fields),
                                        json::defaulted("history", &Item::history).omit_if_empty(),
                                        json::optional("conflict", &Item::conflict).omit_if_empty(),
                                    }};
  return r;
}

const json::Record<EnvRef>& json_record(std::type_identity<EnvRef>) {
  static const json::Record<EnvRef> r{"EnvRef",
                                      {
                                          json::required("vault", &EnvRef::vault),
                                          json::required("item", &EnvRef::item),
                                          json::required("field", &EnvRef::field),
                                      }};
  return r;
}

void write_item(std::string& out, const Item& item) { json::write(out, item); }

json::Expected<EnvRef> env_ref_from_json(std::string_view text) { return json::from_text<EnvRef>(text); }

std::vector<std::pair<std::string, std::expected<EnvRef, std::string>>> env_refs(const Item& item) {
  constexpr std::string_view kPrefix = "env:";
  std::vector<std::pair<std::string, std::expected<EnvRef, std::string>>> out;
  // The map is ordered by name, so the fields with this prefix sit next to each other: the search
  // starts at the first and stops at the first name without it.
  for (auto it = item.fields.lower_bound(kPrefix); it != item.fields.end() && it->first.starts_with(kPrefix); ++it) {
    // "env:TOKEN" is returned as "TOKEN". A value that does not parse stays in the list with its
    // error, so one bad entry neither hides the others nor goes unnoticed by the caller.
    out.emplace_back(it->first.substr(kPrefix.size()), env_ref_from_json(it->second.v.view()));
  }
  return out;
}

}  // namespace vault_core::item
