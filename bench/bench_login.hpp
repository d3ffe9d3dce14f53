#pragma once
// The fields of login number `i` in the benchmark accounts, set on `it` at
// `stamp`; `tag` makes the password of one revision differ from the others.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "vault_core/item.hpp"

namespace bench_support {

inline void set_login_fields(vault_core::item::Item& it, std::size_t i, std::string_view tag, const std::string& notes,
                             const vault_core::item::Stamp& stamp) {
  it.set("title", fmt::format("Login {}", i), std::nullopt, stamp);
  it.set("username", fmt::format("person{}@example.com", i), std::nullopt, stamp);
  it.set("password", fmt::format("pw-{}-c7#Lq!9vTz@2mWp", tag), std::nullopt, stamp);
  it.set("urls", fmt::format("https://site{}.example.com/login", i), std::nullopt, stamp);
  it.set("notes", notes, std::nullopt, stamp);
}

}  // namespace bench_support
