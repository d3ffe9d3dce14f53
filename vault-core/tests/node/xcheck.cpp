// Helper for the npm cross-checks: answers one request per input line.
//   base-domain: each line is a host; prints its base domain.
//   totp: each line is "<unix seconds> <totp text>"; prints
//         "ok <secret hex> <period> <digits> <algorithm> <code>" or "err <detail>".
//   webauthn <rpId> <client data hash, base64url>: registers a passkey and
//         makes one assertion; prints credentialId, userHandle,
//         attestationObject, authenticatorData and signature (base64url),
//         one per line.
#include <iostream>
#include <string>
#include <string_view>

#include "vault_core/bytes.hpp"
#include "vault_core/totp.hpp"
#include "vault_core/urls.hpp"
#include "vault_core/webauthn.hpp"
#include "vault_core/b64.hpp"

using namespace vault_core;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: xcheck base-domain\n";
    return 2;
  }
  const std::string_view mode = argv[1];
  std::string line;
  if (mode == "base-domain") {
    while (std::getline(std::cin, line)) std::cout << urls::base_domain(line) << '\n';
    return 0;
  }
  if (mode == "totp") {
    static constexpr const char* kAlg[] = {"SHA1", "SHA256", "SHA512"};
    while (std::getline(std::cin, line)) {
      const auto space = line.find(' ');
      const std::uint64_t t = std::stoull(line.substr(0, space));
      const auto parsed = Totp::parse(std::string_view(line).substr(space + 1));
      if (!parsed) {
        std::cout << "err " << parsed.error().detail() << '\n';
        continue;
      }
      std::cout << "ok " << to_hex(parsed->secret.view()) << ' ' << parsed->period << ' '
                << parsed->digits << ' ' << kAlg[static_cast<int>(parsed->algorithm)] << ' '
                << parsed->code_at(t).first << '\n';
    }
    return 0;
  }
  if (mode == "webauthn" && argc == 4) {
    const std::string handle = "user-1234";
    const auto reg = webauthn::create(argv[2], "alice", as_bytes(handle), true);
    const auto cdh = webauthn::from_b64url(argv[3]);
    if (!reg || !cdh) return 1;
    const auto a = (webauthn::assert)(reg->passkey, *cdh, true);
    if (!a) return 1;
    std::cout << b64::encode_url(reg->passkey.credentialId) << '\n'
              << b64::encode_url(reg->passkey.userHandle) << '\n'
              << b64::encode_url(reg->attestationObject) << '\n'
              << b64::encode_url(a->authenticatorData) << '\n'
              << b64::encode_url(a->signature) << '\n';
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
