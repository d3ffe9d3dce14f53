#pragma once
// The agent's actions: the gates in their order, dispatch, the post-action
// screenshot and the focus context.
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "computer_use/platform.hpp"
#include "computer_use/state.hpp"

namespace computer_use {

class Actions {
 public:
  // True once the agent's connection closed: nobody waits for the reply.
  using PeerGone = std::function<bool()>;

  Actions(HelperState& state, Platform& platform);

  // One "act" request (the whole object); throws ActionError or other errors.
  // A running action stops when `peer_gone` answers true.
  Json perform(const Json& request, const PeerGone& peer_gone = {});

  static const std::set<std::string>& see_actions();
  // Chords one "key" request may carry.
  static constexpr size_t kMaxChords = 100;
  // Presses (chords times repeat) one "key" request may make.
  static constexpr size_t kMaxPresses = 2000;
  // Characters one "type" request may type.
  static constexpr size_t kMaxTyped = 4000;

 private:
  bool in_use() const;
  void check_not_in_use() const;
  bool check_secure_field(const Json& request);
  // The vault app is frontmost or holds the keyboard focus.
  bool vault_in_front();
  void check_frontmost_not_vault(const std::string& action);
  void check_point_not_vault(const std::string& action, Point p);
  // Stop, a lowered level or a closed connection ended an action part-way;
  // `sent` says how far it got (may be empty).
  [[noreturn]] void refuse_stopped(const std::string& action, const PeerGone& peer_gone,
                                   const std::string& sent) const;
  InputContext context(bool control, const PeerGone& peer_gone) const;
  Json run(const std::string& action, const Json& request, double edge, bool may_control,
           const InputContext& ctx, const PeerGone& peer_gone);
  Json click(const std::string& action, const Json& request, double edge,
             const InputContext& ctx);
  Json type(const Json& request, const InputContext& ctx, const PeerGone& peer_gone);
  Json key(const Json& request, const InputContext& ctx, const PeerGone& peer_gone);
  void screenshot_after(const std::string& action, const Json& request, double edge,
                        bool may_control, const InputContext& ctx, Json& result);

  HelperState& state_;
  Platform& platform_;
  // One control-level action at a time: a second one is refused at once.
  std::mutex busy_;
};

}  // namespace computer_use
