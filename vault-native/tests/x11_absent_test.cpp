// Without any X display the clipboard and keystrokes fail closed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vault_native/backends.hpp"
#include "vault_native/clipboard.hpp"

namespace x11_absent_test {

using namespace vault_native;

// Calls that return a result must give an error with a fixed text, while frontmost_app can only
// answer with nothing.
TEST(NoDisplay, EverythingFailsClosed) {
  // Done before the backends are made, so neither can pick up a display from the environment.
  unsetenv("DISPLAY");
  auto old_pb = set_pasteboard(backends::system_pasteboard());
  auto old_ws = set_workspace(backends::system_workspace());
  auto copied = platform::clipboard_copy_concealed("s3cret");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "the clipboard refused the text");
  EXPECT_EQ(platform::frontmost_app(), std::nullopt);
  auto activated = platform::activate_app("Firefox");
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().text(), "NSWorkspace is not available");
  auto pasted = platform::paste_into_frontmost("s3cret");
  ASSERT_FALSE(pasted);
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(pasted.error().text().rfind("Telvar Vault may not type into other apps yet.", 0), 0u);
  // The backends are global to the process, so the earlier ones are put back.
  set_pasteboard(old_pb);
  set_workspace(old_ws);
}

}  // namespace x11_absent_test
