// Writes one of each signed or sealed record as JSON (bytes in hex) for the
// independent checks in records_check.mjs.
#include <nlohmann/json.hpp>

#include <iostream>

#include "vault_core/device.hpp"
#include "vault_core/membership.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/vault_key.hpp"

using namespace vault_core;
using Json = nlohmann::json;

namespace {

// Fills n bytes counting up from first and wrapping past 255: seq(3, 1216) reaches 255 at index
// 252 and goes on with 0. The same arguments give the same bytes, so the seeds below are the same
// on each run.
Bytes seq(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Gives an array of [name, count] pairs in key order, because std::map iterates sorted. {"dev-b",
// 4}, {"dev-a", 2} comes out as [["dev-a",2],["dev-b",4]], with the counts as JSON numbers.
Json counters(const std::map<std::string, std::uint64_t>& m) {
  Json out = Json::array();
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

// Lets main end with "return report(...)": the text goes to stderr, so stdout stays empty unless
// the whole document was built.
int report(const Error& e) {
  std::cerr << e.text() << '\n';
  return 1;
}

}  // namespace

// The JSON for device, membership, envelope and grant reads the fields of the finished records,
// not the arguments they were made from. Identifiers recur between them: "dec0de" certifies,
// stamps and seals, and "0a11-ba5e" is the vault of the membership, envelope and grant.
int main() {
  // The six seeds cover separate byte ranges, so no two are equal and a mixed-up key changes the
  // output.
  const Keyset owner = Keyset::from_seeds(seq(1, 32), seq(40, 32), seq(80, 32));
  const Keyset member = Keyset::from_seeds(seq(120, 32), seq(160, 32), seq(200, 32));
  Json out;
  out["owner"] = {{"signPub", to_hex(owner.sign_pub())}};

  auto key = SoftwareDeviceKey::from_secret("dec0de", seq(9, 32));
  if (!key) return report(key.error());
  auto rec = DeviceRecord::certify(owner, "dec0de", "acct-1", key->public_key(), "Büro Mac", "macos", 1765000000123);
  if (!rec) return report(rec.error());
  // Must come before the JSON below, which dereferences revokedAt, lastCounters and revokeSig.
  rec->revoke(owner, 1765000999000, {{"0b11-ba5e", 9}, {"0a11-ba5e", 3}});
  // Times, versions and epochs go out as decimal text; a JavaScript number is exact only up to
  // 2^53.
  out["device"] = {{"deviceId", rec->deviceId},         {"accountId", rec->accountId},
                   {"alg", rec->alg},                   {"publicKey", to_hex(rec->publicKey)},
                   {"label", rec->label},               {"platform", rec->platform},
                   {"createdAt", std::to_string(rec->createdAt)}, {"cert", to_hex(rec->cert)},
                   {"revokedAt", std::to_string(*rec->revokedAt)}, {"lastCounters", counters(*rec->lastCounters)},
                   {"revokeSig", to_hex(*rec->revokeSig)}};

  // kemPub is filler of 1216 bytes here, not member.kem_pub(), which the grant below uses.
  Member viewer{"acct-2", Role::Viewer, member.sign_pub(), seq(3, 1216), "Zoë", {{"dev-b", 4}, {"dev-a", 2}}};
  Member own{"acct-1", Role::Owner, owner.sign_pub(), seq(5, 1216), "Owner", {}};
  Removed gone{"acct-0", seq(7, 32), 1, {{"dev-c", 11}}, "Gone"};
  auto m = Membership::sign("0a11-ba5e", 4, 2, "acct-1", {viewer, own}, {gone}, true, owner);
  if (!m) return report(m.error());
  Json members = Json::array(), removed = Json::array();
  for (const Member& p : m->members)
    members.push_back({{"account", p.account}, {"role", membership::role_text(p.role)}, {"signPub", to_hex(p.signPub)},
                       {"kemPub", to_hex(p.kemPub)}, {"name", p.name}, {"frozen", counters(p.frozen)}});
  for (const Removed& p : m->removed)
    removed.push_back({{"account", p.account}, {"signPub", to_hex(p.signPub)}, {"lastEpoch", std::to_string(p.lastEpoch)},
                       {"lastCounters", counters(p.lastCounters)}, {"name", p.name}});
  out["membership"] = {{"v", m->v},         {"vault", m->vault},     {"version", std::to_string(m->version)},
                       {"epoch", std::to_string(m->epoch)}, {"owner", m->owner}, {"members", members},
                       {"removed", removed}, {"requireVerified", m->requireVerified}, {"sig", to_hex(m->sig)}};
  out["fingerprint"] = membership::fingerprint(own.signPub, own.kemPub);

  // One envelope of a login item, sealed by the device key above.
  const Bytes vault_key = seq(30, 32);
  // The item key is not written to the JSON; only vaultKey, wik and ct are.
  auto item_key = revision::new_item_key();
  if (!item_key) return report(item_key.error());
  Payload payload;
  payload.parents = {"00ff"};
  // Set before the fields, since each set() below passes this stamp on.
  payload.stamp = Stamp{1765000000456, 1, "dec0de"};
  payload.item.kind = item::Kind::Login;
  payload.item.set("title", "Mail", std::nullopt, payload.stamp);
  payload.item.set("username", "anna@example.com", std::nullopt, payload.stamp);
  payload.item.set("password", "tr0ub4dor&3", std::nullopt, payload.stamp);
  auto env = revision::seal({"0a11-ba5e", "17e4", vault_key, item_key->view(), payload, 2, 7}, *key);
  if (!env) return report(env.error());
  std::string payload_json;
  // Text of the same Payload that was sealed, written out beside ct.
  sealed::write_payload(payload_json, payload);
  out["envelope"] = {{"v", env->v},          {"vault", env->vault},   {"item", env->item},
                     {"rev", env->rev},      {"device", env->device}, {"counter", std::to_string(env->counter)},
                     {"epoch", std::to_string(env->epoch)}, {"wik", to_hex(env->wik)}, {"ct", to_hex(env->ct)},
                     {"sig", to_hex(env->sig)}, {"vaultKey", to_hex(vault_key)}, {"payload", payload_json}};

  // One grant of that vault key to the member, by the owner.
  auto g = vault_key::grant(vault_key, "0a11-ba5e", 2, "acct-2", member.kem_pub(), "acct-1", owner);
  if (!g) return report(g.error());
  // The member's KEM seed goes out too, so a reader has the private side that belongs to the
  // wrapped key.
  out["grant"] = {{"vault", g->vault},  {"epoch", std::to_string(g->epoch)}, {"account", g->account},
                  {"by", g->by},        {"wrapped", to_hex(g->wrapped)},     {"sig", to_hex(g->sig)},
                  {"memberKemSeed", to_hex(member.kem_seed())}, {"memberKemPub", to_hex(member.kem_pub())}};

  // dump() throws on text that is not valid UTF-8, so labels such as "Büro Mac" need this source
  // to be UTF-8.
  std::cout << out.dump() << '\n';
  return 0;
}
