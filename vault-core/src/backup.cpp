/*
 * Writes and reads vault backups: a JSON snapshot of the undeleted items, encrypted as an age file
 * under a passphrase. Export gathers the items, renders them as text and encrypts that in chunks.
 * Import parses the header, unwraps the file key with scrypt, checks the header MAC under that
 * key, decrypts the payload and parses the JSON, and the order matters because the later steps
 * rest on the file key and offsets found earlier. The age functions report plain strings or
 * nothing, which the outer functions turn into backup errors. A passphrase can also be derived
 * from the account's backup seed and a salt.
 */
#include "vault_core/backup.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tools_text.hpp"
#include "vault_core/b64.hpp"
#include "vault_core/byte_reader.hpp"
#include "vault_core/canon.hpp"
#include "vault_core/item_json.hpp"
#include "vault_core/json.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/random.hpp"
#include "vault_core/session.hpp"

namespace vault_core::backup {
namespace age {
namespace {

// Part of the age format and mixed into the scrypt salt; a changed byte would give different keys
// and make existing files unreadable.
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kTagLen = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSealedChunkLen = kChunkLen + kTagLen;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kMacLen = 32;
constexpr std::size_t kBodyLineLen = 64;
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool is_b64_char(char c) { return kB64.find(c) != std::string_view::npos; }

// Standard base64 without padding, as age writes it.
std::string encode_raw(ByteView bytes) {
  // The encoder pads its output, and age forbids padding, so the trailing '=' characters are
  // removed.
  std::string s = b64::encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Canonical unpadded standard base64 only.
std::optional<Bytes> decode_raw(std::string_view text) {
  for (char c : text) {
    if (!is_b64_char(c)) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // Restores the padding the strict decoder demands: remainder 2 adds two '=', remainder 3 adds
  // one, and the outer % 4 turns the 4 of a full group into none. The 43 characters of a MAC get
  // one.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto out = b64::decode_strict(padded);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// One line ending in a line feed, from `at`; none when no line feed is left.
std::optional<std::string_view> line_at(std::string_view text, std::size_t at) {
  // The returned line excludes the line feed, so callers step forward by its size plus one.
  const auto end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(at, end - at);
}

// Empty pieces are kept, so "a  b" with two spaces gives three arguments and the empty one is
// later refused by valid_arg. Empty input gives one empty argument.
std::vector<std::string> split_args(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto sp = s.find(' ', start);
    out.emplace_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

bool valid_arg(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    // Accepts visible ASCII. Bytes of 0x80 and above fail one of the two tests whether char is
    // signed or not.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::optional<unsigned> parse_work_factor(std::string_view s) {
  // At most two digits and no leading zero, so "18" is read as 18 while "08" and "100" are
  // refused. The result lies between 1 and 99, which callers still have to limit.
  if (s.empty() || s.size() > 2 || s[0] == '0') return std::nullopt;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// age's scrypt: N = 2^log_n, r = 8, p = 1, salt = label ‖ salt.
std::optional<SecureBytes> scrypt_key(std::string_view passphrase, ByteView salt, unsigned log_n) {
  // log_n must be below 64 for the shift. Memory use is 128 * r * N bytes, so a work factor of 18
  // takes 256 MiB, and each step up doubles it. When scrypt fails, for want of memory for example,
  // the result is empty.
  Bytes full_salt(kScryptLabel.begin(), kScryptLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  SecureBytes key(32);
  const int rc = crypto_pwhash_scryptsalsa208sha256_ll(
      reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size(), full_salt.data(),
      full_salt.size(), std::uint64_t{1} << log_n, 8, 1, key.data(), key.size());
  if (rc != 0) return std::nullopt;
  return key;
}

// Used for wrapping the file key. The wrapping key comes from a fresh salt on each encryption and
// seals one message, so the fixed nonce does not repeat under one key.
const std::array<std::uint8_t, 12> kZeroNonce{};

std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  // Writes the counter big-endian into bytes 3 to 10, the first three staying zero: counter 258
  // sets byte 9 to 1 and byte 10 to 2.
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  // The final chunk is marked in its nonce. A file cut at a chunk boundary then fails, because the
  // chunk that now comes last was sealed without the mark.
  n[11] = last ? 1 : 0;
  return n;
}

std::array<std::uint8_t, kMacLen> header_mac(ByteView covered, ByteView file_key) {
  // The MAC key is derived from the file key under its own label, which keeps it apart from the
  // payload key.
  const SecureBytes key = kdf::hkdf_sha256({}, file_key, as_bytes("header"), 32);
  std::array<std::uint8_t, kMacLen> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), covered.data(), covered.size(), mac.data(),
           &len) == nullptr ||
      len != mac.size()) {
    die("HMAC-SHA256 failed");
  }
  return mac;
}

SecureBytes payload_key(ByteView nonce, ByteView file_key) {
  // The file's nonce serves as the HKDF salt, and the chunk counter starts at zero under the
  // resulting key.
  return kdf::hkdf_sha256(nonce, file_key, as_bytes("payload"), 32);
}

}  // namespace

// Walks the header line by line and records copies of the stanzas with two offsets into the file:
// where the MAC input ends and where the payload starts. Nothing is authenticated yet; mac_matches
// does that once the file key is known.
std::expected<Header, std::string> parse_header(ByteView file) {
  const std::string_view text = as_text(file);
  const auto intro = line_at(text, 0);
  if (!intro) {
    // The first line may be complete but lack its line feed, which counts as a cut file and not as
    // a foreign one.
    if (text.starts_with(kIntro)) return std::unexpected("the header is truncated");
    return std::unexpected("the file does not begin with an age header");
  }
  if (*intro != kIntro) {
    if (intro->starts_with("age-encryption.org/")) return std::unexpected("unsupported age format version");
    return std::unexpected("the file does not begin with an age header");
  }
  Header h;
  // at stays on the start of a line; the added 1 skips the line feed.
  std::size_t at = intro->size() + 1;
  while (true) {
    const auto line = line_at(text, at);
    if (!line) return std::unexpected("the header is truncated");
    if (line->starts_with("---")) {
      // "--- " takes 4 characters, and 32 bytes take 43 base64 characters without padding.
      if (line->size() != 4 + 43 || (*line)[3] != ' ') return std::unexpected("invalid header MAC line");
      auto mac = decode_raw(line->substr(4));
      if (!mac || mac->size() != kMacLen) return std::unexpected("invalid header MAC line");
      h.mac = std::move(*mac);
      // The MAC covers the header up to and including "---", without the space after it. encrypt
      // computes it over the same range.
      h.mac_covered = at + 3;
      h.payload_at = at + line->size() + 1;
      break;
    }
    if (!line->starts_with("-> ")) return std::unexpected("invalid recipient stanza");
    Stanza s;
    // An argument list starts after the three characters of "-> ".
    s.args = split_args(line->substr(3));
    for (const auto& arg : s.args) {
      if (!valid_arg(arg)) return std::unexpected("invalid recipient stanza argument");
    }
    at += line->size() + 1;
    std::string body;
    // Body lines are joined until one is shorter than 64 characters. A body that fills its last
    // line exactly must therefore be followed by an empty line; without it the next header line
    // would be read as body.
    while (true) {
      const auto b = line_at(text, at);
      if (!b) return std::unexpected("the header is truncated");
      if (b->size() > kBodyLineLen) return std::unexpected("recipient stanza body line too long");
      for (char c : *b) {
        if (!is_b64_char(c)) return std::unexpected("invalid recipient stanza body");
      }
      body += *b;
      at += b->size() + 1;
      if (b->size() < kBodyLineLen) break;
    }
    auto decoded = decode_raw(body);
    if (!decoded) return std::unexpected("invalid recipient stanza body");
    s.body = std::move(*decoded);
    h.stanzas.push_back(std::move(s));
  }
  // payload_at follows a line feed found in the file, so it cannot exceed the file size and the
  // subtraction does not wrap.
  if (file.size() - h.payload_at < kNonceLen) return std::unexpected("the payload nonce is missing");
  return h;
}

// Gives an empty result for a wrong shape, an excessive work factor and a wrong passphrase alike,
// so the caller cannot tell these apart from it.
std::optional<SecureBytes> unwrap_scrypt(const Header& header, std::string_view passphrase,
                                         unsigned max_work_factor) {
  // An scrypt stanza must be the only one.
  if (header.stanzas.size() != 1) return std::nullopt;
  const Stanza& s = header.stanzas.front();
  if (s.args.size() != 3 || s.args[0] != "scrypt") return std::nullopt;
  const auto salt = decode_raw(s.args[1]);
  if (!salt || salt->size() != kSaltLen) return std::nullopt;
  const auto log_n = parse_work_factor(s.args[2]);
  // Tested before scrypt runs, because the work factor comes from the file and sets the time and
  // memory spent.
  if (!log_n || *log_n > max_work_factor) return std::nullopt;
  // The output buffer below has room for kFileKeyLen bytes, so a longer body must not reach the
  // decryption.
  if (s.body.size() != kFileKeyLen + kTagLen) return std::nullopt;
  const auto key = scrypt_key(passphrase, *salt, *log_n);
  if (!key) return std::nullopt;
  SecureBytes file_key(kFileKeyLen);
  unsigned long long len = 0;
  // A wrong passphrase shows up here as a failed tag.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(file_key.data(), &len, nullptr, s.body.data(), s.body.size(),
                                                nullptr, 0, kZeroNonce.data(), key->data()) != 0) {
    return std::nullopt;
  }
  return file_key;
}

// The header must come from parse_header on this same file, since mac_covered is an offset into
// it. CRYPTO_memcmp takes the same time wherever the bytes differ, and the size test before it
// keeps the read within the stored MAC.
bool mac_matches(ByteView file, const Header& header, ByteView file_key) {
  const auto mac = header_mac(file.first(header.mac_covered), file_key);
  return header.mac.size() == mac.size() && CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) == 0;
}

std::expected<SecureBytes, std::string> decrypt_payload(ByteView file, const Header& header, ByteView file_key) {
  ByteReader r(file);
  const auto nonce = r.take(header.payload_at).and_then([&](ByteView) { return r.take(kNonceLen); });
  if (!nonce) return std::unexpected("the payload nonce is missing");
  // Even an empty plaintext has one chunk holding a tag, so nothing after the nonce means the file
  // was cut.
  if (r.done()) return std::unexpected("the payload is truncated");
  const SecureBytes key = payload_key(*nonce, file_key);
  // Room for one plaintext chunk per full sealed chunk plus one for a shorter last one. Two full
  // chunks and 100 more bytes reserve three; the excess is removed at the end.
  SecureBytes out(r.left() / kSealedChunkLen * kChunkLen + kChunkLen);
  std::size_t written = 0;
  for (std::uint64_t counter = 0; !r.done(); ++counter) {
    const ByteView chunk = *r.take(std::min(kSealedChunkLen, r.left()));
    // Whether a chunk is last depends on the reader being empty after it, and this must be known
    // before its nonce is built.
    const bool last = r.done();
    if (chunk.size() < kTagLen) return std::unexpected("the payload is truncated");
    // An empty last chunk is allowed when it is the sole one, for empty plaintext. After other
    // chunks it would be a second way to write the same content.
    if (last && chunk.size() == kTagLen && counter > 0) return std::unexpected("the payload ends with an empty chunk");
    const auto n = chunk_nonce(counter, last);
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data() + written, &plain_len, nullptr, chunk.data(),
                                                  chunk.size(), nullptr, 0, n.data(), key.data()) != 0) {
      return std::unexpected("the payload is damaged or truncated");
    }
    written += plain_len;
  }
  // Reached after all chunks have passed their tags; earlier failures return no part of the
  // plaintext.
  out.resize(written);
  return out;
}

