/*
 * Maps the fill requests, captured logins and passkey requests to and from JSON by tables of
 * members. The three functions at the end are strict readers that hand the work to the generic
 * json code, which finds the table of a type through json_record. An error comes back in the
 * Expected, not as an exception of this code, and it is up to the caller to answer it.
 */
#include "vault/records/relay.hpp"

namespace vault::records {

// Two rules are at work in this table. A defaulted member that is absent keeps the struct's value,
// so an absent chatId and an empty one look alike afterwards. An optional member stays none, so an
// absent tabId or limitCents can be told from one given as 0. A new member has to be added here as
// well as in the struct, or the readers do not fill it.
const json::Record<FillReq>& json_record(std::type_identity<FillReq>) {
  using R = FillReq;
  static const json::Record<R> r{"FillReq",
                                 {
                                     json::defaulted("requestId", &R::requestId),
                                     json::defaulted("chatId", &R::chatId),
                                     json::defaulted("chatTitle", &R::chatTitle),
                                     json::defaulted("person", &R::person),
                                     json::defaulted("site", &R::site),
                                     json::defaulted("field", &R::field),
                                     json::defaulted("app", &R::app),
                                     json::defaulted("purpose", &R::purpose),
                                     json::defaulted("sensitive", &R::sensitive),
                                     json::defaulted("expiresAt", &R::expiresAt),
                                     json::optional("action", &R::action),
                                     json::optional("target", &R::target),
                                     json::optional("runtimeId", &R::runtimeId),
                                     json::optional("tabId", &R::tabId),
                                     json::optional("ref", &R::ref),
                                     json::optional("usernameRef", &R::usernameRef),
                                     json::optional("passwordRef", &R::passwordRef),
                                     json::optional("confirmRef", &R::confirmRef),
                                     json::optional("username", &R::username),
                                     json::optional("keyName", &R::keyName),
                                     json::optional("keyVar", &R::keyVar),
                                     json::optional("cardPart", &R::cardPart),
                                     json::optional("limitCents", &R::limitCents),
                                     json::optional("interval", &R::interval),
                                     json::defaulted("sites", &R::sites),
                                     json::defaulted("actions", &R::actions),
                                     json::optional("hours", &R::hours),
                                 }};
  return r;
}

// Every member may be absent, so an object without a password still reads, with the password
// empty. Code that needs a member has to test it for emptiness itself.
const json::Record<Capture>& json_record(std::type_identity<Capture>) {
  using R = Capture;
  static const json::Record<R> r{"Capture",
                                 {
                                     json::defaulted("id", &R::id),
                                     json::defaulted("url", &R::url),
                                     json::defaulted("title", &R::title),
                                     json::defaulted("username", &R::username),
                                     json::defaulted("password", &R::password),
                                     json::defaulted("newPassword", &R::newPassword),
                                     json::defaulted("chatId", &R::chatId),
                                     json::defaulted("browser", &R::browser),
                                     json::defaulted("at", &R::at),
                                 }};
  return r;
}

// Only op must be there, since the other members depend on the operation. An absent member and an
// empty text read the same, except credentialId, which stays none when absent.
const json::Record<Request>& json_record(std::type_identity<Request>) {
  using R = Request;
  static const json::Record<R> r{"Request",
                                 {
                                     json::required("op", &R::op),
                                     json::defaulted("rpId", &R::rpId),
                                     json::defaulted("userName", &R::userName),
                                     json::defaulted("userHandle", &R::userHandle),
                                     json::defaulted("clientDataHash", &R::clientDataHash),
                                     json::optional("credentialId", &R::credentialId),
                                     json::defaulted("allowCredentials", &R::allowCredentials),
                                     json::defaulted("excludeCredentials", &R::excludeCredentials),
                                 }};
  return r;
}

// The value is taken by copy or by move and then used up, so a caller that is done with it should
// move it in; this spares a second copy of the texts, a captured password among them.
json::Expected<FillReq> fill_req_from_value(json::Value v) { return json::from_value<FillReq>(std::move(v)); }
json::Expected<Capture> capture_from_value(json::Value v) { return json::from_value<Capture>(std::move(v)); }
json::Expected<Request> request_from_text(std::string_view text) { return json::from_text<Request>(text); }

}  // namespace vault::records
