/*
 * Converts audit events to and from JSON through one table of members, so reading and writing
 * agree on the names. Action, item and field must be present when an event is read.
 */
#include "vault_core/audit_event.hpp"

namespace vault_core::audit {

const json::Record<Event>& json_record(std::type_identity<Event>) {
  // Built on the first call and shared afterwards.
  static const json::Record<Event> r{"Event",
                                     {
                                         json::required("action", &Event::action),
                                         json::required("item", &Event::item),
                                         json::required("field", &Event::field),
                                     }};
  return r;
}

json::Expected<Event> event_from_json(std::string_view text) { return json::from_text<Event>(text); }
std::string write_event_json(const Event& e) { return json::to_text(e); }

}  // namespace vault_core::audit
