/*
 * Connects the browser extension to the vault through the agent. One thread polls the agent and
 * queues its requests, worker threads take them from the queue, run_op picks the operation by
 * name, and the reply goes back under the request's id. A second thread tells the agent when the
 * vault is locked or unlocked. Saving a login takes two requests, with the secret held in a
 * pending store in between. Texts in requests and answers are wiped once the reply has been sent.
 */
#include "vault/extension/ext_relay.hpp"

#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "vault/chat/browser_grants.hpp"
#include "vault/extension/ext_agent.hpp"
#include "vault/extension/ext_capture.hpp"
#include "vault/extension/ext_logins.hpp"
#include "vault/extension/ext_pending.hpp"
#include "vault/state/spawn.hpp"
#include "vault/state/state.hpp"
#include "vault/extension/wallet.hpp"
#include "vault/records/ext_args.hpp"
#include "vault_core/json_value.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault_core/utf8.hpp"

namespace vault::extension {

namespace {

// Sleeps the whole time, resuming after signals.
void sleep_ns(long long ns) {
  // nanosleep wants the nanoseconds below one second, so 5'000'000'000 is split into 5 s and 0 ns.
  // It writes the time left back into `left`, from which the loop goes on.
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0) {
  }
}

namespace urls = vault_core::urls;

// The site of a page as the browser reads its address.
std::string site_of(const urls::PageAddress& page) { return urls::base_domain(page.host); }
std::string site_of(std::string_view page) { return site_of(urls::page_address(page)); }

std::expected<Json, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// One to three fields, as fill_field_value knows three names; it is also what refuses an unknown
// one.
std::expected<Json, std::string> op_fill(const records::ExtFillArgs& args) {
  if (args.fields.empty() || args.fields.size() > 3) return fail("Say which fields to fill.");
  return answer_login_fill(args.vault, args.id, records::page_url(args.frameUrl, args.url), args.addSite,
                           args.fields);
}

// The page stored with the capture wins over the one in the request, which serves only when the
// capture has expired. Taking the entry also drops its password, since it will not be saved.
std::expected<Json, std::string> op_never_save(const records::ExtPendingArgs& args) {
  auto taken = pending_take(captured_logins(), kCapturedLoginsTtl, args.id);
  const std::string site = site_of(taken ? taken->page : records::page_url(args.frameUrl, args.url));
  if (auto done = set_never_site(site, "save", true); !done) return std::unexpected(done.error());
  return Json{{"site", site}};
}

// Trimmed, at most `n` characters.
std::string trimmed_text(std::string_view text, std::size_t n) {
  return std::string(vault_core::utf8::first_chars(vault_core::text_case::trim_space(text), n));
}

// The username is cut to 300 characters, while a password over 1000 bytes is refused, because a
// shortened password would be a wrong one.
std::expected<Json, std::string> op_capture(const records::ExtCaptureArgs& args) {
  const urls::PageAddress page = urls::page_address(records::page_url(args.frameUrl, args.url));
  const std::string username = trimmed_text(args.username, 300);
  const std::string_view password = args.password.view();
  if (!urls::is_secure_page(page)) return fail("Telvar Vault saves logins only from secure (https) pages.");
  if (password.empty() || password.size() > 1000) return fail("There is no password to save.");
  return offer_capture(site_of(page), page.url, username, password);
}

// The capture is taken out of the store before the save, so a second request with the same id
// cannot save it again meanwhile. If the save fails it goes back under its id, and the person can
// try once more until it expires.
std::expected<Json, std::string> op_capture_save(const records::ExtCaptureSaveArgs& args) {
  const std::string& id = args.id;
  auto taken = pending_take(captured_logins(), kCapturedLoginsTtl, id);
  if (!taken) return fail("That login is gone (Telvar Vault keeps it 10 minutes).");
  CaptureSave save;
  save.mode = args.mode;
  save.vault = args.vault;
  // An empty item id stays unset, which asks for a new login instead of an update.
  if (!args.item.empty()) save.item = args.item;
  save.page = taken->page;
  save.site = site_of(taken->page);
  save.title = trimmed_text(args.title, std::string_view::npos);
  if (save.title.empty()) save.title = save.site;
  // first_chars counts characters and resize counts bytes, so its size is used: 130 two-byte
  // letters are cut to 120 letters, 240 bytes, without splitting one.
  save.title.resize(vault_core::utf8::first_chars(save.title, 120).size());
  // No username in the request means the captured one; an empty one that was sent is kept as
  // empty.
  save.username = vault_core::utf8::first_chars(
      args.username ? std::string(vault_core::text_case::trim_space(*args.username)) : taken->username, 300);
  // Only a view into `taken`, so the entry must stay in place until save_capture_to_entry has
  // returned; it is moved away after that.
  save.password = taken->password.view();
  auto saved = save_capture_to_entry(save);
  if (!saved) pending_put_back(captured_logins(), id, std::move(*taken));
  return saved;
}

// The password is stored under an id bound to this page and also sent back for display. It enters
// the vault only when op_generate_use comes with that id.
std::expected<Json, std::string> op_generate(const records::ExtGenerateArgs& args) {
  const std::string& page = records::page_url(args.frameUrl, args.url);
  if (!urls::is_secure_page(page)) return fail("Telvar Vault makes passwords only for secure (https) pages.");
  auto made = generate_site_login(args.username, page);
  if (!made) return std::unexpected(std::move(made.error()));
  // The password is copied, not moved, because the answer below still needs it. The 0 is a
  // placeholder that pending_put overwrites with the present time.
  auto id = pending_put(generated_passwords(), kGeneratedPasswordsTtl, PendingEntry{page, "", made->password, 0});
  if (!id) return std::unexpected(std::move(id.error()));
  return Json{{"id", *id},
              {"password", std::string(made->password.view())},
              {"username", made->username ? Json(*made->username) : Json(nullptr)}};
}

std::expected<Json, std::string> op_generate_use(const records::ExtGenerateUseArgs& args) {
  // Taken for good: any failure below needs a new password.
  auto taken = pending_take(generated_passwords(), kGeneratedPasswordsTtl, args.id);
  if (!taken) return fail("That password is gone. Make a new one.");
  const std::string& page = records::page_url(args.frameUrl, args.url);
  const urls::PageAddress address = urls::page_address(page);
  // Only on the exact host, scheme and port it was made for.
  const std::string origin = urls::web_origin(address);
  if (origin.empty() || origin != urls::web_origin(taken->page) || !urls::is_secure_page(address)) {
    return fail("That password was made for another site.");
  }
  auto saved = save_signup_capture(address.host, page, site_of(address), trimmed_text(args.username, 300),
                                   taken->password.view());
  // The password is returned only after the login is saved, so the page is not given one that the
  // vault does not hold.
  if (!saved) return std::unexpected(std::move(saved.error()));
  return Json{{"password", std::string(taken->password.view())}, {"title", saved->title}, {"updated", saved->updated}};
}

// `mutex` guards all the other members. `idle` counts threads not running a request, including
// those just started that have yet to reach the queue.
struct Workers {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Json> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

Workers& workers() {
  static Workers* w = new Workers();  // used by detached threads to the end
  return *w;
}

void worker_loop() {
  Workers& w = workers();
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.ready.wait(lock, [&] { return !w.queue.empty(); });
    Json request = std::move(w.queue.front());
    w.queue.pop_front();
    // submit_extension_request already counted a new thread as idle, so even its first request
    // lowers the number.
    --w.idle;
    // The request runs without the mutex; otherwise the workers would take turns and new requests
    // could not be queued.
    lock.unlock();
    handle_extension_request(std::move(request));
    lock.lock();
    ++w.idle;
  }
}

// The operation with its arguments read once into its record.
std::expected<Json, std::string> run_op(const std::string& op, Json& args) {
  using namespace records;
  // Answered without opening the vault, so it works while the vault is locked too.
  if (op == "status") return Json{{"state", extension_lock_state()}};
  if (op == "lock") {
    state::lock_vault(std::nullopt);
    return Json::object();
  }
  if (op == "match") return matching_logins_view(ext_args<ExtPageArgs>(args));
  if (op == "search") return query_logins_view(ext_args<ExtPageArgs>(args));
  if (op == "fill") return op_fill(ext_args<ExtFillArgs>(args));
  if (op == "copy") {
    const auto a = ext_args<ExtCopyArgs>(args);
    return copy_login_field(a.vault, a.id, a.field);
  }
  if (op == "add_site") {
    const auto a = ext_args<ExtAddSiteArgs>(args);
    // Any scope but "host" becomes "site", so "once" cannot reach the check, where it would add
    // nothing.
    return add_page_site_to_login(a.vault, a.id, a.url, a.scope == "host" ? "host" : "site");
  }
  if (op == "capture") return op_capture(ext_args<ExtCaptureArgs>(args));
  if (op == "capture_save") return op_capture_save(ext_args<ExtCaptureSaveArgs>(args));
  if (op == "capture_dismiss") {
    (void)pending_take(captured_logins(), kCapturedLoginsTtl, ext_args<ExtPendingArgs>(args).id);
    return Json::object();
  }
  if (op == "never_save") return op_never_save(ext_args<ExtPendingArgs>(args));
  if (op == "set_site") return apply_set_site(ext_args<ExtSetSiteArgs>(args));
  if (op == "site_prefs") return never_lists_view();
  if (op == "cards") return page_cards_view(ext_args<ExtPageArgs>(args));
  if (op == "card_fill") return answer_card_fill(ext_args<ExtCardFillArgs>(args));
  if (op == "identities") return identities_view();
  if (op == "identity_fill") return answer_identity_fill(ext_args<ExtIdentityFillArgs>(args));
  if (op == "generate") return op_generate(ext_args<ExtGenerateArgs>(args));
  if (op == "generate_use") return op_generate_use(ext_args<ExtGenerateUseArgs>(args));
  return fail(kUnknownExtensionRequest);
}

}  // namespace

