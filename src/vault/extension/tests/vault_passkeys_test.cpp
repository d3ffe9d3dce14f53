// The passkey socket with a test companion: set-up, the peer check, the line
// protocol and its limits, registering and signing in with the owner's
// confirmation; and the passkey bodies' last-use notes and identities.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dev_agent.hpp"
#include "owner_double.hpp"
#include "passkey_companion.hpp"
#include "vault/state/log.hpp"
#include "vault/extension/passkeys.hpp"
#include "vault/sync/save.hpp"
#include "vault_core/b64.hpp"

namespace vault_passkeys_test {

namespace {

using namespace vault;
using nlohmann::json;
using vault_core::Bytes;
using vault_core::ByteView;

// Turns raw bytes into the text form used in requests and replies, so a test can compare a reply
// field with bytes it holds itself.
std::string b64url(const Bytes& bytes) { return vault_core::b64::encode_url(ByteView(bytes)); }
// The hash has to be exactly 32 bytes long, the size of a SHA-256 digest: the same field made from
// 31 bytes is answered with "bad client data hash".
const std::string kHash = b64url(Bytes(32, 7));
const std::string kHandle = b64url(Bytes{1, 2, 3, 4});

// Leaves out excludeCredentials; a test that needs the list adds it to the returned object.
json register_request(const std::string& rp) {
  return {{"op", "register"}, {"rpId", rp}, {"userName", "alice"}, {"userHandle", kHandle}, {"clientDataHash", kHash}};
}
// With the default argument the request carries an empty allowCredentials array, which leaves the
// choice open to any passkey stored for the site. Ids given here narrow it to those credentials.
json assert_request(const std::string& rp, std::vector<std::string> allow = {}) {
  return {{"op", "assert"}, {"rpId", rp}, {"clientDataHash", kHash}, {"allowCredentials", allow}};
}

// Collects log lines while it lives. The constructor swaps in a sink that points at this object
// and keeps the one it replaced; the destructor body puts that one back before the members are
// destroyed, so no line is sent to a dead object.
class LogCapture {
 public:
  LogCapture() : old_(state::set_log_sink([this](std::string_view line) {
                   std::lock_guard lock(mutex_);
                   lines_.emplace_back(line);
                 })) {}
  ~LogCapture() { state::set_log_sink(old_); }
  // Returns a copy taken under the lock, so the caller can walk it while further lines are still
  // being logged.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Must stay the last member. Its initializer installs the sink, and members are built in
  // declaration order, so the mutex and the vector already exist when the first line arrives.
  state::LogSink old_;
};

class PasskeySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
    // half-built fixture.
    ASSERT_TRUE(agent.ready());
    // The vault id "a1" is the one the item lookups below use.
    test_support::install_test_vault({{"a1", "Personal"}});
    ASSERT_TRUE(companion.listen());
  }
  // The companion stops first, so that no request is being served while the vault state under it
  // is reset.
  void TearDown() override {
    companion.stop();
    state::reset_vault_state_for_tests();
  }

  // Reads the stored item straight from the session, past the socket. The vault has to be
  // unlocked, as the guard is used without a check. The function returns a value, so it can't use
  // ASSERT; a missing item is reported and an empty one returned.
  static vault_core::item::Item item_of(const std::string& id) {
    auto guard = state::unlocked_vault(state::Activity::Unchanged);
    auto current = (*guard)->session().item("a1", id);
    EXPECT_TRUE(current);
    return current ? current->resolved.item : vault_core::item::Item{};
  }

  test_support::DevAgent agent;
  test_support::OwnerScope owner;
  // The short time-out keeps the tests with a silent or unfinished request quick, since those wait
  // it out in full.
  test_support::PasskeyCompanion companion{std::chrono::milliseconds(300)};
};

