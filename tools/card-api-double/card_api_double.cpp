/*
 * Runs a small HTTPS server on the loopback address that plays a card provider for tests. A single
 * background thread accepts one connection at a time, reads one request, passes it to answer() and
 * writes the JSON result back. start() has to finish its setup before that thread exists, and
 * stop() wakes and joins the thread before releasing what it uses. Tokens, funds, canned answers
 * and the request log sit behind one mutex, because the owner's thread sets and reads them while
 * the server thread answers.
 */
#include "card_api_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace card_api_double {
namespace {

constexpr std::string_view kScopeBody =
    "grant_type=client_credentials&scope=cards%3Aread_vault%20limits%3Awrite%20funds%3Aread%20funds%3Awrite%20"
    "users%3Aread";

std::string ssl_error(std::string_view what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Subject and issuer are the same certificate, as it signs itself. The "hash" key identifier is
// computed from the subject's public key, so the key must be set on x before this is called.
bool add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A self-signed P-256 certificate for 127.0.0.1 and localhost.
std::string make_identity(SSL_CTX* ctx, const std::string& cert_path) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return ssl_error("key");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  std::uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The mask clears the top bit, so the serial stays positive even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(serial & 0x7FFFFFFF));
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind; it expires two days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("card-api-double"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (!add_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !add_ext(x.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(x.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    return ssl_error("extension");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return ssl_error("sign");
  // The context takes its own references, so the unique_ptrs can release theirs on return.
  if (SSL_CTX_use_certificate(ctx, x.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return ssl_error("identity");
  }
  FILE* f = std::fopen(cert_path.c_str(), "w");
  if (!f) return "cannot write " + cert_path;
  bool ok = PEM_write_X509(f, x.get()) == 1;
  // fclose stands first in the expression so the file is closed even after a failed write, and a
  // failed flush also counts as an error.
  ok = std::fclose(f) == 0 && ok;
  return ok ? "" : "cannot write " + cert_path;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX pairs and copies everything else as it is: "a%2Bb" gives "a+b", a broken escape such
// as "%4" stays as written, and a plain "+" does not become a space.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// EVP_DecodeBlock yields three bytes for every four characters and counts padding as zero bytes,
// so one byte is dropped for each trailing "=". For example, "YTo=" decodes to three bytes and is
// cut to the two of "a:". Input that cannot be decoded gives an empty string.
std::string base64_decode(std::string_view s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t len = static_cast<std::size_t>(n);
  if (s.size() >= 1 && s.back() == '=') --len;
  if (s.size() >= 2 && s[s.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    // A status without a case, such as the 406 sent for a wrong Accept header, goes out with this
    // placeholder phrase.
    default: return "Status";
  }
}

Canned json_answer(int status, const nlohmann::json& j) { return {status, j.dump()}; }

}  // namespace

CardApiDouble::CardApiDouble(std::map<std::string, std::string> clients) : clients_(std::move(clients)) {}

// Destroying a std::thread that is still joinable ends the process, so the join in stop() must
// happen first.
CardApiDouble::~CardApiDouble() { stop(); }

// A failure returns at once and leaves what was already opened in the members, where stop() or the
// destructor releases it.
std::string CardApiDouble::start(const std::string& cert_path, std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return ssl_error("context");
  ctx_ = ctx;
  if (auto e = make_identity(ctx, cert_path); !e.empty()) return e;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return "socket failed";
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "bind failed";
  if (::listen(listen_fd_, 16) != 0) return "listen failed";
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return "pipe failed";
  // The thread starts last because serve() reads the context, the listening socket and the pipe
  // without a lock.
  thread_ = std::thread([this] { serve(); });
  return "";
}

// Can be called repeatedly, and after a start() that failed: the join happens only if a thread
// runs, and released members are reset to -1 or null. A request in progress is finished before the
// join returns.
void CardApiDouble::stop() {
  if (thread_.joinable()) {
    char c = 'x';
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  ctx_ = nullptr;
}

void CardApiDouble::serve() {
  for (;;) {
    // The pipe's read end is polled beside the socket so that a byte from stop() ends a wait that
    // has no timeout.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a pending connection does not delay stopping.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one after another, so a silent client would block the others and
    // stop(). With these limits a blocked read or write gives up after ten seconds.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

// Serves one request and lets serve() close the socket. Data is gathered until the blank line
// after the headers and then the announced body have arrived; a connection that fails or ends
// earlier gets no answer and no log entry.
void CardApiDouble::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string data;
  char buf[4096];
  Request r;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  bool continued = false;
  for (;;) {
    // The head is parsed once; after that head_end is set and later rounds only wait for the body.
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters
        // from position 4.
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          auto e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Lower-casing the names lets answer() look them up in one spelling. If a header is
            // repeated, the last value wins.
            r.headers[lower(line.substr(0, colon))] = value;
          }
          pos = e + 2;
        }
        if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
        // A client that sends Expect may hold its body back until it gets this interim reply, so
        // it must go out before the next read.
        if (auto it = r.headers.find("expect"); it != r.headers.end() && !continued) {
          std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          SSL_write(ssl, cont.data(), static_cast<int>(cont.size()));
          continued = true;
        }
      }
    }
    // Tested before reading: a request that is already complete would otherwise block in SSL_read
    // until the timeout. A 100-byte head with a 20-byte body is complete at 124 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      SSL_free(ssl);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  r.body = data.substr(head_end + 4, length);
  Canned a = answer(r);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
  SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// Logs the request before any check, so refused requests are counted too. A canned answer comes
// next and wins over authentication and the endpoints, which means the request it replaces changes
// no fund and issues no token.
Canned CardApiDouble::answer(const Request& r) {
  std::lock_guard lock(mutex_);
  log_.push_back(r);
  if (auto it = canned_.find(r.method + " " + r.target); it != canned_.end()) return it->second;

  auto header = [&](const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? std::string() : it->second;
  };
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);

  if (r.method == "POST" && path == "/developer/v1/token") {
    std::string auth = header("authorization");
    if (!auth.starts_with("Basic ")) return json_answer(401, {{"error", "invalid_client"}});
    std::string pair = base64_decode(auth.substr(6));
    auto colon = pair.find(':');
    auto client = clients_.find(pair.substr(0, colon));
    // The missing colon is tested first, so the comparison after it runs only on a pair that was
    // really split. Splitting at the first colon allows colons inside the secret.
    if (colon == std::string::npos || client == clients_.end() || client->second != pair.substr(colon + 1)) {
      return json_answer(401, {{"error", "invalid_client"}, {"error_description", "Client authentication failed"}});
    }
    // The body is compared as text, so the same scopes in another order or encoding are refused.
    if (r.body != kScopeBody || header("content-type") != "application/x-www-form-urlencoded") {
      return json_answer(400, {{"error", "invalid_request"}});
    }
    // Tokens are only ever appended, so the count gives a fresh number each time, as in
    // "tok-1-client-a", and earlier tokens stay valid for the life of the object.
    std::string token = "tok-" + std::to_string(tokens_.size() + 1) + "-" + client->first;
    tokens_.push_back(token);
    nlohmann::json j = {{"access_token", token}, {"token_type", "Bearer"}};
    if (!expires_in_.is_discarded()) j["expires_in"] = expires_in_;
    return json_answer(200, j);
  }

  std::string auth = header("authorization");
  if (!auth.starts_with("Bearer ") || std::ranges::find(tokens_, auth.substr(7)) == tokens_.end()) {
    return json_answer(401, {{"error_v2", {{"message", "Invalid token"}, {"error_code", "UNAUTHORIZED"}}}});
  }
  if (header("accept") != "application/json") return json_answer(406, {{"message", "Accept application/json"}});

  if (r.method == "GET" && path == "/developer/v1/users") {
    std::string email = query.starts_with("email=") ? percent_decode(query.substr(6)) : "";
    if (email == "holder+cards@example.com") {
      return json_answer(200, {{"data", {{{"id", "user-1"}, {"email", email}}, {{"id", "user-2"}}}}});
    }
    return json_answer(200, {{"data", nlohmann::json::array()}, {"page", {{"next", nullptr}}}});
  }

  if (r.method == "POST" && path == "/developer/v1/cards/vault") {
    // With exceptions turned off, malformed JSON comes back as a discarded value and can be
    // answered with a 400.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || header("content-type") != "application/json" ||
        header("x-idempotency-key").size() != 36) {
      return json_answer(400, {{"message", "Bad card request"}});
    }
    std::string name = body.value("display_name", "");
    int n = next_card_++;
    std::string card = "card-" + std::to_string(n);
    std::string fund = "fund-" + std::to_string(n);
    // The fund is registered before the name is looked at, so "no-card" and "no-pan" leave a live
    // fund behind an answer that lacks the card or its number.
    funds_[fund] = "ACTIVE";
    if (name == "no-card") return json_answer(201, {{"spend_limit_id", fund}, {"card", nlohmann::json::object()}});
    if (name == "no-pan") return json_answer(201, {{"spend_limit_id", fund}, {"card", {{"id", card}}}});
    return json_answer(201, {{"spend_limit_id", fund},
                             {"card", {{"id", card}, {"pan", "4111111111111111"}, {"cvv", "123"},
                                       {"expiration", "0427"}}}});
  }

  if (r.method == "GET" && path.starts_with("/developer/v1/cards/vault/")) {
    // The prefix is 26 characters long, so the rest is the id, echoed without a lookup. The number
    // differs from the one given at creation, which lets a caller tell the two answers apart.
    return json_answer(200, {{"id", path.substr(26)}, {"pan", "5555555555554444"}, {"cvv", "987"},
                             {"expiration", "12/29"}});
  }

  if (path.starts_with("/developer/v1/funds/")) {
    std::string rest = percent_decode(path.substr(20));
    bool suspension = rest.ends_with("/suspension");
    // "/suspension" has 11 characters: "fund-1/suspension" has 17, which leaves the 6 of "fund-1".
    std::string fund = suspension ? rest.substr(0, rest.size() - 11) : rest;
    auto it = funds_.find(fund);
    if (it == funds_.end()) return json_answer(404, {{"message", "No fund " + fund}});
    if (r.method == "GET" && !suspension) {
      // The amounts and interval are fixed, whatever the card was created with; just the id and
      // state vary.
      return json_answer(200, {{"id", fund},
                               {"state", it->second},
                               {"spending_restrictions",
                                {{"interval", "MONTHLY"}, {"limit", {{"amount", 2500}, {"currency_code", "USD"}}}}},
                               {"balance", {{"total", {{"amount", 125}, {"currency_code", "USD"}}}}}});
    }
    if (r.method == "POST" && suspension) {
      it->second = "SUSPENDED";
      return json_answer(201, {{"id", fund}});
    }
    if (r.method == "DELETE" && suspension) {
      it->second = "ACTIVE";
      return json_answer(200, {{"id", fund}});
    }
    if (r.method == "DELETE") {
      // The entry stays in the map, so a later GET still finds the fund and reports it as
      // terminated.
      it->second = "TERMINATED";
      return {204, ""};
    }
  }
  return json_answer(404, {{"message", "Not found"}});
}

void CardApiDouble::set_expires_in(nlohmann::json value) {
  std::lock_guard lock(mutex_);
  expires_in_ = std::move(value);
}

void CardApiDouble::set_canned(const std::string& method_target, Canned answer) {
  std::lock_guard lock(mutex_);
  canned_[method_target] = std::move(answer);
}

void CardApiDouble::clear_canned() {
  std::lock_guard lock(mutex_);
  canned_.clear();
}

// Returns a copy, so the caller can go through it without the lock while new requests arrive.
std::vector<Request> CardApiDouble::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void CardApiDouble::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Matches the start of the whole target, query included, so a prefix ending in "fund-1" also
// counts "fund-10".
std::size_t CardApiDouble::count(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(
      log_, [&](const Request& r) { return r.method == method && r.target.starts_with(path_prefix); }));
}

// An id that was never created gives an empty string instead of an error.
std::string CardApiDouble::fund_state(const std::string& fund) const {
  std::lock_guard lock(mutex_);
  auto it = funds_.find(fund);
  return it == funds_.end() ? "" : it->second;
}

}  // namespace card_api_double
