#pragma once
// An owner verifier for tests: answers every prompt at once as told, keeps the
// reasons it was asked with, and can run a step while the prompt is open.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vault_native/auth.hpp"

namespace test_support {

class OwnerDouble : public vault_native::OwnerVerifier {
 public:
  bool confirm = true;
  std::function<void()> while_asking;

  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

  bool contexts_available() override { return true; }
  bool can_evaluate(vault_native::LAContext&, vault_native::Policy) override { return true; }
  void evaluate(vault_native::LAContext&, vault_native::Policy, std::string_view reason,
                vault_native::ReplySender reply) override {
    {
      std::lock_guard lock(mutex_);
      reasons_.emplace_back(reason);
    }
    if (while_asking) while_asking();
    reply.send({confirm, confirm ? 0 : vault_native::la_code::kUserCancel});
  }
  bool auth_views_available() override { return false; }
  std::unique_ptr<vault_native::AuthView> make_auth_view(vault_native::LAContext&) override { return nullptr; }

 private:
  std::mutex mutex_;
  std::vector<std::string> reasons_;
};

// Installs an OwnerDouble for the life of the object.
class OwnerScope {
 public:
  OwnerScope() : owner(std::make_shared<OwnerDouble>()), old_(vault_native::set_owner_verifier(owner)) {}
  ~OwnerScope() { vault_native::set_owner_verifier(old_); }
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;
  std::shared_ptr<OwnerDouble> owner;

 private:
  std::shared_ptr<vault_native::OwnerVerifier> old_;
};

}  // namespace test_support
