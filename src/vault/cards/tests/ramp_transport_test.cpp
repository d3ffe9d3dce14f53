// The curl exchange against a fake curl that records its arguments, its
// standard input and its environment and prints a canned answer; the reading
// of curl's output and the error texts of unaccepted answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vault/cards/ramp_transport.hpp"

namespace ramp_transport_test {

namespace {

namespace fs = std::filesystem;
using vault::cards::ramp::RampAnswer;
using vault_core::SecureString;

// A file that does not exist reads as the empty string, so a recording the fake did not make shows
// up as a failed comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// The mode becomes exactly read, write and execute for the owner. Without the execute bit the
// script could not be started as a program.
void write_script(const fs::path& p, std::string_view text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all);
}

// Puts a shell script in curl's place. Each test gets its own new directory, from which the script
// takes its canned output (out, err) and where it records what it was given (argv, stdin, env,
// sigign). The program path is process-wide, so two of these tests cannot run at once in one
// process.
class FakeCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/fake-curl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Each argument is recorded with a closing NUL, since one of them contains a line feed. The
    // script reads its input to the end before it prints. $$ is the shell's own process id, so the
    // recorded mask is that of the program the transport started. The last line makes the exit
    // status 0 even when out or err does not exist.
    write_script(dir_ / "curl", R"(#!/bin/sh
d=")" + dir_.string() + R"("
for a in "$@"; do printf '%s\0' "$a"; done > "$d/argv"
cat > "$d/stdin"
env > "$d/env"
grep SigIgn /proc/$$/status > "$d/sigign"
cat "$d/out" 2>/dev/null
cat "$d/err" >&2 2>/dev/null
exit 0
)");
    vault::cards::ramp::set_ramp_curl_program((dir_ / "curl").string());
  }
  void TearDown() override {
    // The path outlives the test: left alone, it would name a script that the next line deletes.
    vault::cards::ramp::set_ramp_curl_program("/usr/bin/curl");
    fs::remove_all(dir_);
  }

  // Both files are written every time, so an error text from an earlier answer in the same test
  // does not carry over.
  void answer(std::string_view out, std::string_view err = "") {
    write_file(dir_ / "out", out);
    write_file(dir_ / "err", err);
  }

  // The fixed request for tests that look at the answer. The method stays GET even when a body is
  // given.
  static vault::cards::ramp::RampResult<RampAnswer> get(std::optional<std::string_view> body = std::nullopt) {
    std::vector<SecureString> headers;
    headers.emplace_back("Accept: application/json");
    return vault::cards::ramp::ramp_request("GET", "https://api.example/developer/v1/x", headers, body);
  }

  fs::path dir_;
};

