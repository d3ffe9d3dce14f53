#pragma once
// Records that travel only sealed: a revision's payload, the account keyset,
// a device link's secret and a vault's details.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/item.hpp"
#include "vault_core/secure.hpp"

namespace vault_core::sealed {

// The content of one revision of an item.
struct Payload {
  std::uint32_t v = 1;
  std::vector<std::string> parents;
  Stamp stamp;
  bool deleted = false;
  Item item;

  bool operator==(const Payload&) const = default;
};

}  // namespace vault_core::sealed

namespace vault_core {
using sealed::Payload;
}  // namespace vault_core
