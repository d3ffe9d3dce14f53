/*
 * Turns a CSV export or a decrypted backup into item drafts for the caller. CSV text is split into
 * records, the first record names the columns, and the later rows become drafts through those
 * column positions. A row with no password, notes or username is counted as skipped rather than
 * reported as an error. Backup items are copied across with their field kinds and history.
 */
#include "vault_core/import.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tools_text.hpp"
#include "vault_core/text_case.hpp"

namespace vault_core::import {
namespace {

constexpr std::string_view kNoPasswordColumn =
    "this CSV has no password column. Export from Apple Passwords, Chrome, Bitwarden or 1Password as CSV";
// The UTF-8 byte order mark. Left in place, it would become part of the first header cell and that
// column's name might not match.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first header cell, from the left, that matches any of the names.
template <std::size_t N>
std::optional<std::size_t> column(const std::vector<std::string>& header, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (const auto name : names) {
      if (text_case::ascii_equal_fold(header[i], name)) return i;
    }
  }
  return std::nullopt;
}

// These lists hold the header spellings accepted for each field. Case is ignored in the
// comparison, and the order within a list has no effect: the leftmost matching column wins.
constexpr std::array<std::string_view, 2> kTitle = {"Title", "name"};
constexpr std::array<std::string_view, 4> kUrl = {"URL", "url", "login_uri", "website"};
constexpr std::array<std::string_view, 3> kUsername = {"Username", "login_username", "username"};
constexpr std::array<std::string_view, 3> kPassword = {"Password", "login_password", "password"};
constexpr std::array<std::string_view, 3> kNotes = {"Notes", "note", "notes"};
constexpr std::array<std::string_view, 5> kTotp = {"OTPAuth", "login_totp", "otpauth", "totp", "one-time password"};
constexpr std::array<std::string_view, 1> kType = {"type"};

}  // namespace

// The whole text is checked as UTF-8 before any parsing, so the parser can work byte by byte: the
// bytes of comma, quote and line breaks never occur inside a longer UTF-8 character. Empty text
// gives no records and no error.
std::expected<std::vector<CsvRecord>, std::string> read_csv(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                    static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0) return std::unexpected("the file is not UTF-8 text");
    at += static_cast<std::size_t>(n);
  }
  std::vector<CsvRecord> records;
  CsvRecord record;
  SecureString cell;
  bool started = false;  // anything of the current record read
  std::size_t line = 1;
  std::size_t i = 0;
  auto end_record = [&] {
    // A blank line sets nothing, so it adds no record. A line "a," does end with an empty second
    // cell, because the comma has already marked the record as started.
    if (started) {
      record.push_back(std::move(cell));
      records.push_back(std::move(record));
    }
    // Both were moved from, so they are given a known empty state before the next record.
    record = {};
    cell = {};
    started = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      ++line;
      end_record();
      continue;
    }
    started = true;
    if (c == ',') {
      record.push_back(std::move(cell));
      cell = {};
      ++i;
      continue;
    }
    // A quote opens a quoted cell only at its start; in a"b it is ordinary text.
    if (c == '"' && cell.empty()) {
      // A quoted cell; a doubled quote stands for one quote.
      const std::size_t opened_on = line;
      ++i;
      while (true) {
        // Reports the opening line, since the search for the closing quote may have run over the
        // rest of the file.
        if (i >= text.size()) return std::unexpected(fmt::format("a quoted cell opened on line {} is never closed", opened_on));
        const char q = text[i++];
        if (q == '"') {
          if (i < text.size() && text[i] == '"') {
            cell.push_back('"');
            ++i;
            continue;
          }
          break;
        }
        // Line breaks inside quotes belong to the cell but still count as lines. For CR LF only
        // the LF is counted, so the pair adds one.
        if (q == '\n' || (q == '\r' && !(i < text.size() && text[i] == '\n'))) ++line;
        cell.push_back(q);
      }
      continue;
    }
    // Unquoted text (and anything after a closing quote) is taken as it stands.
    const std::size_t end = std::min(text.find_first_of(",\r\n", i), text.size());
    cell.append(text.data() + i, end - i);
    i = end;
  }
  // Closes a last record that has no line break after it. If the text ended with one, started is
  // false and nothing is added.
  end_record();
  return records;
}

