#pragma once
// The one error type of vault_core; failures are values (Result<T>).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vault_core::error {

enum class Kind : std::uint8_t {
  Unlock = 0,
  BadSecretKey = 1,
  Plain = 2,
  Decrypt = 3,
  Signature = 4,
  Invalid = 5,
  Kdf = 6,
  Backup = 7,
  Import = 8,
  NoRandom = 9,
};

class Error {
 public:
  static Error unlock() { return Error(Kind::Unlock, {}); }
  static Error bad_secret_key(std::string_view reason) { return Error(Kind::BadSecretKey, std::string(reason)); }
  static Error plain(std::string text) { return Error(Kind::Plain, std::move(text)); }
  static Error decrypt() { return Error(Kind::Decrypt, {}); }
  static Error signature(std::string_view reason) { return Error(Kind::Signature, std::string(reason)); }
  static Error invalid(std::string detail) { return Error(Kind::Invalid, std::move(detail)); }
  static Error kdf(std::string detail) { return Error(Kind::Kdf, std::move(detail)); }
  static Error backup(std::string detail) { return Error(Kind::Backup, std::move(detail)); }
  static Error import(std::string detail) { return Error(Kind::Import, std::move(detail)); }
  static Error no_random() { return Error(Kind::NoRandom, {}); }

  Kind kind() const { return kind_; }
  // The carried reason or text (empty for kinds that carry nothing).
  const std::string& detail() const { return detail_; }
  // The display text shown to the person.
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vault_core::error

namespace vault_core {
using error::Error;
using error::Result;
}  // namespace vault_core