// A new file key, salt and nonce are drawn per call, so encrypting the same plaintext twice gives
// different files. A work factor outside 1 to 63 aborts.
std::expected<Bytes, std::string> encrypt(ByteView plaintext, std::string_view passphrase, unsigned work_factor) {
  if (work_factor < 1 || work_factor > 63) die("backup work factor out of range");
  auto file_key = random::bytes(kFileKeyLen);
  auto salt = random::bytes(kSaltLen);
  auto nonce = random::bytes(kNonceLen);
  if (!file_key || !salt || !nonce) return std::unexpected(Error::no_random().text());
  const auto key = scrypt_key(passphrase, *salt, work_factor);
  // A factor within the range can still need more memory than there is, so this is an error and
  // not an abort.
  if (!key) return std::unexpected("scrypt failed for this work factor");
  Bytes body(kFileKeyLen + kTagLen);
  crypto_aead_chacha20poly1305_ietf_encrypt(body.data(), nullptr, file_key->data(), file_key->size(), nullptr, 0,
                                            nullptr, kZeroNonce.data(), key->data());

  std::string head(kIntro);
  head += "\n-> scrypt " + encode_raw(*salt) + " " + std::to_string(work_factor) + "\n";
  // The wrapped key takes 43 characters, less than a full 64-character line, so this one line also
  // ends the stanza. The text stops at "---" because the MAC is computed over exactly that; the
  // space and the MAC are added afterwards.
  head += encode_raw(body) + "\n---";
  const auto mac = header_mac(as_bytes(head), *file_key);
  head += " " + encode_raw(mac) + "\n";

  // Rounds up, with one chunk for empty input. kChunkLen + 1 bytes need two chunks, while an exact
  // multiple gets no extra empty chunk, which decrypt_payload would refuse.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kChunkLen - 1) / kChunkLen;
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), nonce->begin(), nonce->end());
  const std::size_t payload_at = out.size();
  // The final size is known in advance: the plaintext plus one tag per chunk. The loop writes
  // straight into place.
  out.resize(payload_at + plaintext.size() + chunks * kTagLen);
  const SecureBytes pkey = payload_key(*nonce, *file_key);
  std::size_t w = payload_at;
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t from = c * kChunkLen;
    const std::size_t len = std::min(kChunkLen, plaintext.size() - from);
    // The flag is set for the final chunk alone, matching what the reader works out from the end
    // of the file.
    const auto n = chunk_nonce(c, c + 1 == chunks);
    unsigned long long sealed_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + w, &sealed_len, plaintext.data() + from, len, nullptr, 0,
                                              nullptr, n.data(), pkey.data());
    w += sealed_len;
  }
  return out;
}

}  // namespace age

