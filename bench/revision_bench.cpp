// Sealing and opening one revision of a typical login item. Opening is the
// floor of every revision the session ingests.
#include <benchmark/benchmark.h>

#include "vault_core/device.hpp"
#include "vault_core/random.hpp"
#include "vault_core/revision.hpp"

using namespace vault_core;

namespace {

// The initializers depend on the order of declaration: `record` certifies the public key of `key`
// under `account`, so both must stand before it.
struct Login {
  Keyset account = *Keyset::generate();
  SoftwareDeviceKey key = *SoftwareDeviceKey::generate("d0d0");
  DeviceRecord record = *DeviceRecord::certify(account, "d0d0", "acct", key.public_key(), "Mac", "macos", 1);
  SecureBytes vault_key = *random::bytes(32);
  SecureBytes item_key = *random::bytes(32);
  Payload payload;

  Login() {
    payload.parents = {std::string(64, 'a')};
    payload.stamp = Stamp{1765000000000, 0, "d0d0"};
    payload.item.kind = item::Kind::Login;
    payload.item.set("title", "Example Mail", std::nullopt, payload.stamp);
    payload.item.set("username", "anna.berg@example.com", std::nullopt, payload.stamp);
    payload.item.set("password", "c7#Lq!9vTz@2mWp$Xe4R", std::nullopt, payload.stamp);
    payload.item.set("urls", "https://mail.example.com", std::nullopt, payload.stamp);
    payload.item.set("totp", "otpauth://totp/Example:anna?secret=JBFHX9CSUMMI2IFV&issuer=Example", std::nullopt,
                     payload.stamp);
    payload.item.set("notes", "Recovery email is the work address.", std::nullopt, payload.stamp);
  }
  // Only the counter differs between calls; the payload and both keys stay the same, so the passes
  // are comparable.
  Result<Envelope> seal(std::uint64_t counter) {
    return revision::seal({"0a0a", "1b1b", vault_key.view(), item_key.view(), payload, 1, counter}, key);
  }
};

// The login is built before the loop, so key generation is not timed. The counter moves on with
// each pass, so no two envelopes of a run are sealed with the same one.
void BM_RevisionSeal(benchmark::State& state) {
  Login login;
  std::uint64_t counter = 1;
  for (auto _ : state) {
    auto e = login.seal(counter++);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_RevisionSeal);

// One envelope is sealed up front and opened again and again, so sealing is not timed. Opening
// gets the device record and the vault key; the item key that sealing used is not passed in.
void BM_RevisionOpen(benchmark::State& state) {
  Login login;
  const Envelope e = *login.seal(1);
  for (auto _ : state) {
    auto opened = revision::open(e, login.record, login.vault_key.view());
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_RevisionOpen);

}  // namespace
