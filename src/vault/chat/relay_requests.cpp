/*
 * Turns the agent's queued JSON into typed requests and captures, and tells which way a request
 * should go. Values that do not read are dropped one by one, so a bad element does not cost the
 * rest of the list. agent_fill_requests also reports an unreadable request back to the agent, and
 * agent_captures wipes the raw values once they are parsed. The two predicates at the end look
 * only at a request's action and target.
 */
#include "vault/chat/relay_requests.hpp"

#include <string_view>

#include "vault/chat/chat_agent.hpp"
#include "vault_core/json_value.hpp"

namespace vault::chat {

namespace {

// The id of a request object, when it names one.
std::optional<std::string> unreadable_request_id(const Json& value) {
  // The array form has no named members, so an unreadable array yields no id and gets no answer.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("requestId");
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<FillReq> parse_fill_req(const Json& value) {
  // Plain values and null are turned away before the record reader sees them.
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  auto r = records::fill_req_from_value(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<Capture> parse_capture(const Json& value) {
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  auto r = records::capture_from_value(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<FillReq> read_fill_requests(const std::vector<Json>& values) {
  std::vector<FillReq> out;
  for (const auto& v : values)
    if (auto r = parse_fill_req(v)) out.push_back(std::move(*r));
  return out;
}

std::vector<Capture> read_captures(const std::vector<Json>& values) {
  std::vector<Capture> out;
  for (const auto& v : values)
    if (auto r = parse_capture(v)) out.push_back(std::move(*r));
  return out;
}

std::vector<FillReq> agent_fill_requests() {
  std::vector<FillReq> out;
  for (const auto& v : agent_fill_values()) {
    if (v.is_object() || v.is_array()) {
      // Calls the reader directly and not through parse_fill_req, which discards the error text
      // needed for the answer below.
      auto r = records::fill_req_from_value(v);
      if (r) {
        out.push_back(std::move(*r));
        continue;
      }
      // A request that does not read can never be carried out: the chat is
      // told so at once rather than left waiting.
      if (auto id = unreadable_request_id(v)) {
        (void)agent_fill_result(*id, false, Json(nullptr), "Telvar Vault could not read this request: " + r.error());
      }
    }
  }
  return out;
}

std::vector<Capture> agent_captures() {
  auto values = agent_capture_values();
  auto out = read_captures(values);
  // The raw values still hold the captured passwords, so their texts are wiped before the memory
  // is released. Parsing has to finish first, as it reads from these same values.
  for (auto& v : values) vault_core::json::wipe_texts(v);
  return out;
}

bool is_app_fill(const FillReq& request) {
  // A missing action passes, and so does a missing target on the next line. A request with neither
  // is an app fill, while "fill" with target "browser" is not.
  if (request.action && *request.action != "fill") return false;
  return !(request.target && *request.target == "browser");
}

bool acts_on_page(const FillReq& request) {
  // "session" and "new_card" give false, which is how pending_request_view reaches its branches
  // for them without needing a page.
  const std::string_view action = request.action ? std::string_view(*request.action) : "fill";
  return action == "fill" || action == "generate" || action == "save_key" || action == "fill_card" ||
         action == "save_login";
}

}  // namespace vault::chat
