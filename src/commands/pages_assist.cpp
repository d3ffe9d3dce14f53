// Pages offered for saving and the merge-suggestion assistant.
#include <utility>

#include "commands/commands.hpp"
#include "vault/items/items_agent.hpp"
#include "vault/items/assist.hpp"
#include "vault/items/pages.hpp"

namespace app::commands {

// The payload is not read; the answer is what list_pages returns, or its error with the code kept.
void vault_pages(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return value_of(vault::items::list_pages()); });
}

// All six keys are required and decoded in this order, so when several are missing the error names
// the first. `unrelated` has no default either.
void vault_page_add(Call& call) {
  Args args(call);
  VAULT_ARG(page, args.text("page"));
  VAULT_ARG(url, args.text("url"));
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(item, args.text("item"));
  VAULT_ARG(scope, args.text("scope"));
  VAULT_ARG(unrelated, args.boolean("unrelated"));
  run_blocking(std::move(call), [page = std::move(page), url = std::move(url), vault = std::move(vault),
                                 item = std::move(item), scope = std::move(scope), unrelated]() -> Answer {
    return value_of(vault::items::add_page_to_entry(page, url, vault, item, scope, unrelated));
  });
}

// Only `vault` may be absent or null; new_entry_for_page then gets an empty optional and no error
// is raised here.
void vault_page_new(Call& call) {
  Args args(call);
  VAULT_ARG(page, args.text("page"));
  VAULT_ARG(url, args.text("url"));
  VAULT_ARG(title, args.text("title"));
  VAULT_ARG(vault, args.opt_text("vault"));
  run_blocking(std::move(call), [page = std::move(page), url = std::move(url), title = std::move(title),
                                 vault = std::move(vault)]() -> Answer {
    return value_of(vault::items::new_entry_for_page(page, url, title, vault));
  });
}

void vault_page_dismiss(Call& call) {
  Args args(call);
  VAULT_ARG(page, args.text("page"));
  run_blocking(std::move(call), [page = std::move(page)]() -> Answer {
    // Only a failure is passed on: success has no value for the caller, who gets null.
    if (auto done = vault::items::agent_page_done(page); !done) return json::fail(std::move(done.error()));
    return unit();
  });
}

// The ids go on in the order given; their number and any duplicates are not checked here.
void vault_assist_preview(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(ids, args.texts("ids"));
  run_blocking(std::move(call), [vault = std::move(vault), ids = std::move(ids)]() -> Answer {
    return value_of(vault::items::build_assist_preview(vault, ids));
  });
}

// Takes vault and ids again, since this layer keeps nothing from the preview call, plus a required
// `shown` text that reaches send_assist_request unchanged.
void vault_assist_send(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(ids, args.texts("ids"));
  VAULT_ARG(shown, args.text("shown"));
  run_blocking(std::move(call), [vault = std::move(vault), ids = std::move(ids), shown = std::move(shown)]() -> Answer {
    return value_of(vault::items::send_assist_request(vault, ids, shown));
  });
}

}  // namespace app::commands
