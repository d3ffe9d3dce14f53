// The command frame: lookup, argument decoding texts, answers, and the
// blocking hand-off with its failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "commands/commands.hpp"
#include "commands/dispatch.hpp"
#include "vault/records/args.hpp"

namespace frame_test {

namespace {

using namespace app::commands;
using Result = std::pair<bool, std::string>;

// Builds the pair that a failed invoke returns, so that flag and text are compared together.
Result fails(std::string text) { return {false, std::move(text)}; }

TEST(Dispatch, TableHoldsTheCommandsInByteOrder) {
  const auto& names = app::command_names();
  // An assertion, not an expectation, because front() and back() below need a table that is not
  // empty.
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Comparing neighbours is enough to find duplicates, since sorting puts equal names side by
  // side. With the check above, the names are strictly ascending.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (auto n : names) {
    EXPECT_TRUE(n.starts_with("vault_")) << n;
    EXPECT_TRUE(app::is_command(n)) << n;
  }
  // The two ends are pinned by name, so a command that sorts before "vault_accept" or after
  // "vault_vaults" needs these lines changed too.
  EXPECT_EQ(names.front(), "vault_accept");
  EXPECT_EQ(names.back(), "vault_vaults");
}

TEST(Dispatch, NamesMatchWholeAndCaseSensitively) {
  // The near misses cover changed case, a trailing space, a missing last letter and a missing
  // prefix. Nothing is trimmed or completed, and the answer repeats the name as it was given.
  for (const char* name : {"vault_Status", "Vault_status", "vault_status ", "vault_statu", "vault_", "", "status"}) {
    EXPECT_FALSE(app::is_command(name)) << name;
    EXPECT_EQ(app::invoke(name, "{}"), fails("Command " + std::string(name) + " not found"));
  }
}

TEST(Dispatch, CommandsNotBuiltYetSaySo) {
  // Which names are still waiting changes as commands are built; the text does not.
  EXPECT_EQ(app::commands::not_available_text("vault_pages"), "vault_pages is not available yet");
}

TEST(Dispatch, DeviceCommandsNeedAnOpenVault) {
  for (const char* name : {"vault_devices", "vault_switch_to_owner"}) {
    EXPECT_EQ(app::invoke(name, "null"), fails("The vault is locked.")) << name;
  }
  // The argument has to be valid here: with a missing or wrong "enabled" the decoder would answer
  // first, and the lock would not be reached.
  EXPECT_EQ(app::invoke("vault_touchid_set", R"({"enabled":false})"), fails("The vault is locked."));
}

// Each row: command, payload, the text the UI receives.
struct DecodeCase {
  const char* command;
  const char* payload;
  const char* text;
};

TEST(Dispatch, ArgumentFailuresNameTheFirstBadKey) {
  // A text names the key and the command, then the reason. "Invalid type" means the wrong kind of
  // value, as with 2.5 for a u64; "invalid value" means the right kind outside the range, as with
  // -1 for a u64 or 4294967296, which is 2^32, for a u32. These rows need no open vault, since
  // decoding fails before a command gets to look at it.
  const DecodeCase cases[] = {
      // text
      {"vault_unlock", "{}",
       "invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"},
      {"vault_unlock", R"({"password":null})",
       "invalid args `password` for command `vault_unlock`: invalid type: null, expected a string"},
      {"vault_unlock", R"({"password":["a"]})",
       "invalid args `password` for command `vault_unlock`: invalid type: sequence, expected a string"},
      {"vault_select_server", R"({"serverId":{}})",
       "invalid args `serverId` for command `vault_select_server`: invalid type: map, expected a string"},
      // optional text: a wrong type is still refused
      {"vault_unlock", R"({"password":"pw","secretKey":5})",
       "invalid args `secretKey` for command `vault_unlock`: invalid type: integer `5`, expected a string"},
      {"vault_unlock_device", R"({"mode":false})",
       "invalid args `mode` for command `vault_unlock_device`: invalid type: boolean `false`, expected a string"},
      // two keys missing: only the first in table order is named
      {"vault_join", "{}",
       "invalid args `password` for command `vault_join`: command vault_join missing required key password"},
      {"vault_join", R"({"password":"pw"})",
       "invalid args `secretKey` for command `vault_join`: command vault_join missing required key secretKey"},
      {"vault_item", R"({"id":1})", "invalid args `vault` for command `vault_item`: command vault_item missing required key vault"},
      // not an object: no keys
      {"vault_unlock", "[\"pw\"]",
       "invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"},
      {"vault_unlock", "\"pw\"",
       "invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"},
      {"vault_unlock", "",
       "invalid args `password` for command `vault_unlock`: command vault_unlock missing required key password"},
      // not JSON at all: a bytes payload
      {"vault_unlock", "pw=secret",
       "invalid args `password` for command `vault_unlock`: command vault_unlock expected a value for key password "
       "but the IPC call used a bytes payload"},
      {"vault_unlock_device", "{\"mode\":",
       "invalid args `mode` for command `vault_unlock_device`: command vault_unlock_device expected a value for key "
       "mode but the IPC call used a bytes payload"},
      // bool
      {"vault_touchid_set", "{}",
       "invalid args `enabled` for command `vault_touchid_set`: command vault_touchid_set missing required key enabled"},
      {"vault_touchid_set", R"({"enabled":null})",
       "invalid args `enabled` for command `vault_touchid_set`: invalid type: null, expected a boolean"},
      {"vault_touchid_set", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `vault_touchid_set`: invalid type: string \"yes\", expected a boolean"},
      // optional bool
      {"vault_generate", R"({"digits":1})",
       "invalid args `digits` for command `vault_generate`: invalid type: integer `1`, expected a boolean"},
      // optional u64
      {"vault_generate", R"({"length":-1})",
       "invalid args `length` for command `vault_generate`: invalid value: integer `-1`, expected u64"},
      {"vault_generate", R"({"length":2.5})",
       "invalid args `length` for command `vault_generate`: invalid type: floating point `2.5`, expected u64"},
      {"vault_generate", R"({"length":"24"})",
       "invalid args `length` for command `vault_generate`: invalid type: string \"24\", expected u64"},
      {"vault_copy", R"({"text":"t","clearAfter":-5})",
       "invalid args `clearAfter` for command `vault_copy`: invalid value: integer `-5`, expected u64"},
      // argument record
      {"vault_save", "{}", "invalid args `args` for command `vault_save`: command vault_save missing required key args"},
      {"vault_save", R"({"args":null})",
       "invalid args `args` for command `vault_save`: invalid type: null, expected struct SaveArgs"},
      {"vault_save", R"({"args":{}})", "invalid args `args` for command `vault_save`: missing field `kind`"},
      {"vault_save", R"({"args":{"kind":"login","delete":null}})",
       "invalid args `args` for command `vault_save`: invalid type: null, expected a boolean"},
      {"vault_save", R"({"args":[null]})",
       "invalid args `args` for command `vault_save`: invalid length 1, expected struct SaveArgs with 7 elements"},
      // optional argument record
      {"vault_backup_settings", R"({"update":{"keep":2.5}})",
       "invalid args `update` for command `vault_backup_settings`: invalid type: floating point `2.5`, expected u32"},
      {"vault_backup_settings", R"({"update":{"intervalDays":4294967296}})",
       "invalid args `update` for command `vault_backup_settings`: invalid value: integer `4294967296`, expected u32"},
      {"vault_backup_settings", R"({"update":"all"})",
       "invalid args `update` for command `vault_backup_settings`: invalid type: string \"all\", expected struct "
       "BackupSettingsArgs"},
      // the calling window comes before every key
      {"vault_auth_view_show", "{}", "current webview is not a WebviewWindow"},
      {"vault_print", "{}", "current webview is not a WebviewWindow"},
  };
  // The last two rows expect no calling window, and a window left by another test would change
  // their answers.
  app::set_calling_window(nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(app::invoke(c.command, c.payload), fails(c.text)) << c.command << " " << c.payload;
  }
}

TEST(Dispatch, ExtraKeysAndEmptyObjectsRunCommandsWithoutArguments) {
  // Unknown keys are ignored, and null or an array simply has no keys, so each payload yields a
  // password with the default settings.
  for (const char* payload : {"{}", R"({"unused":1,"password":"x"})", "null", "[]"}) {
    auto [ok, text] = app::invoke("vault_generate", payload);
    EXPECT_TRUE(ok) << payload << ": " << text;
    // The two extra characters are the quotes. The exact size also relies on the password holding
    // no character that JSON escapes, such as a quote or a backslash.
    EXPECT_EQ(text.size(), 26u) << text;  // a 24-character password as a JSON string
  }
}

// A call answered into `out`, for frame tests below the dispatcher.
struct Captured {
  // The mutex guards count and last, because a reply may come from another thread than the one
  // that waits.
  std::mutex m;
  std::condition_variable cv;
  // Counting the answers, rather than setting a flag, lets a test notice a second one.
  int count = 0;
  Result last;
  // The reply keeps a pointer to this object, so a Captured must outlive every call that can still
  // answer into it. The error code is dropped.
  app::Reply reply() {
    return [this](bool ok, std::string text, vault::state::ErrorCode) {
      std::lock_guard lock(m);
      ++count;
      last = {ok, std::move(text)};
      // Notifying while the lock is held keeps the waiting thread from returning and destroying
      // the condition variable during the notification.
      cv.notify_all();
    };
  }
  // The predicate also covers an answer that came before the wait began. There is no timeout, so a
  // call that never answers hangs the test.
  Result wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count > 0; });
    return last;
  }
};