Result<ImportResult> csv(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  auto records = read_csv(text);
  if (!records) return error::fail(Error::import(records.error()));
  std::vector<std::string> header;
  if (!records->empty()) {
    // Blank lines yield no record, so the header is the first line that is not blank.
    for (const auto& cell : records->front()) header.emplace_back(tools_text::trim(cell.view()));
  }
  ImportResult out;
  // The most distinctive column is tested first, as these files can also have the general columns
  // matched further down. A file that matches none of the tests is refused.
  if (column(header, std::array<std::string_view, 1>{"login_password"})) out.source = "Bitwarden";
  else if (column(header, std::array<std::string_view, 1>{"OTPAuth"})) out.source = "Apple Passwords";
  // Chrome's columns (name, url, username, password, note) are those of any
  // plain CSV too, so they are read as before but name no source.
  else if ((column(header, std::array<std::string_view, 1>{"name"}) && column(header, std::array<std::string_view, 1>{"note"})) ||
           column(header, std::array<std::string_view, 1>{"password"}))
    out.source = "CSV";
  else return error::fail(Error::import(std::string(kNoPasswordColumn)));

  const auto title_col = column(header, kTitle);
  const auto url_col = column(header, kUrl);
  const auto user_col = column(header, kUsername);
  const auto pass_col = column(header, kPassword);
  const auto notes_col = column(header, kNotes);
  const auto totp_col = column(header, kTotp);
  const auto type_col = column(header, kType);

  for (std::size_t r = 1; r < records->size(); ++r) {
    const CsvRecord& rec = (*records)[r];
    auto cell = [&](std::optional<std::size_t> col) -> std::string_view {
      // Rows may be shorter than the header; a missing cell reads as empty, the same as a missing
      // column.
      if (!col || *col >= rec.size()) return {};
      return rec[*col].view();
    };
    Draft d;
    auto set = [&](std::string_view name, std::string_view value) {
      const std::string_view v = tools_text::trim(value);
      // Blank values create no field, which is what lets the contains checks below tell whether a
      // row holds anything useful.
      if (!v.empty()) d.fields.insert_or_assign(std::string(name), std::pair{SecureString(v), item::default_kind_for(name)});
    };
    set("title", tools_text::trim(cell(title_col)).empty() ? cell(url_col) : cell(title_col));
    set("urls", cell(url_col));
    set("username", cell(user_col));
    set("password", cell(pass_col));
    set("notes", cell(notes_col));
    set("totp", cell(totp_col));
    // A row with only a title, address or one-time code is not imported. This runs before the
    // stand-by title is added, so rejected rows are never given one.
    if (!d.fields.contains("password") && !d.fields.contains("notes") && !d.fields.contains("username")) {
      ++out.skipped;
      continue;
    }
    if (!d.fields.contains("title")) {
      d.fields.emplace("title", std::pair{SecureString("Imported item"), item::default_kind_for("title")});
    }
    // The match is exact and case matters; other types, or no type column, become logins.
    d.kind = cell(type_col) == "note" ? item::Kind::Note : item::Kind::Login;
    out.drafts.push_back(std::move(d));
  }
  return out;
}

// Field stamps are not carried into the draft, while history entries keep theirs. Everything is
// copied, as the backup is only borrowed.
ImportResult from_backup(const backup::BackupFile& file) {
  ImportResult out;
  out.source = "Telvar backup";
  out.drafts.reserve(file.items.size());
  for (const auto& it : file.items) {
    Draft d;
    d.kind = it.kind;
    for (const auto& [name, f] : it.fields) d.fields.emplace(name, std::pair{f.v, f.k});
    d.history = it.history;
    out.drafts.push_back(std::move(d));
  }
  return out;
}

}  // namespace vault_core::import
