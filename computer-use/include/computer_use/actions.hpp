#pragma once
// The agent's actions: the gates in their order, dispatch, the post-action
// screenshot and the focus context.
#include <set>
#include <string>

#include "computer_use/platform.hpp"
#include "computer_use/state.hpp"

namespace computer_use {

class Actions {
 public:
  Actions(HelperState& state, Platform& platform);

  // One "act" request (the whole object); throws ActionError or other errors.
  Json perform(const Json& request);

  static const std::set<std::string>& see_actions();
  // Chords one "key" request may carry.
  static constexpr size_t kMaxChords = 100;

 private:
  bool in_use() const;
  void check_not_in_use() const;
  bool check_secure_field(const Json& request);
  void check_frontmost_not_vault(const std::string& action);
  void check_point_not_vault(const std::string& action, Point p);
  [[noreturn]] void refuse_level(const std::string& action) const;
  InputContext context() const;
  Json run(const std::string& action, const Json& request, double edge, bool may_control,
           const InputContext& ctx);
  Json click(const std::string& action, const Json& request, double edge,
             const InputContext& ctx);
  Json type(const Json& request, const InputContext& ctx);
  Json key(const Json& request, const InputContext& ctx);
  void screenshot_after(const std::string& action, const Json& request, double edge,
                        bool may_control, const InputContext& ctx, Json& result);

  HelperState& state_;
  Platform& platform_;
};

}  // namespace computer_use
