/*
 * Turns an Error into readable text: the kind picks the wording and detail_ fills it in, except
 * for Cancelled, whose fixed sentence leaves detail_ out.
 */
#include "vault_native/error.hpp"

#include <fmt/format.h>

namespace vault_native {

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Failed:
      return detail_;
    case ErrorKind::EnclaveUnavailable:
      return fmt::format("This Mac's Secure Enclave is not available to Telvar: {}", detail_);
    case ErrorKind::Cancelled:
      return "Touch ID was cancelled or failed.";
    case ErrorKind::Unsupported:
      return fmt::format("{} is not supported on this platform yet", detail_);
  }
  return detail_;
}

}  // namespace vault_native