TEST_F(PasskeySocketTest, StatusAndMalformedRequests) {
  EXPECT_EQ(companion.ask({{"op", "status"}}), json({{"unlocked", true}}));

  // "unknown request" is for a well-formed object whose op isn't known, and the match is
  // case-sensitive: "Status" is not "status". Text that can't be read as a request at all gets
  // "bad request".
  const std::pair<std::string, std::string> cases[] = {
      {"{\"op\":\"Status\"}\n", "unknown request"},
      {"not json\n", "bad request"},
      {"{\"rpId\":\"example.com\"}\n", "bad request"},     // no op
      {"{\"op\":\"status\"} x\n", "bad request"},          // trailing text
      {"{\"op\":\"status\",\"rpId\":\"\xff\"}\n", "bad request"},  // not UTF-8
  };
  for (const auto& [line, error] : cases) {
    // Compares the exact bytes of the reply: compact JSON on one line, ended by a newline.
    EXPECT_EQ(companion.send_raw(line), json({{"error", error}}).dump() + "\n") << line;
  }
  // Status is still answered when the vault is locked, and asking for it neither unlocks the vault
  // nor prompts the owner.
  state::lock_vault();
  EXPECT_EQ(companion.send_raw("{\"op\":\"status\"}\n"), "{\"unlocked\":false}\n");
  EXPECT_TRUE(owner.owner->reasons().empty());
}

TEST_F(PasskeySocketTest, LineLimitAndSilentCaller) {
  const std::string head = "{\"op\":\"status\"}";
  // The limit counts the newline. The head is 15 bytes, so 65536 - 15 - 1 = 65520 spaces are added
  // and the newline brings the line to 65536. Spaces after the object are plain JSON whitespace,
  // so the padded line still parses.
  const std::string fits = head + std::string(extension::kPasskeyLineLimit - head.size() - 1, ' ') + "\n";
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(json::parse(companion.send_raw(fits)), json({{"unlocked", true}}));
  // One leading space makes 65537 bytes, one over the limit. The JSON would still be valid, so the
  // length alone causes the refusal.
  EXPECT_EQ(json::parse(companion.send_raw(" " + fits)), json({{"error", "bad request"}}));
  // Connected and silent: answered once the receive time-out passes.
  EXPECT_EQ(json::parse(companion.send_raw("")), json({{"error", "bad request"}}));
  // The start of a request without its newline gets the same answer as silence.
  EXPECT_EQ(json::parse(companion.send_raw("{\"op\":")), json({{"error", "bad request"}}));
}

TEST_F(PasskeySocketTest, ForeignCallerIsRefusedAndLogged) {
  LogCapture log;
  // The connection is made from the test process itself, not through the companion, so the caller
  // is a different program even though the path and the request are right.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, companion.path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "{\"op\":\"status\"}\n";
  // The refusal may be written and the socket closed before the request
  // goes out (the caller is checked on connect): a failed send is no fault.
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The reply may come in several pieces, so it is gathered until recv reports the end of the
  // stream. That relies on the listener closing the connection after its answer.
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply, "{\"error\":\"Only Telvar Vault's AutoFill extension may ask for passkeys.\"}\n");
  // The caller gets only the general refusal; the particular reason goes to the log, in exactly
  // one line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[vault] passkeys: refused a caller: the caller is not Telvar Vault's AutoFill extension"});
  // The companion is still served after the refusal.
  EXPECT_EQ(companion.ask({{"op", "status"}}), json({{"unlocked", true}}));
}

