// Card commands: the connection to the card provider and its cards.
#include "commands/commands.hpp"
#include "vault/cards/ramp_cards.hpp"
#include "vault/records/args.hpp"

namespace app::commands {

void vault_ramp_status(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::cards::ramp_status_view(); });
}

// The lambda is mutable so that the connection arguments can be moved on into connect_ramp instead
// of copied. That empties the closure, which is fine because run_blocking calls a body once.
void vault_ramp_connect(Call& call) {
  Args args(call);
  VAULT_ARG(connect, args.required<vault::records::ConnectArgs>("args"));
  run_blocking(std::move(call),
               [connect = std::move(connect)]() mutable -> Answer { return vault::cards::connect_ramp(std::move(connect)); });
}

// Both limits are unsigned whole cents, so 2500 means 25.00. They are not compared with each other
// here; change_ramp_limits receives them as given, and unit_of turns its result into the answer.
void vault_ramp_update(Call& call) {
  Args args(call);
  VAULT_ARG(email, args.text("userEmail"));
  VAULT_ARG(default_limit, args.u64("defaultLimitCents"));
  VAULT_ARG(max_limit, args.u64("maxLimitCents"));
  run_blocking(std::move(call), [email = std::move(email), default_limit, max_limit]() -> Answer {
    return unit_of(vault::cards::change_ramp_limits(email, default_limit, max_limit));
  });
}

void vault_ramp_disconnect(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return unit_of(vault::cards::disconnect_ramp()); });
}

// A card is addressed by vault and item together, as in vault_ramp_card_action.
void vault_ramp_card(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(item, args.text("item"));
  run_blocking(std::move(call), [vault = std::move(vault), item = std::move(item)]() -> Answer {
    return vault::cards::show_ramp_card(vault, item);
  });
}

// The action stays free text up to act_on_ramp_card, so a new action needs no change to this
// decoding.
void vault_ramp_card_action(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(item, args.text("item"));
  VAULT_ARG(action, args.text("action"));
  run_blocking(std::move(call),
               [vault = std::move(vault), item = std::move(item), action = std::move(action)]() -> Answer {
                 return vault::cards::act_on_ramp_card(vault, item, action);
               });
}

}  // namespace app::commands
