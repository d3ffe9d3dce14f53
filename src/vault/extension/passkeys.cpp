/*
 * Answers passkey requests from the companion program over a Unix socket, one line of JSON in and
 * one line out per connection. The accept loop gives a connection to its own worker, which checks
 * the peer, reads the line, dispatches on its op and replies before closing. Sign-in and
 * registration check the request first, then ask for the owner, and only then touch the vault's
 * records through with_unlocked. The mutex covers the stop flag, the open descriptors and the
 * worker list, and shutdown relies on a fixed order of wake, join and close. The platform's list
 * of passkey identities is refreshed after an unlock or a save made here.
 */
#include "vault/extension/passkeys.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "vault/state/data_dirs.hpp"
#include "vault/state/desktop.hpp"
#include "vault/state/log.hpp"
#include "vault/sync/save.hpp"
#include "vault/state/spawn.hpp"
#include "vault/account/unlock.hpp"
#include "vault_core/utf8.hpp"
#include "vault/sync/vault_records.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/secure.hpp"
#include "vault_native/auth.hpp"

namespace vault::extension {

namespace fs = std::filesystem;
namespace webauthn = vault_core::webauthn;
using vault_core::Bytes;
using vault_core::ByteView;

namespace {

// 24 * 60 * 60 * 1000 milliseconds; a sign-in rewrites "lastUsed" only when the stored time is
// further back than this.
constexpr std::uint64_t kDayMs = 86'400'000;
// Linux gives sun_path 108 bytes, so 103 characters and the closing NUL fit.
constexpr std::size_t kMaxSocketPath = 103;

Json error_reply(std::string_view text) { return Json{{"error", std::string(text)}}; }

// `path "..."` with '"' and '\' escaped.
std::string path_requirement(const fs::path& path) {
  // A file named a"b in /opt becomes path "/opt/a\"b". Without the backslash the quote inside the
  // name would end the quoted text early.
  std::string out = "path \"";
  for (char c : path.native()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a peer that has gone
// away into an error instead of a SIGPIPE that could end the process. On an error other than EINTR
// the rest is dropped and the caller is not told.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The sizes must be compared first: this form of std::equal takes its length from `a` and would
// read past a shorter `b`.
bool equal_bytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// An empty list matches nothing here, so a caller for whom "no ids" means "any passkey" has to
// test for that itself.
bool listed(const std::vector<Bytes>& ids, ByteView id) {
  for (const auto& x : ids)
    if (equal_bytes(ByteView(x), id)) return true;
  return false;
}

std::string b64url(ByteView bytes) { return vault_core::b64::encode_url(bytes); }

// An unsigned decimal with an optional leading "+"; 0 when missing or malformed.
std::uint64_t read_last_used(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view s = *text;
  // from_chars does not accept a plus sign, so one is removed by hand: "+17" reads as 17, while
  // "++17" still fails and gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, so "17x" gives 0 and not 17; a number too large for 64 bits
  // gives 0 as well.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

// Copies the item's present fields, values and kinds, into a change, so that the caller can
// replace one entry and still hand over the full set.
vault::sync::ItemChange change_of_fields(std::string vault_id, std::optional<std::string> item,
                                         const vault_core::item::Item& current) {
  vault::sync::ItemChange c;
  c.vault = std::move(vault_id);
  c.item = std::move(item);
  c.kind = vault_core::item::Kind::Passkey;
  for (const auto& [name, field] : current.fields)
    c.fields.emplace(name, std::pair{vault_core::SecureString(field.v.view()), std::optional(field.k)});
  return c;
}

}  // namespace

// Reads the link Linux keeps to the running binary; a failed read gives nullopt, which the
// presence check below takes as "no companion".
std::optional<fs::path> app_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// The presence check and the peer requirement both build on this path, so the file looked for and
// the program let in stay the same one.
fs::path companion_path(const fs::path& executable) { return executable.parent_path() / kCompanionName; }

bool autofill_extension_present(const std::optional<fs::path>& executable) {
  // Without a folder in the path there is no place to look beside. lstat() does not follow links,
  // so a link counts as present even when its target is gone.
  if (!executable || !executable->has_parent_path()) return false;
  struct stat st {};
  return ::lstat(companion_path(*executable).c_str(), &st) == 0;
}

std::expected<std::optional<fs::path>, std::string> passkey_socket_path() {
  // Three outcomes: a path, an empty optional when there is no socket folder, or an error for an
  // unusable group name. A variable that is not valid UTF-8 is ignored and the default group
  // stays.
  std::string group(kDefaultAppGroup);
  if (const char* env = std::getenv("TELVAR_VAULT_APP_GROUP"); env && vault_core::utf8::valid(env)) group = env;
  auto folder = state::socket_folder();
  if (!folder) return std::optional<fs::path>();
  // The group becomes one path component; a slash or ".." would put the socket outside the folder
  // that start() prepares.
  if (group.find('/') != std::string::npos || group == "..") {
    return std::unexpected("TELVAR_VAULT_APP_GROUP is not a folder name");
  }
  return std::optional<fs::path>(*folder / group / "passkeys.sock");
}

// Failure shows as nullptr, not as an error: a missing companion or socket folder ends quietly,
// while the failures passed to could_not are logged with their reason. On success the returned
// object owns the socket, the pipe and the threads, and its destructor ends them.
std::unique_ptr<PasskeyListener> PasskeyListener::start(state::AppHandle* app, PasskeySocketOptions options) {
  // A path given in the options stands in for the running binary, both for the presence check and
  // for the requirement on callers.
  const auto executable = options.executable ? options.executable : app_executable();
  if (!autofill_extension_present(executable)) return nullptr;
  auto where = passkey_socket_path();
  const auto could_not = [](const fs::path& path, std::string_view why) {
    state::log_line("[vault] passkeys: could not listen on " + path.string() + ": " + std::string(why));
  };
  if (!where) {
    could_not(state::socket_folder().value_or(fs::path()), where.error());
    return nullptr;
  }
  if (!*where) return nullptr;
  const fs::path path = **where;

  const auto folder = state::socket_folder();
  if (auto made = folder ? state::prepare_socket_folder(*folder)
                         : std::expected<void, std::string>(std::unexpected(folder.error()));
      !made) {
    could_not(path, made.error());
    return nullptr;
  }
  // With an empty group the socket sits directly in the socket folder, which has just been
  // prepared; otherwise the group's own folder needs the same treatment, after its parent.
  if (path.parent_path() != *folder) {
    if (auto made = state::prepare_socket_folder(path.parent_path()); !made) {
      could_not(path, made.error());
      return nullptr;
    }
  }

  // 103 bytes pass and 104 do not. A NUL inside the path is refused because calls that take a C
  // string would stop at it and act on a shorter path.
  if (path.native().size() > kMaxSocketPath || path.native().find('\0') != std::string::npos) {
    could_not(path, "the path is too long");
    return nullptr;
  }
  // Zeroed first, so the path copied in below is followed by a NUL without writing one.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());

  // A file left by a crashed run goes; a socket someone serves stays (bind fails).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect means some process is listening there, and its socket must not be
    // removed.
    const bool served = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    // Removes nothing but a socket owned by this user. A regular file, a link or another user's
    // socket stays, and bind() then fails and is logged.
    if (!served && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    could_not(path, state::errno_text(errno));
    return nullptr;
  }
  // The mask makes the socket file private from the moment bind() creates it, before chmod sets
  // the exact mode. It applies to the whole process, so it is put back straight after.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Kept at once, because a later call may overwrite errno before the reason is logged.
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Picks the errno of the step that failed, and does so before close() can change it.
    const int e = bound != 0 ? bind_errno : errno;
    ::close(fd);
    could_not(path, state::errno_text(e));
    return nullptr;
  }
  (void)::chmod(path.c_str(), 0600);

  // From here the listener takes over the descriptor, so the early return below needs no close of
  // its own: the destructor does it.
  std::unique_ptr<PasskeyListener> listener(new PasskeyListener());
  listener->app_ = app;
  listener->requirement_ = path_requirement(companion_path(*executable));
  listener->timeout_ = options.receiveTimeout;
  listener->path_ = path;
  listener->listen_fd_ = fd;
  // The destructor writes a byte into this pipe to get the accept loop out of a poll() that has no
  // timeout.
  if (::pipe2(listener->wake_, O_CLOEXEC) != 0) {
    could_not(path, state::errno_text(errno));
    return nullptr;
  }
  try {
    // Started last, when the fields the loop reads are set. The raw pointer stays good when the
    // unique_ptr is moved, since the object itself does not move, and the destructor joins the
    // thread before the object goes.
    listener->thread_ = std::thread([raw = listener.get()] { raw->accept_loop(); });
  } catch (const std::system_error&) {
    state::spawn_failed();
  }
  return listener;
}

// The order matters: stop the accept loop first so that no new worker or connection can appear,
// then cut the open connections, then join the workers, then close the descriptors.
PasskeyListener::~PasskeyListener() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the accept loop cannot test the flag, miss the change and then
    // go to sleep after the notify.
    stopping_ = true;
  }
  slot_free_.notify_all();
  if (thread_.joinable()) {
    // The notify above reaches a loop waiting for a free slot; this byte reaches one waiting in
    // poll().
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  {
    // A connection still being read ends now.
    std::lock_guard lock(mutex_);
    // Uses shutdown() and not close(), because serve() still owns the descriptor and closes it. A
    // descriptor leaves open_ under this mutex before it is closed, so a number reused for
    // something else is not hit.
    for (int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, since serve() needs it to finish. A worker waiting on an owner
  // prompt holds up the destructor until the prompt returns.
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

// Runs on a worker thread and owns the connection until its close. The peer is matched before a
// byte of the request is read, and a refused caller still gets an error reply.
void PasskeyListener::serve(int connection) {
  Json reply;
  if (auto peer = vault_native::platform::unix_peer_matches(connection, requirement_); !peer) {
    state::log_line("[vault] passkeys: refused a caller: " + peer.error().text());
    reply = error_reply(kPasskeyRefused);
  } else {
    reply = handle_passkey_request(app_, connection, timeout_, requirement_);
  }
  // The compact form escapes line breaks inside strings, so the newline added here is the only one
  // and marks the end of the reply. Bytes that are not valid UTF-8 are replaced; the default
  // handler would throw on them.
  send_all(connection, reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  {
    std::lock_guard lock(mutex_);
    // Erasing and closing happen under one lock, so the destructor sees the connection either open
    // and listed or not at all.
    std::erase(open_, connection);
    ::close(connection);
  }
  slot_free_.notify_all();
}

// Goes round once per connection: reap finished workers, wait for a slot, wait for a caller, start
// a worker. It ends on the stop flag or on the wake pipe.
void PasskeyListener::accept_loop() {
  for (;;) {
    {
      // Finished workers are joined; a full house waits for a free slot.
      std::unique_lock lock(mutex_);
      std::erase_if(workers_, [](Worker& w) {
        // `done` is set after serve() has returned and released the mutex, so joining while
        // holding that mutex cannot deadlock and hardly waits.
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      // While the house is full nothing is accepted, and further callers wait in the socket's
      // listen queue.
      slot_free_.wait(lock, [&] { return stopping_ || open_.size() < kPasskeyConnections; });
      if (stopping_) return;
    }
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An interrupted poll() starts the round again, which also tests the stop flag anew.
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the socket, so a stop wins over a caller that arrives at the same time.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Shared by the thread and its Worker entry, because the entry may move when the vector grows
    // or is reaped.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held until the worker is listed. A worker that finishes quickly has to wait for it before
    // removing its connection, so both lists are complete by then.
    std::lock_guard lock(mutex_);
    open_.push_back(conn);
    try {
      workers_.push_back({std::thread([this, conn, done] {
                            serve(conn);
                            done->store(true);
                          }),
                          done});
    } catch (const std::system_error&) {
      // No worker exists to do it, so the connection is taken off the list here and its slot is
      // free again.
      std::erase(open_, conn);
      ::close(conn);
      state::spawn_failed();
    }
  }
}

// release() gives up ownership, so the destructor does not run and the accept thread keeps its
// object.
void start_passkeys_listener(state::AppHandle& app) {
  // Serves until the process ends.
  (void)PasskeyListener::start(&app).release();
}

void register_passkey_socket() {
  // Registers two hooks: one starts the listener as a background thread, the other refreshes the
  // identities after an install.
  state::register_background_thread(state::BackgroundThread::PasskeySocket, [](state::AppHandle& app) { start_passkeys_listener(app); });
  state::register_after_install(state::AfterInstall::PasskeyIdentities, [] { sync_passkey_identities(); });
}

Json handle_passkey_request(state::AppHandle* app, int connection, std::chrono::milliseconds receive_timeout,
                            std::string_view requirement) {
  // At least 1 ms, because a zero timeval means "wait for ever" to SO_RCVTIMEO. 2500 ms becomes 2
  // s and 500,000 µs; the limit applies to a single recv().
  const auto ms = std::max<std::int64_t>(receive_timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string line;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(connection, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout lands here too and is answered as a bad request.
    if (n < 0) return error_reply(kBadRequest);
    // A peer that closes its sending side without a newline has also finished its line.
    if (n == 0) break;
    const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    // The newline is kept in the line: the test after the loop looks for it, and it counts towards
    // the size limit.
    line.append(buf, nl ? static_cast<std::size_t>(nl - buf + 1) : static_cast<std::size_t>(n));
    // One request per connection: anything after its line is refused, not dropped.
    if (nl && nl + 1 < buf + n) return error_reply(kBadRequest);
    // Stops the growth soon after the limit is passed, by at most one buffer; the size test below
    // then refuses the line.
    if (nl || line.size() > kPasskeyLineLimit) break;
  }
  if (!line.empty() && line.back() == '\n') {
    char extra = 0;
    // Catches extra bytes that came in a later packet than the newline. It looks without waiting
    // and without taking the byte.
    const ssize_t more = ::recv(connection, &extra, 1, MSG_DONTWAIT | MSG_PEEK);
    if (more > 0) return error_reply(kBadRequest);
  }
  if (line.size() > kPasskeyLineLimit || !vault_core::utf8::valid(line)) return error_reply(kBadRequest);
  // The peer as it is now, not only as it connected.
  if (!requirement.empty()) {
    if (auto peer = vault_native::platform::unix_peer_matches(connection, requirement); !peer) {
      state::log_line("[vault] passkeys: refused a caller: " + peer.error().text());
      return error_reply(kPasskeyRefused);
    }
  }
  return passkey_reply_for_line(app, line);
}

// Turns a request line into a reply; failures of any op come back as an "error" member. "status"
// is answered without asking for the owner and tells only whether the vault is unlocked.
Json passkey_reply_for_line(state::AppHandle* app, std::string_view line) {
  auto request = records::request_from_text(line);
  if (!request) return error_reply(kBadRequest);
  std::expected<Json, std::string> answer;
  if (request->op == "status") {
    auto guard = state::lock_vault_state();
    return Json{{"unlocked", guard->unlocked.has_value()}};
  } else if (request->op == "assert") {
    answer = passkey_assert(app, *request);
  } else if (request->op == "register") {
    answer = passkey_register(app, *request);
  } else {
    return error_reply("unknown request");
  }
  if (!answer) return error_reply(answer.error());
  return std::move(*answer);
}

// Does nothing without the companion, and a failed collect leaves the platform's list as it was.
// The replacing runs detached with its own copy of the list, so callers do not wait for it.
void sync_passkey_identities() {
  if (!autofill_extension_present(app_executable())) return;
  auto identities = collect_passkey_identities();
  if (!identities) return;
  state::spawn_detached([list = std::move(*identities)] {
    if (auto done = vault_native::platform::passkey_identities_replace(list); !done) {
      state::log_line("[vault] passkeys: " + done.error().text());
    }
  });
}

// Success means the owner has just confirmed, or has just unlocked the vault. The state lock is
// held only to read the flag, so it is free while a prompt is on screen.
std::expected<void, std::string> ensure_owner_present(state::AppHandle* app, std::string_view reason) {
  bool unlocked = false;
  {
    auto guard = state::lock_vault_state();
    unlocked = guard->unlocked.has_value();
  }
  if (unlocked) {
    auto confirmed = vault_native::platform::verify_owner(reason);
    if (!confirmed) return std::unexpected(confirmed.error().text());
    return {};
  }
  // The unlock prompt names what it is for: "unlock your vault to sign in to example.com".
  auto opened = account::unlock_with_touch_id(false, std::string(account::kOwnerReason) + " to " + std::string(reason));
  // The identities could not be read while the vault was locked, so they are passed on now.
  if (opened) {
    sync_passkey_identities();
    return {};
  }
  // Brings up the main window for the owner, but this request still fails and has to be sent
  // again.
  if (app) {
    (void)state::open_main_window(*app);
  } else {
    (void)state::open_main_window();
  }
  return std::unexpected("Telvar Vault is locked: " + opened.error().text);
}

// Checks the site id, hash and credential ids before the owner is asked, so a malformed request
// brings up no prompt.
std::expected<Json, std::string> passkey_assert(state::AppHandle* app, const records::Request& request) {
  if (!valid_rp_id(request.rpId)) return std::unexpected(std::string(kBadRpId));
  auto hash = webauthn::from_b64url(request.clientDataHash);
  if (!hash) return std::unexpected(std::string("bad client data hash"));
  std::vector<Bytes> ids;
  // A single credentialId takes precedence over allowCredentials; an empty one counts as not
  // given.
  if (request.credentialId && !request.credentialId->empty()) {
    auto id = decode_credential_ids({*request.credentialId});
    if (!id) return std::unexpected(std::move(id.error()));
    ids = std::move(*id);
  } else {
    // A list that names ids allows only those: one that does not read
    // cannot be told apart from any other passkey of the site.
    auto allowed = decode_credential_ids(request.allowCredentials);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    // May be empty, which lets the signing step take any passkey of the site.
    ids = std::move(*allowed);
  }
  if (auto present = ensure_owner_present(app, "sign in to " + request.rpId); !present) {
    return std::unexpected(std::move(present.error()));
  }
  return sign_passkey_assertion(request, ids, ByteView(*hash));
}

// The same order as for signing in: check the input, ask the owner, then create and save.
std::expected<Json, std::string> passkey_register(state::AppHandle* app, const records::Request& request) {
  if (!valid_rp_id(request.rpId)) return std::unexpected(std::string(kBadRpId));
  auto handle = webauthn::from_b64url(request.userHandle);
  if (!handle) return std::unexpected(std::string("bad user id"));
  auto hash = webauthn::from_b64url(request.clientDataHash);
  // The client data hash is a SHA-256 digest, hence exactly 32 bytes.
  if (!hash || hash->size() != 32) return std::unexpected(std::string("bad client data hash"));
  // An excluded id that does not read could be one this vault holds.
  const auto excluded = decode_credential_ids(request.excludeCredentials);
  if (!excluded) return std::unexpected(std::move(excluded.error()));
  if (!excluded->empty()) {
    if (auto known = has_listed_passkey(*excluded); known && *known) {
      return std::unexpected(std::string("Telvar Vault already has a passkey for this account on this site."));
    }
  }
  if (auto present = ensure_owner_present(app, "save a passkey for " + request.rpId); !present) {
    return std::unexpected(std::move(present.error()));
  }
  auto made = webauthn::create(request.rpId, request.userName, ByteView(*handle), true);
  if (!made) return std::unexpected(made.error().text());
  // Saved before the reply is built, so the site does not get a credential that the vault failed
  // to store.
  auto saved = save_passkey_item(request, made->passkey);
  if (!saved) return std::unexpected(std::move(saved.error()));
  sync_passkey_identities();
  // The first saved id names the new item; an empty result gives null.
  Json item = saved->empty() ? Json(nullptr) : Json(saved->front());
  return Json{{"ok", true},
              {"item", std::move(item)},
              {"credentialId", b64url(ByteView(made->passkey.credentialId))},
              {"attestationObject", b64url(ByteView(made->attestationObject))}};
}

std::vector<std::tuple<std::string, std::string, vault_core::item::FieldKind>> item_field_list(
    const vault_core::item::Item& item) {
  std::vector<std::tuple<std::string, std::string, vault_core::item::FieldKind>> out;
  out.reserve(item.fields.size());
  for (const auto& [name, field] : item.fields) out.emplace_back(name, std::string(field.v.view()), field.k);
  return out;
}

// Goes through the vaults in session order and skips deleted items and those that do not read as a
// passkey. The order matters to signing, which takes the first row that fits.
std::vector<PasskeyRow> collect_passkeys(const state::UnlockedVault& v) {
  std::vector<PasskeyRow> rows;
  for (const auto& vault_id : vault_core::session::session_vault_ids(v.session())) {
    for (const auto& current : v.session().items(vault_id)) {
      if (current.resolved.deleted) continue;
      auto passkey = webauthn::Passkey::from_item(current.resolved.item);
      if (!passkey) continue;
      rows.push_back(PasskeyRow{vault_id, current.id, std::move(*passkey), item_field_list(current.resolved.item)});
    }
  }
  return rows;
}

// All or nothing: one id that is empty or does not decode fails the whole list, while an empty
// list gives an empty result.
std::expected<std::vector<Bytes>, std::string> decode_credential_ids(const std::vector<std::string>& texts) {
  std::vector<Bytes> out;
  for (const auto& text : texts) {
    // Standard base64 reads as base64url with its two other letters.
    std::string url(text);
    // "ab+/" becomes "ab-_", so both spellings of an id give the same bytes.
    std::ranges::replace(url, '+', '-');
    std::ranges::replace(url, '/', '_');
    auto id = webauthn::from_b64url(url);
    if (!id || id->empty()) return std::unexpected(std::string(kBadCredentialId));
    out.push_back(std::move(*id));
  }
  return out;
}

// Accepts lower-case host names: labels of 1 to 63 letters, digits or inner hyphens, 253
// characters in total. "example.com" counts 7, resets at the dot, counts 3 and passes; "a-.com"
// fails at the dot because a hyphen came before it.
bool valid_rp_id(std::string_view rp_id) {
  if (rp_id.empty() || rp_id.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : rp_id) {
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!letter && !(c == '-' && label > 0)) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  // The last label has no dot after it, so it is tested here; "example." ends with a count of 0
  // and fails.
  return label > 0 && previous != '-';
}

std::string_view strip_www(std::string_view rp_id) {
  while (rp_id.starts_with("www.")) rp_id.remove_prefix(4);
  return rp_id;
}

std::expected<bool, std::string> has_listed_passkey(const std::vector<Bytes>& ids) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<bool, std::string> {
    // No ids means no match here, unlike in signing, where an empty list places no limit.
    if (ids.empty()) return false;
    for (const auto& row : collect_passkeys(v))
      if (listed(ids, ByteView(row.passkey.credentialId))) return true;
    return false;
  });
}

std::expected<std::vector<std::string>, std::string> save_passkey_item(const records::Request& request,
                                                                       const webauthn::Passkey& passkey) {
  return state::with_unlocked(state::Activity::Stamp,
                              [&](state::UnlockedVault& v) -> std::expected<std::vector<std::string>, std::string> {
                                auto vault_id = sync::default_vault_id(v);
                                if (!vault_id) return std::unexpected(std::string("No vault key could be opened on this device."));
                                // The item keeps the site's own id, so a sign-in on it finds the
                                // passkey again; "www." goes only from the title and the address.
                                const std::string shown(strip_www(request.rpId));
                                sync::ItemChange change;
                                change.vault = *vault_id;
                                change.kind = vault_core::item::Kind::Passkey;
                                for (auto& [name, value] : passkey.to_fields(shown))
                                  change.fields.emplace(name, std::pair{std::move(value.first), std::optional(value.second)});
                                change.fields["rpId"].first = vault_core::SecureString(request.rpId);
                                change.fields["urls"].first = vault_core::SecureString("https://" + shown);
                                return sync::save_items(v, {std::move(change)});
                              });
}

// Signs with the first passkey that fits the site and the ids, then notes the time of use. Lookup,
// signing and the note run inside one with_unlocked call.
std::expected<Json, std::string> sign_passkey_assertion(const records::Request& request, const std::vector<Bytes>& ids,
                                                        ByteView client_data_hash) {
  return state::with_unlocked(state::Activity::Stamp, [&](state::UnlockedVault& v) -> std::expected<Json, std::string> {
    auto rows = collect_passkeys(v);
    const PasskeyRow* row = nullptr;
    for (const auto& r : rows) {
      if (r.passkey.rpId != request.rpId) continue;
      // An empty id list puts no limit on the choice; otherwise the credential must be listed.
      if (!ids.empty() && !listed(ids, ByteView(r.passkey.credentialId))) continue;
      // Points into `rows`, which must stay unchanged until the reply has been built.
      row = &r;
      break;
    }
    if (!row) return std::unexpected("Telvar Vault has no passkey for " + request.rpId + ".");
    // The parentheses keep the preprocessor from taking the name for the standard assert macro.
    auto signed_in = (webauthn::assert)(row->passkey, client_data_hash, true);
    if (!signed_in) return std::unexpected(signed_in.error().text());

    const std::uint64_t now = state::now_ms();
    if (now != 0) {
      auto current = v.session().item(row->vault, row->item);
      const std::uint64_t last =
          current ? read_last_used(current->resolved.item.get("lastUsed")) : 0;
      // Guards the unsigned subtraction: with a clock set back, `now` lies below `last`, and the
      // difference would wrap to a huge number and force a save.
      const std::uint64_t since = now > last ? now - last : 0;
      // A use one hour after the stored time gives 3,600,000 and writes nothing. A missing or
      // unreadable time counts as 0, so the whole of `now` is the gap.
      if (current && since > kDayMs) {
        auto change = change_of_fields(row->vault, row->item, current->resolved.item);
        change.fields["lastUsed"] = {vault_core::SecureString(std::to_string(now)), std::nullopt};
        // A failed save is only logged; the signature is already made and the sign-in still
        // succeeds.
        if (auto saved = sync::save_items(v, {std::move(change)}); !saved) {
          state::log_line("[vault] passkeys: could not note last use: " + saved.error());
        }
      }
    }
    return Json{{"ok", true},
                {"credentialId", b64url(ByteView(row->passkey.credentialId))},
                {"userHandle", b64url(ByteView(row->passkey.userHandle))},
                {"authenticatorData", b64url(ByteView(signed_in->authenticatorData))},
                {"signature", b64url(ByteView(signed_in->signature))}};
  });
}

std::expected<std::vector<vault_native::PasskeyIdentity>, std::string> collect_passkey_identities() {
  return state::with_unlocked(state::Activity::Stamp,
                              [](state::UnlockedVault& v) -> std::expected<std::vector<vault_native::PasskeyIdentity>, std::string> {
                                std::vector<vault_native::PasskeyIdentity> out;
                                for (auto& row : collect_passkeys(v)) {
                                  vault_native::PasskeyIdentity id;
                                  id.relyingPartyIdentifier = row.passkey.rpId;
                                  // A passkey without a user name is listed under its site id, so
                                  // the name is not left blank.
                                  id.userName = row.passkey.username.empty() ? row.passkey.rpId : row.passkey.username;
                                  id.credentialID = row.passkey.credentialId;
                                  id.userHandle = row.passkey.userHandle;
                                  // Vault "v1" and item "i7" give "v1/i7".
                                  id.recordIdentifier = row.vault + "/" + row.item;
                                  out.push_back(std::move(id));
                                }
                                return out;
                              });
}

}  // namespace vault::extension
