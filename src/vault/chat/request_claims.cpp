/*
 * Keeps the process-wide record of which requests are running and which were answered, guarded by
 * one mutex. claim_request enters an id as running; the run then ends through release_request,
 * which frees the id, or settle_request, which moves it to answered.
 */
#include "vault/chat/request_claims.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "vault/state/clock.hpp"

namespace vault::chat {

namespace {

// Long past the time an answered request stays listed at the agent.
constexpr std::uint64_t kAnsweredKeptMs = 15 * 60'000;

struct Claims {
  std::mutex mu;
  std::set<std::string, std::less<>> running;
  std::map<std::string, std::uint64_t, std::less<>> answered;  // id → when
};

Claims& claims() {
  static Claims* c = new Claims();  // used by detached threads to the end
  return *c;
}

}  // namespace

ClaimState claim_request(std::string_view request_id) {
  const auto now = state::monotonic_ms();
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  std::erase_if(c.answered, [&](const auto& e) { return now - e.second > kAnsweredKeptMs; });
  if (c.answered.contains(request_id)) return ClaimState::Answered;
  // The insert is both test and claim: a second caller finds the id present and gets Running.
  if (!c.running.emplace(request_id).second) return ClaimState::Running;
  return ClaimState::Taken;
}

void release_request(std::string_view request_id) {
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  // An id that is not running is left alone, so a RequestClaim destroyed after settling does no
  // harm.
  if (auto it = c.running.find(request_id); it != c.running.end()) c.running.erase(it);
}

void settle_request(std::string_view request_id) {
  const auto now = state::monotonic_ms();
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  // Both changes happen under one lock, so no claim can slip in between them.
  if (auto it = c.running.find(request_id); it != c.running.end()) c.running.erase(it);
  c.answered.insert_or_assign(std::string(request_id), now);
}

void reset_request_claims_for_tests() {
  Claims& c = claims();
  std::lock_guard lock(c.mu);
  c.running.clear();
  c.answered.clear();
}

}  // namespace vault::chat
