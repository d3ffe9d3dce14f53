// The asset table: types, the policy header on HTML only, the path rules and
// fallbacks, and damaged streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "main/assets.hpp"
#include "main/policy.hpp"

namespace app {
// Checks asset lookup, content types, the policy header and Brotli decoding. Most lookups go
// through the table returned here, whose bodies are compared with the fixture files on disk;
// damaged streams use small tables built inside the test, and the last test examines the table
// embedded in the app. Expected hashes and compressed streams are computed here with OpenSSL and
// the Brotli encoder, so the code under test is measured against independent results.
const AssetTable& fixture_assets();
}

namespace assets_test {

namespace {

using namespace app;
namespace fs = std::filesystem;

// Read when the tests run, so the source tree must still be at the path given at build time.
const fs::path kFixture = fs::path(VAULT_SOURCE_DIR) / "src/main/tests/fixtures/web";

// A file that cannot be opened gives an empty vector, which then fails the comparison with a
// non-empty body.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `size` goes in as the buffer's capacity and comes back as the bytes written, hence the final
// resize. The check is an EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& data, int quality = 11) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(), data.data(), &size, out.data()));
  out.resize(size);
  return out;
}

std::string body_text(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(Assets, EveryFileServedWithItsTypeAndTheIndexCarriesThePolicy) {
  const auto& table = fixture_assets();
  struct Case {
    const char* key;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/assets/index-test.js", "assets/index-test.js", "text/javascript"},
      {"/assets/index-test.css", "assets/index-test.css", "text/css"},
      {"/door.png", "door.png", "image/png"},
      {"/about.html", "about.html", "text/html"},
      {"/docs/index.html", "docs/index.html", "text/html"},
      {"/a b.txt", "a b.txt", "text/plain"},
  };
  // Ties the list to the table, so a fixture file added without a case here fails the test.
  ASSERT_EQ(table.entries.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = serve_asset(table, c.key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->content_type, c.type);
    EXPECT_EQ(r->body, file_bytes(kFixture / c.file));  // byte for byte, the image included
    EXPECT_EQ(r->csp.has_value(), std::string_view(c.key).ends_with(".html"));
  }
}

TEST(Assets, PolicyTextAndScriptHash) {
  // The length is pinned beside the text, so a changed policy has to be changed here in both
  // places.
  EXPECT_EQ(kContentSecurityPolicy.size(), 199u);
  EXPECT_EQ(kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
            "blob:; connect-src 'none'; form-action 'none'; object-src 'none'; base-uri "
            "'none'; frame-ancestors 'none'");
  const auto& table = fixture_assets();
  // The fixture holds a single script; its style sheet and pages add no hash.
  ASSERT_EQ(table.script_hashes.size(), 1u);
  auto js = file_bytes(kFixture / "assets/index-test.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(js.data(), js.size(), digest);
  unsigned char b64[64] = {};
  // The 32 digest bytes encode to 44 characters and a closing zero, which fits the 64-byte buffer
  // and lets it be read as a C string.
  EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  EXPECT_EQ(table.script_hashes[0], hash);
  auto page = serve_asset(table, "/");
  ASSERT_TRUE(page && page->csp);
  // The hash is placed right after 'self' in script-src, and the other directives stay as in the
  // constant.
  EXPECT_EQ(*page->csp, "default-src 'self'; script-src 'self' " + hash +
                            "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'none'; "
                            "form-action 'none'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(Assets, PathRulesAndFallbacks) {
  const auto& table = fixture_assets();
  // Covers an added ".html", an added "/index.html", an ignored trailing slash, escapes, a missing
  // leading slash, and the index page for whatever matches nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/assets/index%2Dtest.js", "/assets/index-test.js"},
      {"/nothing/here", "/index.html"},
      {"/%zz", "/index.html"},
      {"door.png", "/door.png"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    auto r = serve_asset(table, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, key);
  }
  // %41 is "A" and both cases of %4a are "J"; the last "%2" lacks a digit and stays as it is.
  EXPECT_EQ(percent_decode("%41%4a%4A%2"), "AJJ%2");
  // The first "%" is followed by "%4", not two hex digits, so it is kept and decoding resumes at
  // the next character, where %41 becomes "A".
  EXPECT_EQ(percent_decode("a%%41"), "a%A");
}

TEST(Assets, UndecodableEntryIsNotFound) {
  std::string page = "<!doctype html><p>index</p>";
  auto good = compress(std::vector<std::uint8_t>(page.begin(), page.end()));
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 3);
  auto trailing = good;
  // A complete stream followed by one extra byte must also be refused, not decoded up to its end.
  trailing.push_back(0);
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  const AssetEntry entries[] = {
      {"/broken.js", garbage},
      {"/cut.css", truncated},
      {"/index.html", good},
  };
  AssetTable table{entries, {}};
  for (const char* p : {"/broken.js", "/cut.css"}) {
    auto r = serve_asset(table, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "/index.html") << p;  // the fallbacks apply
    EXPECT_EQ(body_text(*r), page);
  }
  EXPECT_FALSE(brotli_decode(truncated));
  EXPECT_FALSE(brotli_decode(trailing));
  EXPECT_FALSE(brotli_decode(garbage));

  // Here the fallback page itself is damaged, so nothing is left to serve and the result is empty.
  const AssetEntry only_broken[] = {{"/index.html", truncated}};
  EXPECT_FALSE(serve_asset(AssetTable{only_broken, {}}, "/"));
  EXPECT_FALSE(serve_asset(AssetTable{}, "/"));
}

TEST(Assets, LargeStreamsDecodeAcrossSteps) {
  // Compressible and incompressible data larger than one 4,096-byte step.
  std::vector<std::uint8_t> text(300000);
  // Repeats eight letters and shifts them by 0, 1 or 2 every 5,000 bytes: byte 0 is "a", byte
  // 5,000 "b", byte 10,000 "c", byte 15,000 "a" again.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("abcdefgh"[i % 8] + (i / 5000) % 3);
  std::vector<std::uint8_t> noise(65006);
  std::uint32_t x = 12345;
  // A fixed seed makes the same bytes on every run. The 32-bit arithmetic wraps by design, and the
  // top byte is taken because the low bits of such a generator repeat quickly.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  for (const auto* data : {&text, &noise}) {
    auto stream = compress(*data);
    auto out = brotli_decode(stream);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, *data);
  }
  // Empty data still compresses to a valid stream, so decoding must give an empty vector and not
  // the missing value that means failure.
  auto empty = compress({});
  auto out = brotli_decode(empty);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(Assets, ContentTypeFromContentsWhenTheNameSaysNothing) {
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  // The leading spaces and capital letters check that HTML is recognised in spite of both.
  std::string html = "  <!DOCTYPE html><html>";
  std::string other = "plain";
  EXPECT_EQ(content_type_for("/image", png), "image/png");
  EXPECT_EQ(content_type_for("/page", std::span(reinterpret_cast<const std::uint8_t*>(html.data()), html.size())),
            "text/html");
  EXPECT_EQ(content_type_for("/x", std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size())),
            "application/octet-stream");
  // The name settles the type here, as there are no contents to look at.
  EXPECT_EQ(content_type_for("/icon.svg", {}), "image/svg+xml");
}

TEST(Assets, BuiltInTableIndexNamesItsScriptAndStyleSheet) {
  const auto& table = embedded_assets();
  auto index = serve_asset(table, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->key, "/index.html");
  ASSERT_TRUE(index->csp);
  std::string page = body_text(*index);
  // The policy allows no unhashed inline script, so one in the page would not run.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "the index page holds no inline script";
  // Every script and style sheet the page names is in the table.
  std::regex ref(R"re((?:src|href)="\./([^"]+)")re");
  for (std::sregex_iterator it(page.begin(), page.end(), ref), end; it != end; ++it) {
    // Table keys start with a slash, so "./assets/a.css" is looked up as "/assets/a.css".
    std::string key = "/" + (*it)[1].str();
    EXPECT_TRUE(table.find(key)) << key;
  }
  for (const auto& e : table.entries) {
    if (e.key.ends_with(".js")) {
      // A script without a hash list would mean the table was built without the values the policy
      // header needs.
      EXPECT_FALSE(table.script_hashes.empty());
    }
  }
}

}  // namespace

}  // namespace assets_test
