#pragma once
// Website rules of an entry's "urls" field, registrable domains, site
// matching, lookalike detection, shared-credential groups and card frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vault_core::urls {

// How a rule's pattern is compared with a page.
enum class Match : std::uint8_t {
  Domain = 0,
  Host = 1,
  Starts = 2,
  Exact = 3,
  Wildcard = 4,
  Regex = 5,
};

// The word of a kind in rule lines ("domain", "host", ...).
std::string_view match_word(Match match);

// One website rule.
struct Rule {
  Match match = Match::Domain;
  std::string pattern;

  bool operator==(const Rule&) const = default;
};

enum class SiteRelation : std::uint8_t {
  Same = 0,
  Group = 1,
  Unrelated = 2,
  Lookalike = 3,
};

// Ranks of urls::entry_matches; callers sort candidates by them.
inline constexpr std::uint8_t kRankDirect = 0;
inline constexpr std::uint8_t kRankGroup = 1;
inline constexpr std::uint8_t kRankNone = 2;

// Longest host a name can have; a longer one counts as no host.
inline constexpr std::size_t kMaxHostLength = 253;

// check_rule's problem for a pattern holding a CR or LF inside its trimmed text.
inline constexpr std::string_view kLineBreakProblem = "line break";

// Compiled-size limit of a regex rule.
inline constexpr std::int64_t kRegexSizeLimit = 1048576;

// Two-label domains under which names are registered one level lower.
extern const std::array<std::string_view, 45> TWO_LEVEL_SUFFIXES;
// Base domains of payment processors whose frames may receive card data.
extern const std::array<std::string_view, 20> PAYMENT_FRAME_DOMAINS;
// Groups of sites that share credentials (a JSON array of RawGroup).
extern const std::string_view SHARED_SITES_JSON;

// One group of the shared-credentials table.
struct RawGroup {
  std::vector<std::string> shared;
  std::vector<std::string> from;
  std::vector<std::string> to;

  bool operator==(const RawGroup&) const = default;
};

// Reads a whole shared-credentials text; the reader's error text on failure.
std::expected<std::vector<RawGroup>, std::string> raw_groups_from_json(std::string_view text);

// (host, rest): the lower-cased host and the path, query and fragment. A
// bracketed host runs up to its "]"; a host longer than kMaxHostLength bytes
// is no host (empty).
std::pair<std::string, std::string> split_url(std::string_view address);
// Registrable domain of the address's host; empty without a host.
std::string base_domain(std::string_view address);
// First label of the base domain.
std::string site_name(std::string_view address);
// One key for all sites of a shared group.
std::string site_key(std::string_view address);

// One rule line; none for a blank line. The pattern is a part of `line`.
std::optional<std::pair<Match, std::string_view>> parse_line(std::string_view line);
// Reads a whole "urls" field.
std::vector<Rule> parse_rule_lines(std::string_view text);
// The inverse of parse_rule_lines: reads back as the same rules with trimmed
// patterns. Blank patterns and patterns holding a CR or LF are left out.
std::string format_rules(std::span<const Rule> rules);
// The problem with a rule for the editor; none when it is usable.
std::optional<std::string> check_rule(const Rule& rule);

bool rule_matches(const Rule& rule, std::string_view page);
// kRankDirect, kRankGroup or kRankNone.
std::uint8_t entry_matches(std::span<const Rule> rules, std::string_view page);
SiteRelation site_relation(std::span<const Rule> rules, std::string_view page);
// The other sites where an entry saved for this site also fills, ascending.
std::vector<std::string> also_fills_on(std::string_view address);
bool card_frame_allowed(std::string_view page, std::string_view frame);

// Guard for fill decisions on page and frame addresses that come from a
// browser or an AI chat. Answers the address in the form the functions above
// read it the way a browser does: only "http" or "https" at the very start,
// ASCII tab and line breaks removed, "\" read as "/" up to the query. Any
// other address answers the empty text, which has no host: no rule matches
// it (rank kRankNone) and no card frame is allowed for it. Pass page and
// frame addresses through it before entry_matches, rule_matches and
// card_frame_allowed whenever the answer decides what is filled.
std::string fill_address(std::string_view address);

// A page or frame address that came from a browser or an AI chat, read once
// as fill_address reads it; the functions below that take one read its parts
// instead of reading the text again.
struct PageAddress {
  std::string url;   // fill_address's answer; empty: no page
  std::string host;  // split_url's host of `url`
  std::string rest;  // its path, query and fragment
  std::string base;  // base_domain of `url`
  bool overlong = false;     // a host longer than any DNS name
  bool exact_scheme = false;  // the given text began with "http://" or "https://" as written
};
PageAddress page_address(std::string_view address);

bool rule_matches(const Rule& rule, const PageAddress& page);
std::uint8_t entry_matches(std::span<const Rule> rules, const PageAddress& page);
SiteRelation site_relation(std::span<const Rule> rules, const PageAddress& page);
bool card_frame_allowed(const PageAddress& page, const PageAddress& frame);
std::string exact_site(const PageAddress& page);
std::string web_origin(const PageAddress& page);
// Whether cards and passwords are filled on the page: an https address, or a
// local http page (localhost, 127.0.0.1, [::1], any port), its scheme written
// in lower case at the very start of the given text.
bool is_secure_page(const PageAddress& page);
bool is_secure_page(std::string_view address);

// The exact site an approval or a session holds for: the host of an https
// address (a text without a scheme counts as https), with ":port" when the
// port is not 443. Empty for any other scheme, no host or a bad port.
std::string exact_site(std::string_view address);

// "scheme://host[:port]" of an http or https address read as fill_address
// reads it, without the scheme's own port (443, 80). Empty for any other
// address, no host or a bad port.
std::string web_origin(std::string_view address);

}  // namespace vault_core::urls