// The companion's own program, but with other code loaded into it or under a
// debugger: refused, and the caller is logged.
TEST_F(PasskeySocketTest, CompanionWithOtherCodeInItIsRefused) {
  LogCapture log;
  const std::string refused = "{\"error\":\"Only Telvar Vault's AutoFill extension may ask for passkeys.\"}\n";
  // An assertion, unlike a status request, would prompt the owner if it got through. The empty
  // list of reasons at the end therefore shows that the caller check comes before the prompt.
  const std::string assertion = assert_request("example.com").dump() + "\n";
  // Both variables make the dynamic loader bring an extra library into the program at start. The
  // library itself is an ordinary one: its being loaded this way is what counts.
  for (const char* preload : {"LD_PRELOAD=libm.so.6", "LD_AUDIT=libm.so.6"}) {
    EXPECT_EQ(companion.send_from(assertion, {preload}, false), refused) << preload;
  }
  // An empty preload list loads nothing.
  EXPECT_EQ(companion.send_from("{\"op\":\"status\"}\n", {"LD_PRELOAD="}, false), "{\"unlocked\":true}\n");
  // The last argument asks for the child to be traced. The result is empty where the system
  // doesn't permit that, and the checks that depend on it are then left out.
  const auto traced = companion.send_from(assertion, {}, true);
  if (traced) {
    EXPECT_EQ(*traced, refused);
  }
  // One line for each of the two preload variables, in order. The request with the empty preload
  // list must add none, since the whole log is compared.
  std::vector<std::string> want(2, "[vault] passkeys: refused a caller: the caller was started with other libraries "
                                   "loaded into it");
  if (traced) want.push_back("[vault] passkeys: refused a caller: the caller is being traced");
  EXPECT_EQ(log.lines(), want);
  EXPECT_TRUE(owner.owner->reasons().empty());
  // Skipping comes last, so that every check that doesn't need tracing has run by then.
  if (!traced) GTEST_SKIP() << "this system does not let a test trace its child";
}

// A companion that connects and sends nothing holds no other: the next one
// is answered while the silent one still waits for its time-out.
TEST_F(PasskeySocketTest, ASilentConnectionHoldsNoOther) {
  // The fixture's companion has too short a time-out for this test, so one with ten seconds takes
  // its place.
  companion.stop();
  test_support::PasskeyCompanion slow{std::chrono::seconds(10)};
  ASSERT_TRUE(slow.listen());
  std::atomic<bool> silent_answered{false};
  std::thread silent([&] {
    (void)slow.send_raw("");
    // Set only once send_raw has returned, that is, when the silent connection has been answered
    // or ended.
    silent_answered = true;
  });
  // Let it connect first (for the check, not for the answer).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Asked about 300 ms into the silent connection's ten seconds. If connections were served one
  // after another, this answer would come only after that time-out, and the flag below would
  // already be set.
  EXPECT_EQ(slow.ask({{"op", "status"}}), json({{"unlocked", true}}));
  EXPECT_FALSE(silent_answered.load()) << "the silent connection was served first";
  // Has to come before the join, which would otherwise wait for the rest of the ten seconds.
  slow.stop();  // ends the silent connection
  silent.join();
}

TEST_F(PasskeySocketTest, RegisterWithWwwThenSignIn) {
  const json made = companion.ask(register_request("www.example.com"));
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string credential = made["credentialId"];
  // Credential ids are sent without padding.
  EXPECT_EQ(credential.find('='), std::string::npos);
  EXPECT_FALSE(made["attestationObject"].get<std::string>().empty());

  const auto item = item_of(made["item"]);
  EXPECT_EQ(item.kind, vault_core::item::Kind::Passkey);
  EXPECT_EQ(item.get("rpId"), "www.example.com");
  EXPECT_EQ(item.get("title"), "example.com");
  EXPECT_EQ(item.get("urls"), "https://example.com");
  EXPECT_EQ(item.get("username"), "alice");

  // Padded ids decode to the same bytes.
  const json signed_in = companion.ask(assert_request("www.example.com", {"AAAA", credential + "=="}));
  ASSERT_EQ(signed_in.value("ok", false), true) << signed_in.dump();
  EXPECT_EQ(signed_in["credentialId"], credential);
  EXPECT_EQ(signed_in["userHandle"], kHandle);
  // 32 bytes of relying party hash, 1 of flags and 4 of counter make 37, so nothing else is
  // attached to a sign-in.
  EXPECT_EQ(vault_core::b64::decode_url(signed_in["authenticatorData"].get<std::string>())->size(), 37u);

  EXPECT_EQ(companion.ask(assert_request("example.com")),
            json({{"error", "Telvar Vault has no passkey for example.com."}}));
  EXPECT_EQ(owner.owner->reasons(), (std::vector<std::string>{"save a passkey for www.example.com",
                                                              "sign in to www.example.com",
                                                              "sign in to example.com"}));

  // A second passkey for a listed credential is refused before any prompt.
  json again = register_request("www.example.com");
  // The braces make a JSON array with one element, not a plain string.
  again["excludeCredentials"] = {credential};
  EXPECT_EQ(companion.ask(again),
            json({{"error", "Telvar Vault already has a passkey for this account on this site."}}));
  // Still the three prompts from above; the refused registration added none.
  EXPECT_EQ(owner.owner->reasons().size(), 3u);
}