// Takes its own copy of the arguments, as run_op may move texts out of them and the rest is wiped
// here.
std::expected<Json, std::string> run_extension_op(const std::string& op, Json args) {
  auto answer = run_op(op, args);
  // What the record did not take.
  vault_core::json::wipe_texts(args);
  return answer;
}

// Every request is answered, a failed one with its error text. The wiping must follow the reply,
// which still reads the answer.
void handle_extension_request(Json request) {
  auto r = records::ext_args<records::ExtRequest>(request);
  // The bounds are the lengths of the known names: "lock" has 4 letters and "capture_dismiss" 15.
  // An unknown name within them gets the same refusal from run_op.
  auto answer = r.op.size() >= 4 && r.op.size() <= 15 ? run_extension_op(r.op, std::move(r.args))
                                                      : fail(kUnknownExtensionRequest);
  if (answer) {
    (void)agent_ext_reply(r.requestId, true, *answer, "");
    // Fills, codes, generated passwords and card fields.
    vault_core::json::wipe_texts(*answer);
  } else {
    (void)agent_ext_reply(r.requestId, false, nullptr, answer.error());
  }
  // A captured password, among others.
  vault_core::json::wipe_texts(r.args);
  vault_core::json::wipe_texts(request);
}

void submit_extension_request(Json request) {
  Workers& w = workers();
  std::lock_guard lock(w.mutex);
  w.queue.push_back(std::move(request));
  // A thread is added only when more requests wait than threads are free. With one idle, the first
  // request starts none; a second that arrives before the first is taken makes 2 waiting against 1
  // idle and starts another. At kExtensionWorkers, requests wait in the queue.
  if (w.idle < w.queue.size() && w.threads < kExtensionWorkers) {
    ++w.threads;
    ++w.idle;
    state::spawn_detached(worker_loop);
  }
  w.ready.notify_one();
}

