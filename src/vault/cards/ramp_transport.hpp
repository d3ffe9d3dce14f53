#pragma once
// Exchanges with the card provider's web API: one curl process per request,
// with the whole request written to curl's standard input as a configuration
// text, so nothing of it shows on a command line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vault_core/secure.hpp"

namespace vault::cards::ramp {

using vault_core::SecureString;

// A value or an error text ready to be shown unchanged.
template <class T>
using RampResult = std::expected<T, std::string>;

// One completed exchange. The body may hold tokens or card numbers.
struct RampAnswer {
  std::uint16_t status = 0;  // never 0
  SecureString body;
};

// The largest answer body read from the provider (curl's limit, and the cap
// of what is read from it), and the error when an answer is larger.
inline constexpr std::size_t kRampAnswerLimit = 1 << 20;
inline constexpr std::string_view kRampAnswerTooLarge = "Ramp sent an answer larger than 1 MiB.";

// The program run for every exchange; "/usr/bin/curl" unless replaced (tests).
std::string ramp_curl_program();
void set_ramp_curl_program(std::string path);

// How the provider is reached. Nothing of it comes from the environment
// (https_proxy, CURL_CA_BUNDLE and their kin are dropped from curl's): the
// system's CA bundle and no proxy, unless set here.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
struct RampNetwork {
  std::string ca_bundle = std::string(kSystemCaBundle);
  std::string proxy;  // a proxy URL; empty: none
};
RampNetwork ramp_network();
void set_ramp_network(RampNetwork network);

// Runs one exchange: `headers` are complete header lines ("Name: value"),
// `body` is sent as is when given. Blocks until curl has exited. Any status
// but 0 is an answer; the caller decides which statuses it accepts.
RampResult<RampAnswer> ramp_request(std::string_view method, std::string_view url,
                                    std::span<const SecureString> headers,
                                    std::optional<std::string_view> body);

// The quoted form of a configuration value (without the surrounding quotes).
std::string escape_curl_value(std::string_view text);

// The configuration text of a request, or an error when the method, the URL
// or a header line holds a control character.
RampResult<SecureString> curl_config_text(std::string_view method, std::string_view url,
                                          std::span<const SecureString> headers,
                                          std::optional<std::string_view> body);

// Reads curl's standard output (body, line feed, status) and standard error
// into an answer or the "Could not reach Ramp" text.
RampResult<RampAnswer> read_curl_output(std::string_view out, std::string_view err);

// The text for an answer whose status the caller does not accept.
std::string ramp_error_text(const RampAnswer& answer);

}  // namespace vault::cards::ramp
