#include "computer_use/fake_platform.hpp"

namespace computer_use {

// No real back end yet: the in-memory one, with no permission granted, so
// every action is refused with the permission texts.
std::unique_ptr<Platform> make_platform() { return std::make_unique<FakePlatform>(); }

}  // namespace computer_use