// Holds the state lock just for the reading, so the vault may change right after.
std::string extension_lock_state() {
  auto guard = state::lock_vault_state();
  return guard->unlocked ? "unlocked" : "locked";
}

std::string report_extension_state_once(const std::string& last) {
  const std::string state = extension_lock_state();
  if (state == last) return last;
  // A report that fails returns the old state, so the next round sees a difference and sends it
  // again.
  return agent_ext_state(state) ? state : last;
}

// Only queues the requests, so a slow one does not hold up the next poll. False means the agent
// gave no answer, which makes the caller pause.
bool poll_extension_once() {
  auto requests = agent_ext_next(extension_lock_state());
  if (!requests) return false;
  for (auto& r : *requests) {
    if (r.value) {
      // One that could not be read is refused by its id; without an id there is nothing to reply
      // to, and it is passed over.
      submit_extension_request(std::move(*r.value));
    } else if (!r.id.empty()) {
      // The others of its batch are answered as usual.
      (void)agent_ext_reply(r.id, false, nullptr, "Telvar Vault could not read this request: " + r.error + ".");
    }
  }
  return true;
}

void start_extension_threads() {
  state::spawn_detached([] {
    // Empty differs from both states, so the first round always reports.
    std::string last;
    for (;;) {
      last = report_extension_state_once(last);
      sleep_ns(700'000'000);
    }
  });
  state::spawn_detached([] {
    for (;;) {
      // After a successful poll the next starts at once; only a failed one waits five seconds.
      if (!poll_extension_once()) sleep_ns(5'000'000'000);
    }
  });
}

// Starts nothing itself; the two threads begin when the registered function is run.
void register_extension_relay() {
  state::register_background_thread(state::BackgroundThread::ExtensionRelay, [](state::AppHandle&) { start_extension_threads(); });
}

}  // namespace vault::extension
