#pragma once
// The development agent's server world, kept in one SQLite file that several
// agent processes (one per vault instance) may share.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "text_blocks.hpp"

namespace agent_dev {

using Json = nlohmann::json;

struct Reply {
  int status = 200;
  Json body;
  // The body's compact text when the world wrote it itself (the state answer,
  // for a server): `text` then `more`; both empty when `body` is the answer.
  std::string text = {};
  TextBlocks more = {};
};

// A fault picked for one request.
struct Fault {
  std::string kind;  // "slow", "status", "disabled", "refuse", "raw"
  int status = 500;
  std::optional<std::string> error;
  std::int64_t delay_ms = 0;
  std::string raw;
};

struct Identity {
  std::string instance;  // this agent process (one Mac): its "local" copy, queues and faults
  std::string user;      // the person at the sync servers
};

class World {
 public:
  // Opens (and on first use creates) the world file.
  World(const std::string& db_path, Identity who);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // One agent endpoint. `body` is null for GET, and for a push whose body
  // `text` is read in place. With `as_text`, a large answer may come as
  // Reply::text instead.
  Reply handle(std::string_view method, std::string_view path, const Json& body, bool as_text = false,
               std::string_view text = {});
  // The fault due for this request, if any (counts it as used).
  std::optional<Fault> take_fault(std::string_view path, const Json& body);
  // Whether the agent is to look unreachable (its socket gone).
  bool unreachable();
  // Takes up to `max` new extension requests of this instance.
  Json take_ext_requests(std::size_t max);
  // Keeps request bodies for tests when on.
  void keep_log(bool on) { keep_log_ = on; }
  // Control commands of tests and people trying the app, by "op":
  //   server_put {id, url, label, connected, lastError}, server_remove {id}
  //   fault_add {instance, path, frameType, kind, status, error, delayMs, raw, skip, times}, fault_clear
  //     kinds: unreachable (socket gone), slow (delayMs), status (non-200 with "error"),
  //     disabled ({"enabled": false}), refuse ("ok": false frame answer), raw (bytes as they are);
  //     skip lets that many matching requests through first, times limits how often it fires
  //   fill_add {fill}, capture_add {capture}, page_add {page}, ext_request_add {request}, queue {kind}
  //   browser_answer {browserOp, answer}: every browser operation of that kind gets the answer
  //   browser_script {browserOp, answers}: one answer per operation in turn, the last one for all later
  //     ("inspect" scripts a tab that moves; fill and read are refused while it shows
  //     another host, or another origin than the "origin" they name)
  //   ext_browsers {answer}, assist {text, model}
  //   policy {server, requireVerified}, profile {server, user, name, email}, reset_account {server, user}
  //   relay_state {instance}, log {path}
  // "instance" defaults to every instance ("*").
  Json control(const Json& command);

  const Identity& identity() const { return who_; }

 private:
  // With `revisions_text`, the revisions are written there as the text of
  // their array and left out of the answer.
  Json state(const Json& body, TextBlocks* revisions_text = nullptr);
  Json server_request(const Json& body, Reply& reply);
  Reply push(std::string_view text);
  void flush_outbox(const std::string& server);
  Json servers_answer();
  Json queue_items(std::string_view kind);
  Json browser_answer(const std::string& op, bool take);
  Json browser_op(const Json& op);
  void finish_item(std::string_view kind, const Json& id);
  std::optional<std::string> account_id(const std::string& server, const std::string& user);
  std::string get_setting(const std::string& key);
  void set_setting(const std::string& key, const std::string& value);
  // The log is copied into the file by a thread of its own, on a connection
  // of its own, once no request has come for a moment (or the log is very
  // long), so that no request waits for the copy.
  static int log_grew(void* self, sqlite3* db, const char* name, int frames);
  void copy_log();
  // A request begins or ends.
  void used();

  std::string path_;
  sqlite3* db_ = nullptr;
  Identity who_;
  bool keep_log_ = false;
  std::mutex mu_;
  std::mutex copy_mu_;
  std::condition_variable copy_wake_;
  int log_frames_ = 0;     // in the log at the last commit
  int copied_frames_ = 0;  // of those, copied into the file
  std::chrono::steady_clock::time_point last_use_;
  bool copy_stop_ = false;
  std::thread copier_;
};

std::int64_t now_ms();

}  // namespace agent_dev