TEST_F(FakeCurl, ArgumentsConfigAndEnvironment) {
  // Nothing in the environment redirects curl or changes whom it trusts.
  const char* kNetworkVariables[] = {"SSLKEYLOGFILE", "https_proxy", "HTTPS_PROXY", "all_proxy", "no_proxy",
                                     "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_HOME"};
  // Set in this process before the request, because a child inherits its parent's environment
  // unless the transport removes something.
  for (const char* v : kNetworkVariables) ::setenv(v, "/tmp/elsewhere", 1);
  answer("{\"ok\":true}\n200");
  std::vector<SecureString> headers;
  headers.emplace_back("Authorization: Bearer a\"b\\c");
  headers.emplace_back("Content-Type: application/json");
  auto r = vault::cards::ramp::ramp_request("POST", "https://api.example/developer/v1/cards?q=\"1\"", headers,
                                     std::string_view("{\"name\":\"x\r\ny\\z\"}"));
  // Cleared before the first ASSERT, which would leave the test at once and let the variables
  // reach later tests.
  for (const char* v : kNetworkVariables) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.view(), "{\"ok\":true}");

  std::string argv = read_file(dir_ / "argv");
  std::string expected_argv;
  // The order matters: curl honours -q, which skips its own configuration file, only as the first
  // argument. "-K -" reads the configuration from standard input, and -w prints the line feed and
  // status after the body. 1048576 is kRampAnswerLimit, 1 << 20.
  for (const char* a : {"-q", "-sS", "--max-time", "45", "--max-filesize", "1048576", "--proto", "=https", "--cacert",
                        "/etc/ssl/certs/ca-certificates.crt", "--noproxy", "*", "-K", "-", "-w", "\n%{http_code}"}) {
    expected_argv += a;
    expected_argv.push_back('\0');
  }
  EXPECT_EQ(argv, expected_argv);
  // In the body the carriage return is dropped, the line feed becomes the two characters \n,
  // quotes gain a backslash and backslashes are doubled. Each value thus stays on one line of the
  // configuration.
  EXPECT_EQ(read_file(dir_ / "stdin"),
            "url = \"https://api.example/developer/v1/cards?q=\\\"1\\\"\"\n"
            "request = \"POST\"\n"
            "header = \"Authorization: Bearer a\\\"b\\\\c\"\n"
            "header = \"Content-Type: application/json\"\n"
            "data-raw = \"{\\\"name\\\":\\\"x\\ny\\\\z\\\"}\"\n");
  std::string env = read_file(dir_ / "env");
  // The added line feed lets the first line of env match too, and ties each name to the start of a
  // line, so part of a longer name does not count.
  for (const char* v : kNetworkVariables) EXPECT_EQ(("\n" + env).find("\n" + std::string(v) + "="), std::string::npos) << v;
  // PATH still arrives: the environment is filtered, not emptied.
  EXPECT_NE(env.find("PATH="), std::string::npos);

  // We ignore SIGPIPE; curl gets the default action back.
  struct sigaction sa{};
  ::sigaction(SIGPIPE, nullptr, &sa);
  // A null new action makes sigaction a plain read. An ignored signal stays ignored across exec,
  // so the child gets the default back only if it is reset before curl starts.
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  std::string sigign = read_file(dir_ / "sigign");
  // The line reads "SigIgn:" and a hexadecimal mask in which bit n-1 stands for signal n. With
  // SIGPIPE as 13 that is bit 12, 0x1000.
  auto mask = std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << sigign;
}

TEST_F(FakeCurl, ConfiguredBundleAndProxy) {
  answer("{}\n200");
  vault::cards::ramp::set_ramp_network({"/etc/telvar/ca.pem", "http://proxy.example:3128"});
  auto r = get();
  // Back to the defaults before the ASSERT, since the network settings are process-wide as well.
  vault::cards::ramp::set_ramp_network({});
  ASSERT_TRUE(r) << r.error();
  const std::string argv = read_file(dir_ / "argv");
  // The explicit length 64 is needed because the text contains NULs: 9 + 19 + 8 + 26 bytes for the
  // four arguments with their NULs, then 2 for "-K". Without it the string would end after
  // "--cacert".
  EXPECT_NE(argv.find(std::string("--cacert\0/etc/telvar/ca.pem\0--proxy\0http://proxy.example:3128\0-K", 64)),
            std::string::npos);
  // "--noproxy *" and --proxy exclude each other: the first would switch off the configured proxy.
  EXPECT_EQ(argv.find("--noproxy"), std::string::npos);
}

TEST_F(FakeCurl, AnswersLargerThanTheLimitAreNotRead) {
  const std::size_t limit = vault::cards::ramp::kRampAnswerLimit;
  // The limit applies to the body. The whole output is 4 bytes longer here, for the line feed and
  // "200", and still passes.
  answer(std::string(limit, ' ') + "\n200");
  auto fits = get();
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), limit);
  // One byte more, or a curl that keeps writing, ends the exchange.
  answer(std::string(limit + 1, ' ') + "\n200");
  EXPECT_EQ(get().error(), vault::cards::ramp::kRampAnswerTooLarge);
  // yes does not stop by itself, so this returns only if reading ends at the cap. The script
  // empties its input first, so that the request fails on the answer and not on the writing.
  write_script(dir_ / "curl", "#!/bin/sh\ncat > /dev/null\nexec yes '[[[[[[[['\n");
  EXPECT_EQ(get().error(), vault::cards::ramp::kRampAnswerTooLarge);
}

