// Writes one of each signed or sealed record as JSON (bytes in hex) for the
// independent checks in records_check.mjs.
#include <nlohmann/json.hpp>

#include <iostream>

#include "vault_core/device.hpp"
#include "vault_core/membership.hpp"

using namespace vault_core;
using nlohmann::json;

namespace {

Bytes seq(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

json counters(const std::map<std::string, std::uint64_t, std::less<>>& m) {
  json out = json::array();
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

int report(const Error& e) {
  std::cerr << e.text() << '\n';
  return 1;
}

}  // namespace

int main() {
  const Keyset owner = Keyset::from_seeds(seq(1, 32), seq(40, 32), seq(80, 32));
  const Keyset member = Keyset::from_seeds(seq(120, 32), seq(160, 32), seq(200, 32));
  json out;
  out["owner"] = {{"signPub", to_hex(owner.sign_pub())}};

  auto key = SoftwareDeviceKey::from_secret("d3v1ce", seq(9, 32));
  if (!key) return report(key.error());
  auto rec = DeviceRecord::certify(owner, "d3v1ce", "acct-1", key->public_key(), "Büro Mac", "macos", 1765000000123);
  if (!rec) return report(rec.error());
  rec->revoke(owner, 1765000999000, {{"vault-b", 9}, {"vault-a", 3}});
  out["device"] = {{"deviceId", rec->deviceId},         {"accountId", rec->accountId},
                   {"alg", rec->alg},                   {"publicKey", to_hex(rec->publicKey)},
                   {"label", rec->label},               {"platform", rec->platform},
                   {"createdAt", std::to_string(rec->createdAt)}, {"cert", to_hex(rec->cert)},
                   {"revokedAt", std::to_string(*rec->revokedAt)}, {"lastCounters", counters(*rec->lastCounters)},
                   {"revokeSig", to_hex(*rec->revokeSig)}};

  Member viewer{"acct-2", Role::Viewer, member.sign_pub(), seq(3, 1216), "Zoë", {{"dev-b", 4}, {"dev-a", 2}}};
  Member own{"acct-1", Role::Owner, owner.sign_pub(), seq(5, 1216), "Owner", {}};
  Removed gone{"acct-0", seq(7, 32), 1, {{"dev-c", 11}}, "Gone"};
  auto m = Membership::sign("vault-a", 4, 2, "acct-1", {viewer, own}, {gone}, true, owner);
  if (!m) return report(m.error());
  json members = json::array(), removed = json::array();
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

  std::cout << out.dump() << '\n';
  return 0;
}
