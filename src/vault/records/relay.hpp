#pragma once
// Records reaching the app from the browser and passkey side: an AI chat's
// fill or action request, a captured login, and a passkey socket request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vault_core/json.hpp"
#include "vault_core/secure.hpp"

namespace vault::records {

namespace json = vault_core::json;

// No member is required.
struct FillReq {
  std::string requestId;
  std::string chatId;
  std::string chatTitle;
  std::string person;
  std::string site;
  std::string field;
  std::string app;
  std::string purpose;
  bool sensitive = false;
  std::uint64_t expiresAt = 0;
  std::optional<std::string> action;
  std::optional<std::string> target;
  std::optional<std::string> runtimeId;
  std::optional<std::uint64_t> tabId;
  std::optional<std::string> ref;
  std::optional<std::string> usernameRef;
  std::optional<std::string> passwordRef;
  std::optional<std::string> confirmRef;
  std::optional<std::string> username;
  std::optional<std::string> keyName;
  std::optional<std::string> keyVar;
  std::optional<std::string> cardPart;
  std::optional<std::uint64_t> limitCents;
  std::optional<std::string> interval;
  std::vector<std::string> sites;
  std::vector<std::string> actions;
  std::optional<double> hours;
  bool operator==(const FillReq&) const = default;
};
const json::Record<FillReq>& json_record(std::type_identity<FillReq>);

// A captured login. Its reader's errors may quote the password: they may be
// shown to the person but are never logged.
struct Capture {
  std::string id;
  std::string url;
  std::string title;
  std::string username;
  vault_core::SecureString password;
  bool newPassword = false;
  std::string chatId;
  std::string browser;
  std::uint64_t at = 0;
};
const json::Record<Capture>& json_record(std::type_identity<Capture>);

// A passkey request of the AutoFill extension.
struct Request {
  std::string op;  // "status", "assert", "register"
  std::string rpId;
  std::string userName;
  std::string userHandle;
  std::string clientDataHash;
  std::optional<std::string> credentialId;
  std::vector<std::string> allowCredentials;
  std::vector<std::string> excludeCredentials;
  bool operator==(const Request&) const = default;
};
const json::Record<Request>& json_record(std::type_identity<Request>);

json::Expected<FillReq> fill_req_from_value(json::Value v);
json::Expected<Capture> capture_from_value(json::Value v);
// The JSON text of one socket request; errors end " at line {} column {}".
json::Expected<Request> request_from_text(std::string_view text);

}  // namespace vault::records