TEST_F(FakeCurl, NoBodyNoDataLine) {
  answer("\n204");
  auto r = get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body.view(), "");
  // Three lines and no data-raw: an absent body differs from an empty one by having no line at
  // all.
  EXPECT_EQ(read_file(dir_ / "stdin"),
            "url = \"https://api.example/developer/v1/x\"\nrequest = \"GET\"\nheader = \"Accept: application/json\"\n");
}

TEST_F(FakeCurl, ControlCharactersAreRefusedBeforeCurlRuns) {
  answer("\n200");
  auto refused = [&](std::string_view url, std::string_view header) {
    std::vector<SecureString> headers;
    headers.emplace_back(header);
    return vault::cards::ramp::ramp_request("GET", url, headers, std::nullopt);
  };
  // A line feed in a value could otherwise begin a new configuration line, such as a second url.
  // The NUL case gives its length, 10, because a plain literal would end at "a". A tab is refused
  // here although a body may contain one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example/a\nheader = \"X: y\"", "Accept: application/json"},
      {"https://api.example/a\r", "Accept: application/json"},
      {"https://api.example/a", "Authorization: Bearer t\nurl = \"https://evil.example\""},
      {"https://api.example/a", "X-Key: a\tb"},
      {"https://api.example/a", std::string_view("X-Key: a\0b", 10)},
      {"https://api.example/a", "X-Key: a\x7F"},
  };
  for (const auto& [url, header] : cases) {
    auto r = refused(url, header);
    ASSERT_FALSE(r) << url << " " << header;
    EXPECT_EQ(r.error(), "A Ramp request held a control character; nothing was sent.");
  }
  // The script writes argv before anything else, and the directory is new for this test, so its
  // absence shows that curl was not started.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  // The body is quoted, never refused.
  auto ok = get(std::string_view("a\tb\x01"));
  ASSERT_TRUE(ok) << ok.error();
  // Tab and 0x01 reach the configuration as they are; neither has an escaped form here.
  EXPECT_NE(read_file(dir_ / "stdin").find("data-raw = \"a\tb\x01\"\n"), std::string::npos);
}

TEST_F(FakeCurl, StatusLineThroughCurl) {
  // The last line feed separates body and status, so the body keeps the one before it. The status
  // " +201 " is read with its blanks and plus sign ignored.
  answer("{\"a\":1}\n\n +201 ");
  auto r = get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.view(), "{\"a\":1}\n");
}

TEST_F(FakeCurl, NoAnswer) {
  // curl prints 000 for the status when it got no response. The output has no line feed here, so
  // all of it is taken as the status.
  answer("000", "curl: (7) Failed to connect to api.example port 443: Connection refused\n");
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not reach Ramp: curl: (7) Failed to connect to api.example port 443: Connection refused");
  answer("", "  \n");
  r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not reach Ramp: ");
}

TEST_F(FakeCurl, CurlThatCannotStartOrTalk) {
  vault::cards::ramp::set_ramp_curl_program((dir_ / "missing").string());
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not start curl to reach Ramp: No such file or directory");

  // A curl that leaves without reading a config larger than the pipe holds.
  write_script(dir_ / "quits", "#!/bin/sh\nexec 0<&-\nexit 0\n");
  vault::cards::ramp::set_ramp_curl_program((dir_ / "quits").string());
  std::string big(1 << 20, 'x');
  r = get(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not talk to curl: Broken pipe");
}

TEST(CurlOutput, Split) {
  struct Case {
    std::string out;
    std::uint16_t status;  // 0: unreadable
    std::string body;
  };
  // The edges of the status: 65535 is the largest 16-bit value and is accepted, 65536 is not, and
  // zero in any spelling counts as no answer. "200" without a line feed is a status with an empty
  // body. In the last row the two invalid bytes each become U+FFFD, while "(" survives.
  const Case cases[] = {
      {"{\"a\":1}\n200", 200, "{\"a\":1}"},
      {"line\n\n200", 200, "line\n"},
      {"\n200", 200, ""},
      {"b\n+201", 201, "b"},
      {"b\n 201 ", 201, "b"},
      {"b\n\t201\r", 201, "b"},
      {"b\n65535", 65535, "b"},
      {"200", 200, ""},
      {"b\n000", 0, ""},
      {"b\n0", 0, ""},
      {"", 0, ""},
      {"b\n", 0, ""},
      {"b\n-1", 0, ""},
      {"b\n+", 0, ""},
      {"b\n2O0", 0, ""},
      {"b\n65536", 0, ""},
      {"b\n99999999999999999999", 0, ""},
      {"b\n2 00", 0, ""},
      {"\xFF\xC3(\n200", 200, "\xEF\xBF\xBD\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    auto r = vault::cards::ramp::read_curl_output(c.out, "detail");
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error(), "Could not reach Ramp: detail");
    } else {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(r->status, c.status) << c.out;
      EXPECT_EQ(r->body.view(), c.body) << c.out;
    }
  }
}

