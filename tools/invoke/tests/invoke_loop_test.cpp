// The telvar-invoke loop: input lines, answer lines, and the wiping of what it read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "../../../vault-core/tests/freed_scan.hpp"
#include "invoke_loop.hpp"

namespace {

// The tests here drive the loop in two ways: answer_line is given one line directly, while
// run_loop feeds a whole input through a pipe and returns what the loop printed. This marker links
// the parts of the wiping test: it sits in the secrets sent as input, and both the printed answers
// and the memory scan are searched for it.
constexpr std::string_view kMarker = "PWMARKER";

TEST(InvokeLoop, AnswerLines) {
  EXPECT_EQ(invoke::answer_line(R"({"cmd":"vault_generate","args":{"length":300}})"),
            R"({"error":"Invalid vault data: password length must be 8-128"})");
  EXPECT_EQ(invoke::answer_line(R"({"cmd":"vault_totp","args":{"secret":""}})"),
            R"({"error":"Invalid vault data: empty TOTP secret"})");
  EXPECT_EQ(invoke::answer_line(R"({"cmd":"vault_nothing"})"), R"({"error":"Command vault_nothing not found"})");
  EXPECT_EQ(invoke::answer_line(R"({"cmd":"vault_unlock"})"),
            R"({"error":"invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"})");
  // An args value that is not an object gets the same answer as no args at all.
  EXPECT_EQ(invoke::answer_line(R"({"cmd":"vault_unlock","args":"pw"})"),
            R"({"error":"invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"})");
  const auto ok = invoke::answer_line(R"({"args":{"length":8},"cmd":"vault_generate"})");
  // The size is exact: 7 characters of {"ok":" plus the 8 asked for plus 2 of "} make 17. Here
  // args comes before cmd, so key order must not matter.
  EXPECT_TRUE(ok.starts_with(R"({"ok":")") && ok.size() == 17) << ok;
  EXPECT_EQ(invoke::answer_line("[1]"), R"({"error":"The line is not an object with \"cmd\" and \"args\"."})");
  EXPECT_EQ(invoke::answer_line(R"({"cmd":5})"), R"({"error":"The line has no \"cmd\" text."})");
  EXPECT_TRUE(invoke::answer_line("{nope").starts_with(R"({"error":"The line is not JSON: )"));
}

// The writer has its own thread because a pipe holds a limited amount: writing a long input before
// anything reads it would block for good.
std::string run_loop(std::string_view input) {
  int in[2];
  EXPECT_EQ(::pipe(in), 0);
  std::FILE* out = std::tmpfile();
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // Small writes, so lines arrive split across reads.
      const auto n = ::write(in[1], input.data() + done, std::min<std::size_t>(7, input.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  // This returns once the writer closes its end, which marks the end of input. The read end stays
  // open until after the join, so the writer never writes into a pipe without a reader.
  invoke::run(in[0], out);
  writer.join();
  ::close(in[0]);
  std::rewind(out);
  std::string text;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  return text;
}

TEST(InvokeLoop, AnswersEachLineInOrderAndSkipsBlankOnes) {
  const std::string out = run_loop(
      "{\"cmd\":\"vault_totp\",\"args\":{\"secret\":\"\"}}\n\n   \n"
      "{\"cmd\":\"vault_nothing\",\"args\":{}}\r\n"
      "{\"cmd\":\"vault_generate\",\"args\":{\"length\":1}}");  // the last line has no line feed
  EXPECT_EQ(out,
            "{\"error\":\"Invalid vault data: empty TOTP secret\"}\n"
            "{\"error\":\"Command vault_nothing not found\"}\n"
            "{\"error\":\"Invalid vault data: password length must be 8-128\"}\n");
}

TEST(InvokeLoop, SecretsReadFromInputAreWiped) {
  // Built in wiping buffers, so no stale copy of the marker is left in memory
  // that a later allocation could reuse.
  const vault_core::SecureString secret("PWMARKER-correct-horse-battery-staple-PWMARKER-0123456789");
  vault_core::SecureString input;
  for (int n = 0; n < 20; ++n) {
    input += R"({"cmd":"vault_join","args":{"password":")";
    input += secret;
    input += R"(","secretKey":")";
    input += secret;
    input += "\"}}\n";
    input += R"({"cmd":"vault_restore","args":{"data":")";
    input += secret;
    input += "\"}}\n";
  }
  // The scan starts after the input is built and its count is taken before the checks, so it
  // brackets the run alone.
  freed_scan::Scan scan{kMarker};
  const std::string out = run_loop(input.view());
  const int hits = scan.hits();
  EXPECT_EQ(out.find(kMarker), std::string::npos);
  EXPECT_EQ(hits, 0);
}

}  // namespace
