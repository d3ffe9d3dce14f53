/*
 * Talks to Ramp's HTTP API: it gets an access token, finds a user, makes a card, and reads or
 * changes a fund. The card and fund calls first go through ramp_access_token, which reuses the
 * cached token or asks for a new one, and then send their own request with that token as a bearer
 * header. Failures come back as text. Hosts and clock sit in process-wide slots that can be
 * replaced, the hosts behind a mutex and the clock in an atomic.
 */
#include "vault/cards/ramp.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "vault/cards/card_token.hpp"
#include "vault/state/percent.hpp"
#include "vault/cards/ramp_json.hpp"
#include "vault_core/random.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/utf8.hpp"

namespace vault::cards::ramp {
namespace {

// Every token is asked for with this whole list, so the cache key does not need to name the
// scopes. A call that needs a further scope needs it added here.
constexpr std::string_view kScopes = "cards:read_vault limits:write funds:read funds:write users:read";

std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold hosts_mutex while they use the reference. The slot starts with the built-in
// hosts.
RampHosts& hosts_slot() {
  static RampHosts hosts{std::string(kRampApiHost), std::string(kRampApiSandboxHost),
                         std::string(kRampCardsHost), std::string(kRampCardsSandboxHost)};
  return hosts;
}

// A null pointer means the system clock.
std::atomic<RampClock>& clock_slot() {
  static std::atomic<RampClock> clock{nullptr};
  return clock;
}

// Works on a copy of the hosts, so the mutex is not held while the URL is built. The path must
// start with a slash and already be percent-encoded.
std::string api_url(bool sandbox, std::string_view path) {
  auto h = ramp_hosts();
  return "https://" + (sandbox ? h.api_sandbox : h.api_production) + std::string(path);
}

std::string cards_url(bool sandbox, std::string_view path) {
  auto h = ramp_hosts();
  return "https://" + (sandbox ? h.cards_sandbox : h.cards_production) + std::string(path);
}

// Copies a parsed answer into ordinary JSON, going down through objects and arrays. The text
// copies are plain strings, so this is for values such as a fund's state and amounts, not for card
// numbers or tokens.
nlohmann::json to_plain(const SecureJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      auto out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[std::string(it.key().view())] = to_plain(*it);
      return out;
    }
    case nlohmann::json::value_t::array: {
      auto out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(to_plain(e));
      return out;
    }
    case nlohmann::json::value_t::string: return std::string(v.get_ref<const SecureString&>().view());
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return v.get<double>();
    // Null ends up here, and so does any type without a plain counterpart.
    default: return nullptr;
  }
}

bool visible_ascii(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, they fail the second. Blanks and line breaks fail too, so a token that passes cannot
  // start a new header line.
  for (char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// "Authorization: Basic " and base64 of "{id}:{secret}", all in wiping memory.
SecureString basic_header(const RampCredentials& creds) {
  SecureString pair;
  // With the full size reserved, the pair is built without moving the secret to a larger buffer on
  // the way.
  pair.reserve(creds.client_id.size() + 1 + creds.client_secret.size());
  pair.append(creds.client_id.view());
  pair.push_back(':');
  pair.append(creds.client_secret.view());
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // NUL, hence the extra 1. A pair of 10 bytes needs 4 * 4 + 1 = 17; the call returns 16, and the
  // resize below drops the NUL.
  SecureString encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  SecureString header("Authorization: Basic ");
  header.append(encoded.view());
  return header;
}

// Writes into a plain or a wiping string, so both public versions share one rule. Exactly four
// digits become two, a slash and two: "1227" and "12-27" both give "12/27". With any other count,
// as in "12/2027", the text is passed on unchanged.
template <class Out>
void expiry_into(std::string_view text, Out& out) {
  char digits[4];
  std::size_t count = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (count < 4) digits[count] = c;
      // Counting goes on past four, though only four are stored, so that a longer date is not
      // taken for a short one.
      ++count;
    }
  }
  if (count == 4) {
    out.append(digits, 2);
    out.push_back('/');
    out.append(digits + 2, 2);
  } else {
    out.append(text);
  }
  vault_core::wipe(digits, sizeof digits);
}

