// Places of a vault, the server-address normalisation, vault records and the
// vault list, without an agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/state/log.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/servers.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/b64.hpp"
#include "vault_fixture.hpp"

namespace vault_places_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::make_vault;
using vault_core::sealed::VaultKind;

TEST(ServerUrl, Normalisation) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"  HTTPS://Sync.Example.COM///  ", "https://sync.example.com"},
           {"https://sync.example.com", "https://sync.example.com"},
           {"/", ""},
           {"", ""},
           {"\xE3\x80\x80https://a.test/\xC2\xA0", "https://a.test"},            // U+3000, U+00A0
           {"\xE2\x80\xA8https://a.test\xE2\x80\x85", "https://a.test"},         // U+2028, U+2005
           {"https://\xC3\x84rger.test/", "https://\xC3\x84rger.test"},          // Ä keeps its case
           {"https://a.test/ /", "https://a.test/ "},                             // not trimmed again
           {"\xE2\x80\x8Bhttps://a.test", "\xE2\x80\x8Bhttps://a.test"},         // U+200B is not white space
       }) {
    EXPECT_EQ(sync::normalize_server_url(c.in), c.out) << c.in;
  }
}

// An entry needs a string id, so the one with id 7 and the bare string are dropped. Other fields
// of the wrong type fall back to their defaults: url 3 becomes "" and the string "true" becomes
// false.
TEST(ServerUrl, ServerEntries) {
  auto list = sync::read_server_entries(Json::parse(
      R"([{"id": 7, "url": "https://x.test"}, {"id": "b", "connected": "true", "url": 3}, "junk"])"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (sync::ServerInfo{"b", "", "", false}));
}

// s1 and s1b are one address in two spellings, s2 is not connected and "blank" has no address, so
// each lookup below has to deal with duplicates, servers that are down and entries that cannot
// match.
std::vector<sync::ServerInfo> servers() {
  return {{"home", "https://Home.test/", "Home", true},
          {"s1", "https://one.test", "One", true},
          {"s1b", "https://ONE.test", "One again", true},
          {"s2", "https://two.test", "Two", false},
          {"blank", "", "No address", true}};
}

TEST(Places, DefaultsListsAndSharedVaults) {
  auto v = make_vault("home");
  add_vault(v, "never-listed", "A", std::nullopt, VaultKind::Personal, false);
  add_vault(v, "listed", "B", std::vector<std::string>{"https://one.test/", "HTTPS://ONE.TEST", "local", "https://gone.test"});
  add_vault(v, "unknown", "C", std::vector<std::string>{"https://gone.test"});
  // The last argument is the home server's address, which stands in when the vault has no list of
  // its own.
  EXPECT_EQ(sync::vault_place_ids(v, "never-listed", "https://home.test"), std::vector<std::string>{"https://home.test"});
  EXPECT_EQ(sync::place_server_ids(v, "never-listed", servers()), std::vector<std::string>{"home"});
  // "local" comes first although it is third in the vault's list. Both spellings of one.test give
  // s1 once, s1b with the same address is not added, and gone.test matches no entry.
  EXPECT_EQ(sync::place_server_ids(v, "listed", servers()), (std::vector<std::string>{"local", "s1"}));
  // A list that matches nothing gives no servers; it does not fall back to the home server as a
  // missing list does.
  EXPECT_TRUE(sync::place_server_ids(v, "unknown", servers()).empty());
  // Without the agent's list: "local" still maps, addresses map to nothing.
  EXPECT_EQ(sync::place_server_ids(v, "listed", {}), std::vector<std::string>{"local"});

  // A computer without a home server keeps unlisted vaults at "local".
  auto lone = make_vault("local");
  add_vault(lone, "x", "X");
  EXPECT_EQ(sync::place_server_ids(lone, "x", servers()), std::vector<std::string>{"local"});
  EXPECT_EQ(sync::server_url_by_id(lone, servers()), "");
  EXPECT_EQ(sync::server_url_by_id(v, servers()), "https://home.test");
}

TEST(Places, RowsAndRemovals) {
  std::set<std::string, std::less<>> places = {"https://one.test", "local"};
  // s1 and s1b both go, since their shared address is already a place, and the entry without an
  // address is left out. s2 stays, marked as not connected.
  EXPECT_EQ(sync::server_rows(servers(), places),
            Json::parse(R"([{"place":"https://home.test","id":"home","label":"Home","connected":true},
                            {"place":"https://two.test","id":"s2","label":"Two","connected":false}])"));
  // The entry is matched after normalisation, and the remaining places keep their order.
  EXPECT_EQ(sync::places_without({"https://ONE.test/", "local", "https://two.test"}, "https://one.test"),
            (std::vector<std::string>{"local", "https://two.test"}));
  EXPECT_EQ(sync::without_local({"a", "local", "b"}), (std::vector<std::string>{"a", "b"}));
}

// Feeds records that each fail or pass for a different reason, then checks what was stored, what
// was returned as deleted and what was logged.
TEST(VaultRecords, IngestTakesOnlyOwnVerifiedNewerRecords) {
  test_support::TempHome home;
  auto v = make_vault("home");
  add_vault(v, "a1", "Personal");
  add_vault(v, "a2", "Work");
  std::vector<std::string> logs;
  // The sink writes into the local vector by reference, so the old sink has to be put back before
  // this test returns.
  auto old_sink = state::set_log_sink([&](std::string_view l) { logs.emplace_back(l); });

  auto keyset = v.keys().keyset();
  auto key1 = v.session().vault_key("a1");
  auto sign = [&](const std::string& vault, std::uint64_t rev, const std::string& name, bool deleted,
                  const vault_core::account::Keyset& ks, const std::string& by) {
    auto m = vault_core::vault_key::sign_meta(vault, rev, name, deleted, 1, key1->second.view(), {}, by, ks);
    EXPECT_TRUE(m);
    return records::vault_meta_to_value(*m);
  };
  auto forger = test_support::test_keyset();
  // In order: revision 1 is not newer than the one held, a2 at revision 5 is taken, the forged
  // signature under this account's id fails, the record by acct-9 is passed over, and the string
  // is no record at all.
  Json answer = {{"vaults", Json::array({
                               sign("a1", 1, "Same rev, other name", false, keyset, "acct-1"),
                               sign("a2", 5, "Deleted", true, keyset, "acct-1"),
                               sign("a1", 9, "Forged", false, forger, "acct-1"),
                               sign("a1", 9, "Someone else's", false, forger, "acct-9"),
                               "not a record",
                           })}};
  auto deleted = sync::ingest_vault_records(v, answer);
  EXPECT_EQ(deleted, (std::set<std::string, std::less<>>{"a2"}));
  EXPECT_EQ(v.device().metas.at("a1").name, "Personal");
  EXPECT_EQ(v.device().metas.at("a1").rev, 1u);
  // The deleted vault's record is kept at revision 5 and its id is returned, so a deletion is
  // stored like any newer record.
  EXPECT_EQ(v.device().metas.at("a2").rev, 5u);
  // One line for five entries: the forged record in this account's name is logged, while the old
  // one, the other account's and the malformed one are skipped silently.
  EXPECT_EQ(logs, std::vector<std::string>{"[vault] ignored a vault record that does not verify"});

  // Name records: verified ones only.
  auto name_sig = keyset.sign(vault_core::vault_key::vault_name_bytes("a3", "Old name"));
  auto forged_sig = forger.sign(vault_core::vault_key::vault_name_bytes("a4", "Evil"));
  Json names = {{"names", Json::array({Json{{"vault", "a3"}, {"name", "Old name"}, {"sig", vault_core::b64::encode(name_sig)}},
                                       Json{{"vault", "a4"}, {"name", "Evil"}, {"sig", vault_core::b64::encode(forged_sig)}}})}};
  sync::ingest_vault_records(v, names);
  // a4 is missing because its signature was made with the other keyset.
  EXPECT_EQ(v.vaultNames.size(), 1u);
  EXPECT_EQ(v.vaultNames["a3"], "Old name");
  state::set_log_sink(std::move(old_sink));
}

TEST(VaultRecords, RowOrderAndDefaultVault) {
  auto v = make_vault("home");
  // Without any vault there is no default.
  EXPECT_FALSE(sync::default_vault_id(v));
  add_vault(v, "w2", "Zeta cards", std::nullopt, VaultKind::Wallet);
  EXPECT_EQ(sync::default_vault_id(v), "w2");  // only wallets: the first row
  add_vault(v, "w1", "alpha cards", std::nullopt, VaultKind::Wallet);
  add_vault(v, "s", "Shared stuff", std::nullopt, VaultKind::Shared);
  add_vault(v, "a", "Aardvark");
  add_vault(v, "p", "beta");
  auto keep_grants_of = [&](std::set<std::string> vaults) {
    std::set<std::string> others;
    for (const auto& g : v.device().grants) {
      // The ids are collected first and dropped in a second loop, because drop_grants_of changes
      // the grants that this loop walks over.
      if (!vaults.contains(g.vault)) others.insert(g.vault);
    }
    for (const auto& vault : others) v.drop_grants_of(vault);
  };
  keep_grants_of({"p"});  // the vault made at set-up sorts first
  std::vector<std::string> order;
  for (const auto& row : sync::vault_rows(v)) order.push_back(row.id);
  // p leads although "beta" sorts after "Aardvark", because it alone still has a grant. Then come
  // personal, shared and wallet vaults. Case is ignored within a kind: by byte value "Zeta cards"
  // would come before "alpha cards".
  EXPECT_EQ(order, (std::vector<std::string>{"p", "a", "s", "w1", "w2"}));
  EXPECT_EQ(sync::default_vault_id(v), "p");

  // Names: the record's, then a name record's, then "Personal" for a granted
  // vault, else "Vault".
  add_vault(v, "g", "", std::nullopt, VaultKind::Personal, false);
  add_vault(v, "n", "", std::nullopt, VaultKind::Personal, false);
  // n loses its grant and g keeps one, which separates the name fallbacks checked below.
  keep_grants_of({"p", "g"});
  v.vaultNames["n"] = "From a name record";
  EXPECT_EQ(sync::vault_row(v, "g").name, "Personal");
  EXPECT_EQ(sync::vault_row(v, "n").name, "From a name record");
  // No vault "zz" was ever added; asking for its row still gives a usable name.
  EXPECT_EQ(sync::vault_row(v, "zz").name, "Vault");

  auto view = sync::vaults_view(v);
  // Seven vaults: w2, w1, s, a and p from above, plus g and n.
  ASSERT_EQ(view["vaults"].size(), 7u);
  EXPECT_EQ(view["vaults"][0], (Json{{"id", "p"}, {"name", "beta"}, {"kind", "personal"}, {"color", nullptr},
                                     {"rev", 1}, {"sharing", nullptr}}));
  // g now has a grant as well, so it moves ahead of "Aardvark" and follows p by name, "beta"
  // before "Personal".
  EXPECT_EQ(view["vaults"][1]["id"], "g");
  // A vault known without a record of its own is shown at revision 0.
  EXPECT_EQ(view["vaults"][1]["rev"], 0);
}

}  // namespace

}  // namespace vault_places_test
