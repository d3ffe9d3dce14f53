// Keeping a vault at more places and fewer against the development agent:
// putting the account on a first server, the places view, every refusal, and
// the drop message when a server place goes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "dev_agent.hpp"
#include "vault/state/agent.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/place_edit.hpp"
#include "vault/sync/places.hpp"
#include "vault/records/sync.hpp"
#include "vault/sync/save.hpp"
#include "vault/sync/server_account.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_fixture.hpp"

namespace vault_place_edit_test {

namespace {

using namespace vault;
using test_support::add_vault;
using test_support::login;
using test_support::make_vault;

// Runs each test against a live development agent that lists two servers, s1 connected and s2 not.
// The unlocked vault is process-wide state: a test builds one, hands it over with
// install_unlocked_vault, and add_place, remove_place and places_view then find it there without
// being passed it. Results are checked from two sides, the frames in the agent's log and the
// records on the device.
class PlaceEditTest : public ::testing::Test {
 protected:
  PlaceEditTest() : agent({"--keep-log"}) {}
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
    // agent that did not start.
    ASSERT_TRUE(agent.ready());
    state::reset_vault_state_for_tests();
    agent.control({{"op", "server_put"}, {"id", "s1"}, {"url", "https://one.test"}, {"label", "One"}, {"connected", true}});
    agent.control({{"op", "server_put"}, {"id", "s2"}, {"url", "https://two.test/"}, {"label", ""}, {"connected", false}});
    old_sink = state::set_log_sink([](std::string_view) {});
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the vault state is dropped while the
    // agent and the temporary home still exist.
    state::reset_vault_state_for_tests();
    state::set_log_sink(std::move(old_sink));
  }

  // Frame types sent to servers, in order, as "server:type".
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    // The log grows over the whole test and is not cleared here. To check one step, note
    // frames().size() before it and compare only the entries after that.
    auto log = agent.control({{"op", "log"}, {"path", "/api/vault/request"}});
    for (const auto& e : log["entries"]) {
      out.push_back(e["body"]["serverId"].get<std::string>() + ":" + e["body"]["frame"]["type"].get<std::string>());
    }
    return out;
  }
  std::set<std::string> held_at(const std::string& place) {
    std::set<std::string> revs;
    // Asks the place itself through the agent, not the device's memory of what it pushed. A place
    // that cannot be read gives the same empty set as one without revisions.
    auto state = test_support::state_values(place, 0, false);
    if (!state) return revs;
    for (const auto& e : (*state)["revisions"]) revs.insert(e["env"]["rev"].get<std::string>());
    return revs;
  }
  std::vector<std::string> places_of(const std::string& vault) {
    // The guard ends with this helper, so none is held when the test next calls a sync function. A
    // vault must be installed and unlocked, since the guard is dereferenced unchecked.
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    // A vault without a list of places gives an empty vector here, which differs from a vault
    // listed at {"local"}.
    return sync::vault_details(**guard, vault).places.value_or(std::vector<std::string>{});
  }
  std::uint64_t rev_of(const std::string& vault) {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    return (*guard)->device().metas.at(vault).rev;
  }

  // Declared before the agent, so it is constructed first and destroyed last: the agent's whole
  // lifetime lies inside that of the temporary home.
  test_support::TempHome home;
  test_support::DevAgent agent;
  state::LogSink old_sink;
};