TEST_F(PasskeySocketTest, RequestsRefusedBeforeThePrompt) {
  json bad_handle = register_request("example.com");
  bad_handle["userHandle"] = "***";
  json short_hash = register_request("example.com");
  // One byte short of the required 32.
  short_hash["clientDataHash"] = b64url(Bytes(31, 1));
  json bad_id = assert_request("example.com");
  // A single credentialId in an assertion is checked as strictly as the entries of the allow list.
  bad_id["credentialId"] = "not base64url!";
  const std::pair<json, std::string> cases[] = {
      {bad_handle, "bad user id"},
      {short_hash, "bad client data hash"},
      {bad_id, "bad credential id"},
  };
  for (const auto& [request, error] : cases) EXPECT_EQ(companion.ask(request), json({{"error", error}})) << request;
  EXPECT_TRUE(owner.owner->reasons().empty());
}

TEST_F(PasskeySocketTest, IdListsThatDoNotDecodeAreRefused) {
  const json made = companion.ask(register_request("example.com"));
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  const std::string credential = made["credentialId"];
  // Registering has already prompted once, so the refusals below are measured against this count
  // and not against zero.
  const auto prompts = owner.owner->reasons().size();

  // An allow list naming only ids that do not read would otherwise allow
  // every passkey of the site.
  for (const std::vector<std::string>& allow : std::vector<std::vector<std::string>>{
           {"!!not base64!!"}, {credential, "!!not base64!!"}, {"@@"}, {""}, {" = "}}) {
    // One unreadable entry refuses the whole request, even next to a good id as in the second
    // list; it isn't just dropped.
    EXPECT_EQ(companion.ask(assert_request("example.com", allow)), json({{"error", "bad credential id"}}))
        << json(allow).dump();
  }
  json excluded = register_request("example.com");
  excluded["excludeCredentials"] = {"!!not base64!!"};
  EXPECT_EQ(companion.ask(excluded), json({{"error", "bad credential id"}}));
  EXPECT_EQ(owner.owner->reasons().size(), prompts);

  // Standard base64 names the same id as base64url.
  std::string standard = credential;
  // The two alphabets differ in two characters only: "-" stands for "+" and "_" for "/". A
  // credential that has neither passes through unchanged.
  std::ranges::replace(standard, '-', '+');
  std::ranges::replace(standard, '_', '/');
  const json signed_in = companion.ask(assert_request("example.com", {standard}));
  ASSERT_EQ(signed_in.value("ok", false), true) << signed_in.dump();
  EXPECT_EQ(signed_in["credentialId"], credential);
  // The exclude list reads both alphabets too, so an existing passkey is found whichever form the
  // id comes in.
  excluded["excludeCredentials"] = {standard};
  EXPECT_EQ(companion.ask(excluded),
            json({{"error", "Telvar Vault already has a passkey for this account on this site."}}));
}

