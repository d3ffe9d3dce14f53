// Settings, generator and environment commands.
#include <limits>
#include <memory>

#include "commands/commands.hpp"
#include "vault/state/desktop.hpp"
#include "vault/sync/prefs_item.hpp"
#include "vault/records/args.hpp"
#include "vault/items/reports.hpp"
#include "vault/items/settings.hpp"
#include "vault_core/generator.hpp"

namespace app::commands {

namespace gen = vault_core::generator;

// The stored prefs are JSON text already, so answer_text_of sends them as they are; a plain answer
// would quote them as one string.
void vault_prefs(Call& call) {
  auto shared = std::make_shared<Call>(std::move(call));
  run_blocking(
      []() -> Answer {
        auto text = vault::sync::stored_prefs_text();
        if (!text) return json::fail(std::move(text.error()));
        return json::Value(std::move(*text));
      },
      [shared](Answer a) { shared->answer_text_of(std::move(a)); });
}

void vault_prefs_set(Call& call) {
  Args args(call);
  VAULT_ARG(prefs, args.required<vault::records::Prefs>("prefs"));
  // Splits the decoded prefs into three captures. The lambda is mutable so that set_prefs can take
  // them by move, which leaves them spent after one run.
  run_blocking(std::move(call), [username = std::move(prefs.defaultUsername), options = std::move(prefs.gen),
                                 recent = std::move(prefs.recent)]() mutable -> Answer {
    auto saved = vault::items::set_prefs(std::move(username), std::move(options), std::move(recent));
    if (!saved) return json::fail(std::move(saved.error()));
    return unit();
  });
}

void vault_generate_with(Call& call) {
  Args args(call);
  VAULT_ARG(options, args.required<gen::Options>("options"));
  VAULT_ARG(site, args.opt_text("site"));
  run_blocking(std::move(call), [options = std::move(options), site = std::move(site)]() -> Answer {
    // A locked vault generates without the default username.
    auto stored = vault::sync::stored_default_username();
    // Without a stored name the generator gets an empty text, and the command still goes on.
    const std::string username = stored ? *stored : std::string();
    json::Value out = json::Value::object();
    // There is no default case: a kind added to GenKind without its own case would answer with
    // bits but no value.
    switch (options.kind) {
      case gen::GenKind::Username: {
        // The view points into the captured `site`, which lives as long as the body.
        auto name = gen::username(options, username, site ? std::optional<std::string_view>(*site) : std::nullopt);
        if (!name) return json::fail(name.error().text());
        out["value"] = std::move(*name);
        break;
      }
      case gen::GenKind::Passphrase:
      case gen::GenKind::Password: {
        auto made = options.kind == gen::GenKind::Passphrase ? gen::passphrase(options) : gen::password(options);
        if (!made) return json::fail(made.error().text());
        out["value"] = std::string(made->view());
        break;
      }
    }
    // Computed from the options alone, so two values made with the same options show the same
    // bits.
    out["bits"] = gen::strength_bits(options);
    return out;
  });
}

void vault_env_copy(Call& call) {
  Args args(call);
  VAULT_ARG(vault_id, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  VAULT_ARG(clear_after, args.opt_u64("clearAfter"));
  // The text goes from the body to the copy step here, never into an answer.
  auto text = std::make_shared<vault_core::SecureString>();
  auto shared = std::make_shared<Call>(std::move(call));
  run_blocking(
      [text, vault_id = std::move(vault_id), id = std::move(id)]() -> Answer {
        auto built = vault::items::build_dotenv_text(vault_id, id);
        if (!built) return json::fail(std::move(built.error()));
        *text = std::move(built->text);
        json::Value problems = json::Value::array();
        for (auto& p : built->problems) problems.push_back(std::move(p));
        return json::Value{{"count", built->count}, {"problems", std::move(problems)}};
      },
      [shared, text, clear_after](Answer a) {
        // The body has finished by now, so `text` is read without a lock. After a failed build
        // nothing is copied and the build's error stays the answer.
        if (a) {
          std::optional<std::int64_t> seconds;
          if (clear_after) {
            // The same cap as in vault_copy: a count above 2^63 - 1 would turn negative in the
            // cast.
            seconds = static_cast<std::int64_t>(
                std::min<std::uint64_t>(*clear_after, std::numeric_limits<std::int64_t>::max()));
          }
          auto copied = vault::state::copy_with_timed_clear(text->view(), seconds);
          // A failed copy replaces the count and the problems, so the caller is not told of
          // success when the copy step failed.
          if (!copied) a = json::fail(std::move(copied.error()));
        }
        // Runs after success and failure alike, and before the answer. It takes the capacity, not
        // the size, to cover the whole buffer and not just the characters in use.
        vault_core::wipe(text->data(), text->capacity());
        shared->answer(std::move(a));
      });
}

// Unlike vault_env_copy, this puts what env_rows_view returns into the answer and leaves the
// clipboard step out.
void vault_env_rows(Call& call) {
  Args args(call);
  VAULT_ARG(vault_id, args.text("vault"));
  VAULT_ARG(id, args.text("id"));
  run_blocking(std::move(call), [vault_id = std::move(vault_id), id = std::move(id)]() -> Answer {
    return vault::items::env_rows_view(vault_id, id);
  });
}

// Reads no keys, so the payload has no influence on the rows.
void vault_env_sources(Call& call) {
  run_blocking(std::move(call), []() -> Answer {
    return vault::items::env_source_rows();
  });
}

}  // namespace app::commands
