#pragma once
// JSON of the system, in parts: the value model and error texts
// (json_value.hpp), the strict text reader (json_reader.hpp), the writers
// (json_writer.hpp) and the record tables with their codecs (json_records.hpp).
#include "vault_core/json_records.hpp"
