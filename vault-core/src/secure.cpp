#include "vault_core/secure.hpp"

#include <sodium.h>

namespace vault_core {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

}  // namespace vault_core