// One long story in which each step starts from the places the previous one left: a1 goes from
// unlisted to local and s1, then s1 alone, then both again, then local alone. Steps cannot be
// reordered without changing the expected values.
TEST_F(PlaceEditTest, FirstServerThenLocalRemovedThenServerDropped) {
  auto v = make_vault("local");
  add_vault(v, "a1", "Personal");
  add_vault(v, "a2", "Work", std::vector<std::string>{"local"});
  ASSERT_TRUE(sync::save_items(v, {login("a1", "Bank", "ann", "pw1"), login("a1", "Mail", "ann", "pw2")}));
  // The vault is moved into the process-wide state, so v must not be read after this; places_of
  // and rev_of look it up there.
  state::install_unlocked_vault(std::move(v));

  // A trailing "/" and upper case name the server of the agent's list.
  auto added = sync::add_place("a1", " HTTPS://One.test/ ");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, Json({{"copied", 2}}));
  // The order is part of the check: the account is put on s1 before the vault. The single vault
  // put belongs to a1; a2 stays at revision 1 and causes no frame.
  EXPECT_EQ(frames(), (std::vector<std::string>{"s1:vault_account_put", "s1:vault_vault_put"}));
  EXPECT_EQ(held_at("s1").size(), 2u);
  // The unlisted vault was pinned to "local" (rev 2) and re-signed with the
  // server appended (rev 3); the listed one is unchanged.
  EXPECT_EQ(places_of("a1"), (std::vector<std::string>{"local", "https://one.test"}));
  EXPECT_EQ(rev_of("a1"), 3u);
  EXPECT_EQ(rev_of("a2"), 1u);
  {
    // The braces end this guard before places_view is called below.
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    EXPECT_EQ((*guard)->server_id(), "s1");
    EXPECT_EQ((*guard)->device().homeServer, "s1");
  }

  auto view = sync::places_view("a1");
  ASSERT_TRUE(view) << view.error();
  // The whole answer is compared, so an added field or a different array order fails. s1 is
  // missing from "servers" because it is already a place of a1, and "localAvailable" is false
  // because "local" is one too. The "dev" entry is listed by the agent without this fixture adding
  // it.
  EXPECT_EQ(*view, Json::parse(R"({
    "places": [
      {"place": "local", "kind": "local", "label": "This Mac", "reachable": true, "connected": true, "home": false},
      {"place": "https://one.test", "kind": "server", "label": "One", "reachable": true, "connected": true, "home": true}],
    "servers": [{"place": "https://sync.telvar.test", "id": "dev", "label": "Telvar development server", "connected": true},
                {"place": "https://two.test", "id": "s2", "label": "", "connected": false}],
    "shared": false, "owner": true, "localAvailable": false})"));

  struct Refusal {
    const char* place;
    std::string_view text;
  };
  for (const auto& r : std::vector<Refusal>{{"https://one.test//", sync::kAlreadyKeptThere},
                                            {"local", sync::kAlreadyKeptThere},
                                            {"https://nowhere.test", sync::kNotConnectedToServer}}) {
    auto refused = sync::add_place("a1", r.place);
    ASSERT_FALSE(refused) << r.place;
    EXPECT_EQ(refused.error().text, r.text) << r.place;
  }
  // Not connected: the label, or the address as the agent gave it.
  auto down = sync::add_place("a1", "https://two.test");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "https://two.test/ is not reachable right now.");

  // s2 is in the agent's list but is no place of a1, and "locals" shows that "local" is matched as
  // a whole word, not as a prefix.
  for (const auto& r : std::vector<Refusal>{{"https://two.test", sync::kNotKeptThere}, {"locals", sync::kNotKeptThere}}) {
    auto refused = sync::remove_place("a1", r.place);
    ASSERT_FALSE(refused) << r.place;
    // remove_place fails with the text itself, while the error of add_place carries it in a text
    // field.
    EXPECT_EQ(refused.error(), r.text) << r.place;
  }

  // Removing "local" sends no drop message.
  const auto before = frames().size();
  auto removed = sync::remove_place("a1", "local");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(places_of("a1"), std::vector<std::string>{"https://one.test"});
  auto after = frames();
  // Compares only the frames sent since the count was taken: s1 gets the vault's changed record
  // and nothing else.
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
            std::vector<std::string>{"s1:vault_vault_put"});
  // The upper case spelling still names the place, so the refusal is about it being the last one
  // and not kNotKeptThere.
  auto last = sync::remove_place("a1", "HTTPS://ONE.TEST/");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), sync::kKeepSomewhere);
  EXPECT_EQ(places_of("a1"), std::vector<std::string>{"https://one.test"});

  // Back at "local": every revision is pushed there; then the server goes
  // with a drop message and forgets the vault.
  added = sync::add_place("a1", "local");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, Json({{"copied", 2}}));
  EXPECT_EQ(held_at("local").size(), 2u);
  removed = sync::remove_place("a1", "https://one.test");
  ASSERT_TRUE(removed) << removed.error();
  // The drop must be the last frame, whatever was sent to the server before it.
  EXPECT_EQ(frames().back(), "s1:vault_vault_drop");
  EXPECT_TRUE(held_at("s1").empty());
  EXPECT_EQ(places_of("a1"), std::vector<std::string>{"local"});
  EXPECT_TRUE(sync::sync_places_now());
}

TEST_F(PlaceEditTest, VaultsNotOwnedOrSharedAreRefused) {
  auto v = make_vault("local");
  add_vault(v, "a1", "Personal");
  auto keyset = v.keys().keyset();
  // This account is the owner and the sole member, so the refusals below come from the vault
  // having a member list, not from a lesser role or from other people in it.
  vault_core::Member me{v.session().account_public().accountId, vault_core::Role::Owner, v.session().account_public().signPub,
                        v.session().account_public().kemPub, "Me", {}};
  auto list = vault_core::Membership::sign("a1", 1, 1, v.session().account_public().accountId, {me}, {}, false, keyset);
  ASSERT_TRUE(list);
  // Has to happen before the vault is moved into the process-wide state on the next line.
  ASSERT_TRUE(v.set_membership(*list, v.session().account_public().signPub));
  state::install_unlocked_vault(std::move(v));

  for (const char* vault : {"a1", "unknown"}) {
    auto add = sync::add_place(vault, "https://one.test");
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text, sync::kOnlyOwnUnsharedAdd) << vault;
    // "local" is where a1 is kept, yet the expected text is about ownership: that check comes
    // before the one for the last place.
    auto remove = sync::remove_place(vault, "local");
    ASSERT_FALSE(remove);
    EXPECT_EQ(remove.error(), sync::kOnlyOwnUnsharedMove) << vault;
  }
  auto view = sync::places_view("a1");
  ASSERT_TRUE(view) << view.error();
  // A shared vault can still be viewed; it is the editing of its places that is refused.
  EXPECT_EQ((*view)["shared"], true);
  // The refusals are decided before anything is sent, so the servers saw no frame.
  EXPECT_TRUE(frames().empty());

  state::lock_vault();
  EXPECT_EQ(sync::places_view("a1").error(), state::kVaultLocked);
  EXPECT_EQ(sync::sync_places_now().error(), state::kVaultLocked);
}

