#pragma once
// One audit record: who did what to which field of which item, stored as the
// compact JSON text of a field of the device's audit item.
#include <string>
#include <string_view>
#include <type_traits>

#include "vault_core/json.hpp"

namespace vault_core::audit {

struct Event {
  std::string action;  // "copy", "reveal", "fill"
  std::string item;
  std::string field;
  bool operator==(const Event&) const = default;
};
const json::Record<Event>& json_record(std::type_identity<Event>);

// Object or array form; nothing but white space may follow.
json::Expected<Event> event_from_json(std::string_view text);
// {"action":…,"item":…,"field":…}, no white space.
std::string write_event_json(const Event& e);

}  // namespace vault_core::audit
