#pragma once
// One row of the item list per item: what it is, where it lives, a title and
// a detail line; never a secret value. Rows are written straight as text,
// members in row order.
#include <cstddef>
#include <string>

#include "vault_core/json_writer.hpp"
#include "vault_core/session.hpp"

namespace vault::items {

// The row of one item, as one JSON object.
void write_item_row(vault_core::json::Writer& w, const vault_core::session::CurrentItem& entry);

// The list answer, {"items": rows}: a row for every item with fields of every
// vault with a key, settings and audit items left out, on the threads the
// session's ingest may use. `rows`, when given, gets the number of rows written.
std::string item_list_text(const vault_core::Session& session, std::size_t* rows = nullptr);

}  // namespace vault::items