namespace {
// Shared by several failures on purpose of the caller's flow: a malformed stanza, a wrong
// passphrase and a header MAC that does not match.
constexpr std::string_view kWrongPassphrase = "wrong passphrase, or not a passphrase-encrypted backup";
}  // namespace

const json::Record<BackupField>& json_record(std::type_identity<BackupField>) {
  static const json::Record<BackupField> r{"BackupField",
                                           {
                                               json::required("v", &BackupField::v),
                                               json::required("k", &BackupField::k),
                                           }};
  return r;
}

// An empty history is left out when writing and may be absent when reading; the other four members
// must be present.
const json::Record<BackupItem>& json_record(std::type_identity<BackupItem>) {
  static const json::Record<BackupItem> r{"BackupItem",
                                          {
                                              json::required("vault", &BackupItem::vault),
                                              json::required("id", &BackupItem::id),
                                              json::required("kind", &BackupItem::kind),
                                              json::required("fields", &BackupItem::fields),
                                              json::defaulted("history", &BackupItem::history).omit_if_empty(),
                                          }};
  return r;
}

// Format and version must be present here, but their values are compared later, in decrypt.
const json::Record<BackupFile>& json_record(std::type_identity<BackupFile>) {
  static const json::Record<BackupFile> r{"BackupFile",
                                          {
                                              json::required("format", &BackupFile::format),
                                              json::required("v", &BackupFile::v),
                                              json::required("accountId", &BackupFile::accountId),
                                              json::required("exportedAt", &BackupFile::exportedAt),
                                              json::required("items", &BackupFile::items),
                                          }};
  return r;
}

