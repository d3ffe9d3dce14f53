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
#include "vault_core/json_value.hpp"
#include "vault_core/text_case.hpp"
#include "vault_core/urls.hpp"
#include "vault/state/json_args.hpp"

namespace vault {

namespace {

// Sleeps the whole time, resuming after signals.
void sleep_ns(long long ns) {
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0) {
  }
}

// The host of a page as the browser reads its address.
std::string host_of(std::string_view page) {
  return vault_core::urls::split_url(vault_core::urls::fill_address(page)).first;
}
std::string site_of(std::string_view page) { return vault_core::urls::base_domain(host_of(page)); }

std::expected<Json, std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::expected<Json, std::string> op_fill(const Json& args) {
  const Json& raw = value_arg(args, "fields");
  const auto fields = json_string_list(raw);
  if (!raw.is_array() || fields.empty() || fields.size() > 3) return fail("Say which fields to fill.");
  return answer_login_fill(text_arg(args, "vault"), text_arg(args, "id"), page_url_arg(args),
                           text_arg(args, "addSite"), fields);
}

std::expected<Json, std::string> op_never_save(const Json& args) {
  auto taken = pending_take(captured_logins(), kCapturedLoginsTtl, text_arg(args, "id"));
  const std::string site = site_of(taken ? taken->page : page_url_arg(args));
  if (auto done = set_never_site(site, "save", true); !done) return std::unexpected(done.error());
  return Json{{"site", site}};
}

// Trimmed, at most `n` characters.
std::string trimmed_text(std::string_view text, std::size_t n) {
  return first_chars(vault_core::text_case::trim_space(text), n);
}

std::expected<Json, std::string> op_capture(const Json& args) {
  const std::string address = page_url_arg(args);
  const std::string page = vault_core::urls::fill_address(address);
  const std::string username = trimmed_text(text_arg(args, "username"), 300);
  const Json& raw = value_arg(args, "password");
  const std::string_view password = raw.is_string() ? std::string_view(raw.get_ref<const std::string&>()) : "";
  if (!is_secure_page(address) || !is_secure_page(page)) {
    return fail("Telvar Vault saves logins only from secure (https) pages.");
  }
  if (password.empty() || password.size() > 1000) return fail("There is no password to save.");
  return offer_capture(site_of(page), page, username, password);
}

std::expected<Json, std::string> op_capture_save(const Json& args) {
  const std::string id = text_arg(args, "id");
  auto taken = pending_take(captured_logins(), kCapturedLoginsTtl, id);
  if (!taken) return fail("That login is gone (Telvar Vault keeps it 10 minutes).");
  CaptureSave save;
  save.mode = text_arg(args, "mode");
  save.vault = text_arg(args, "vault");
  if (std::string item = text_arg(args, "item"); !item.empty()) save.item = std::move(item);
  save.page = taken->page;
  save.site = site_of(taken->page);
  save.title = trimmed_text(text_arg(args, "title"), std::string_view::npos);
  if (save.title.empty()) save.title = save.site;
  save.title = first_chars(save.title, 120);
  const Json& name = value_arg(args, "username");
  save.username = first_chars(name.is_string() ? std::string(vault_core::text_case::trim_space(name.get<std::string>()))
                                               : taken->username,
                              300);
  save.password = taken->password.view();
  auto saved = save_capture_to_entry(save);
  if (!saved) pending_put_back(captured_logins(), id, std::move(*taken));
  return saved;
}

std::expected<Json, std::string> op_generate(const Json& args) {
  const std::string page = page_url_arg(args);
  if (!is_secure_page(page)) return fail("Telvar Vault makes passwords only for secure (https) pages.");
  auto made = generate_site_login(bool_arg(args, "username", false), page);
  if (!made) return std::unexpected(std::move(made.error()));
  auto id = pending_put(generated_passwords(), kGeneratedPasswordsTtl, PendingEntry{page, "", made->password, 0});
  if (!id) return std::unexpected(std::move(id.error()));
  return Json{{"id", *id},
              {"password", std::string(made->password.view())},
              {"username", made->username ? Json(*made->username) : Json(nullptr)}};
}

std::expected<Json, std::string> op_generate_use(const Json& args) {
  // Taken for good: any failure below needs a new password.
  auto taken = pending_take(generated_passwords(), kGeneratedPasswordsTtl, text_arg(args, "id"));
  if (!taken) return fail("That password is gone. Make a new one.");
  const std::string page = page_url_arg(args);
  const std::string host = host_of(page);
  const std::string site = vault_core::urls::base_domain(host);
  if (site_of(taken->page) != site || !is_secure_page(page)) return fail("That password was made for another site.");
  auto saved = save_signup_capture(host, page, site, trimmed_text(text_arg(args, "username"), 300),
                                   taken->password.view());
  if (!saved) return std::unexpected(std::move(saved.error()));
  return Json{{"password", std::string(taken->password.view())}, {"title", saved->title}, {"updated", saved->updated}};
}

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
    --w.idle;
    lock.unlock();
    handle_extension_request(std::move(request));
    lock.lock();
    ++w.idle;
  }
}

}  // namespace

