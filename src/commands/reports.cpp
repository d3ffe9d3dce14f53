// Website-rule checks and the report commands.
#include "commands/commands.hpp"
#include "vault/sync/item_input.hpp"
#include "vault/records/args.hpp"
#include "vault/items/reports.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"

namespace app::commands {

namespace urls = vault_core::urls;

// Works on the calling thread, without the pool, from the rules in the call itself.
void vault_url_check(Call& call) {
  Args args(call);
  VAULT_ARG(rules, args.required<std::vector<urls::Rule>>("rules"));
  VAULT_ARG(url, args.text("url"));
  json::Value fill = nullptr;
  // For a blank url `fill` stays null, as it does for a rank other than the two below; the
  // problems and the site list are still worked out.
  if (!vault_core::text_case::trim_space(url).empty()) {
    const auto rank = urls::entry_matches(rules, url);
    if (rank == urls::kRankDirect) fill = "direct";
    if (rank == urls::kRankGroup) fill = "group";
  }
  json::Value also = json::Value::array();
  for (const auto& rule : rules) {
    // Only the first Domain or Host rule counts, because of the break: for a rule of another kind,
    // then a Host rule, then a Domain rule, the list holds the Host rule's sites alone. With
    // neither kind it stays an empty array.
    if (rule.match != urls::Match::Domain && rule.match != urls::Match::Host) continue;
    for (auto& site : urls::also_fills_on(urls::base_domain(rule.pattern))) also.push_back(std::move(site));
    break;
  }
  call.answer(json::Value{{"fill", std::move(fill)}, {"problems", vault::sync::rule_problems(rules)}, {"alsoFillsOn", std::move(also)}});
}

void vault_url_test(Call& call) {
  Args args(call);
  VAULT_ARG(url, args.text("url"));
  run_blocking(std::move(call), [url = std::move(url)]() -> Answer {
    return vault::items::url_test_view(url);
  });
}

void vault_duplicates(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    return vault::items::duplicates_view();
  });
}

void vault_security(Call& call) {
  Args args(call);
  VAULT_ARG(given, args.optional<vault::records::SecurityArgs>("args"));
  // Absent or null `args` becomes a default SecurityArgs, so security_view gets a full record in
  // either case.
  run_blocking(std::move(call), [security = given.value_or(vault::records::SecurityArgs{})]() -> Answer {
    return vault::items::security_view(security);
  });
}

// The item is named by both keys, `vault` and `id`; an argument error shows the JSON key, not the
// variable's name.
void vault_timeline(Call& call) {
  Args args(call);
  VAULT_ARG(vault_id, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  run_blocking(std::move(call), [vault_id = std::move(vault_id), id = std::move(id)]() -> Answer {
    return vault::items::timeline_view(vault_id, id);
  });
}

}  // namespace app::commands
