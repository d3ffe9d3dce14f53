/*
 * Percent-encodes text byte by byte through one template, which serves both plain and secure
 * strings so that secret text need not pass through a plain one.
 */
#include "vault/state/percent.hpp"

namespace vault::state {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

template <class Out>
void encode_into(std::string_view text, Out& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, since a negative char would index outside kHex. The byte C3 gives 12 and 3,
    // written as %C3.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

void percent_encode_into(std::string_view text, std::string& out) { encode_into(text, out); }
void percent_encode_into(std::string_view text, vault_core::SecureString& out) { encode_into(text, out); }

std::string percent_encode(std::string_view text) {
  std::string out;
  percent_encode_into(text, out);
  return out;
}

}  // namespace vault::state
