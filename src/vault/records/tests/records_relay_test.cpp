/*
 * Checks how fill requests, captured logins and passkey-style requests are read from JSON. The
 * first two come from a parsed value, accept an empty object or array as defaults, and report
 * errors without a position. The last is read straight from text, needs its `op`, and reports the
 * line and column as well. Unknown members are ignored in the objects tried here.
 */
#include "vault/records/relay.hpp"

#include <gtest/gtest.h>

namespace records_relay_test {

namespace {
using namespace vault::records;

// The text has to be valid JSON, since the parse result is used without a look at its error.
json::Value j(std::string_view text) { return *json::parse(text); }

TEST(RecordsRelay, EmptyFormsGiveDefaults) {
  // An array may stop at any point for these two, even at once, whereas an empty array is refused
  // for a Request.
  for (const char* text : {"{}", "[]"}) {
    auto f = fill_req_from_value(j(text));
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f, FillReq{});
    auto c = capture_from_value(j(text));
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->password.empty());
    EXPECT_EQ(c->at, 0u);
  }
}

TEST(RecordsRelay, FillReqAndCaptureErrors) {
  struct Case {
    bool capture;
    const char* text;
    const char* error;
  };
  // The long arrays go exactly one element too far: 27 elements fit a fill request and 9 a
  // capture, so the 28th and the 10th are refused. Null is no substitute for leaving out
  // `expiresAt` or `chatId`.
  for (const auto& c : std::vector<Case>{
           {false, R"({"hours":"2"})", "invalid type: string \"2\", expected f64"},
           {false, R"({"expiresAt":null})", "invalid type: null, expected u64"},
           {false, R"({"sites":["a",3]})", "invalid type: integer `3`, expected a string"},
           {false, R"({"chatId":null})", "invalid type: null, expected a string"},
           {false, R"({"tabId":1.5})", "invalid type: floating point `1.5`, expected u64"},
           {false, "[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",false,0,null,null,null,null,null,null,null,null,null,null,"
                   "null,null,null,null,[],[],null,1]",
            "invalid length 28, expected fewer elements in array"},
           {false, "5", "invalid type: integer `5`, expected struct FillReq"},
           {true, R"({"newPassword":"yes"})", "invalid type: string \"yes\", expected a boolean"},
           {true, R"({"at":-1})", "invalid value: integer `-1`, expected u64"},
           {true, R"(["","","","","",false,"","",0,1])", "invalid length 10, expected fewer elements in array"},
       }) {
    const std::string err = c.capture ? capture_from_value(j(c.text)).error() : fill_req_from_value(j(c.text)).error();
    EXPECT_EQ(err, c.error) << c.text;
  }
  // The integer 2 is accepted for a floating point member, and null for tabId reads as no tab,
  // unlike null for chatId.
  auto f = fill_req_from_value(j(R"({"hours":2,"tabId":null,"sites":["a"],"action":"fill","zzz":{}})"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->hours, 2.0);
  EXPECT_FALSE(f->tabId);
  EXPECT_EQ(f->action, "fill");
  // Six of the nine elements are given, and the sixth is the flag for a new password.
  auto c = capture_from_value(j(R"(["i","https://a.example","T","ann","pw",true])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->password.view(), "pw");
  EXPECT_TRUE(c->newPassword);
}

TEST(RecordsRelay, RequestFromText) {
  auto r = request_from_text(R"({"op":"status"})");
  ASSERT_TRUE(r) << r.error();
  Request want;
  want.op = "status";
  EXPECT_EQ(*r, want);
  // Members may come in any order, so `op` need not be the first.
  r = request_from_text(R"({"rpId":"a","op":"assert","credentialId":"c","allowCredentials":["x","y"],"other":[1]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->credentialId, "c");
  EXPECT_EQ(r->allowCredentials.size(), 2u);
  // In the array form `op` comes first and `rpId` second.
  EXPECT_EQ(request_from_text(R"(["register","rp"])")->rpId, "rp");

  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"rpId":"a"})", "missing field `op` at line 1 column 12"},
           {"{\"op\":\"assert\",\n \"rpId\":\"a\",\"rpId\":\"b\"}", "duplicate field `rpId` at line 2 column 18"},
           {"[]", "invalid length 0, expected struct Request with 8 elements at line 1 column 2"},
           {R"({"op":"a","credentialId":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
           {R"({"op":"a"} x)", "trailing characters at line 1 column 12"},
           {R"({"op":)", "EOF while parsing a value at line 1 column 6"},
       }) {
    auto e = request_from_text(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error(), c.error);
  }
}

}  // namespace

}  // namespace records_relay_test
