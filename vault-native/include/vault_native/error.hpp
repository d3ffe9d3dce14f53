#pragma once
// The one error type of the native platform services; failures are values.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vault_native {

enum class ErrorKind : std::uint8_t {
  Failed = 0,
  EnclaveUnavailable = 1,
  Cancelled = 2,
  Unsupported = 3,
};

class Error {
 public:
  static Error failed(std::string text) { return Error(ErrorKind::Failed, std::move(text)); }
  static Error enclave_unavailable(std::string text) {
    return Error(ErrorKind::EnclaveUnavailable, std::move(text));
  }
  static Error cancelled() { return Error(ErrorKind::Cancelled, {}); }
  // `feature` is one of the constant feature names below.
  static Error unsupported(std::string_view feature) { return Error(ErrorKind::Unsupported, std::string(feature)); }

  ErrorKind kind() const { return kind_; }
  // The carried text or feature name (empty for Cancelled).
  const std::string& detail() const { return detail_; }
  // The display text passed on to the person.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  ErrorKind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Feature names carried by Unsupported.
inline constexpr std::string_view kFeatureEmbeddedTouchId = "Touch ID inside the window";
inline constexpr std::string_view kFeatureAutoFill = "AutoFill";
inline constexpr std::string_view kFeaturePasskeys = "passkeys (macOS 14 or later)";

}  // namespace vault_native