// The final 7 is the task number, which shows up in the text of a call dropped without an answer.
Call make_call(Captured& c, std::string payload = "{}", std::string_view name = "vault_test") {
  return Call(name, Payload::from_text(std::move(payload)), nullptr, c.reply(), 7);
}

TEST(Frame, AnswersAreCompactWithKeysInByteOrder) {
  Captured c;
  run_blocking(make_call(c), []() -> Answer {
    // The keys go in out of order to show the sorting by bytes: "Alpha" comes first because
    // capitals precede small letters, "a b" precedes "alpha" because a space is below "l", and the
    // key starting with byte 0xC3 comes last. The nested object is sorted too, with "B" before
    // "y".
    json::Value v = json::Value::object();
    v["zeta"] = 1;
    v["alpha"] = json::Value::array({json::Value{{"y", true}, {"B", nullptr}}});
    v["Alpha"] = 2.5;
    v["\xc3\xa9t\xc3\xa9"] = "x";
    v["a b"] = "quote\"d";
    return v;
  });
  // Letters outside ASCII are written as they are, while the quote inside a string is escaped.
  EXPECT_EQ(c.wait(), Result(true, R"({"Alpha":2.5,"a b":"quote\"d","alpha":[{"B":null,"y":true}],"zeta":1,"été":"x"})"));
}

