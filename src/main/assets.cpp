/*
 * Answers a request path from the embedded table of Brotli streams. serve_asset turns the path
 * into a few candidate keys, looks each up, and decodes the first ones found until one succeeds;
 * the decoded bytes then help to choose the content type. Nothing is cached, so each request
 * decodes its entry again.
 */
#include "main/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "main/policy.hpp"

namespace app {

// Keys are compared exactly, in table order, so the first of two equal keys wins. The pointer
// refers to the table's own storage.
const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  constexpr std::size_t kStep = 4096;
  // The smart pointer destroys the decoder on each of the return paths below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kStep> buf{};
  std::size_t pos = 0;
  while (true) {
    // The last step may be shorter: a 10,000-byte stream is fed as 4,096, 4,096 and 1,808 bytes.
    // An empty stream gives a step of 0 and ends as incomplete.
    std::size_t chunk = std::min(kStep, stream.size() - pos);
    const std::uint8_t* next_in = stream.data() + pos;
    std::size_t avail_in = chunk;
    BrotliDecoderResult r;
    // One input step can expand to far more than the buffer holds, so output is drained until the
    // decoder stops asking for room.
    do {
      std::uint8_t* next_out = buf.data();
      std::size_t avail_out = buf.size();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // The decoder moves next_out past what it wrote, so only those bytes are copied.
      out.insert(out.end(), buf.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only the bytes the decoder consumed; what it left over shows up as trailing data in
    // the check below.
    pos += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream make it damaged.
      if (pos != stream.size()) return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (pos >= stream.size()) return std::nullopt;  // ran out of input
  }
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes with i = 0, since 2 < 3, and becomes 4 *
    // 16 + 1 = 65, "A". A final "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> body) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".png", "image/png"},
      {".svg", "image/svg+xml"},    {".json", "application/json"}, {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".webp", "image/webp"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},        {".txt", "text/plain"},
      {".wasm", "application/wasm"}};
  // The extension match is case-sensitive, so a key ending in ".PNG" is judged by its bytes
  // instead.
  for (const auto& t : kTypes) {
    if (ends_with(key, t.ext)) return std::string(t.type);
  }
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (body.size() >= sizeof kPng && std::equal(kPng, kPng + sizeof kPng, body.begin())) return "image/png";
  // Only the first 64 bytes are looked at, lowercased so that the markup test ignores case.
  std::string_view head(reinterpret_cast<const char*>(body.data()), std::min<std::size_t>(body.size(), 64));
  std::string lower;
  for (char c : head) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  std::size_t start = lower.find_first_not_of(" \t\r\n");
  if (start != std::string::npos &&
      (lower.compare(start, 9, "<!doctype") == 0 || lower.compare(start, 5, "<html") == 0)) {
    return "text/html";
  }
  return "application/octet-stream";
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // The slash is dropped before decoding, so an escaped "%2F" at the end is kept as part of the
  // path.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html", in that order.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    auto body = brotli_decode(entry->stream);
    if (!body) continue;
    AssetResponse r;
    r.key = key;
    r.content_type = content_type_for(key, *body);
    if (key.ends_with(".html")) r.csp = csp_with_hashes(table.script_hashes);
    // The body is moved last because content_type_for still reads it above.
    r.body = std::move(*body);
    return r;
  }
  return std::nullopt;
}

}  // namespace app
