// Reading and writing secrets leaves no copy of them in memory that is given
// back, whether the work succeeds or fails.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "freed_scan.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/json.hpp"
#include "vault_core/backup.hpp"
#include "vault_core/sealed.hpp"
#include "vault_core/secret_key.hpp"

using namespace vault_core;

namespace {

constexpr std::string_view kLongMarker = "AUKMARKER";  // inside a heap-held text
constexpr std::string_view kShortMarker = "SKMRK";     // inside a short (inline) text

}  // namespace

TEST(SealedWipe, LinkSecretStorageIsWipedOnEveryPath) {
  static constexpr const char* kDocs[] = {
      // read in full, then discarded
      R"({"accountId":"a","auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK"})",
      // a non-blank character after the record
      R"({"accountId":"a","auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK"} })",
      // a bad member after the secrets
      R"({"auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","secretKey":"SKMRK","accountId":5})",
      // a secret given twice
      R"({"auk":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","auk":"AUKMARKER","secretKey":"SKMRK"})",
      // array form, cut short
      R"(["a","AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER"])",
  };
  for (const char* doc : kDocs) {
    freed_scan::Scan scan{kLongMarker, kShortMarker};
    {
      auto r = sealed::link_secret_from_json(as_bytes(doc));
      auto mapped = sealed::read_link_secret(as_bytes(doc));
      EXPECT_EQ(r.has_value(), mapped.has_value()) << doc;
    }
    EXPECT_EQ(scan.hits(), 0) << doc;
  }
}

TEST(SealedWipe, KeysetSeedsAreWiped) {
  static constexpr const char* kDoc =
      R"({"v":1,"signSeed":"AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER","kemSeed":"SKMRK","backupSeed":"x"} 1)";
  freed_scan::Scan scan{kLongMarker, kShortMarker};
  {
    auto r = sealed::keyset_from_json(as_bytes(kDoc));
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(scan.hits(), 0);
}

TEST(SealedWipe, PartlyDecodedBase64IsWiped) {
  // Keyset seeds are decoded with these: the text decodes to the marker before
  // a bad symbol, misplaced padding or a bad length stops the decoder.
  const std::string seed = b64::encode(as_bytes("AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER"));
  for (const std::string& bad : {seed + "!AAA", seed + "AB==", seed.substr(0, 66)}) {
    freed_scan::Scan scan{kLongMarker};
    {
      auto direct = b64::decode_strict(bad);
      EXPECT_FALSE(direct) << bad;
      auto trimmed = b64::decode(" " + bad + "\n");
      EXPECT_FALSE(trimmed) << bad;
    }
    EXPECT_EQ(scan.hits(), 0) << bad;
  }
  const std::string url = b64::encode_url(as_bytes("AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER-AUKMARKER"));
  freed_scan::Scan scan{kLongMarker};
  {
    auto r = b64::decode_url(url + "!");
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(scan.hits(), 0);
}

TEST(SealedWipe, ChosenRecoveryWordsAreWiped) {
  ASSERT_TRUE(secret_key::recovery_phrase());  // builds the word tables first
  const std::string_view text = secret_key::word_list_text();
  for (int i = 0; i < 20; ++i) {
    freed_scan::Scan scan{};
    scan.pointers_into(text.data(), text.data() + text.size());
    {
      auto phrase = secret_key::recovery_phrase();
      ASSERT_TRUE(phrase);
    }
    EXPECT_EQ(scan.hits(), 0);
  }
}

TEST(SealedWipe, BackupTextIsWrittenWithoutGrowing) {
  // Control characters escape to six bytes each.
  backup::BackupFile file;
  file.accountId = "acc";
  backup::BackupItem item;
  item.vault = "v";
  item.id = "i";
  item.fields["password"] = backup::BackupField{SecureString("AUKMARKER" + std::string(4000, '\x01')), {}};
  item.fields["\x02\x03"] = backup::BackupField{SecureString(std::string(3000, '"') + "AUKMARKER"), {}};
  item.history.push_back(item::HistoryEntry{"password", SecureString("AUKMARKER" + std::string(2000, '\x1f')),
                                            item::Stamp{1, 2, "dev"}});
  file.items.push_back(item);
  file.items.push_back(item);
  freed_scan::Scan scan{kLongMarker};
  {
    SecureString out;
    backup::write_backup_file(out, file);
    EXPECT_NE(out.view().find("AUKMARKER\\u0001\\u0001"), std::string_view::npos);
  }
  EXPECT_EQ(scan.hits(), 0);
}

TEST(SealedWipe, CompactJsonTextIsWrittenWithoutGrowing) {
  // Escapes of every width, numbers of every kind, nesting: the text is sized before it is written.
  json::Value v = {{"password", "AUKMARKER" + std::string(3000, '\x01') + "\"\\\n\t"},
                   {"rows", json::Value::array({1, -2, 2.5, 1e300, true, false, nullptr, json::Value::object()})},
                   {"\x02key", {{"note", "AUKMARKER" + std::string(5000, 'x')}, {"empty", json::Value::array()}}}};
  std::string text;
  {
    freed_scan::Scan scan{kLongMarker};
    text = json::dump(v);
    EXPECT_EQ(scan.hits(), 0);
  }
  EXPECT_EQ(json::parse(text), v);
  wipe(text.data(), text.size());
}