TEST(Frame, NothingAnswersNullAndErrorsPassUnchanged) {
  Captured unit_answer;
  // A command with nothing to say still succeeds, and its text is the JSON null.
  run_blocking(make_call(unit_answer), [] { return unit(); });
  EXPECT_EQ(unit_answer.wait(), Result(true, "null"));

  Captured error;
  run_blocking(make_call(error), []() -> Answer { return json::fail("The vault is locked."); });
  EXPECT_EQ(error.wait(), fails("The vault is locked."));
}

TEST(Frame, ABodyThatThrowsAnswersTheTaskTextAndLeavesItsLockUsable) {
  std::mutex state_lock;
  Captured thrown;
  run_blocking(make_call(thrown), [&]() -> Answer {
    // The lock is held when the body throws. Unwinding has to release it, or the third call below,
    // which takes the same mutex, would wait forever.
    std::lock_guard lock(state_lock);
    throw std::runtime_error("index out of range");
  });
  auto [ok, text] = thrown.wait();
  EXPECT_FALSE(ok);
  // Only the two ends are compared, which leaves the task number between them open.
  EXPECT_TRUE(text.starts_with("background task failed: task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked with message index out of range")) << text;

  Captured odd;
  // An int is not a std::exception and carries no message, so the text stops after "panicked".
  run_blocking(make_call(odd), []() -> Answer { throw 42; });
  auto odd_text = odd.wait().second;
  EXPECT_TRUE(odd_text.starts_with("background task failed: task ") && odd_text.ends_with(" panicked")) << odd_text;

  Captured next;
  run_blocking(make_call(next), [&]() -> Answer {
    std::lock_guard lock(state_lock);
    return json::Value("fine");
  });
  EXPECT_EQ(next.wait(), Result(true, "\"fine\""));
}

TEST(Frame, AJobDroppedBeforeItRanIsCancelled) {
  // With a single blocking thread, the first job occupies it and the second can only wait in the
  // queue.
  Runtime rt(Runtime::Options{.workers = 1, .blocking_max = 1});
  std::latch started(1), release(1);
  Captured first, second;
  run_blocking(rt, [&]() -> Answer {
    // The first job reports that it is running, then holds the thread until the test releases it.
    started.count_down();
    release.wait();
    return unit();
  }, [&](Answer a) { first.reply()(a.has_value(), a ? json::dump(*a) : a.error().text, vault::state::ErrorCode::Plain); });
  // Without this wait the second job might be queued before the first has taken the thread, and
  // the outcome would depend on timing.
  started.wait();
  run_blocking(rt, [] { return unit(); }, [&](Answer a) {
    second.reply()(a.has_value(), a ? "" : a.error().text, vault::state::ErrorCode::Plain);
  });
  // Shutdown runs on its own thread because it may wait for the running job, which ends only after
  // the release further down. Calling it here directly could block the test for good.
  std::thread stopper([&] { rt.shutdown(); });
  auto [ok, text] = second.wait();  // dropped from the queue by the shutdown
  EXPECT_FALSE(ok);
  EXPECT_TRUE(text.starts_with("background task failed: task ") && text.ends_with(" was cancelled")) << text;
  // The release comes after the second answer, so the queued job was cancelled while the first was
  // still running. It must also come before the join, which may depend on the first job ending.
  release.count_down();
  stopper.join();
}