// Copies the session's items as they stand into an unencrypted structure. The export time is
// passed in, and format and v keep the values BackupFile starts with.
BackupFile snapshot(const session::Session& session, std::uint64_t now_ms) {
  BackupFile out;
  out.accountId = session.account_public().accountId;
  out.exportedAt = now_ms;
  for (const auto& vault : session::session_vault_ids(session)) {
    for (const auto& current : session.items(vault)) {
      // Deleted items are left out, so a restored backup does not contain them.
      if (current.resolved.deleted) continue;
      const Item& it = current.resolved.item;
      BackupItem b{vault, current.id, it.kind, {}, it.history};
      // Takes over just the value and kind of a field; other data of the field does not reach the
      // backup.
      for (const auto& [name, f] : it.fields) b.fields.emplace(name, BackupField{f.v, f.k});
      out.items.push_back(std::move(b));
    }
  }
  return out;
}

std::expected<BackupFile, std::string> backup_file_from_json(ByteView json) {
  return json::from_text<BackupFile>(json);
}

void write_backup_file(SecureString& out, const BackupFile& file) {
  // Room for the whole text up front, so that no partial copy is left behind
  // unwiped when the writer's buffer grows: a control character escapes to
  // six bytes, and the fixed parts of each member (indent, key, numbers) fit
  // in the constants.
  const auto text_room = [](std::size_t n) { return 6 * n + 2; };
  // The room for a text is six bytes per byte plus two quotes: a 10-byte id reserves 62.
  std::size_t room = 512 + text_room(file.accountId.size());
  for (const auto& it : file.items) {
    room += 256 + text_room(it.vault.size()) + text_room(it.id.size());
    for (const auto& [name, f] : it.fields) room += 160 + text_room(name.size()) + text_room(f.v.size());
    for (const auto& h : it.history) {
      room += 320 + text_room(h.field.size()) + text_room(h.v.size()) + text_room(h.s.d.size());
    }
  }
  std::string text;
  text.reserve(room);
  json::Writer w(text, json::Writer::Form::Pretty);
  json::Codec<BackupFile>::write(w, file);
  // Appends to out, so earlier content stays in front. The ordinary string is then wiped over its
  // full capacity.
  out.append(text.data(), text.size());
  wipe(text.data(), text.capacity());
}

