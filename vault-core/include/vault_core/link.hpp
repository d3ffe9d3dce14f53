#pragma once
// Device-link messages: a new Mac's request with its X-Wing key, the QR text
// and check words both Macs show, and the answer that hands over the account.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/bytes.hpp"
#include "vault_core/error.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::link {

inline constexpr std::size_t kMaxLabelChars = 120;
inline constexpr std::size_t kMaxPlatformChars = 40;
inline constexpr std::uint64_t kMaxAgeMs = 600000;
inline constexpr std::uint64_t kMaxAheadMs = 300000;

// Members in record order; the names are the JSON keys.
struct LinkRequest {
  std::uint32_t v = 1;
  std::string linkId;  // 32 hex digits
  Bytes kemPub;        // X-Wing, 1,216 bytes
  std::string label;
  std::string platform;
  std::uint64_t at = 0;  // ms since the Unix epoch
  bool operator==(const LinkRequest&) const = default;
};

// A request and the seed of its X-Wing key pair (the only secret of a request).
struct NewLink {
  LinkRequest request;
  SecureBytes seed;
};

// Control characters are removed from the label and it is cut to 120
// characters; the platform is cut to 40. NoRandom.
Result<NewLink> new_link(std::string_view label, std::string_view platform, std::uint64_t at_ms);
// Invalid "not a version 1 link request", "the link request's key is not an
// X-Wing public key", "this link request expired; start again on the new device".
Result<void> check_request(const LinkRequest& request, std::uint64_t now_ms);
// SHA-256 of the request's canonical bytes.
std::array<std::uint8_t, 32> request_digest(const LinkRequest& request);
// "KMLINK1:{linkId}:{digest hex}".
std::string qr_text(const LinkRequest& request);
// The scanned text, trimmed, equals qr_text ignoring ASCII case.
bool qr_matches(const LinkRequest& request, std::string_view scanned);
// Six check words, the same on both Macs.
std::vector<std::string> words(const LinkRequest& request);

// Four words binding the request to the account that answers it, from the
// request's digest and the account's identity keys: the approving computer
// shows them and the person types them on the new one, which computes them
// from the account the answer came with. A server answering with an account
// of its own cannot make them match.
std::vector<std::string> confirm_words(const LinkRequest& request, ByteView sign_pub, ByteView kem_pub);
// The typed text, words split at white space and compared ignoring ASCII case.
bool confirm_matches(const LinkRequest& request, ByteView sign_pub, ByteView kem_pub, std::string_view typed);

// X-Wing ciphertext ‖ nonce ‖ sealed LinkSecret JSON ‖ tag, to the request's
// key. Invalid "bad X-Wing public key"; NoRandom. The request's age is not
// tested here: run check_request first.
Result<Bytes> seal_answer(const LinkRequest& request, const LinkSecret& secret);
// Decrypt for a short, altered or foreign answer or an unreadable plaintext;
// Invalid "the answer is for another account".
Result<LinkSecret> open_answer(ByteView seed, const LinkRequest& request, std::string_view expected_account,
                               ByteView answer);

Bytes answer_key_info(const std::array<std::uint8_t, 32>& request_digest, std::string_view account_id);
Bytes answer_ad(std::string_view link_id, std::string_view account_id);

}  // namespace vault_core::link

namespace vault_core {
using link::LinkRequest;
}  // namespace vault_core