TEST(Frame, ACallAnswersExactlyOnce) {
  Captured c;
  {
    // The inner scope destroys the call before the checks, so they also prove that the destructor
    // adds no cancelled answer to a call already answered. The first answer wins, and the later
    // answer and failure are ignored.
    Call call = make_call(c);
    call.answer(json::Value(1));
    call.answer(json::Value(2));
    call.fail("later");
  }
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.last, Result(true, "1"));

  Captured dropped;
  { Call call = make_call(dropped); }
  // A call destroyed unanswered replies by itself, so its caller is not left waiting. The 7 is the
  // number given by make_call.
  EXPECT_EQ(dropped.count, 1);
  EXPECT_EQ(dropped.last, fails("background task failed: task 7 was cancelled"));
}

TEST(Frame, ManyCallsInFlightAllAnswer) {
  constexpr int kCalls = 64;
  std::atomic<int> answered{0};
  std::latch all(kCalls);
  for (int n = 0; n < kCalls; ++n) {
    // Odd numbers run a real command and even ones an unknown name, so 32 calls succeed and 32
    // fail, and both kinds have to answer.
    app::dispatch(n % 2 ? "vault_generate" : "vault_nothing", "{}", [&](bool, std::string, vault::state::ErrorCode) {
      // The counter is raised before the latch is counted down, so the total is complete once the
      // wait returns.
      ++answered;
      all.count_down();
    });
  }
  all.wait();
  EXPECT_EQ(answered.load(), kCalls);
}

// The argument kinds the command functions use, read straight from a payload.
TEST(Frame, ArgumentKinds) {
  // Declared before the call so that it is destroyed after it, since a call may still reply from
  // its destructor.
  Captured c;
  // The numbers sit at the type limits: 4294967295 is the largest u32 and 4294967296 one more,
  // while 9223372036854775808 is 2^63, one above the largest i64.
  Call call = make_call(c, R"({"s":"x","s2":"y","s3":"z","b":true,"u":4294967295,"big":4294967296,"i":-3,"imax":9223372036854775808,
      "f":1.5,"n":7,"v":null,"l":["a","b"],"lbad":["a",1],"rect":[1,2.5,3,4]})");
  Args a(call);
  EXPECT_EQ(*a.text("s"), "x");
  EXPECT_EQ(a.secret("s2")->view(), "y");
  // There are two layers here: the outer one says that decoding succeeded, the inner one that
  // there is no text. A missing key and an explicit null give the same result.
  EXPECT_EQ(*a.opt_text("none"), std::nullopt);
  EXPECT_EQ(*a.opt_text("v"), std::nullopt);
  EXPECT_EQ(*a.boolean("b"), true);
  EXPECT_EQ(*a.u32("u"), 4294967295u);
  EXPECT_EQ(a.u32("big").error(), "invalid args `big` for command `vault_test`: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*a.i64("i"), -3);
  EXPECT_EQ(a.i64("imax").error(),
            "invalid args `imax` for command `vault_test`: invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(a.i64("f").error(), "invalid args `f` for command `vault_test`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(*a.number("f"), 1.5);
  // A whole number is accepted where a floating-point one is asked for, so 7 reads as 7.0; a
  // boolean is not converted.
  EXPECT_EQ(*a.number("n"), 7.0);
  EXPECT_EQ(a.number("b").error(), "invalid args `b` for command `vault_test`: invalid type: boolean `true`, expected f64");
  // For a raw value, null is a proper value and only a missing key is an error, unlike the
  // optional text above.
  EXPECT_EQ(*a.value("v"), json::Value(nullptr));
  EXPECT_EQ(a.value("gone").error(), "invalid args `gone` for command `vault_test`: command vault_test missing required key gone");
  EXPECT_EQ(*a.texts("l"), (std::vector<std::string>{"a", "b"}));
  // The error names the key of the list and describes the offending element, but does not give its
  // position.
  EXPECT_EQ(a.texts("lbad").error(), "invalid args `lbad` for command `vault_test`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(a.texts("s3").error(), "invalid args `s3` for command `vault_test`: invalid type: string \"z\", expected a sequence");
  // A record can also be given as an array, with its fields filled in order; whole and fractional
  // numbers may be mixed.
  auto rect = a.required<vault::records::ViewRect>("rect");
  ASSERT_TRUE(rect) << rect.error();
  EXPECT_EQ(*rect, (vault::records::ViewRect{1, 2.5, 3, 4}));
  // Answered explicitly, or the destructor would reply with the cancelled text.
  call.answer(unit());
}

}  // namespace

}  // namespace frame_test