TEST(CurlOutput, DetailIsTrimmedAndCut) {
  std::string err = "  ";
  // Each of these characters takes two bytes, so 250 of them are 500 bytes. The cut keeps 200
  // characters, 400 bytes, which shows that it counts characters and that the leading blanks are
  // trimmed before counting.
  for (int i = 0; i < 250; ++i) err += "\xC3\xA9";
  auto r = vault::cards::ramp::read_curl_output("", err + "\n");
  ASSERT_FALSE(r);
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(r.error(), "Could not reach Ramp: " + cut);
  r = vault::cards::ramp::read_curl_output("000", "bad \xFF byte");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not reach Ramp: bad \xEF\xBF\xBD byte");
}

TEST(CurlConfig, Escaping) {
  // A carriage return disappears with or without a line feed after it, and a tab stays a raw tab.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\r", "a\\nb"},
      {"tab\there", "tab\there"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vault::cards::ramp::escape_curl_value(in), out) << in;
}

TEST(RampErrorText, MessagesAndHints) {
  auto text = [](std::uint16_t status, std::string_view body) {
    return vault::cards::ramp::ramp_error_text(RampAnswer{status, SecureString(body)});
  };
  const std::string k403 =
      " The Ramp app may be missing a scope (it needs cards:read_vault, limits:write, funds:read, funds:write and "
      "users:read), or production card details need Ramp's approval.";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // The rows fix which text wins: error_v2.message before message, and error_description before
  // error. A field that is empty or not a string is passed over, so message 5 gives way to "bad".
  // A body that is not a JSON object yields the bare status.
  const Case cases[] = {
      {500, "", "Ramp answered 500."},
      {502, "<html>Bad gateway</html>", "Ramp answered 502."},
      {400, "[\"message\"]", "Ramp answered 400."},
      {400, R"({"message":""})", "Ramp answered 400."},
      {400, R"({"message":5,"error":"bad"})", "Ramp answered 400: bad."},
      {400, R"({"error_v2":{"message":"v2"},"message":"top"})", "Ramp answered 400: v2."},
      {400, R"({"error_v2":{"code":1},"message":"top"})", "Ramp answered 400: top."},
      {400, R"({"error_v2":"x","error":"e"})", "Ramp answered 400: e."},
      {400, R"({"error":"e","error_description":"described"})", "Ramp answered 400: described."},
      {401, R"({"error_v2":{"message":"Invalid token"}})",
       "Ramp answered 401: Invalid token. Check the client id and secret in the Ramp API item."},
      {403, R"({"message":"Missing scope"})", "Ramp answered 403: Missing scope." + k403},
      {429, R"({"error":"rate_limited"})", "Ramp answered 429: rate_limited. Ramp is limiting requests; wait a minute."},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.status, c.body), c.text) << c.body;

  std::string long_message;
  // 299 one-byte characters and two of two bytes make 301. Dropping the last 2 bytes leaves the
  // expected 300 characters, 301 bytes, with no character split.
  for (int i = 0; i < 301; ++i) long_message += i < 299 ? "x" : "\xC3\xA9";
  std::string cut = long_message.substr(0, long_message.size() - 2);
  EXPECT_EQ(text(400, R"({"message":")" + long_message + "\"}"), "Ramp answered 400: " + cut + ".");
}

}  // namespace

}  // namespace ramp_transport_test