TEST_F(PasskeySocketTest, RelyingPartyIdIsCheckedBeforeAnyPrompt) {
  // The explicit length of 12 keeps the zero byte: 3 characters, the zero and 8 more; without it
  // the string would end at "exa". U+202E reverses the text shown after it, which could make a
  // prompt name another site. Upper case is refused, not folded, and 64 letters are one more than
  // a DNS label may have.
  for (const std::string& rp : {std::string("example.com\u202Egro.evil"), std::string("exa\0mple.com", 12),
                               std::string("Example.com"), std::string(""), std::string("a..b"),
                               std::string("-a.com"), std::string("a-.com"), std::string("example.com."),
                               std::string("ex ample.com"), std::string(64, 'a') + ".com"}) {
    // Dumping through JSON shows the zero byte as an escape in a failure message.
    SCOPED_TRACE(json(rp).dump());
    EXPECT_EQ(companion.ask(register_request(rp)), json({{"error", "bad relying party id"}}));
    EXPECT_EQ(companion.ask(assert_request(rp)), json({{"error", "bad relying party id"}}));
  }
  EXPECT_TRUE(owner.owner->reasons().empty());
  // An internationalised name in its ASCII form passes the check, gets as far as the prompt and
  // fails only because nothing is stored for it.
  EXPECT_EQ(companion.ask(assert_request("xn--bcher-kva.example")),
            json({{"error", "Telvar Vault has no passkey for xn--bcher-kva.example."}}));
  EXPECT_EQ(owner.owner->reasons(), std::vector<std::string>{"sign in to xn--bcher-kva.example"});
}

