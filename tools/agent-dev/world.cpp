/*
 * Plays a vault agent and the sync servers behind it for development, with its state in one SQLite
 * file that several instances can share. handle answers the agent's endpoints, control scripts
 * what they will find, and take_fault and take_ext_requests hand out prepared faults and requests.
 * These four take mu_ and open one write transaction each; helpers such as state, push and
 * server_request run inside handle's and do neither. A background thread with its own connection
 * copies the write-ahead log into the database file, coordinated through copy_mu_.
 */
#include "world.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "vault_core/json_reader.hpp"
#include "vault_core/random.hpp"
#include "vault_core/urls.hpp"

namespace agent_dev {
namespace {

// Run at every start, so each statement must tolerate an existing table. revisions holds the local
// scopes and the servers' alike: UNIQUE(scope, rev) lets a repeated push be ignored, and
// AUTOINCREMENT keeps a deleted seq from being used again, which callers reading by sinceSeq
// depend on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS servers(id TEXT PRIMARY KEY, url TEXT NOT NULL, label TEXT NOT NULL,
  connected INTEGER NOT NULL, last_error TEXT, pos INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sync_times(instance TEXT, server TEXT, at INTEGER, PRIMARY KEY(instance, server));
CREATE TABLE IF NOT EXISTS accounts(server TEXT, user TEXT, account_id TEXT NOT NULL, record TEXT NOT NULL,
  PRIMARY KEY(server, user));
CREATE TABLE IF NOT EXISTS profiles(server TEXT, user TEXT, name TEXT, email TEXT, PRIMARY KEY(server, user));
CREATE TABLE IF NOT EXISTS devices(server TEXT, account_id TEXT, device_id TEXT, record TEXT NOT NULL,
  PRIMARY KEY(server, device_id));
CREATE TABLE IF NOT EXISTS grants(server TEXT, vault TEXT, epoch INTEGER, account TEXT, record TEXT NOT NULL,
  PRIMARY KEY(server, vault, epoch, account));
CREATE TABLE IF NOT EXISTS metas(server TEXT, vault TEXT, rev INTEGER, by TEXT, record TEXT NOT NULL,
  PRIMARY KEY(server, vault));
CREATE TABLE IF NOT EXISTS memberships(server TEXT, vault TEXT, version INTEGER, record TEXT NOT NULL,
  PRIMARY KEY(server, vault));
CREATE TABLE IF NOT EXISTS revisions(seq INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL,
  vault TEXT NOT NULL, rev TEXT NOT NULL, record TEXT NOT NULL, UNIQUE(scope, rev));
CREATE INDEX IF NOT EXISTS revisions_by_scope ON revisions(scope, seq);
CREATE TABLE IF NOT EXISTS outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, instance TEXT, server TEXT,
  rev TEXT, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS visible(server TEXT, account TEXT, vault TEXT, from_seq INTEGER NOT NULL,
  PRIMARY KEY(server, account, vault));
CREATE TABLE IF NOT EXISTS left_vaults(server TEXT, vault TEXT, account TEXT, PRIMARY KEY(server, vault, account));
CREATE TABLE IF NOT EXISTS links(server TEXT, user TEXT, link_id TEXT, record TEXT NOT NULL, sealed TEXT,
  PRIMARY KEY(server, user, link_id));
CREATE TABLE IF NOT EXISTS policies(server TEXT PRIMARY KEY, record TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS queue(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, instance TEXT NOT NULL,
  item_id TEXT NOT NULL, record TEXT NOT NULL, state TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS faults(id INTEGER PRIMARY KEY AUTOINCREMENT, instance TEXT NOT NULL, path TEXT NOT NULL,
  frame_type TEXT, kind TEXT NOT NULL, status INTEGER, error TEXT, delay_ms INTEGER, raw TEXT,
  skip INTEGER NOT NULL, times INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS log(id INTEGER PRIMARY KEY AUTOINCREMENT, instance TEXT, path TEXT, body TEXT, at INTEGER);
)sql";

// The answer text is itself JSON inside a string. It serves both when nothing was scripted and
// when a scripted answer names no text.
constexpr const char* kDefaultAssist =
    R"({"keep": 1, "fields": {}, "reason": "The development agent keeps the first entry."})";

// A prepared statement with positional binding.
class Stmt {
 public:
  // The destructor does not run when this throws; nothing leaks, because a failed prepare leaves
  // st_ null.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db)));
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  template <class... A>
  Stmt& bind(const A&... args) {
    // The comma fold runs left to right, so the first argument goes to parameter 1, the second to
    // parameter 2 and so on.
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }
  // True while there is a row to read, false at the end. Any other result throws, including a lock
  // that stayed busy past the timeout, and an open Tx then rolls back.
  bool row() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
  }
  void run() {
    while (row()) {
    }
  }
  // Ready to run again with new values.
  Stmt& reset() {
    // sqlite3_reset alone keeps the old values bound, so they are cleared separately.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return *this;
  }
  std::string text(int col) {
    // The text is fetched before its length, since sqlite3_column_bytes reports the size of the
    // form last converted to. NULL comes back as an empty string.
    auto p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  // Needed wherever NULL means something of its own, because text reads NULL and an empty string
  // alike.
  bool null(int col) { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::int64_t num(int col) { return sqlite3_column_int64(st_, col); }
  // Malformed or NULL text gives a discarded value instead of an exception.
  Json json(int col) { return Json::parse(view(col), nullptr, false); }
  // A text column, valid until the next step.
  std::string_view view(int col) {
    auto p = sqlite3_column_text(st_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string_view();
  }

 private:
  void bind_one(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries and step
    // later, as take_fault does with its path, so a borrowed pointer would dangle.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_one(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind_one(int i, const char* v) { bind_one(i, std::string_view(v)); }
  void bind_one(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind_one(int i, int v) { sqlite3_bind_int64(st_, i, v); }
  void bind_one(int i, std::nullptr_t) { sqlite3_bind_null(st_, i); }
  // An empty optional is stored as NULL, which null can later tell from an empty text.
  void bind_one(int i, const std::optional<std::string>& v) {
    if (v) {
      bind_one(i, *v);
    } else {
      bind_one(i, nullptr);
    }
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before it is freed; SQLite allocated it, so sqlite3_free has to
    // release it.
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

// One write transaction; rolled back unless committed.
class Tx {
 public:
  // IMMEDIATE takes the write lock at the start. Another process on the same file is waited for
  // here, rather than causing a failure halfway when a read has to become a write.
  explicit Tx(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~Tx() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    // done_ is set only after COMMIT has succeeded, so a commit that throws still ends in the
    // destructor's rollback.
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// The fallback covers a missing key, a value that is not a string and an obj that is not an
// object. A key holding an empty string gives that empty string, not the fallback.
std::string text_of(const Json& obj, const char* key, std::string fallback = {}) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Fractions and strings give nothing, even 1.0. An unsigned value too large for the signed type is
// capped: 18446744073709551615 becomes 9223372036854775807 instead of turning into -1.
std::optional<std::int64_t> int_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Only a JSON boolean counts; 1 or "true" gives the fallback.
bool bool_of(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Returns a copy, and null for anything not found, so the result can go straight into text_of or
// another member call without a check.
Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Should the random source give nothing, the id is built from the clock instead.
std::string new_id() {
  auto id = vault_core::random::uuid();
  return id ? *id : fmt::format("id-{}", now_ms());
}

// Only A to Z change; the bytes of non-ASCII UTF-8 characters pass through untouched and no locale
// plays a part.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// The host of an address as a browser reads it: lower case, without user,
// port or trailing dot.
std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#\\"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  url = url.substr(0, url.find(':'));
  while (!url.empty() && url.back() == '.') url.remove_suffix(1);
  return lower_ascii(std::string(url));
}

// A refusal is an ordinary answer body with ok false; it does not touch the status of the reply.
Json refusal(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// Invalid UTF-8 is replaced rather than thrown on, so a damaged string cannot abort the
// transaction it is being stored in.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Accounts named by a member list: its owner and members.
std::vector<std::string> membership_accounts(const Json& m) {
  // An owner who is also listed as a member appears twice. Callers either search the list or put
  // it into a set, so that does no harm.
  std::vector<std::string> out;
  if (auto owner = text_of(m, "owner"); !owner.empty()) out.push_back(owner);
  Json members = member(m, "members");
  if (members.is_array()) {
    for (const auto& e : members) {
      if (auto a = text_of(e, "account"); !a.empty()) out.push_back(a);
    }
  }
  return out;
}

// Grants without a vault or an account are passed over without an error. One for the same vault,
// epoch and account replaces the stored one, and a missing epoch counts as 0.
void store_grants(sqlite3* db, const std::string& server, const Json& grants) {
  if (!grants.is_array()) return;
  for (const auto& g : grants) {
    auto vault = text_of(g, "vault");
    auto account = text_of(g, "account");
    if (vault.empty() || account.empty()) continue;
    Stmt(db, "INSERT OR REPLACE INTO grants VALUES(?,?,?,?,?)")
        .bind(server, vault, int_of(g, "epoch").value_or(0), account, dump(g))
        .run();
  }
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Log pages worth copying into the file once no request has come for kIdle,
// and past which they are copied even while requests keep coming.
constexpr int kCopyFrames = 1024;
// With the 16 KiB pages of a newly made file, 1024 frames are 16 MiB of log and 16384 are 256 MiB.
constexpr int kCopyBusyFrames = 16384;
constexpr auto kIdle = std::chrono::seconds(1);

}  // namespace

World::World(const std::string& db_path, Identity who) : path_(db_path), who_(std::move(who)) {
  std::filesystem::path p(db_path);
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path());
  }
  // Has to be asked before sqlite3_open, which creates a missing file. The answer decides on the
  // page size and the first server row.
  bool fresh = !std::filesystem::exists(p);
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) {
    // A failed open can still leave a handle. Its message must be read before the handle is
    // closed, and it is closed here because the destructor does not run for a constructor that
    // throws.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error(fmt::format("cannot open {}: {}", db_path, msg));
  }
  ::chmod(db_path.c_str(), 0600);
  // Waits up to ten seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db_, 10000);
  // Revisions are kilobytes each and a push stores a hundred: large pages and
  // a 64 MiB cache keep a long series of pushes to few reads and writes.
  if (fresh) exec(db_, "PRAGMA page_size=16384");
  // The page size above has to come first: it cannot be changed once the file is in WAL mode.
  exec(db_, "PRAGMA journal_mode=WAL");
  // A commit is written to the log without waiting for the disk: a world
  // stays whole when the machine stops, only its last writes may be lost.
  exec(db_, "PRAGMA synchronous=NORMAL");
  // A negative cache_size counts KiB, not pages: 65536 KiB are 64 MiB.
  exec(db_, "PRAGMA cache_size=-65536");
  // Once copied, a log is cut back to 64 MiB.
  exec(db_, "PRAGMA journal_size_limit=67108864");
  exec(db_, kSchema);
  // Seeded only into a new file, so a development server removed through control does not come
  // back at the next start.
  if (fresh) {
    Stmt(db_, "INSERT OR IGNORE INTO servers VALUES('dev','https://sync.telvar.test','Telvar development server',1,NULL,1)")
        .run();
  }
  // In place of the copy a commit would make once the log is long.
  sqlite3_wal_hook(db_, &World::log_grew, this);
}

World::~World() {
  {
    // The flag is set under the lock so that the copier cannot check it, miss the change and then
    // go to sleep after the wake-up has passed.
    std::lock_guard g(copy_mu_);
    copy_stop_ = true;
  }
  copy_wake_.notify_all();
  // The copier uses this object's members until it returns, so it is joined before they go away.
  // It is not joinable when the log never grew enough to start it.
  if (copier_.joinable()) copier_.join();
  sqlite3_close(db_);
}

// SQLite calls this after each commit on db_, on the committing thread, with the number of pages
// now in the log. Commits happen while mu_ is held, so the lock order is mu_ before copy_mu_;
// copy_log must therefore never take mu_ while it holds copy_mu_.
int World::log_grew(void* self, sqlite3*, const char*, int frames) {
  auto* w = static_cast<World*>(self);
  std::lock_guard g(w->copy_mu_);
  // If 5000 frames were copied and a commit now reports 12, the 12 belong to a new round of the
  // log and none of them counts as copied.
  if (frames < w->copied_frames_) w->copied_frames_ = 0;  // the log started over
  w->log_frames_ = frames;
  w->last_use_ = std::chrono::steady_clock::now();
  if (frames - w->copied_frames_ >= kCopyFrames) {
    // Started on first need. A thread that has returned stays joinable until joined, so a copier
    // that could not open the file is not started a second time.
    if (!w->copier_.joinable()) w->copier_ = std::thread([w] { w->copy_log(); });
    w->copy_wake_.notify_all();
  }
  // Any other value would be reported as the result of the commit itself.
  return SQLITE_OK;
}

// Body of the copier thread. It works on a connection of its own, so a long copy holds neither db_
// nor mu_; only the frame counts, the last use and the stop flag are shared, all under copy_mu_.
void World::copy_log() {
  // Housekeeping: only what the requests leave of the processors.
  sched_param idle{};
  // SCHED_IDLE requires priority 0, which the zeroed struct holds. The result is not checked: if
  // the call fails, the thread goes on at its normal priority.
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  sqlite3* db = nullptr;
  // Opened without the create flag, so a file deleted in the meantime is not made anew. When the
  // open fails, this process copies no log through this thread.
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 1000);
  // A connection finds the log only once it has read the file.
  sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  std::unique_lock l(copy_mu_);
  while (!copy_stop_) {
    // While requests keep coming the log cannot start over: it is copied
    // again only once it has grown by as much again.
    const int grown = log_frames_ - copied_frames_;
    // No predicate is needed for the wait: after any wake-up, even a spurious one, the loop looks
    // at the stop flag and the counts again.
    if (grown < kCopyFrames) {
      copy_wake_.wait(l);
      continue;
    }
    const auto idle = last_use_ + kIdle;
    // With 2000 frames to copy and the last use 0.4 seconds ago, it sleeps for another 0.6; a
    // request in between moves last_use_, and the next round works out a later deadline. With
    // 20000 frames it copies at once, busy or not.
    if (grown < kCopyBusyFrames && std::chrono::steady_clock::now() < idle) {
      copy_wake_.wait_until(l, idle);
      continue;
    }
    // The count is noted before the lock is released. Frames committed during the copy may not be
    // part of it, so they must stay counted as new.
    const int frames = log_frames_;
    l.unlock();
    // Passive: neither readers nor the writer wait for it.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    l.lock();
    // A smaller log_frames_ means that the log started over during the copy. Storing the old count
    // would make the new log's frames look copied already.
    if (log_frames_ >= frames) copied_frames_ = frames;
  }
  l.unlock();
  sqlite3_close(db);
}

// None when the person has no account on that server. state then lists no vaults, and most server
// requests are refused.
std::optional<std::string> World::account_id(const std::string& server, const std::string& user) {
  Stmt q(db_, "SELECT account_id FROM accounts WHERE server=? AND user=?");
  q.bind(server, user);
  if (q.row()) return q.text(0);
  return std::nullopt;
}

// A key never set reads as an empty string, not as an error; callers that parse the value have to
// allow for a discarded result.
std::string World::get_setting(const std::string& key) {
  Stmt q(db_, "SELECT value FROM settings WHERE key=?");
  q.bind(key);
  return q.row() ? q.text(0) : std::string();
}

void World::set_setting(const std::string& key, const std::string& value) {
  Stmt(db_, "INSERT OR REPLACE INTO settings VALUES(?,?)").bind(key, value).run();
}

Json World::servers_answer() {
  Json list = Json::array();
  // pos fixes the order shown, and id settles ties.
  Stmt q(db_, "SELECT id, url, label, connected FROM servers ORDER BY pos, id");
  while (q.row()) {
    list.push_back({{"id", q.text(0)}, {"url", q.text(1)}, {"label", q.text(2)}, {"connected", q.num(3) != 0}});
  }
  return {{"enabled", true}, {"servers", list}};
}

// Reading does not use an item up: it is returned at every poll until finish_item marks it done.
// Items for '*' are seen by every instance.
Json World::queue_items(std::string_view kind) {
  Json list = Json::array();
  Stmt q(db_, "SELECT record FROM queue WHERE kind=? AND state='new' AND instance IN (?, '*') ORDER BY id");
  q.bind(kind, who_.instance);
  while (q.row()) list.push_back(q.json(0));
  return list;
}

// An item for '*' is done for all instances as soon as one of them reports it. An id that is not a
// string or matches nothing is ignored, and the endpoints still answer ok.
void World::finish_item(std::string_view kind, const Json& id) {
  if (!id.is_string()) return;
  Stmt(db_, "UPDATE queue SET state='done' WHERE kind=? AND item_id=? AND instance IN (?, '*')")
      .bind(kind, id.get<std::string>(), who_.instance)
      .run();
}

// Reading and marking as sent share one write transaction, so a request is handed out once even if
// another process polls the same file. Unlike finish_item, it takes mu_ itself.
Json World::take_ext_requests(std::size_t max) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  Json list = Json::array();
  std::vector<std::int64_t> ids;
  {
    // The inner block ends the SELECT before the rows it reads are updated below.
    Stmt q(db_,
           "SELECT id, record FROM queue WHERE kind='ext' AND state='new' AND instance IN (?, '*') ORDER BY id "
           "LIMIT ?");
    q.bind(who_.instance, static_cast<std::int64_t>(max));
    while (q.row()) {
      ids.push_back(q.num(0));
      list.push_back(q.json(1));
    }
  }
  for (auto id : ids) Stmt(db_, "UPDATE queue SET state='sent' WHERE id=?").bind(id).run();
  tx.commit();
  return list;
}

// Turns what was pushed while the server was disconnected into revisions. The rows are read into
// memory first, since the loop deletes from the table being read, and id order makes the new seq
// values follow the order of the pushes.
void World::flush_outbox(const std::string& server) {
  std::vector<std::pair<std::int64_t, Json>> rows;
  {
    Stmt q(db_, "SELECT id, record FROM outbox WHERE instance=? AND server=? ORDER BY id");
    q.bind(who_.instance, server);
    while (q.row()) rows.emplace_back(q.num(0), q.json(1));
  }
  for (auto& [id, env] : rows) {
    // A rev the server already has is ignored here, and its outbox row is still deleted below, so
    // it does not come up again at the next sync.
    Stmt(db_, "INSERT OR IGNORE INTO revisions(scope, vault, rev, record) VALUES(?,?,?,?)")
        .bind(server, text_of(env, "vault"), text_of(env, "rev"), dump(env))
        .run();
    Stmt(db_, "DELETE FROM outbox WHERE id=?").bind(id).run();
  }
}

// Builds the whole view one person has of one scope. With revisions_text given, the revisions go
// there as JSON text and the returned object has no "revisions" key; otherwise they are part of
// it. It also writes, sync times and visibility markers among others, so it needs the caller's
// transaction.
Json World::state(const Json& body, TextBlocks* revisions_text) {
  const std::string server = text_of(body, "serverId");
  const bool local = server == "local";
  // The local scope carries the instance name, so two instances on one file keep separate local
  // vaults, while a server's revisions are shared between them.
  const std::string scope = local ? "local@" + who_.instance : server;
  std::int64_t since = 0;
  // A missing, negative or fractional sinceSeq counts as 0, which sends everything visible. A
  // value too large is capped, since a plain cast would make it negative and have the same effect.
  if (auto it = body.find("sinceSeq"); it != body.end() && it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    since = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : static_cast<std::int64_t>(v);
  }
  bool connected = true;
  Json last_error = nullptr;
  if (!local) {
    Stmt q(db_, "SELECT connected, last_error FROM servers WHERE id=?");
    q.bind(server);
    // This early answer leaves revisions_text empty, and handle recognises the case by that.
    if (!q.row()) return {{"enabled", true}, {"error", "This computer's Telvar agent does not know that server."}};
    connected = q.num(0) != 0;
    if (!q.null(1)) last_error = q.text(1);
  }
  // The outbox moves only when the caller asks for a sync and the server is connected. It is
  // flushed before the revisions are read, so what it held is already in this answer.
  if (!local && connected && bool_of(body, "sync", false)) {
    flush_outbox(server);
    Stmt(db_, "INSERT OR REPLACE INTO sync_times VALUES(?,?,?)").bind(who_.instance, server, now_ms()).run();
  }

  Json out = {{"enabled", true}, {"connected", connected}, {"lastError", last_error}};
  {
    Stmt q(db_, "SELECT at FROM sync_times WHERE instance=? AND server=?");
    q.bind(who_.instance, server);
    // Stays null until this instance has synced with the server for the first time.
    out["lastSyncAt"] = q.row() ? Json(q.num(0)) : Json(nullptr);
  }
  // Vaults this account may see: its own records, its grants and the member lists naming it.
  std::optional<std::string> me = local ? std::nullopt : account_id(server, who_.user);
  // A set, because one vault can be found by several of the ways below and must be handled once.
  std::set<std::string> vaults;
  if (local) {
    // There are no accounts in the local scope, so every vault with a revision there is visible.
    Stmt q(db_, "SELECT DISTINCT vault FROM revisions WHERE scope=?");
    q.bind(scope);
    while (q.row()) vaults.insert(q.text(0));
  } else if (me) {
    Stmt a(db_, "SELECT vault FROM metas WHERE server=? AND by=?");
    a.bind(server, *me);
    while (a.row()) vaults.insert(a.text(0));
    Stmt b(db_, "SELECT vault FROM grants WHERE server=? AND account=?");
    b.bind(server, *me);
    while (b.row()) vaults.insert(b.text(0));
    Stmt c(db_, "SELECT vault, record FROM memberships WHERE server=?");
    c.bind(server);
    // The accounts sit inside the stored JSON, so every member list of the server is parsed and
    // searched.
    while (c.row()) {
      auto accounts = membership_accounts(c.json(1));
      if (std::find(accounts.begin(), accounts.end(), *me) != accounts.end()) vaults.insert(c.text(0));
    }
  }

  Json account = nullptr;
  Json devices = Json::array(), grants = Json::array(), metas = Json::array(), memberships = Json::array();
  Json member_devices = Json::array(), left = Json::array(), links = Json::array(), answers = Json::array();
  if (!local) {
    Stmt q(db_, "SELECT record FROM accounts WHERE server=? AND user=?");
    q.bind(server, who_.user);
    if (q.row()) account = q.json(0);
  }
  if (me) {
    Stmt d(db_, "SELECT record FROM devices WHERE server=? AND account_id=? ORDER BY device_id");
    d.bind(server, *me);
    while (d.row()) devices.push_back(d.json(0));
  }
  // Someone who shares several vaults with the caller is collected once, so their devices are not
  // listed twice.
  std::set<std::string> others;
  for (const auto& vault : vaults) {
    // The tables read in this loop hold server records only, so the local scope has nothing to
    // add.
    if (local) break;
    Stmt g(db_, "SELECT record FROM grants WHERE server=? AND vault=? ORDER BY epoch, account");
    g.bind(server, vault);
    while (g.row()) grants.push_back(g.json(0));
    Stmt m(db_, "SELECT record FROM metas WHERE server=? AND vault=?");
    m.bind(server, vault);
    while (m.row()) metas.push_back(m.json(0));
    Stmt s(db_, "SELECT record FROM memberships WHERE server=? AND vault=?");
    s.bind(server, vault);
    while (s.row()) {
      Json list = s.json(0);
      for (auto& a : membership_accounts(list)) {
        // me is set whenever this line is reached, because without an account vaults stays empty.
        // The caller's own devices are already listed under "devices".
        if (a != me) others.insert(a);
      }
      // Removed people's devices too: what they wrote before stays readable.
      if (Json removed = member(list, "removed"); removed.is_array()) {
        for (const auto& e : removed) {
          if (auto a = text_of(e, "account"); !a.empty() && a != me) others.insert(a);
        }
      }
      memberships.push_back(std::move(list));
    }
    Stmt l(db_, "SELECT account FROM left_vaults WHERE server=? AND vault=? ORDER BY account");
    l.bind(server, vault);
    while (l.row()) left.push_back({{"vault", vault}, {"account", l.text(0)}});
  }
  for (const auto& other : others) {
    Stmt d(db_, "SELECT record FROM devices WHERE server=? AND account_id=? ORDER BY device_id");
    d.bind(server, other);
    while (d.row()) member_devices.push_back(d.json(0));
  }
  if (!local) {
    // rowid gives the order of the requests. Making a request again under the same link id
    // replaces the row and so moves it to the end.
    Stmt q(db_, "SELECT record, sealed, link_id FROM links WHERE server=? AND user=? ORDER BY rowid");
    q.bind(server, who_.user);
    while (q.row()) {
      // An unanswered link still has NULL in sealed and goes out as an open request; once
      // answered, only its id and the sealed text are sent.
      if (q.null(1)) {
        links.push_back(q.json(0));
      } else {
        answers.push_back({{"linkId", q.text(2)}, {"sealed", q.text(1)}});
      }
    }
  }

  // A vault that became visible after the caller's last read is sent whole: the
  // moment it became visible takes a sequence number of its own (a marker row).
  std::map<std::string, std::int64_t> visible_from;
  if (me) {
    for (const auto& vault : vaults) {
      Stmt q(db_, "SELECT from_seq FROM visible WHERE server=? AND account=? AND vault=?");
      q.bind(server, *me, vault);
      // A vault seen before keeps its marker, so only the first state call after it became visible
      // creates one.
      if (q.row()) {
        visible_from[vault] = q.num(0);
        continue;
      }
      // A marker left by an earlier drop is replaced: the vault is visible from now.
      Stmt(db_, "INSERT OR REPLACE INTO revisions(scope, vault, rev, record) VALUES(?, '', ?, '{}')")
          .bind(server, fmt::format("visible:{}:{}", *me, vault))
          .run();
      // seq is the table's integer primary key, so the last rowid is the marker's seq. It has to
      // be read before the next INSERT changes it.
      std::int64_t from = sqlite3_last_insert_rowid(db_);
      Stmt(db_, "INSERT INTO visible VALUES(?,?,?,?)").bind(server, *me, vault, from).run();
      visible_from[vault] = from;
    }
  }
  // Records are kept as compact JSON text: written into the answer as they are.
  TextBlocks revisions;
  revisions += '[';
  // Remains 0 when the scope has no rows at all.
  std::int64_t seq = 0;
  {
    Stmt q(db_, "SELECT seq, vault, record FROM revisions WHERE scope=? ORDER BY seq");
    q.bind(scope);
    while (q.row()) {
      // Taken before the filter below, so the seq reported also covers marker rows and vaults the
      // caller cannot see. Otherwise the caller's next sinceSeq could stay below a marker, and
      // that vault would be sent whole again each time.
      seq = q.num(0);
      std::string vault = q.text(1);
      if (!vaults.contains(vault)) continue;
      auto from = visible_from.find(vault);
      // Example: the caller has read up to 40 and a vault became visible with marker 41. Its
      // revision with seq 7 is sent because 41 > 40. Next time sinceSeq is at least 41, and only
      // newer revisions follow.
      if (seq > since || (from != visible_from.end() && from->second > since)) {
        // A size of 1 means that only the opening bracket has been written, so the first element
        // gets no comma.
        if (revisions.size() > 1) revisions += ',';
        revisions += "{\"env\":";
        // The view lasts until the next step of q, and append copies it before then. An empty
        // record is written as null, because nothing at all after the colon would break the JSON.
        const auto record = q.view(2);
        revisions += record.empty() ? std::string_view("null") : record;
        revisions += ",\"seq\":";
        revisions += std::to_string(seq);
        revisions += '}';
      }
    }
  }
  revisions += ']';
  Json outbox = Json::array();
  {
    // What is still waiting for this server; after a sync further up this list is empty.
    Stmt q(db_, "SELECT record FROM outbox WHERE instance=? AND server=? ORDER BY id");
    q.bind(who_.instance, server);
    while (q.row()) outbox.push_back(q.json(0));
  }

  out["account"] = account;
  out["devices"] = devices;
  out["grants"] = grants;
  out["vaults"] = metas;
  out["names"] = Json::array();
  if (revisions_text) {
    *revisions_text = std::move(revisions);
  } else {
    // The text is parsed back into a value for callers that want one object.
    out["revisions"] = Json::parse(revisions.str());
  }
  out["outbox"] = outbox;
  out["seq"] = seq;
  out["rejected"] = Json::array();
  if (!local) {
    out["memberships"] = memberships;
    out["memberDevices"] = member_devices;
    out["left"] = left;
    out["links"] = links;
    out["linkAnswers"] = answers;
    Stmt p(db_, "SELECT record FROM policies WHERE server=?");
    p.bind(server);
    // Without a stored policy, verification is not required.
    out["policy"] = p.row() ? p.json(0) : Json{{"requireVerified", false}};
    Stmt n(db_, "SELECT name FROM profiles WHERE server=? AND user=?");
    n.bind(server, who_.user);
    // A person without a profile is shown by their user id.
    out["me"] = {{"name", n.row() ? n.text(0) : who_.user}};
  }
  return out;
}

namespace {

// One revision of a push: its text as sent, its vault and id.
struct PushedRevision {
  // A view into the push body, so the body must outlive this struct.
  std::string_view text;
  std::string vault;
  std::string rev;
};

// A push body read in place: "serverId", and each element of "revisions" as
// its own text with the vault and rev it names ("" when not a string). None
// when the text is not JSON; `revisions` none when it is not an array.
struct PushBody {
  std::string server;
  std::optional<std::vector<PushedRevision>> revisions;
};

// Either way the value has been consumed when this returns, so the object reader can go on with
// the next key. Anything but a string gives an empty string; only unreadable JSON gives an error.
vault_core::json::Expected<std::string> string_or_skip(vault_core::json::TextReader& r) {
  if (r.peek_ws() != '"') {
    if (auto skipped = r.skip_value(); !skipped) return std::unexpected(skipped.error());
    return std::string();
  }
  r.eat();
  auto text = r.string_body();
  if (!text) return std::unexpected(text.error());
  return std::string(*text);
}

// Reads the body in one pass without building a tree, so each revision can be stored byte for byte
// as it was sent. Keys it does not need are skipped over.
std::optional<PushBody> read_push(std::string_view text) {
  using vault_core::json::Expected;
  vault_core::json::TextReader r(text);
  PushBody body;
  const auto element = [&]() -> Expected<void> {
    PushedRevision revision;
    (void)r.peek_ws();
    // The blanks before the element have been passed, so begin is at its first character. From [
    // {"vault":"a","rev":"b"} ] the text kept is {"vault":"a","rev":"b"} without the spaces around
    // it.
    const std::size_t begin = r.offset();
    // An element that is not an object is kept with an empty vault and rev, so push refuses the
    // whole body instead of dropping the element unnoticed.
    if (r.peek_ws() != '{') {
      if (auto skipped = r.skip_value(); !skipped) return skipped;
    } else if (auto read = r.read_object([&](std::string_view key) -> Expected<void> {
                 const bool vault = key == "vault", rev = key == "rev";
                 if (!vault && !rev) return r.skip_value();
                 auto value = string_or_skip(r);
                 if (!value) return std::unexpected(value.error());
                 (vault ? revision.vault : revision.rev) = std::move(*value);
                 return {};
               });
               !read) {
      return read;
    }
    revision.text = text.substr(begin, r.offset() - begin);
    body.revisions->push_back(std::move(revision));
    return {};
  };
  // A body that is valid JSON but no object passes as an empty PushBody; push then answers that
  // the serverId and revisions are missing, not that the text is unreadable.
  Expected<void> read = r.peek_ws() != '{'
                            ? r.skip_value()
                            : r.read_object([&](std::string_view key) -> Expected<void> {
                                if (key == "serverId") {
                                  auto value = string_or_skip(r);
                                  if (!value) return std::unexpected(value.error());
                                  body.server = std::move(*value);
                                  return {};
                                }
                                if (key != "revisions") return r.skip_value();
                                if (r.peek_ws() != '[') {
                                  // With the key given twice, the later value counts: one that is
                                  // not a list voids the list read before.
                                  body.revisions.reset();
                                  return r.skip_value();
                                }
                                // The list must exist before read_array runs, because element
                                // appends to it. A repeated key starts it afresh.
                                body.revisions.emplace();
                                return r.read_array(element);
                              });
  // Text left over after the value makes the whole body unreadable.
  if (!read || !r.finish()) return std::nullopt;
  return body;
}

}  // namespace

// Stores the revisions of one push. The checks all come before the first insert, so a push refused
// with 400 or 404 has stored nothing.
Reply World::push(std::string_view text) {
  auto body = read_push(text);
  if (!body) return {400, {{"error", "The request could not be read."}}};
  const std::string& server = body->server;
  if (server.empty() || !body->revisions) {
    return {400, {{"error", "A push needs a serverId and a list of revisions."}}};
  }
  const auto& revisions = *body->revisions;
  for (const auto& env : revisions) {
    if (env.vault.empty() || env.rev.empty()) {
      return {400, {{"error", "A revision in the push is not readable."}}};
    }
  }
  bool to_outbox = false;
  std::string scope = server;
  if (server == "local") {
    scope = "local@" + who_.instance;
  } else {
    Stmt q(db_, "SELECT connected FROM servers WHERE id=?");
    q.bind(server);
    if (!q.row()) return {404, {{"error", "This computer's Telvar agent does not know that server."}}};
    // For a disconnected server the revisions wait in the outbox until flush_outbox. The answer is
    // the same in both cases; the caller finds them under "outbox" in state.
    to_outbox = q.num(0) == 0;
  }
  // Each revision is kept as the text it came in.
  Stmt insert(db_, to_outbox ? "INSERT INTO outbox(instance, server, rev, record) VALUES(?,?,?,?)"
                              : "INSERT OR IGNORE INTO revisions(scope, vault, rev, record) VALUES(?,?,?,?)");
  for (const auto& env : revisions) {
    if (to_outbox) {
      // The outbox does not check for a repeated rev; the duplicate drops out when flush_outbox
      // inserts into revisions.
      insert.reset().bind(who_.instance, server, env.rev, env.text).run();
    } else {
      // A rev already known in this scope is ignored: the first record and its seq stay. One
      // prepared statement serves the whole list, hence the reset before each use.
      insert.reset().bind(scope, env.vault, env.rev, env.text).run();
    }
  }
  return {200, {{"ok", true}}};
}

// Answers one frame as the sync server would. Only a malformed body sets a status, 400; otherwise
// a failure is a refusal in the body. The order of checks is server known, server connected and
// then, for most types, an account of the caller.
Json World::server_request(const Json& body, Reply& reply) {
  const std::string server = text_of(body, "serverId");
  const Json frame = member(body, "frame");
  if (server.empty() || !frame.is_object()) {
    reply.status = 400;
    return {{"error", "A server request needs a serverId and a frame."}};
  }
  if (server == "local") return refusal("That is not a Telvar server.");
  std::string label;
  {
    Stmt q(db_, "SELECT connected, label, url FROM servers WHERE id=?");
    q.bind(server);
    if (!q.row()) return refusal("This computer's Telvar agent does not know that server.");
    // A server without a label is named by its address.
    label = q.text(1).empty() ? q.text(2) : q.text(1);
    if (q.num(0) == 0) return refusal(fmt::format("The Telvar server {} is not reachable right now.", label));
  }
  const std::string type = text_of(frame, "type");
  const auto me = account_id(server, who_.user);
  // Gives the refusal to return, or nothing when the account exists; after that check *me may be
  // read.
  auto need_account = [&]() -> std::optional<Json> {
    if (!me) return refusal("There is no vault account for you on this server yet.");
    return std::nullopt;
  };

  // The one request that creates an account, so it does not ask for one first.
  if (type == "vault_account_put") {
    Json account = member(frame, "account");
    auto id = text_of(account, "accountId");
    if (id.empty()) return refusal("The account record is not readable.");
    // The same account id may be sent again to update the record. A different one is refused; only
    // control's reset_account changes the id.
    if (me && *me != id) return refusal("This server already has a different vault account for you.");
    Stmt(db_, "INSERT OR REPLACE INTO accounts VALUES(?,?,?,?)").bind(server, who_.user, id, dump(account)).run();
    Json device = member(frame, "device");
    if (auto dev = text_of(device, "deviceId"); !dev.empty()) {
      Stmt(db_, "INSERT OR REPLACE INTO devices VALUES(?,?,?,?)").bind(server, id, dev, dump(device)).run();
    }
    store_grants(db_, server, member(frame, "grants"));
    return {{"ok", true}};
  }
  if (type == "vault_device_put") {
    if (auto r = need_account()) return *r;
    Json device = member(frame, "device");
    auto dev = text_of(device, "deviceId");
    if (dev.empty()) return refusal("The device record is not readable.");
    if (text_of(device, "accountId") != *me) return refusal("That device does not belong to your vault account.");
    Stmt(db_, "INSERT OR REPLACE INTO devices VALUES(?,?,?,?)").bind(server, *me, dev, dump(device)).run();
    return {{"ok", true}};
  }
  if (type == "vault_vault_put") {
    if (auto r = need_account()) return *r;
    Json meta = member(frame, "meta");
    auto vault = text_of(meta, "vault");
    auto rev = int_of(meta, "rev");
    if (vault.empty() || !rev) return refusal("The vault record is not readable.");
    Stmt q(db_, "SELECT rev FROM metas WHERE server=? AND vault=?");
    q.bind(server, vault);
    // Only a higher rev replaces the stored record: with 5 stored, 6 replaces it and another 5 is
    // ignored. The answer is ok either way, and the grants are stored even when the record is not.
    if (!q.row() || q.num(0) < *rev) {
      Stmt(db_, "INSERT OR REPLACE INTO metas VALUES(?,?,?,?,?)")
          .bind(server, vault, *rev, text_of(meta, "by"), dump(meta))
          .run();
    }
    store_grants(db_, server, member(frame, "grants"));
    return {{"ok", true}};
  }
  if (type == "vault_membership_put") {
    if (auto r = need_account()) return *r;
    Json list = member(frame, "membership");
    auto vault = text_of(list, "vault");
    auto version = int_of(list, "version");
    if (vault.empty() || !version) return refusal("The member list is not readable.");
    Stmt q(db_, "SELECT version FROM memberships WHERE server=? AND vault=?");
    q.bind(server, vault);
    // Same rule as for the vault record: an equal or lower version leaves the stored list alone,
    // while its grants are still taken.
    if (!q.row() || q.num(0) < *version) {
      Stmt(db_, "INSERT OR REPLACE INTO memberships VALUES(?,?,?,?)").bind(server, vault, *version, dump(list)).run();
    }
    store_grants(db_, server, member(frame, "grants"));
    return {{"ok", true}};
  }
  if (type == "vault_vault_drop") {
    if (auto r = need_account()) return *r;
    auto vault = text_of(frame, "vault");
    // The moments the vault became visible go with it (their marker rows first).
    for (const char* sql : {"DELETE FROM metas WHERE server=? AND vault=?", "DELETE FROM grants WHERE server=? AND vault=?",
                            "DELETE FROM memberships WHERE server=? AND vault=?",
                            "DELETE FROM revisions WHERE scope=? AND vault=?",
                            "DELETE FROM revisions WHERE scope=?1 AND vault='' AND rev IN "
                            "(SELECT 'visible:' || account || ':' || vault FROM visible WHERE server=?1 AND vault=?2)",
                            "DELETE FROM visible WHERE server=? AND vault=?"}) {
      // All six statements take the server as parameter 1 and the vault as parameter 2, so one
      // bind fits them all. The 'visible:' text built in SQL must match the rev that state gives
      // its marker rows.
      Stmt(db_, sql).bind(server, vault).run();
    }
    return {{"ok", true}};
  }
  if (type == "vault_leave") {
    if (auto r = need_account()) return *r;
    // Leaving is only noted and reported under "left"; member list and grants stay as they are.
    // Leaving twice has no further effect.
    Stmt(db_, "INSERT OR IGNORE INTO left_vaults VALUES(?,?,?)").bind(server, text_of(frame, "vault"), *me).run();
    return {{"ok", true}};
  }
  if (type == "vault_link") {
    auto action = text_of(frame, "action");
    if (action == "request") {
      Json link = member(frame, "link");
      auto id = text_of(link, "linkId");
      if (id.empty()) return refusal("The link request is not readable.");
      // sealed is set to NULL, so asking again with the same link id discards an answer given
      // earlier.
      Stmt(db_, "INSERT OR REPLACE INTO links VALUES(?,?,?,?,NULL)").bind(server, who_.user, id, dump(link)).run();
      return {{"ok", true}};
    }
    auto id = text_of(frame, "linkId");
    if (action == "answer") {
      Stmt(db_, "UPDATE links SET sealed=? WHERE server=? AND user=? AND link_id=?")
          .bind(text_of(frame, "sealed"), server, who_.user, id)
          .run();
      // Counts the rows of the UPDATE just run, so no other write may come between. Zero means
      // that this person has no such link.
      if (sqlite3_changes(db_) == 0) return refusal("That link request is gone.");
      return {{"ok", true}};
    }
    if (action == "drop") {
      // Dropping a link that does not exist is answered with ok as well.
      Stmt(db_, "DELETE FROM links WHERE server=? AND user=? AND link_id=?").bind(server, who_.user, id).run();
      return {{"ok", true}};
    }
    return refusal("The Telvar server does not know that link action.");
  }
  if (type == "vault_directory") {
    auto query = lower_ascii(text_of(frame, "query"));
    Json people = Json::array();
    // The left join keeps people who have an account but no profile; their name and address are
    // then made from the user id. The caller is left out.
    Stmt q(db_,
           "SELECT a.user, a.record, p.name, p.email FROM accounts a LEFT JOIN profiles p "
           "ON p.server=a.server AND p.user=a.user WHERE a.server=? AND a.user<>? ORDER BY a.user");
    q.bind(server, who_.user);
    while (q.row()) {
      std::string user = q.text(0);
      std::string name = q.null(2) ? user : q.text(2);
      std::string email = q.null(3) ? user + "@telvar.test" : q.text(3);
      // The query may occur anywhere in the name, the address or the user id, with ASCII case
      // ignored. An empty query finds everyone.
      if (!query.empty() && lower_ascii(name).find(query) == std::string::npos &&
          lower_ascii(email).find(query) == std::string::npos && lower_ascii(user).find(query) == std::string::npos) {
        continue;
      }
      people.push_back({{"userId", user}, {"name", name}, {"email", email}, {"account", q.json(1)}});
    }
    return {{"ok", true}, {"people", people}};
  }
  if (type == "vault_assist") {
    // Without a usable scripted answer, both the text and the model fall back to their defaults.
    Json scripted = Json::parse(get_setting("assist"), nullptr, false);
    if (!scripted.is_object()) scripted = Json::object();
    return {{"ok", true},
            {"text", text_of(scripted, "text", kDefaultAssist)},
            {"model", scripted.contains("model") ? scripted["model"] : Json("telvar-dev")}};
  }
  return refusal(fmt::format("The Telvar server does not know the request {}.", type));
}

// Hands out the first fault that fits the request, in the order they were added, and counts it
// down. With skip 2 and times 1, two fitting requests pass, the third gets the fault and the row
// is gone. Times of 0 or less is not counted down, so such a fault stays until fault_clear.
std::optional<Fault> World::take_fault(std::string_view path, const Json& body) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  std::string frame_type = text_of(member(body, "frame"), "type");
  Stmt q(db_,
         "SELECT id, frame_type, kind, status, error, delay_ms, raw, skip, times FROM faults "
         "WHERE instance IN (?, '*') AND path IN (?, '*') AND kind <> 'unreachable' ORDER BY id");
  q.bind(who_.instance, std::string(path));
  while (q.row()) {
    // A fault without a frame type fits any request on its path; one with a type fits only frames
    // of that type.
    if (!q.null(1) && q.text(1) != frame_type) continue;
    std::int64_t id = q.num(0);
    if (q.num(7) > 0) {
      Stmt(db_, "UPDATE faults SET skip=skip-1 WHERE id=?").bind(id).run();
      // A skipped fault does not end the search: one added later can still hit this same request.
      continue;
    }
    Fault f;
    f.kind = q.text(2);
    // The fields are copied out before the row is deleted or changed below.
    f.status = q.null(3) ? 500 : static_cast<int>(q.num(3));
    if (!q.null(4)) f.error = q.text(4);
    f.delay_ms = q.num(5);
    f.raw = q.text(6);
    std::int64_t times = q.num(8);
    if (times == 1) {
      Stmt(db_, "DELETE FROM faults WHERE id=?").bind(id).run();
    } else if (times > 1) {
      Stmt(db_, "UPDATE faults SET times=times-1 WHERE id=?").bind(id).run();
    }
    tx.commit();
    return f;
  }
  // Committed even when no fault applied, because skip counts may have gone down.
  tx.commit();
  return std::nullopt;
}

// Only looks and uses nothing up: such a fault holds for the instance until fault_clear. Its path,
// skip and times play no part.
bool World::unreachable() {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT 1 FROM faults WHERE kind='unreachable' AND instance IN (?, '*')");
  q.bind(who_.instance);
  return q.row();
}

// Moves the copier's idle deadline. No wake-up is needed, since the copier works out a new
// deadline whenever its old one passes.
void World::used() {
  std::lock_guard g(copy_mu_);
  last_use_ = std::chrono::steady_clock::now();
}

// Runs one request from start to finish in a single transaction. When text is not empty it is the
// raw body, and push and the log use it in place of body. as_text affects only the state endpoint,
// whose revisions then go out as blocks instead of a JSON value.
Reply World::handle(std::string_view method, std::string_view path, const Json& body, bool as_text,
                    std::string_view text) {
  std::lock_guard lock(mu_);
  used();
  // Declared before the transaction and so destroyed after it: the idle second starts only once
  // the commit or rollback is over, however long the request took.
  struct Used {
    World* w;
    ~Used() { w->used(); }
  } done{this};
  // An exception from any endpoint rolls back everything the request wrote, its log row included.
  Tx tx(db_);
  if (keep_log_) {
    Stmt(db_, "INSERT INTO log(instance, path, body, at) VALUES(?,?,?,?)")
        .bind(who_.instance, std::string(path), text.empty() ? dump(body) : dump(Json::parse(text, nullptr, false)),
              now_ms())
        .run();
  }
  Reply reply;
  const bool get = method == "GET";
  const bool post = method == "POST";
  if (get && path == "/api/vault/servers") {
    reply.body = servers_answer();
  } else if (get && path == "/api/vault/fills") {
    reply.body = {{"fills", queue_items("fill")}};
  } else if (get && path == "/api/vault/captures") {
    reply.body = {{"captures", queue_items("capture")}};
  } else if (get && path == "/api/vault/pages") {
    reply.body = {{"pages", queue_items("page")}};
  } else if (get && path == "/api/vault/ext/browsers") {
    // Until control sets an answer, an empty list of browsers is reported.
    Json answer = Json::parse(get_setting("ext_browsers"), nullptr, false);
    reply.body = answer.is_discarded() ? Json{{"browsers", Json::array()}} : answer;
  } else if (post && path == "/api/vault/state") {
    if (!as_text) {
      reply.body = state(body);
    } else {
      TextBlocks revisions;
      reply.body = state(body, &revisions);
      // The blocks stay empty when state stopped early with an error; that answer then goes out as
      // an ordinary body.
      if (!revisions.empty() && reply.body.is_object()) {
        reply.text = dump(reply.body);
        // The closing brace comes off so that one more member can follow. {"seq":3} becomes
        // {"seq":3,"revisions": in text, while more holds [...]} with the brace put back. Sent one
        // after the other, they form a single object.
        reply.text.pop_back();
        if (!reply.body.empty()) reply.text += ',';
        reply.text += "\"revisions\":";
        revisions += '}';
        reply.more = std::move(revisions);
        reply.body = nullptr;
      }
    }
  } else if (post && path == "/api/vault/request") {
    reply.body = server_request(body, reply);
  } else if (post && path == "/api/vault/push") {
    // push reads views into its text, so the written form needs a variable that lives until the
    // call returns.
    const std::string written = text.empty() ? dump(body) : std::string();
    reply = push(text.empty() ? std::string_view(written) : text);
  } else if (post && path == "/api/vault/browser") {
    reply.body = browser_op(member(body, "op"));
  } else if (post && path == "/api/vault/fill-result") {
    finish_item("fill", member(body, "requestId"));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/capture-done") {
    finish_item("capture", member(body, "id"));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/page-done") {
    finish_item("page", member(body, "id"));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/quiet") {
    // Kept per instance; control's relay_state reads it back.
    set_setting("quiet@" + who_.instance, dump(body));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/ext/state") {
    set_setting("ext_state@" + who_.instance, text_of(body, "state"));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/ext/reply") {
    finish_item("ext", member(body, "requestId"));
    reply.body = {{"ok", true}};
  } else if (post && path == "/api/vault/ext/next") {
    // The waiting part of the long poll is the server's; here only the state is kept.
    set_setting("ext_state@" + who_.instance, text_of(body, "state"));
    // The list is empty here because requests are handed out through take_ext_requests.
    reply.body = {{"requests", Json::array()}};
  } else {
    reply.status = 404;
    reply.body = {{"error", "The Telvar agent has no such endpoint."}};
  }
  // Refusals and 4xx answers are committed too, which keeps their log rows.
  tx.commit();
  return reply;
}

// A script goes before a single answer. With the script [1, 2] the first taking call returns 1 and
// shortens it to [2]; from then on 2 is returned every time, as the last entry is never removed.
// With take false nothing is used up. Null means that no answer was set.
Json World::browser_answer(const std::string& op, bool take) {
  Json script = Json::parse(get_setting("browser_script:" + op), nullptr, false);
  if (script.is_array() && !script.empty()) {
    Json answer = script.front();
    if (take && script.size() > 1) {
      script.erase(script.begin());
      set_setting("browser_script:" + op, dump(script));
    }
    return answer;
  }
  Json answer = Json::parse(get_setting("browser:" + op), nullptr, false);
  return answer.is_discarded() ? Json(nullptr) : answer;
}

Json World::browser_op(const Json& op) {
  const std::string name = text_of(op, "op");
  // The answer is taken before the checks below, so a fill or read refused for its host or origin
  // has still used up its step of the script.
  Json answer = browser_answer(name, true);
  if (answer.is_null()) return refusal("No browser is connected to the development agent.");
  // Like the extension, fill and read only into the tab while it shows the
  // host and the exact origin they name; the tab is where the next
  // inspection would find it.
  if (name == "fill" || name == "read") {
    // Only a look ahead: the script for inspect does not advance, so the next real inspection
    // finds this same tab.
    const Json tab = browser_answer("inspect", false);
    const std::string url = text_of(member(tab, "result"), "url");
    const std::string host = text_of(op, "host");
    // Skipped when the tab's address is unknown or the request names no host. url_host gives lower
    // case and the host is compared as sent, so it has to be in lower case too.
    if (!url.empty() && !host.empty() && url_host(url) != host) {
      return refusal("The tab is on " + url_host(url) + ", not on " + host + ".");
    }
    const std::string origin = text_of(op, "origin");
    if (!url.empty() && !origin.empty() && vault_core::urls::web_origin(url) != origin) {
      return refusal("The tab is on " + vault_core::urls::web_origin(url) + ", not on " + origin + ".");
    }
  }
  return answer;
}

// Runs one scripting command. A bad command throws, and the transaction then undoes whatever it
// had written.
Json World::control(const Json& c) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  const std::string op = text_of(c, "op");
  // Faults and queue items for which no instance is named go to all instances.
  const std::string instance = text_of(c, "instance", "*");
  Json out = {{"ok", true}};
  auto queue_add = [&](const char* kind, const char* key, const char* id_key) {
    Json item = member(c, key);
    if (!item.is_object()) throw std::runtime_error(fmt::format("{} needs an object \"{}\"", op, key));
    // A missing id is made up and put into the item before it is stored, so the record and the
    // item_id column agree. The caller learns it from the answer.
    if (text_of(item, id_key).empty()) item[id_key] = new_id();
    Stmt(db_, "INSERT INTO queue(kind, instance, item_id, record, state) VALUES(?,?,?,?, 'new')")
        .bind(kind, instance, item[id_key].get<std::string>(), dump(item))
        .run();
    out[id_key] = item[id_key];
  };

  if (op == "server_put") {
    auto id = text_of(c, "id");
    // "local" is reserved: state and push treat it as the instance's own scope, not as a server.
    if (id.empty() || id == "local") throw std::runtime_error("server_put needs an id other than \"local\"");
    Stmt q(db_, "SELECT url, label, connected, last_error, pos FROM servers WHERE id=?");
    q.bind(id);
    bool known = q.row();
    std::int64_t pos = 0;
    if (known) {
      pos = q.num(4);
    } else {
      // A new server goes to the end of the list: after one at position 1 it gets 2. COALESCE
      // gives the first server 1 when the table is empty.
      Stmt m(db_, "SELECT COALESCE(MAX(pos), 0) + 1 FROM servers");
      m.row();
      pos = m.num(0);
    }
    std::optional<std::string> last_error;
    // Giving lastError as null, or as anything else but a string, clears it; leaving the key out
    // keeps the stored one.
    if (c.contains("lastError")) {
      if (c["lastError"].is_string()) last_error = c["lastError"].get<std::string>();
    } else if (known && !q.null(3)) {
      last_error = q.text(3);
    }
    // Fields left out keep their stored values, read from q, which is still on its row. A new
    // server is connected unless told otherwise.
    Stmt(db_, "INSERT OR REPLACE INTO servers VALUES(?,?,?,?,?,?)")
        .bind(id, text_of(c, "url", known ? q.text(0) : ""), text_of(c, "label", known ? q.text(1) : ""),
              bool_of(c, "connected", known ? q.num(2) != 0 : true) ? 1 : 0, last_error, pos)
        .run();
  } else if (op == "server_remove") {
    // Only the server row goes. Its accounts, vaults and revisions stay and are found again if the
    // same id is added later.
    Stmt(db_, "DELETE FROM servers WHERE id=?").bind(text_of(c, "id")).run();
  } else if (op == "fault_add") {
    auto kind = text_of(c, "kind");
    static const std::set<std::string> kinds = {"slow", "status", "disabled", "refuse", "raw", "unreachable"};
    if (!kinds.contains(kind)) throw std::runtime_error("unknown fault kind \"" + kind + "\"");
    std::optional<std::string> frame_type, error;
    if (auto t = text_of(c, "frameType"); !t.empty()) frame_type = t;
    if (c.contains("error") && c["error"].is_string()) error = c["error"].get<std::string>();
    // By default a fault covers every path, skips nothing, and with times -1 stays until cleared.
    Stmt(db_,
         "INSERT INTO faults(instance, path, frame_type, kind, status, error, delay_ms, raw, skip, times) "
         "VALUES(?,?,?,?,?,?,?,?,?,?)")
        .bind(instance, text_of(c, "path", "*"), frame_type, kind, int_of(c, "status").value_or(500), error,
              int_of(c, "delayMs").value_or(0), text_of(c, "raw"), int_of(c, "skip").value_or(0),
              int_of(c, "times").value_or(-1))
        .run();
    out["id"] = sqlite3_last_insert_rowid(db_);
  } else if (op == "fault_clear") {
    // Clears the faults of all instances, whatever instance the command names.
    Stmt(db_, "DELETE FROM faults").run();
  } else if (op == "fill_add") {
    queue_add("fill", "fill", "requestId");
  } else if (op == "capture_add") {
    queue_add("capture", "capture", "id");
  } else if (op == "page_add") {
    queue_add("page", "page", "id");
  } else if (op == "ext_request_add") {
    queue_add("ext", "request", "requestId");
  } else if (op == "queue") {
    Json list = Json::array();
    // Unlike queue_items this lists finished and sent items as well, for all instances.
    Stmt q(db_, "SELECT item_id, state, record, instance FROM queue WHERE kind=? ORDER BY id");
    q.bind(text_of(c, "kind"));
    while (q.row()) {
      list.push_back({{"id", q.text(0)}, {"state", q.text(1)}, {"record", q.json(2)}, {"instance", q.text(3)}});
    }
    out["items"] = list;
  } else if (op == "browser_answer") {
    set_setting("browser:" + text_of(c, "browserOp"), dump(member(c, "answer")));
    // browser_answer looks at the script first, so both keys are written when a single answer is
    // set.
    set_setting("browser_script:" + text_of(c, "browserOp"), "");
  } else if (op == "browser_script") {
    Json answers = member(c, "answers");
    if (!answers.is_array() || answers.empty()) throw std::runtime_error("browser_script needs a list \"answers\"");
    set_setting("browser_script:" + text_of(c, "browserOp"), dump(answers));
  } else if (op == "ext_browsers") {
    set_setting("ext_browsers", dump(member(c, "answer")));
  } else if (op == "assist") {
    set_setting("assist", dump(Json{{"text", text_of(c, "text", kDefaultAssist)},
                                    {"model", c.contains("model") ? c["model"] : Json("telvar-dev")}}));
  } else if (op == "policy") {
    Stmt(db_, "INSERT OR REPLACE INTO policies VALUES(?,?)")
        .bind(text_of(c, "server"), dump(Json{{"requireVerified", bool_of(c, "requireVerified", false)}}))
        .run();
  } else if (op == "profile") {
    Stmt(db_, "INSERT OR REPLACE INTO profiles VALUES(?,?,?,?)")
        .bind(text_of(c, "server"), text_of(c, "user"), text_of(c, "name"), text_of(c, "email"))
        .run();
  } else if (op == "reset_account") {
    // Another device replaced the person's account on the server.
    auto server = text_of(c, "server");
    // The new account starts without devices. Visibility goes by account id, so vaults tied only
    // to the old id are no longer listed, and putting the old account again is refused.
    auto user = text_of(c, "user", who_.user);
    auto id = new_id();
    Stmt(db_, "INSERT OR REPLACE INTO accounts VALUES(?,?,?,?)")
        .bind(server, user, id, dump(Json{{"v", 1}, {"accountId", id}}))
        .run();
    out["accountId"] = id;
  } else if (op == "relay_state") {
    // These settings are stored under an exact instance name, so the default is this instance and
    // not '*'.
    auto inst = text_of(c, "instance", who_.instance);
    out["extState"] = get_setting("ext_state@" + inst);
    Json quiet = Json::parse(get_setting("quiet@" + inst), nullptr, false);
    out["quiet"] = quiet.is_discarded() ? Json(nullptr) : quiet;
  } else if (op == "log") {
    Json list = Json::array();
    Stmt q(db_, "SELECT instance, path, body FROM log WHERE ? = '' OR path = ? ORDER BY id");
    auto path = text_of(c, "path");
    // The path is bound twice: an empty one switches the filter off, any other must match exactly.
    q.bind(path, path);
    while (q.row()) list.push_back({{"instance", q.text(0)}, {"path", q.text(1)}, {"body", q.json(2)}});
    out["entries"] = list;
  } else {
    throw std::runtime_error("unknown control op \"" + op + "\"");
  }
  tx.commit();
  return out;
}

}  // namespace agent_dev