// The same backup seed and salt give the same passphrase, so it can be worked out again from the
// keyset and the salt instead of being stored.
SecureString auto_passphrase(const account::Keyset& keyset, ByteView salt) {
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const SecureBytes derived = kdf::hkdf_sha256(salt, keyset.backup_seed(), as_bytes(labels::kBackupPassphrase), 32);
  SecureString out;
  // 32 symbols in groups of four need 7 hyphens, 39 characters in total.
  out.reserve(39);
  // 20 bytes are 160 bits: 32 symbols of 5 bits, no padding.
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    // Up to 4 bits may be left from the previous byte, so at most 12 low bits of acc matter; older
    // ones above them are masked off.
    acc = (acc << 8) | derived[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // The hyphen goes in before a symbol, not after a group, so none is left at the end.
      if (symbols > 0 && symbols % 4 == 0) out.push_back('-');
      out.push_back(kBase32[(acc >> bits) & 31]);
      ++symbols;
    }
  }
  // acc still holds the last 8 derived bytes, from which part of the passphrase could be rebuilt.
  wipe(&acc, sizeof acc);
  return out;
}

Result<Bytes> encrypt_with_work_factor(const BackupFile& file, std::string_view passphrase, unsigned work_factor) {
  // An out-of-range work factor is treated as a programming error and aborts, while a short
  // passphrase is returned as an error the user can act on.
  if (work_factor < 1 || work_factor > 63) {
    std::fprintf(stderr, "backup work factor out of range\n");
    std::abort();
  }
  if (tools_text::count_chars(passphrase) < kMinPassphraseChars) {
    return error::fail(Error::backup("the backup passphrase must be at least 10 characters"));
  }
  SecureString json;
  write_backup_file(json, file);
  // The JSON text is kept in a SecureString while it is encrypted, since it holds the item values
  // in clear.
  auto sealed = age::encrypt(as_bytes(json.view()), passphrase, work_factor);
  if (!sealed) return error::fail(Error::backup(sealed.error()));
  return std::move(*sealed);
}

// Turns each failure into a backup error with a text of its own, except those that share the
// wrong-passphrase message.
Result<BackupFile> decrypt(ByteView bytes, std::string_view passphrase) {
  const auto header = age::parse_header(bytes);
  if (!header) return error::fail(Error::backup("not an age file: " + header.error()));
  if (header->stanzas.size() == 1 && header->stanzas.front().args.size() == 3 &&
      header->stanzas.front().args[0] == "scrypt") {
    // Looked at before unwrapping, because unwrap_scrypt gives an empty result for too high a
    // factor and the user would be told the passphrase is wrong.
    if (const auto log_n = age::parse_work_factor(header->stanzas.front().args[2]); log_n && *log_n > kMaxWorkFactor) {
      return error::fail(Error::backup("this backup asks for scrypt work factor " + std::to_string(*log_n) +
                                       "; Telvar Vault opens backups made with " + std::to_string(kMaxWorkFactor) +
                                       " or less"));
    }
  }
  const auto file_key = age::unwrap_scrypt(*header, passphrase, kMaxWorkFactor);
  // The MAC needs the unwrapped key, and the short-circuit keeps an empty file_key from being
  // dereferenced. The payload is not decrypted until the header has passed.
  if (!file_key || !age::mac_matches(bytes, *header, *file_key)) {
    return error::fail(Error::backup(std::string(kWrongPassphrase)));
  }
  const auto plain = age::decrypt_payload(bytes, *header, *file_key);
  if (!plain) return error::fail(Error::backup(plain.error()));
  auto file = backup_file_from_json(plain->view());
  // The parser's own message is not passed on.
  if (!file) return error::fail(Error::backup("not a Telvar vault backup"));
  // Well-formed JSON of another format or version is refused here, before the caller sees its
  // items.
  if (file->format != kFormat || file->v != kVersion) {
    return error::fail(Error::backup("unsupported backup format"));
  }
  return std::move(*file);
}

}  // namespace vault_core::backup
