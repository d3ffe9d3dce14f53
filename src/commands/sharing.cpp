// Sharing a vault with people: invitations, member lists, contacts and the
// server's directory.
#include <memory>

#include "commands/commands.hpp"
#include "vault/records/args.hpp"
#include "vault/sharing/sharing_bodies.hpp"

namespace app::commands {

// Exposes the vault's sharing operations as commands. The usual path is to read the arguments from
// the Call through Args, then hand the Call and a lambda to run_blocking, whose Answer is whatever
// vault::sharing returned. Arguments have to be read before the Call is moved away, and the
// lambdas own what they captured, because the handler's locals may be gone when they run. The
// directory lookup differs: it chains two jobs that share a context and the Call through shared
// pointers.
void vault_share(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(people, args.required<std::vector<vault::records::Invitee>>("people"));
  run_blocking(std::move(call), [vault = std::move(vault), people = std::move(people)]() -> Answer {
    return vault::sharing::invite_members(vault, people);
  });
}

void vault_leave(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  run_blocking(std::move(call), [vault = std::move(vault)]() -> Answer { return vault::sharing::leave_vault(vault); });
}

void vault_accept(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(verified, args.boolean("verified"));
  run_blocking(std::move(call),
               [vault = std::move(vault), verified]() -> Answer { return vault::sharing::accept_invitation(vault, verified); });
}

void vault_invitations(Call& call) {
  run_blocking(std::move(call), []() -> Answer { return vault::sharing::invitations_view(); });
}

void vault_members(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  run_blocking(std::move(call), [vault = std::move(vault)]() -> Answer { return vault::sharing::members_view(vault); });
}

void vault_require_verified(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(on, args.boolean("on"));
  run_blocking(std::move(call),
               [vault = std::move(vault), on]() -> Answer { return vault::sharing::set_require_verified(vault, on); });
}

// Both strings are moved into the lambda, which therefore owns them for as long as the job needs
// them. The removal itself, and any error it reports, comes from remove_member.
void vault_member_remove(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(account, args.text("account"));
  run_blocking(std::move(call), [vault = std::move(vault), account = std::move(account)]() -> Answer {
    return vault::sharing::remove_member(vault, account);
  });
}

void vault_member_role(Call& call) {
  Args args(call);
  VAULT_ARG(vault, args.text("vault"));
  VAULT_ARG(account, args.text("account"));
  // The role is parsed into the enum here, so text that names no role is turned down as a bad
  // argument before any job starts.
  VAULT_ARG(role, args.required<vault_core::Role>("role"));
  run_blocking(std::move(call), [vault = std::move(vault), account = std::move(account), role]() -> Answer {
    return vault::sharing::set_member_role(vault, account, role);
  });
}

void vault_contact_pin(Call& call) {
  Args args(call);
  VAULT_ARG(account, args.required<vault_core::account::AccountPublic>("account"));
  VAULT_ARG(name, args.text("name"));
  VAULT_ARG(email, args.text("email"));
  VAULT_ARG(verified, args.boolean("verified"));
  run_blocking(std::move(call), [account = std::move(account), name = std::move(name), email = std::move(email),
                                 verified]() -> Answer { return vault::sharing::pin_contact(account, name, email, verified); });
}

// The context is copied under the lock; the server is asked without it.
void vault_directory(Call& call) {
  Args args(call);
  VAULT_ARG(query, args.text("query"));
  // Written by the first job and read by the second. The second is started only from the first
  // one's completion callback, so the two never touch the context at the same time.
  auto context = std::make_shared<vault::sharing::DirectoryContext>();
  // Two callbacks may need to answer: the first when copying fails, the second after the lookup.
  // Sharing the Call lets either do so, and each run reaches just one of them.
  auto shared_call = std::make_shared<Call>(std::move(call));
  run_blocking(
      [context]() -> Answer {
        auto copied = vault::sharing::directory_context();
        // A failure here arrives in the callback below as an Answer that tests false.
        if (!copied) return json::fail(std::move(copied.error()));
        *context = std::move(*copied);
        // Only a success marker; the real result of this step travels through the shared context.
        return json::Value(nullptr);
      },
      [context, shared_call, query = std::move(query)](Answer first) mutable {
        // Ends the command with the copy's error, and the lookup is never started.
        if (!first) return shared_call->answer(std::move(first));
        // The query is moved on a second time here, which is why the enclosing callback is
        // mutable.
        run_blocking([context, query = std::move(query)]() -> Answer { return vault::sharing::directory_lookup(*context, query); },
                     [shared_call](Answer second) { shared_call->answer(std::move(second)); });
      });
}

}  // namespace app::commands