TEST_F(PasskeySocketTest, OneRequestLinePerConnection) {
  const std::string status = "{\"op\":\"status\"}\n";
  // Anything after the first newline spoils the whole connection: there is one error line and no
  // answer to the valid first request.
  EXPECT_EQ(companion.send_raw(status + status), "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(companion.send_raw(status + "x"), "{\"error\":\"bad request\"}\n");
  EXPECT_EQ(companion.send_raw(status), "{\"unlocked\":true}\n");
}

TEST_F(PasskeySocketTest, OwnerDeclinesOrVaultLocked) {
  owner.owner->confirm = false;
  const json declined = companion.ask(register_request("example.com"));
  ASSERT_TRUE(declined.contains("error"));
  EXPECT_EQ(declined["error"], vault_native::Error::cancelled().text());
  // Declining must leave nothing behind, not even a partly saved item.
  EXPECT_TRUE(state::unlocked_vault(state::Activity::Unchanged).value()->session().items("a1").empty());

  // Locked without an owner unlock set up: the answer says so.
  state::lock_vault();
  const json locked = companion.ask(register_request("example.com"));
  ASSERT_TRUE(locked.contains("error"));
  // Only the start is compared, as the rest of the text gives the reason why unlocking didn't
  // work.
  EXPECT_TRUE(locked["error"].get<std::string>().starts_with("Telvar Vault is locked: ")) << locked;
}

TEST(PasskeyListenerSetUp, CompanionAbsentStaleAndTakenSockets) {
  // This test has no fixture, so it clears whatever state earlier tests left. No vault is
  // installed afterwards, which is why the status replies below say unlocked is false.
  state::reset_vault_state_for_tests();
  LogCapture log;
  {
    // With the companion absent, listening fails quietly: no directory is made and nothing is
    // logged.
    test_support::PasskeyCompanion absent(std::chrono::seconds(10), false);
    EXPECT_FALSE(absent.listen());
    EXPECT_FALSE(std::filesystem::exists(absent.home() / "run" / "telvar-vault"));
  }
  EXPECT_TRUE(log.lines().empty());

  test_support::PasskeyCompanion first;
  const auto path = first.home() / "run" / "telvar-vault" / extension::kDefaultAppGroup / "passkeys.sock";
  // A socket file left by a crashed run.
  std::filesystem::create_directories(path.parent_path());
  // bind creates the socket file, and closing the descriptor doesn't remove it. What remains is a
  // file nobody listens on, which would make a plain bind to the same path fail.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  ASSERT_TRUE(first.listen());
  EXPECT_EQ(first.path(), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains lets only the owning user read or write the
  // socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(first.ask({{"op", "status"}}), json({{"unlocked", false}}));

  // Another process serving the socket: the second start does not take it over.
  auto second = extension::PasskeyListener::start(nullptr, first.options());
  EXPECT_EQ(second, nullptr);
  // Other lines (the first listener's own) may come in between.
  std::vector<std::string> lines;
  // Keeps just the failures to listen, so the count below also shows that the stale file from
  // before caused none.
  for (const auto& l : log.lines())
    if (l.find("could not listen on") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vault] passkeys: could not listen on " + path.string() + ": Address already in use");
  // The failed second start must not have removed or replaced the socket file: the first listener
  // still answers on it.
  EXPECT_EQ(first.ask({{"op", "status"}}), json({{"unlocked", false}}));

  ::setenv("TELVAR_VAULT_APP_GROUP", "../elsewhere", 1);
  // The group name becomes a directory in the path, so a value that would climb out of it gives no
  // path at all. Dots inside a name, as in "team.group", are fine.
  EXPECT_FALSE(extension::passkey_socket_path().has_value());
  ::setenv("TELVAR_VAULT_APP_GROUP", "team.group", 1);
  EXPECT_EQ(extension::passkey_socket_path().value(), first.home() / "run" / "telvar-vault" / "team.group" / "passkeys.sock");
  ::unsetenv("TELVAR_VAULT_APP_GROUP");
}

// Calls the passkey functions directly, without the socket, the caller check or an owner prompt,
// so these tests see only what is stored and what is returned.
class PasskeyBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.ready());
    test_support::install_test_vault({{"a1", "Personal"}});
  }
  void TearDown() override { state::reset_vault_state_for_tests(); }

  // Creates a passkey with the fixed user handle {9, 9}, saves it the way a registration would,
  // and returns the id of the new item. A failed save is reported and gives an empty id.
  static std::string store(const std::string& rp, const std::string& user) {
    auto made = vault_core::webauthn::create(rp, user, ByteView(Bytes{9, 9}), true);
    EXPECT_TRUE(made);
    records::Request request;
    request.rpId = rp;
    auto saved = extension::save_passkey_item(request, made->passkey);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->front() : std::string();
  }
  // The revision count serves as a measure of writes: it goes up when the item is saved and stays
  // put when it isn't. The item has to exist and the vault has to be unlocked.
  static std::uint64_t revisions(const std::string& id) {
    return state::unlocked_vault(state::Activity::Unchanged).value()->session().item("a1", id)->revision_count;
  }
  // Writes a chosen lastUsed value into an item. The change carries over all the current fields
  // with their kinds and then sets the one. This is itself a save, so a caller must read the
  // revision count after it, not before.
  static void set_last_used(const std::string& id, const std::string& value) {
    auto guard = state::unlocked_vault(state::Activity::Unchanged).value();
    auto current = guard->session().item("a1", id);
    sync::ItemChange c;
    c.vault = "a1";
    c.item = id;
    c.kind = vault_core::item::Kind::Passkey;
    for (const auto& [name, field] : current->resolved.item.fields)
      c.fields.emplace(name, std::pair{vault_core::SecureString(field.v.view()), std::optional(field.k)});
    c.fields["lastUsed"] = {vault_core::SecureString(value), std::nullopt};
    ASSERT_TRUE(sync::save_items(*guard, {std::move(c)}));
  }
  // Finds the credential id that belongs to an item id; empty if no stored passkey matches.
  static Bytes credential(const std::string& id) {
    auto guard = state::unlocked_vault(state::Activity::Unchanged).value();
    for (auto& row : extension::collect_passkeys(*guard))
      if (row.item == id) return row.passkey.credentialId;
    return {};
  }

  test_support::DevAgent agent;
  test_support::TempHome home;
};

