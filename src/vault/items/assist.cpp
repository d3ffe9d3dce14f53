/*
 * Builds a text prompt from the chosen entries, sends it through the agent to a server, and turns
 * the model's answer back into entry ids. Entries are numbered in the prompt by their position in
 * the id list, starting at 1, and the answer is read against that same list, so the order of ids
 * must not change between the two. The preview returns the prompt to the caller, who passes it
 * back as the shown text. Sending builds the prompt again and goes on only if both texts are
 * equal. Password and one-time code values are compared, and only the result is written out.
 */
#include "vault/items/assist.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vault/state/agent.hpp"
#include "vault/state/server_refusal.hpp"
#include "vault_core/utf8.hpp"
#include "vault/sync/servers.hpp"
#include "vault_core/item.hpp"
#include "vault_core/json.hpp"
#include "vault_core/session.hpp"

namespace vault::items {
namespace {

using vault_core::item::Item;

constexpr std::size_t kMaxReasonChars = 400;

// Holds its own copy of the item, so the prompt can be built without going back to the session for
// each comparison.
struct AssistEntry {
  std::string id;
  Item item;
  std::uint64_t changed = 0;  // ms since the Unix epoch
};

// One id that is not found fails the whole call. Skipping it would shift the later entries, and
// their numbers would no longer match the id list.
std::expected<std::vector<AssistEntry>, std::string> assist_entries(const state::UnlockedVault& v, std::string_view vault,
                                                                    const std::vector<std::string>& ids) {
  std::vector<AssistEntry> out;
  for (const auto& id : ids) {
    auto entry = v.session().item(vault, id);
    if (!entry) return std::unexpected(std::string(kAssistEntryGone));
    out.push_back({id, entry->resolved.item, entry->stamp.ms});
  }
  return out;
}

// Each entry's value of the field, none when absent.
std::vector<std::optional<std::string_view>> field_values(const std::vector<AssistEntry>& entries,
                                                          std::string_view name) {
  // There is one slot for each entry, in entry order. The slots are views, not copies, so the
  // result may be used only while the entries live.
  std::vector<std::optional<std::string_view>> out;
  for (const auto& e : entries) out.push_back(e.item.get(name));
  return out;
}

// The milliseconds are cut to whole seconds and read as UTC, so the computer's time zone does not
// change the prompt. 86,400,000 ms becomes 86,400 s and gives 1970-01-02.
std::string utc_date(std::uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A whole JSON number from 1 to `count`, as an index from 0.
std::optional<std::size_t> entry_number(const Json& value, std::size_t count) {
  // A fraction such as 2.0 or a text such as "2" is not taken as an entry number.
  if (!value.is_number_integer()) return std::nullopt;
  // The range is checked in the number's own 64-bit type before it becomes an index. With a count
  // of 3, the number 3 gives index 2, while 0 and 4 give none.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= count) return static_cast<std::size_t>(n - 1);
    return std::nullopt;
  }
  const auto n = value.get<std::int64_t>();
  if (n >= 1 && static_cast<std::uint64_t>(n) <= count) return static_cast<std::size_t>(n - 1);
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> build_assist_prompt(const state::UnlockedVault& v, std::string_view vault,
                                                            const std::vector<std::string>& ids) {
  auto entries = assist_entries(v, vault, ids);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::string out = "Entries to merge:\n";
  // The printed number is the index plus one, and entry_number takes the one off again when the
  // answer is read.
  for (std::size_t n = 0; n < entries->size(); ++n) {
    const Item& item = (*entries)[n].item;
    out += fmt::format("\n{}. {}\n", n + 1, item.title());
    if (auto username = item.get("username")) out += fmt::format("   username: {}\n", *username);
    if (auto rules = item.url_rules(); !rules.empty()) {
      std::vector<std::string> patterns;
      for (const auto& r : rules) patterns.push_back(r.pattern);
      out += fmt::format("   websites: {}\n", joined(patterns));
    }
    out += fmt::format("   last changed: {}\n", utc_date((*entries)[n].changed));
    std::vector<std::string> names;
    for (const auto& [name, field] : item.fields) {
      // The title and the websites have lines of their own above, and an empty field counts as not
      // there.
      if (name == "title" || name == "urls" || field.v.empty()) continue;
      // Just the name goes into the prompt. A secret field is marked hidden, so the model knows it
      // exists without seeing its value.
      names.push_back(field.k == vault_core::FieldKind::Secret ? name + " (hidden)" : name);
    }
    // Sorting keeps the line independent of the order in which the item holds its fields. The
    // shown prompt and the rebuilt one must match byte for byte.
    std::sort(names.begin(), names.end());
    out += fmt::format("   fields: {}\n", joined(names));
    // Each entry is compared with the earlier ones only, so each pair is stated once: entry 3 gets
    // up to two password lines, against entries 1 and 2. If either side lacks the field, no line
    // is written.
    for (std::size_t m = 0; m < n; ++m) {
      const Item& earlier = (*entries)[m].item;
      for (const char* hidden : {"password", "totp"}) {
        auto mine = item.get(hidden);
        auto theirs = earlier.get(hidden);
        if (!mine || !theirs) continue;
        out += fmt::format("   {}: {} entry {}\n", hidden, *mine == *theirs ? "same as" : "different from", m + 1);
      }
    }
  }
  // The set gathers the field names of all entries without repeats and in sorted order, so the
  // closing line also comes out the same each time.
  std::set<std::string> names;
  for (const auto& e : *entries) {
    for (const auto& [name, field] : e.item.fields) {
      if (name != "urls") names.insert(name);
    }
  }
  std::vector<std::string> differ;
  for (const auto& name : names) {
    const auto values = field_values(*entries, name);
    // A missing value counts as a value of its own. "a", "a" and none make two distinct values, so
    // the field differs; "a" and "a" make one, so it does not.
    const std::set<std::optional<std::string_view>> distinct(values.begin(), values.end());
    if (distinct.size() >= 2) differ.push_back(name);
  }
  out += fmt::format("\nFields that differ: {}\n", differ.empty() ? std::string("none") : joined(differ));
  return out;
}

std::expected<Json, std::string> build_assist_preview(std::string_view vault, const std::vector<std::string>& ids) {
  return state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    if (ids.size() < 2 || ids.size() > 10) return std::unexpected(std::string(kPickTwoToTen));
    auto prompt = build_assist_prompt(v, vault, ids);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    return Json{{"system", kAssistInstruction}, {"prompt", std::move(*prompt)}};
  });
}

// The server is contacted after the with_unlocked block has ended, so the vault state is not held
// while waiting for the model. Just the home server id and the prompt leave the block.
std::expected<Json, std::string> send_assist_request(std::string_view vault, const std::vector<std::string>& ids,
                                                     std::string_view shown) {
  std::optional<std::string> home;
  std::string prompt;
  {
    auto built = state::with_unlocked(state::Activity::Unchanged, [&](state::UnlockedVault& v) -> std::expected<void, std::string> {
      home = v.device().homeServer;
      auto p = build_assist_prompt(v, vault, ids);
      if (!p) return std::unexpected(std::move(p.error()));
      prompt = std::move(*p);
      return {};
    });
    if (!built) return std::unexpected(std::move(built.error()));
  }
  std::string server;
  if (home) {
    server = *home;
  } else {
    // Without a home server on the device, the current server is used. The local place is no
    // server, so it ends here with a text asking for one.
    auto current = sync::current_server_id();
    if (!current || *current == state::kLocalPlace) return std::unexpected(std::string(kAssistNeedsServer));
    server = std::move(*current);
  }
  // Nothing is sent unless the person has seen exactly this text. An edit since the preview that
  // alters the prompt, such as a new title, stops the request.
  if (prompt != shown) return std::unexpected(std::string(kAssistChanged));
  const Json frame = {{"type", "vault_assist"}, {"system", kAssistInstruction}, {"prompt", prompt}};
  auto reply = state::agent_server_request(server, frame);
  if (!reply) {
    const state::AppError& e = reply.error();
    if (state::server_too_old(e)) {
      return std::unexpected(std::string(kAssistNeedsNewer));
    }
    return std::unexpected(std::move(reply.error()));
  }
  return read_assist_reply(*reply, ids);
}

std::expected<Json, std::string> read_assist_reply(const Json& reply, const std::vector<std::string>& ids) {
  std::string text;
  if (reply.is_object()) {
    if (auto t = reply.find("text"); t != reply.end() && t->is_string()) text = t->get<std::string>();
  }
  // Models often wrap JSON in prose or a code fence, so the part from the first "{" to the last
  // "}" is taken. From 'Sure: {"keep": 2} ok' this leaves '{"keep": 2}'. A stray brace in the
  // prose widens the part, and the parse below then refuses it.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::unexpected(std::string(kAssistNoSuggestion));
  }
  auto parsed = vault_core::json::parse(std::string_view(text).substr(open, close - open + 1));
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kAssistUnreadable));
  const Json& answer = *parsed;
  auto keep_it = answer.find("keep");
  // The entry to keep is required: if it is missing, not a whole number or out of range, the whole
  // answer is refused.
  const auto keep = keep_it == answer.end() ? std::nullopt : entry_number(*keep_it, ids.size());
  if (!keep) return std::unexpected(std::string(kAssistOutsideList));
  Json picks = Json::object();
  if (auto fields = answer.find("fields"); fields != answer.end() && fields->is_object()) {
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      // A bad pick is left out on its own and the rest stay. With ids "a" and "b", a pick of 2 for
      // "username" becomes "b".
      if (auto m = entry_number(it.value(), ids.size())) picks[it.key()] = ids[*m];
    }
  }
  std::string reason;
  if (auto r = answer.find("reason"); r != answer.end() && r->is_string()) {
    reason = vault_core::utf8::lossy(r->get_ref<const std::string&>(), kMaxReasonChars);
  }
  // The model's name is passed on just as the server sent it, or as null when the reply has none.
  Json model = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("model"); it != reply.end()) model = *it;
  }
  return Json{{"keep", ids[*keep]}, {"picks", std::move(picks)}, {"reason", std::move(reason)}, {"model", std::move(model)}};
}

}  // namespace vault::items
