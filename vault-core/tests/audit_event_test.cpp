/*
 * Checks the JSON form of an audit event: the exact text written, the object and array forms read
 * back, and the exact wording of parse errors.
 */
#include "vault_core/audit_event.hpp"

#include <gtest/gtest.h>

namespace audit_event_test {

namespace {
using namespace vault_core::audit;

TEST(AuditEvent, FormsAndErrors) {
  const Event e{"copy", "i1", "password"};
  EXPECT_EQ(write_event_json(e), R"({"action":"copy","item":"i1","field":"password"})");
  // Members may come in another order, and unknown ones are skipped.
  EXPECT_EQ(*event_from_json(R"({"field":"password","item":"i1","action":"copy","extra":[1]})"), e);
  EXPECT_EQ(*event_from_json(R"( ["copy","i1","password"] )"), e);
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at where reading stopped: in the third text the number 1 is the
  // 11th character.
  for (const auto& c : std::vector<Case>{
           {R"({"item":"i","field":"f"})", "missing field `action` at line 1 column 24"},
           {R"(["copy"])", "invalid length 1, expected struct Event with 3 elements at line 1 column 8"},
           {R"({"action":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
           {R"("copy")", "invalid type: string \"copy\", expected struct Event at line 1 column 6"},
           {R"({"action":"a","item":"i","field":"f"} x)", "trailing characters at line 1 column 39"},
       }) {
    auto r = event_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace

}  // namespace audit_event_test
