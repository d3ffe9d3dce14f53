// Item, clipboard and backup commands.
#include <chrono>
#include <cstdint>

#include "commands/commands.hpp"
#include "vault/records/args.hpp"
#include "vault_core/generator.hpp"
#include "vault_core/totp.hpp"

namespace app::commands {

namespace {

// Wall-clock seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds() {
  // The cast drops the fraction: 1.9 s gives 1.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A count of -1 would otherwise wrap to 2^64 - 1.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// Parses the secret anew on each call and keeps nothing between calls. The code and the remaining
// time come from one reading of the clock, so they belong together.
void vault_totp(Call& call) {
  Args args(call);
  VAULT_ARG(secret, args.secret("secret"));
  auto totp = vault_core::Totp::parse(secret.view());
  if (!totp) return call.fail(totp.error().text());
  auto [code, remaining] = totp->code_at(unix_seconds());
  json::Value out = json::Value::object();
  out["code"] = std::move(code);
  out["period"] = totp->period;
  out["remaining"] = remaining;
  call.answer(std::move(out));
}

void vault_generate(Call& call) {
  Args args(call);
  VAULT_ARG(length, args.opt_u64("length"));
  VAULT_ARG(digits, args.opt_bool("digits"));
  VAULT_ARG(symbols, args.opt_bool("symbols"));
  vault_core::generator::Options options;  // every field at its default
  if (length) options.length = *length;
  // An absent or null flag is an empty optional, which is unequal to false. So only an explicit
  // false changes the option; true leaves the default as it is.
  if (digits == false) options.digits = false;
  if (symbols == false) options.symbols = false;
  auto password = vault_core::generator::password(options);
  if (!password) return call.fail(password.error().text());
  call.answer(json::Value(std::string(password->view())));
}

// A call without a window fails before print() is tried. A null answer says only that print()
// returned without an error.
void vault_print(Call& call) {
  auto window = call.window();
  if (!window) return call.fail(window.error());
  auto queued = (*window)->print();
  if (!queued) return call.fail(queued.error());
  call.answer(unit());
}

}  // namespace app::commands