TEST_F(PasskeyBodiesTest, PicksByRelyingPartyAndAllowedIds) {
  const std::string first = store("example.com", "alice");
  const std::string second = store("example.com", "bob");
  records::Request request;
  request.rpId = "example.com";
  const Bytes hash(32, 1);

  auto any = extension::sign_passkey_assertion(request, {}, ByteView(hash));
  ASSERT_TRUE(any) << any.error();
  // Both passkeys fit the site, and the one with the smaller item id wins. Item ids need not
  // follow the order of saving, hence the min and not simply the first.
  EXPECT_EQ((*any)["credentialId"], b64url(credential(std::min(first, second))));

  // The listed id that isn't stored is passed over, and the allow list decides even where the
  // default choice would be the other passkey.
  auto picked = extension::sign_passkey_assertion(request, {Bytes{0}, credential(second)}, ByteView(hash));
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["credentialId"], b64url(credential(second)));

  // A list with no match is an error; it doesn't fall back to the site's other passkeys.
  EXPECT_EQ(extension::sign_passkey_assertion(request, {Bytes{0}}, ByteView(hash)).error(),
            "Telvar Vault has no passkey for example.com.");
  EXPECT_FALSE(extension::sign_passkey_assertion(request, {}, ByteView(Bytes(31, 1))));

  EXPECT_EQ(extension::has_listed_passkey({credential(first)}), true);
  EXPECT_EQ(extension::has_listed_passkey({Bytes{0}}), false);
  // Here an empty list means nothing is excluded, so the answer is false, whereas an empty allow
  // list for signing admits any passkey of the site.
  EXPECT_EQ(extension::has_listed_passkey({}), false);
}

TEST_F(PasskeyBodiesTest, LastUseIsNotedAtMostDaily) {
  const std::string id = store("example.com", "alice");
  records::Request request;
  request.rpId = "example.com";
  const Bytes hash(32, 1);
  // An ASSERT in a lambda leaves only the lambda, so after a failed signing the test carries on to
  // the revision check.
  const auto sign = [&] { ASSERT_TRUE(extension::sign_passkey_assertion(request, {}, ByteView(hash))); };

  std::uint64_t count = revisions(id);
  sign();  // never used: noted
  EXPECT_EQ(revisions(id), ++count);
  sign();  // used just now: not noted
  EXPECT_EQ(revisions(id), count);

  // A day is 86,400,000 ms, so this lies 172,800,000 ms back, well past the daily limit.
  const std::uint64_t two_days_ago = state::now_ms() - 2 * 86'400'000;
  // The stored form is a number with a leading plus sign. A value that doesn't read as one, like
  // "12ab", is treated as out of date and overwritten, so it can't block the note for good.
  for (const std::string& stale : {"+" + std::to_string(two_days_ago), std::string("12ab")}) {
    set_last_used(id, stale);
    count = revisions(id);
    sign();
    EXPECT_EQ(revisions(id), count + 1) << stale;
    // The second signing shows that the first left a readable, current time: no further revision
    // is made.
    sign();
    EXPECT_EQ(revisions(id), count + 1) << stale;
  }
  // One hour, 3,600,000 ms, is within the day, so signing leaves the item untouched.
  set_last_used(id, "+" + std::to_string(state::now_ms() - 3'600'000));
  count = revisions(id);
  sign();
  EXPECT_EQ(revisions(id), count);
}

TEST_F(PasskeyBodiesTest, IdentitiesAndLockedBodies) {
  const std::string named = store("example.com", "alice");
  const std::string unnamed = store("www.shop.example", "");
  auto ids = extension::collect_passkey_identities();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  // The order of the identities isn't relied on; each is recognised by its record identifier, the
  // vault id and the item id joined by a slash.
  for (const auto& identity : *ids) {
    if (identity.recordIdentifier == "a1/" + named) {
      EXPECT_EQ(identity.userName, "alice");
    } else {
      EXPECT_EQ(identity.recordIdentifier, "a1/" + unnamed);
      EXPECT_EQ(identity.relyingPartyIdentifier, "www.shop.example");
      // With no user name stored, the relying party id stands in for it, so the entry still has
      // something to show.
      EXPECT_EQ(identity.userName, "www.shop.example");
      EXPECT_EQ(identity.userHandle, (Bytes{9, 9}));
    }
  }

  state::lock_vault();
  // A locked vault gives an error, not an empty list or false, so a caller can tell "nothing
  // stored" from "could not look".
  EXPECT_EQ(extension::collect_passkey_identities().error(), state::kVaultLocked);
  EXPECT_EQ(extension::has_listed_passkey({Bytes{1}}).error(), state::kVaultLocked);
}

}  // namespace

}  // namespace vault_passkeys_test