std::expected<Json, std::string> run_extension_op(const std::string& op, const Json& args) {
  if (op == "status") return Json{{"state", extension_lock_state()}};
  if (op == "lock") {
    lock_vault(std::nullopt);
    return Json::object();
  }
  if (op == "match") return matching_logins_view(args);
  if (op == "search") return query_logins_view(args);
  if (op == "fill") return op_fill(args);
  if (op == "copy") return copy_login_field(text_arg(args, "vault"), text_arg(args, "id"), text_arg(args, "field"));
  if (op == "add_site") {
    return add_page_site_to_login(text_arg(args, "vault"), text_arg(args, "id"), text_arg(args, "url"),
                                  text_arg(args, "scope") == "host" ? "host" : "site");
  }
  if (op == "capture") return op_capture(args);
  if (op == "capture_save") return op_capture_save(args);
  if (op == "capture_dismiss") {
    (void)pending_take(captured_logins(), kCapturedLoginsTtl, text_arg(args, "id"));
    return Json::object();
  }
  if (op == "never_save") return op_never_save(args);
  if (op == "set_site") return apply_set_site(args);
  if (op == "site_prefs") return never_lists_view();
  if (op == "cards") return page_cards_view(args);
  if (op == "card_fill") return answer_card_fill(args);
  if (op == "identities") return identities_view();
  if (op == "identity_fill") return answer_identity_fill(args);
  if (op == "generate") return op_generate(args);
  if (op == "generate_use") return op_generate_use(args);
  return fail(kUnknownExtensionRequest);
}

void handle_extension_request(Json request) {
  std::string id;
  std::string op;
  Json args = Json::object();
  if (request.is_object()) {
    if (auto it = request.find("requestId"); it != request.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = request.find("op"); it != request.end() && it->is_string()) op = it->get<std::string>();
    if (auto it = request.find("args"); it != request.end() && it->is_object()) args = std::move(*it);
  }
  auto answer = op.size() >= 4 && op.size() <= 15 ? run_extension_op(op, args) : fail(kUnknownExtensionRequest);
  if (answer) {
    (void)agent_ext_reply(id, true, *answer, "");
    // Fills, codes, generated passwords and card fields.
    vault_core::json::wipe_texts(*answer);
  } else {
    (void)agent_ext_reply(id, false, nullptr, answer.error());
  }
  // A captured password, among others.
  vault_core::json::wipe_texts(args);
  vault_core::json::wipe_texts(request);
}

void submit_extension_request(Json request) {
  Workers& w = workers();
  std::lock_guard lock(w.mutex);
  w.queue.push_back(std::move(request));
  if (w.idle < w.queue.size() && w.threads < kExtensionWorkers) {
    ++w.threads;
    ++w.idle;
    spawn_detached(worker_loop);
  }
  w.ready.notify_one();
}

std::string extension_lock_state() {
  auto guard = lock_vault_state();
  return guard->unlocked ? "unlocked" : "locked";
}

std::string report_extension_state_once(const std::string& last) {
  const std::string state = extension_lock_state();
  if (state == last) return last;
  return agent_ext_state(state) ? state : last;
}

bool poll_extension_once() {
  auto requests = agent_ext_next(extension_lock_state());
  if (!requests) return false;
  for (auto& r : *requests) submit_extension_request(std::move(r));
  return true;
}

void start_extension_threads() {
  spawn_detached([] {
    std::string last;
    for (;;) {
      last = report_extension_state_once(last);
      sleep_ns(700'000'000);
    }
  });
  spawn_detached([] {
    for (;;) {
      if (!poll_extension_once()) sleep_ns(5'000'000'000);
    }
  });
}

void register_extension_relay() {
  register_background_thread(BackgroundThread::ExtensionRelay, [](AppHandle&) { start_extension_threads(); });
}

}  // namespace vault