TEST_F(PlaceEditTest, AccountAlreadyOnServerGetsOnlyMissingDevicesAndGrants) {
  auto v = make_vault("s1");
  // Listed at "local" although s1 is the home server, so s1 is not yet a place of a1 and can be
  // added below.
  add_vault(v, "a1", "Personal", std::vector<std::string>{"local"});
  // A second computer of this account, verified by the session.
  auto keyset = v.keys().keyset();
  auto other_key = vault_core::SoftwareDeviceKey::generate("de-2");
  ASSERT_TRUE(other_key);
  auto other = vault_core::DeviceRecord::certify(keyset, "de-2", v.session().account_public().accountId, other_key->public_key(),
                                                 "Other", "linux", 1700000000001);
  ASSERT_TRUE(other);
  // The list holds this computer and the second one. The server will know the first already, so a
  // put for de-2 alone shows that the two lists were compared.
  v.set_devices({v.device().record, *other});
  // The account and this computer are on the server already.
  ASSERT_TRUE(state::agent_server_send("s1", Json{{"type", "vault_account_put"},
                                           {"account", records::account_public_to_value(v.device().account)},
                                           {"device", records::device_record_to_value(v.device().record)},
                                           {"grants", Json::array()}}));
  state::install_unlocked_vault(std::move(v));
  const auto before = frames().size();

  auto added = sync::add_place("a1", "https://one.test");
  ASSERT_TRUE(added) << added.error();
  auto all = frames();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"s1:vault_device_put", "s1:vault_vault_put"}));
  auto log = agent.control({{"op", "log"}, {"path", "/api/vault/request"}});
  const auto& entries = log["entries"];
  // The two frames just compared are the last two log entries: the device put at size - 2, the
  // vault put at the back.
  EXPECT_EQ(entries[entries.size() - 2]["body"]["frame"]["device"]["deviceId"], "de-2");
  const auto& put = entries.back()["body"]["frame"];
  ASSERT_EQ(put["grants"].size(), 1u);
  EXPECT_EQ(put["grants"][0]["vault"], "a1");
}

// Goes through the refusals twice, without and with a home server, because two of the texts depend
// on whether this would be the account's first server.
TEST_F(PlaceEditTest, AccountPutRefusalsAndTheirTexts) {
  auto other = make_vault("local", "acct-other");
  // s1 is taken by another account before the loop, so both rounds meet it there.
  ASSERT_TRUE(state::agent_server_send("s1", Json{{"type", "vault_account_put"},
                                           {"account", records::account_public_to_value(other.device().account)},
                                           {"device", records::device_record_to_value(other.device().record)},
                                           {"grants", Json::array()}}));
  agent.control({{"op", "server_put"}, {"id", "s3"}, {"url", "https://three.test"}, {"connected", true}});
  for (const bool has_home : {false, true}) {
    // "s9" is not a server this test registers; what counts is that a home server is set.
    auto v = make_vault(has_home ? "s9" : "local");
    add_vault(v, "a1", "Personal");
    auto grants = sync::self_grants(v, "a1");
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);

    auto down = sync::put_account_on_server(v, "s2", *grants);
    ASSERT_FALSE(down);
    if (has_home) {
      EXPECT_NE(down.error().text.find("not reachable"), std::string::npos) << down.error();
    } else {
      EXPECT_EQ(down.error().text, sync::kFirstServerUnreachable);
    }
    auto different = sync::put_account_on_server(v, "s1", *grants);
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().text, sync::kDifferentAccount);
    // The code is checked beside the text, so callers can tell this case apart without comparing
    // wording.
    EXPECT_EQ(different.error().code, state::ErrorCode::DifferentAccount);
    agent.control({{"op", "fault_add"}, {"path", "/api/vault/request"}, {"frameType", "vault_account_put"},
                   {"kind", "refuse"}, {"error", "Vault is turned off for you on this server."}});
    auto off = sync::put_account_on_server(v, "s3", *grants);
    ASSERT_FALSE(off);
    // With a home server the server's own words are passed on; for a first server a fixed text
    // replaces them.
    EXPECT_EQ(off.error().text, has_home ? "Vault is turned off for you on this server." : sync::kTurnedOffForYou);
    auto none = sync::put_account_on_server(v, "s3", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, sync::kAccountNeedsVault);
    EXPECT_EQ(sync::put_account_on_server(v, "local", *grants).error().text, sync::kNotATelvarServer);
    agent.control({{"op", "fault_clear"}});
    // Nothing was pinned or made home.
    EXPECT_EQ(v.device().homeServer.has_value(), has_home);
    // A refused put leaves the record at revision 1, unlike a successful add_place, which took a1
    // to 3 in the first test.
    EXPECT_EQ(v.device().metas.at("a1").rev, 1u);
  }
}

}  // namespace

}  // namespace vault_place_edit_test