// The test subtracts instead of adding, so it cannot wrap itself. A sum that would not fit becomes
// the largest value, which a caller reads as a time that never comes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

RampHosts ramp_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_slot();
}

void set_ramp_hosts(RampHosts hosts) {
  std::lock_guard lock(hosts_mutex());
  hosts_slot() = std::move(hosts);
}

std::string_view ramp_environment_name(bool sandbox) { return sandbox ? "sandbox" : "production"; }

std::uint64_t ramp_now_ms() {
  if (RampClock clock = clock_slot().load()) return clock();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives 0 instead of a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void set_ramp_clock(RampClock clock) { clock_slot().store(clock); }

// The cache key is the environment and the client id, such as "sandbox|abc", so a token for one
// environment is not used in the other.
RampResult<SecureString> ramp_access_token(const RampCredentials& creds, bool sandbox) {
  SecureString key(ramp_environment_name(sandbox));
  key.push_back('|');
  key.append(creds.client_id.view());
  // A cached token must stay valid for more than another 60 seconds, so it does not run out during
  // the request it is fetched for.
  if (auto cached = cached_card_token(key.view(), saturating_add(ramp_now_ms(), 60'000))) return std::move(*cached);
  // This must be read before the request goes out. Read afterwards, it would already include a
  // lock that happened meanwhile, and the token would be kept in a locked vault.
  const std::uint64_t generation = card_token_generation();

  std::vector<SecureString> headers;
  headers.push_back(basic_header(creds));
  headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
  headers.emplace_back("Accept: application/json");
  std::string body = "grant_type=";
  state::percent_encode_into("client_credentials", body);
  body += "&scope=";
  state::percent_encode_into(kScopes, body);

  auto answer = ramp_request("POST", api_url(sandbox, "/developer/v1/token"), headers, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) return std::unexpected(ramp_error_text(*answer));
  SecureJson json = parse_answer(answer->body);
  if (json.is_discarded()) return std::unexpected("Ramp sent a token answer Telvar Vault cannot read.");
  const SecureJson& token_value = member(json, "access_token");
  if (!token_value.is_string()) return std::unexpected("Ramp sent no access token.");
  const SecureString& token = token_value.get_ref<const SecureString&>();
  // It goes into a header line as it stands.
  if (!visible_ascii(token.view())) return std::unexpected("Ramp sent an access token Telvar Vault cannot use.");

  // One hour, used when the answer has no usable expires_in, such as a missing, negative or
  // fractional one.
  std::uint64_t lifetime = 3'600'000;
  const SecureJson& expires_in = member(json, "expires_in");
  if (expires_in.is_number_unsigned() ||
      (expires_in.is_number_integer() && expires_in.get<std::int64_t>() >= 0)) {
    auto secs = expires_in.get<std::uint64_t>();
    // Seconds become milliseconds, so 3600 gives 3,600,000. The division checks beforehand whether
    // the product would overflow.
    lifetime = secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : secs * 1000;
  }
  std::uint64_t expiry = saturating_add(ramp_now_ms(), lifetime);
  // The caller gets the token even when the cache refuses it because of a clearing in between.
  keep_card_token(key, token, expiry, generation);
  return token;
}

void clear_ramp_token_cache() { clear_card_token(); }

std::vector<SecureString> ramp_bearer_headers(std::string_view token) {
  std::vector<SecureString> lines;
  SecureString auth("Authorization: Bearer ");
  auth.append(token);
  lines.push_back(std::move(auth));
  lines.emplace_back("Accept: application/json");
  return lines;
}

RampResult<std::string> find_ramp_user(const RampCredentials& creds, const RampSettings& settings) {
  // A saved user id is returned at once, without a token or a request.
  if (settings.userId && !settings.userId->empty()) return *settings.userId;
  std::string email(trim_ascii_space(settings.userEmail));
  if (email.empty()) return std::unexpected("Set the Ramp user's email in Telvar Vault Settings first.");
  auto token = ramp_access_token(creds, settings.sandbox);
  if (!token) return std::unexpected(std::move(token.error()));
  std::string path = "/developer/v1/users?email=";
  state::percent_encode_into(email, path);
  auto answer = ramp_request("GET", api_url(settings.sandbox, path), ramp_bearer_headers(token->view()), {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) return std::unexpected(ramp_error_text(*answer));
  SecureJson json = parse_answer(answer->body);
  const SecureJson& data = member(json, "data");
  // The first user in the list is taken. An empty list, or an id that is not a string, ends in the
  // error below.
  if (data.is_array() && !data.empty()) {
    const SecureJson& id = member(data.front(), "id");
    if (id.is_string()) return std::string(id.get_ref<const SecureString&>().view());
  }
  return std::unexpected("Ramp has no user with the email " + email + ".");
}

RampResult<NewRampCard> create_ramp_card(const RampCredentials& creds, const RampSettings& settings,
                                         std::string_view user_id, std::string_view display_name,
                                         std::uint64_t limit_cents, std::string_view interval) {
  const bool sandbox = settings.sandbox;
  auto token = ramp_access_token(creds, sandbox);
  if (!token) return std::unexpected(std::move(token.error()));

  // The amount is in cents, so a limit of $25.00 is sent as 2500. The name is cut to 80
  // characters.
  nlohmann::json request = {
      {"display_name", std::string(vault_core::utf8::first_chars(display_name, 80))},
      {"spending_restrictions",
       {{"interval", std::string(interval)}, {"limit", {{"amount", limit_cents}, {"currency_code", "USD"}}}}},
      {"user_id", std::string(user_id)},
  };
  // The replace handler swaps invalid UTF-8 for a replacement character; the default one would
  // throw.
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto headers = ramp_bearer_headers(token->view());
  headers.emplace_back("Content-Type: application/json");
  // Each call makes a new key, so calling this function again is a new order to Ramp and not a
  // repeat of the last one.
  auto uuid = vault_core::random::uuid();
  if (!uuid) return std::unexpected(uuid.error().text());
  headers.emplace_back("X-Idempotency-Key: " + *uuid);

  auto answer = ramp_request("POST", cards_url(sandbox, "/developer/v1/cards/vault"), headers, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200 && answer->status != 201) return std::unexpected(ramp_error_text(*answer));
  SecureJson json = parse_answer(answer->body);
  // The status already says the card was made, so the text sends the person to Ramp and does not
  // suggest that nothing happened.
  if (json.is_discarded()) {
    return std::unexpected("Ramp made a card but sent an answer Telvar Vault cannot read. Check Ramp.");
  }
  const SecureJson& card = member(json, "card");
  NewRampCard out;
  out.card_id = std::string(string_or_empty(member(card, "id")));
  out.fund_id = std::string(string_or_empty(member(json, "spend_limit_id")));
  out.number = SecureString(string_or_empty(member(card, "pan")));
  out.security_code = SecureString(string_or_empty(member(card, "cvv")));
  out.expiry = ramp_expiry_text_secure(string_or_empty(member(card, "expiration")));

  // When the first answer lacks the number or the expiry, the card is asked for once more by its
  // id. A status other than 200 leaves the first values in place, while a 200 replaces all three,
  // the security code included.
  if ((out.number.empty() || out.expiry.empty()) && !out.card_id.empty()) {
    std::string path = "/developer/v1/cards/vault/";
    state::percent_encode_into(out.card_id, path);
    auto details = ramp_request("GET", cards_url(sandbox, path), ramp_bearer_headers(token->view()), {});
    if (!details) return std::unexpected(std::move(details.error()));
    if (details->status == 200) {
      SecureJson d = parse_answer(details->body);
      out.number = SecureString(string_or_empty(member(d, "pan")));
      out.security_code = SecureString(string_or_empty(member(d, "cvv")));
      out.expiry = ramp_expiry_text_secure(string_or_empty(member(d, "expiration")));
    }
  }
  // Only a missing number is an error here; an empty expiry or security code is returned as it is.
  // The fund id is named so the person can find the card.
  if (out.number.empty()) {
    return std::unexpected("Ramp made the card (fund " + out.fund_id +
                           ") but did not send its number. In production that needs Ramp's approval for card "
                           "details; close the card in Ramp if you do not want it.");
  }
  return out;
}

RampResult<nlohmann::json> read_ramp_fund(const RampCredentials& creds, bool sandbox, std::string_view fund_id) {
  auto token = ramp_access_token(creds, sandbox);
  if (!token) return std::unexpected(std::move(token.error()));
  std::string path = "/developer/v1/funds/";
  state::percent_encode_into(fund_id, path);
  auto answer = ramp_request("GET", api_url(sandbox, path), ramp_bearer_headers(token->view()), {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) return std::unexpected(ramp_error_text(*answer));
  SecureJson json = parse_answer(answer->body);
  const SecureJson& limits = member(json, "spending_restrictions");
  // The spent amount lies under balance, total, amount, and the limit under spending_restrictions,
  // limit, amount. Both are passed on as Ramp sent them.
  return nlohmann::json{
      {"interval", to_plain(member(limits, "interval"))},
      {"limitCents", to_plain(member(member(limits, "limit"), "amount"))},
      {"spentCents", to_plain(member(member(member(json, "balance"), "total"), "amount"))},
      {"state", to_plain(member(json, "state"))},
  };
}

// The suffix is the fund id with whatever path follows it. It is appended as it stands, so the
// caller must percent-encode the id. No body is sent, and any 2xx status counts as done.
RampResult<void> change_ramp_fund(const RampCredentials& creds, bool sandbox, std::string_view method,
                                  std::string_view suffix) {
  auto token = ramp_access_token(creds, sandbox);
  if (!token) return std::unexpected(std::move(token.error()));
  std::string path = "/developer/v1/funds/" + std::string(suffix);
  auto answer = ramp_request(method, api_url(sandbox, path), ramp_bearer_headers(token->view()), {});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(ramp_error_text(*answer));
  return {};
}

std::string ramp_limit_text(std::uint64_t cents, std::string_view interval) {
  static const std::map<std::string_view, std::string_view> phrases = {
      {"DAILY", "a day"},        {"WEEKLY", "a week"}, {"MONTHLY", "a month"}, {"QUARTERLY", "a quarter"},
      {"YEARLY", "a year"},      {"ANNUAL", "a year"}, {"TOTAL", "in total"},
  };
  // Cents below 10 need a leading zero: 12305 with MONTHLY gives 123 and "5", and so "$123.05 a
  // month".
  std::string rest = std::to_string(cents % 100);
  std::string text = "$" + std::to_string(cents / 100) + "." + (rest.size() < 2 ? "0" : "") + rest + " ";
  if (auto it = phrases.find(interval); it != phrases.end()) {
    text += it->second;
    return text;
  }
  // An interval outside the table is shown in lower case and not refused.
  text += vault_core::text_case::lower(interval);
  return text;
}

std::string ramp_expiry_text(std::string_view text) {
  std::string out;
  expiry_into(text, out);
  return out;
}

SecureString ramp_expiry_text_secure(std::string_view text) {
  SecureString out;
  expiry_into(text, out);
  return out;
}

std::optional<RampSettings> ramp_settings_of(const records::Prefs& prefs) {
  // Settings without an item count as not set up, so callers need not test for an empty item
  // themselves.
  if (!prefs.browser || !prefs.browser->ramp || prefs.browser->ramp->item.empty()) return std::nullopt;
  return prefs.browser->ramp;
}

// Passing no settings clears the Ramp part; the browser preferences around it stay, and are
// created if there were none.
void set_ramp_settings(records::Prefs& prefs, std::optional<RampSettings> settings) {
  if (!prefs.browser) prefs.browser.emplace();
  prefs.browser->ramp = std::move(settings);
}

}  // namespace vault::cards::ramp
