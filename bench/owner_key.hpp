// The owner-unlock step the key-store benches time: find the owner key and
// open the sealed account unlock key with it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "vault_native/enclave.hpp"

namespace bench_support {

// Empty when `sealed` opened to a 32-byte key under the owner key `name`,
// else what failed.
inline std::string open_with_owner_key(vault_native::EnclaveBackend& store, std::string_view name,
                                       const vault_native::LAContext& context, const vault_core::Bytes& sealed) {
  auto found = store.find(name, context);
  if (!found || !*found) return "no owner key";
  auto opened = (**found)->decrypt(sealed);
  if (!opened) return opened.error().text();
  if (opened->size() != 32) return "wrong size";
  return {};
}

}  // namespace bench_support
