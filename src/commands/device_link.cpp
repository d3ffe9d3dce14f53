// Device-link commands: the new computer's start, poll and cancel, and the
// approving computer's request list, approval and refusal.
#include <utility>

#include "commands/commands.hpp"
#include "vault/linking/device_link.hpp"

namespace app::commands {

namespace {

// Bridges the linking calls, which return a plain error text, to Answer: a value is moved out
// whole and an error is wrapped by json::fail.
Answer value_or_fail(std::expected<vault::Json, std::string> r) {
  if (!r) return json::fail(std::move(r.error()));
  return std::move(*r);
}


}  // namespace

void vault_link_start(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return value_or_fail(vault::linking::start_device_link()); });
}

// The confirm text is optional, so the same command serves polls with and without it.
void vault_link_poll(Call& call) {
  Args args(call);
  VAULT_ARG(confirm, args.opt_text("confirm"));
  run_blocking(std::move(call), [confirm = std::move(confirm)]() -> Answer {
    return value_or_fail(vault::linking::poll_device_link(confirm));
  });
}

// Cancelling yields no result to check, so the answer is unit() whether or not a link was under
// way.
void vault_link_cancel(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    vault::linking::cancel_device_link();
    return unit();
  });
}

void vault_link_requests(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return value_or_fail(vault::linking::link_requests_view()); });
}

// Needs the check text as well as the link id. Neither is judged here: both go to
// approve_device_link, whose error becomes the answer.
void vault_link_approve(Call& call) {
  Args args(call);
  VAULT_ARG(link_id, args.text("linkId"));
  VAULT_ARG(check, args.text("check"));
  run_blocking(std::move(call), [link_id = std::move(link_id), check = std::move(check)]() -> Answer {
    return unit_of(vault::linking::approve_device_link(link_id, check));
  });
}

// Refusing takes the link id alone, with no check text.
void vault_link_decline(Call& call) {
  Args args(call);
  VAULT_ARG(link_id, args.text("linkId"));
  run_blocking(std::move(call), [link_id = std::move(link_id)]() -> Answer {
    return unit_of(vault::linking::decline_device_link(link_id));
  });
}

}  // namespace app::commands
