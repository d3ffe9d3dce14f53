#pragma once
// The link to the local agent: one blocking HTTP/1.1 exchange over its unix
// socket per call, and the wrappers of its /api/vault/ endpoints that many rooms use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/records/json.hpp"
#include "vault/records/sync.hpp"
#include "vault/state/app_error.hpp"
#include "vault_core/secure.hpp"

namespace vault::state {

// An agent answer or an error (its text ready to be shown unchanged).
template <class T>
using AgentResult = std::expected<T, AppError>;

// Largest answer kept in memory (well above the full state of a long-lived
// account); a longer one is refused with its own text.
inline constexpr std::size_t kAgentAnswerLimit = std::size_t{1} << 30;

// The agent's socket path: AGENT_SOCKET when set and not empty, else
// HOME/.telvar/run/agent.sock (relative when HOME is unset or empty).
std::string agent_socket_path();

// One exchange with the agent. `body` is null for GET. `timeout` bounds each
// single read and write in seconds (0: none); the whole call is bounded by a
// small multiple of it. Answers the body's JSON value on status 200 (null when
// the body is not JSON), else an error text.
AgentResult<Json> agent_call(std::string_view method, std::string_view path, const Json* body,
                             std::uint64_t timeout);

// The overall bound of one call with the given per-read time-out, in seconds.
std::uint64_t agent_call_deadline(std::uint64_t timeout);

// Pieces of the exchange, exposed for tests. Request and answer texts carry
// passwords and codes: they live in wiped storage. Answers are read with the
// strict JSON reader and its nesting limit; a body that does not read is null.
vault_core::SecureString agent_request_text(std::string_view method, std::string_view path, const Json* body);
// The data of a chunked body; none unless every chunk is framed exactly
// (hexadecimal size, data, CR LF) and the last chunk and its empty line end it.
std::optional<vault_core::SecureString> agent_dechunk(std::string_view raw);
AgentResult<Json> agent_read_answer(std::string_view answer);
// agent_call with another answer limit.
AgentResult<Json> agent_call_within(std::string_view method, std::string_view path, const Json* body,
                                    std::uint64_t timeout, std::size_t answer_limit);

// Time-out of a server frame: 80 s for "vault_assist", else 30 s.
std::uint64_t server_request_timeout(const Json& frame);

// The endpoint wrappers used by many rooms; each room keeps its own beside its callers.
AgentResult<Json> agent_server_request(std::string_view server_id, const Json& frame);
AgentResult<void> agent_server_send(std::string_view server_id, const Json& frame);
// The one way to ask for the agent's state. The request is sent at once and
// the agent makes its answer while this process does other work; read() then
// reads it as it comes, within the limits of records::read_state_reply:
// `since_seq` the revisions after it (UINT64_MAX: none), `sync` after a sync
// with the server.
struct StateAsk {
  std::uint64_t since_seq = 0;
  bool sync = false;
};
// How the answer is read: its "revisions" and "outbox" straight into
// envelopes, each revision `skip` names known cut down to its id on the way
// (records::KnownRevisionFilter), so the whole text is never held; or
// (ListMode::Values) the whole answer as values in `rest`.
struct StateRead {
  records::ListMode mode = records::ListMode::Envelopes;
  records::KnownRevisions* skip = nullptr;
};
class AskedState {
 public:
  AskedState() = default;
  AskedState(AskedState&& other) noexcept;
  AskedState& operator=(AskedState&& other) noexcept;
  ~AskedState();

  // The answer, or why the request or its answer failed. Reads once.
  AgentResult<records::StateReply> read(StateRead how = {}) &&;

 private:
  friend struct AskedStateAccess;
  int fd_ = -1;
  std::uint64_t timeout_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  std::optional<AppError> failed_;  // the request did not go out
};
AskedState agent_state(std::string_view server_id, StateAsk ask = {});
// The whole answer as values.
inline constexpr StateRead kStateValues{records::ListMode::Values, nullptr};

// Pieces the wrappers are made of.
// Whether an answer is an object whose "ok" is true.
bool agent_answer_ok(const Json& answer);
// The answer's "error" text with its refusal code, else `fallback`.
std::unexpected<AppError> agent_refusal(const Json& answer, std::string_view fallback);
// A POST whose answer is not read. The body may carry a secret (a fill's
// values): wiped once sent.
AgentResult<void> agent_post(std::string_view path, Json body);
// The same with the body already written as JSON text.
AgentResult<void> agent_post_text(std::string_view path, std::string_view json_body);
// The elements of the answer's array `member`, read one at a time within the
// list limits of records::read_answer_list; nothing else of the answer is
// built. An answer that does not read as JSON has no elements.
AgentResult<std::vector<Json>> agent_list(std::string_view method, std::string_view path, const Json* body,
                                          std::uint64_t timeout, std::string_view member);
// The same for a GET; empty on any failure.
std::vector<Json> agent_list_values(std::string_view path, std::string_view member);
// agent_list, except that an element too large or too deeply nested to read
// is an unread entry with its `id_key` member (records::read_answer_entries).
AgentResult<std::vector<records::AnswerEntry>> agent_list_entries(std::string_view method, std::string_view path,
                                                                  const Json* body, std::uint64_t timeout,
                                                                  std::string_view member, std::string_view id_key);

}  // namespace vault::state
