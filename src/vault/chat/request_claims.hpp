#pragma once
// Each AI-chat browser request is carried out at most once: the fill loop
// and the window both claim a request before they run it, and a request that
// was answered stays taken while the agent may still list it.
#include <string>
#include <string_view>

namespace vault::chat {

enum class ClaimState { Taken, Running, Answered };

// Claims the request for one run. Taken: the caller runs it and must end the
// claim; Running: another run has it; Answered: it was answered already.
ClaimState claim_request(std::string_view request_id);
// The run ended without answering the chat: the request may run again.
void release_request(std::string_view request_id);
// The chat was answered: the request never runs again.
void settle_request(std::string_view request_id);

// One claim for the life of the object; released unless settled.
class RequestClaim {
 public:
  explicit RequestClaim(std::string_view request_id)
      : id_(request_id), state_(claim_request(request_id)) {}
  ~RequestClaim() {
    if (state_ == ClaimState::Taken) release_request(id_);
  }
  RequestClaim(const RequestClaim&) = delete;
  RequestClaim& operator=(const RequestClaim&) = delete;

  ClaimState state() const { return state_; }
  bool taken() const { return state_ == ClaimState::Taken; }

 private:
  std::string id_;
  ClaimState state_;
};

inline constexpr std::string_view kRequestRunning = "That request is being carried out already.";

// Tests: no claims.
void reset_request_claims_for_tests();

}  // namespace vault::chat
