/*
 * Decides how an entry's rules relate to a page, from a direct match through sites that share a
 * login to names that merely look alike, and prepares addresses for filling. One splitter cuts an
 * address into host and remainder, and the base domain derived from the host is the key for the
 * site tables. Matching from plain text takes the address as given, while the origin and
 * secure-page checks first pass it through fill_address, so the two can see different hosts for
 * one text. The shared-site table is built on first use and only read afterwards.
 */
#include "vault_core/urls.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <unicode/uidna.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tools_text.hpp"
#include "vault_core/json.hpp"
#include "vault_core/text_case.hpp"

namespace vault_core::urls {

namespace tt = tools_text;

// Two-level suffixes, all taken from Debian's publicsuffix package
// (/usr/share/publicsuffix/public_suffix_list.dat, version 20230209).
// The first 36 are ICANN-section second-level registration domains of
// seven country-code domains (uk, au, jp, nz, br, za, in); the last 9 are
// the largest shared-hosting suffixes of the list's private section.
const std::array<std::string_view, 45> TWO_LEVEL_SUFFIXES = {
    "ac.uk",  "co.uk",  "gov.uk",  "ltd.uk", "me.uk",  "net.uk",  "org.uk",      "plc.uk",
    "com.au", "edu.au", "gov.au",  "id.au",  "net.au", "org.au",  "ac.jp",       "co.jp",
    "go.jp",  "ne.jp",  "or.jp",   "ac.nz",  "co.nz",  "govt.nz", "net.nz",      "org.nz",
    "com.br", "gov.br", "net.br",  "org.br", "co.za",  "gov.za",  "org.za",      "ac.in",
    "co.in",  "gov.in", "net.in",  "org.in", "blogspot.com", "firebaseapp.com", "github.io",
    "gitlab.io", "herokuapp.com", "netlify.app", "pages.dev", "vercel.app", "web.app",
};

// Base domains from which payment processors and checkout providers serve
// their hosted card-entry frames, as named in their public integration
// guides (hosted fields, elements, drop-in and checkout components).
const std::array<std::string_view, 20> PAYMENT_FRAME_DOMAINS = {
    "adyen.com",      "authorize.net",     "braintree-api.com", "braintreegateway.com",
    "chargebee.com",  "checkout.com",      "cybersource.com",   "klarna.com",
    "mollie.com",     "paddle.com",        "paypal.com",        "paypalobjects.com",
    "razorpay.com",   "recurly.com",       "shopifycs.com",     "squarecdn.com",
    "squareup.com",   "stripe.com",        "stripe.network",    "worldpay.com",
};

// Sites that share one login, from public knowledge of the services' own
// account systems (one account across a company's country sites or sister
// services; "from"/"to": the "from" sites sign in with an account of the
// "to" site; fromDomainsAreObsoleted marks domains renamed to the "to" site).
// Same shape as the openly published shared-credentials list for password
// managers.
const std::string_view SHARED_SITES_JSON = R"json([
{"shared":["airbnb.com","airbnb.at","airbnb.be","airbnb.ca","airbnb.ch","airbnb.co.in","airbnb.co.nz","airbnb.co.uk","airbnb.co.za","airbnb.com.au","airbnb.com.br","airbnb.de","airbnb.dk","airbnb.es","airbnb.fr","airbnb.ie","airbnb.it","airbnb.jp","airbnb.nl","airbnb.pl","airbnb.pt","airbnb.se"]},
{"shared":["amazon.com","amazon.ae","amazon.ca","amazon.cn","amazon.co.jp","amazon.co.uk","amazon.com.au","amazon.com.br","amazon.de","amazon.es","amazon.fr","amazon.in","amazon.it","amazon.nl","amazon.pl","amazon.sa","amazon.se","amazon.sg"]},
{"shared":["audible.com","audible.ca","audible.co.jp","audible.co.uk","audible.com.au","audible.de","audible.fr","audible.in","audible.it"]},
{"shared":["ancestry.com","ancestry.ca","ancestry.co.uk","ancestry.com.au","ancestry.de"]},
{"shared":["apple.com","icloud.com"]},
{"shared":["att.com","att.net"]},
{"shared":["bbc.co.uk","bbc.com"]},
{"shared":["battle.net","blizzard.com"]},
{"shared":["britishairways.com","ba.com"]},
{"shared":["citi.com","citibank.com"]},
{"shared":["comcast.com","comcast.net","xfinity.com"]},
{"shared":["cox.com","cox.net"]},
{"shared":["discord.com","discordapp.com"]},
{"shared":["disney.com","disneyplus.com","espn.com","go.com"]},
{"shared":["docusign.com","docusign.net"]},
{"shared":["dropbox.com","getdropbox.com"]},
{"shared":["ea.com","origin.com"]},
{"shared":["ebay.com","ebay.at","ebay.be","ebay.ca","ebay.ch","ebay.co.uk","ebay.com.au","ebay.de","ebay.es","ebay.fr","ebay.ie","ebay.in","ebay.it","ebay.nl","ebay.pl"]},
{"shared":["epicgames.com","fortnite.com","unrealengine.com"]},
{"shared":["eventbrite.com","eventbrite.ca","eventbrite.co.uk","eventbrite.com.au"]},
{"shared":["expedia.com","hotels.com","vrbo.com"]},
{"shared":["fastmail.com","fastmail.fm"]},
{"shared":["google.com","gmail.com","google.ca","google.co.in","google.co.jp","google.co.uk","google.com.au","google.com.br","google.de","google.es","google.fr","google.it","google.nl"]},
{"shared":["kaiserpermanente.org","kp.org"]},
{"shared":["logi.com","logitech.com"]},
{"shared":["marriott.com","ritzcarlton.com"]},
{"shared":["microsoft.com","azure.com","bing.com","hotmail.com","live.com","microsoftonline.com","msn.com","office.com","office365.com","onedrive.com","outlook.com","skype.com","visualstudio.com","xbox.com"]},
{"shared":["mozilla.org","firefox.com"]},
{"shared":["notion.com","notion.so"]},
{"shared":["npmjs.com","npmjs.org"]},
{"shared":["nytimes.com","nyt.com"]},
{"shared":["onepeloton.com","onepeloton.ca","onepeloton.co.uk","onepeloton.com.au","onepeloton.de"]},
{"shared":["optimum.com","optimum.net"]},
{"shared":["paramountplus.com","cbs.com"]},
{"shared":["playstation.com","sony.com","sonyentertainmentnetwork.com"]},
{"shared":["proton.me","protonmail.ch","protonmail.com","protonvpn.com"]},
{"shared":["spectrum.com","spectrum.net"]},
{"shared":["square.com","squareup.com"]},
{"shared":["stackoverflow.com","askubuntu.com","mathoverflow.net","serverfault.com","stackapps.com","stackexchange.com","superuser.com"]},
{"shared":["steampowered.com","steamcommunity.com","steamgames.com"]},
{"shared":["t-mobile.com","tmobile.com"]},
{"shared":["taobao.com","tmall.com"]},
{"shared":["alibaba.com","aliexpress.com"]},
{"shared":["tuta.com","tutanota.com"]},
{"shared":["twitter.com","x.com"]},
{"shared":["ubi.com","ubisoft.com"]},
{"shared":["unity.com","unity3d.com"]},
{"shared":["verizon.com","verizonwireless.com"]},
{"shared":["wellsfargo.com","wf.com"]},
{"shared":["wikipedia.org","mediawiki.org","wikibooks.org","wikidata.org","wikimedia.org","wikimediafoundation.org","wikinews.org","wikiquote.org","wikisource.org","wikiversity.org","wikivoyage.org","wiktionary.org"]},
{"shared":["yandex.com","ya.ru","yandex.ru"]},
{"shared":["zoom.com","zoom.us"]},
{"from":["android.com","blogger.com","youtube.com"],"to":["google.com"]},
{"from":["behance.net"],"to":["adobe.com"]},
{"from":["bitbucket.org","jira.com","trello.com"],"to":["atlassian.com"]},
{"from":["everand.com"],"to":["scribd.com"]},
{"from":["geforce.com","geforcenow.com"],"to":["nvidia.com"]},
{"from":["gravatar.com"],"to":["wordpress.com"]},
{"from":["hpsmart.com"],"to":["hp.com"]},
{"from":["launchpad.net"],"to":["ubuntu.com"]},
{"from":["leagueoflegends.com","playvalorant.com"],"to":["riotgames.com"]},
{"from":["livenation.com"],"to":["ticketmaster.com"]},
{"from":["messenger.com"],"to":["facebook.com"]},
{"from":["minecraft.net"],"to":["live.com","microsoft.com"]},
{"from":["mint.com","quickbooks.com","turbotax.com"],"to":["intuit.com"]},
{"from":["nook.com"],"to":["barnesandnoble.com"]},
{"from":["seamless.com"],"to":["grubhub.com"]},
{"from":["threads.net"],"to":["instagram.com"]},
{"from":["ubereats.com"],"to":["uber.com"]},
{"from":["barrons.com","fnlondon.com","mansionglobal.com","marketwatch.com","wsj.com"],"to":["dowjones.com"]},
{"from":["funimation.com"],"to":["crunchyroll.com"],"fromDomainsAreObsoleted":true},
{"from":["hbogo.com","hbomax.com"],"to":["max.com"],"fromDomainsAreObsoleted":true},
{"from":["mojang.com"],"to":["minecraft.net"],"fromDomainsAreObsoleted":true},
{"from":["sprint.com"],"to":["t-mobile.com"],"fromDomainsAreObsoleted":true},
{"from":["tdameritrade.com"],"to":["schwab.com"],"fromDomainsAreObsoleted":true},
{"from":["transferwise.com"],"to":["wise.com"],"fromDomainsAreObsoleted":true},
{"from":["vudu.com"],"to":["fandangoathome.com"],"fromDomainsAreObsoleted":true}
])json";

namespace {

// Rules are stored one per line, so a pattern with a break in it would read back as something
// else; format_rules and check_rule both test for it.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Text without a scheme is taken whole, which lets rule patterns leave it out.
std::string_view after_scheme(std::string_view s) {
  const auto at = s.find("://");
  return at == std::string_view::npos ? s : s.substr(at + 3);
}

// Accepts exactly four decimal parts of 0 to 255 without leading zeros. A host refused here is cut
// into labels like a name by base_of_host, unless it is an IPv6 address.
bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9') ++j;
    const std::size_t len = j - i;
    // Limiting a part to three digits before it is summed keeps the int from overflowing. The
    // empty part after a final dot, as in "1.2.3.", is refused here as well.
    if (len == 0 || len > 3) return false;
    if (len > 1 && host[i] == '0') return false;
    int value = 0;
    for (std::size_t k = i; k < j; ++k) value = value * 10 + (host[k] - '0');
    if (value > 255) return false;
    ++parts;
    if (j == host.size()) return parts == 4;
    if (host[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

// Takes the bare form without brackets, as inet_pton does. The copy gives that function the
// terminating zero a view does not promise.
bool is_ipv6(std::string_view host) {
  if (host.empty() || host.size() > 63) return false;
  std::string text(host);
  in6_addr out{};
  return ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

std::string join_labels(const std::vector<std::string_view>& labels, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < labels.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out.append(labels[i]);
  }
  return out;
}

// An IP address has no registrable part and is its own base, so it must be recognized before the
// text is cut at the dots.
std::string base_of_host(const std::string& host) {
  if (is_ipv4(host) || is_ipv6(host)) return host;
  // split_address leaves the brackets on an IPv6 host, and is_ipv6 does not accept them.
  if (!host.empty() && host.front() == '[') return host;
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Empty labels are dropped, so a doubled dot does not shift the count from the end.
    if (!label.empty()) labels.push_back(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A name of one or two labels is its own base, be it "localhost", "example.com" or a bare
  // "co.uk".
  if (labels.size() <= 2) return join_labels(labels, 0);
  const std::string last_two = join_labels(labels, labels.size() - 2);
  const bool two_level = std::find(TWO_LEVEL_SUFFIXES.begin(), TWO_LEVEL_SUFFIXES.end(),
                                   last_two) != TWO_LEVEL_SUFFIXES.end();
  // "login.shop.co.uk" ends in the listed "co.uk" and gives "shop.co.uk"; "a.b.example.com" gives
  // "example.com". At least three labels are left at this point, so the subtraction cannot wrap.
  return two_level ? join_labels(labels, labels.size() - 3) : last_two;
}

// The first label of a base domain: "shop" for "shop.co.uk". A base without a dot is returned
// whole.
std::string name_of_base(std::string_view base) { return std::string(base.substr(0, base.find('.'))); }

// The RE2 program of a regex rule, or its error.
std::unique_ptr<RE2> build_regex(std::string_view pattern, bool case_insensitive) {
  // A bad pattern does not throw; the returned object carries the error, and callers test ok()
  // before they match with it.
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexSizeLimit);
  options.set_case_sensitive(!case_insensitive);
  return std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// "*" covers any run of characters; other characters match themselves with
// ASCII letters compared case-insensitively. The pieces between stars are
// found leftmost-first with a linear search, so the walk is linear in the
// lengths of pattern and text.
bool wildcard_covers(std::vector<char32_t> p, std::vector<char32_t> t) {
  auto fold = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (char32_t& c : p) c = fold(c);
  for (char32_t& c : t) c = fold(c);
  // The pieces are views into `p`, which therefore must not change from here on.
  std::vector<std::span<const char32_t>> pieces;
  std::size_t from = 0;
  // The loop runs one step past the end so that the piece after the last star is stored too.
  // "*.example.com" gives an empty piece and ".example.com"; without a star there is one piece.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == U'*') {
      pieces.emplace_back(p.data() + from, i - from);
      from = i + 1;
    }
  }
  std::span<const char32_t> text(t);
  const auto starts = [](std::span<const char32_t> s, std::span<const char32_t> prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
  };
  // With no star the pattern must equal the whole text, not just begin it.
  if (pieces.size() == 1) return std::ranges::equal(pieces[0], text);
  // First piece anchored at the start, last at the end, the others leftmost.
  if (!starts(text, pieces.front())) return false;
  // Matched text is cut off before the next piece is sought, so pieces cannot overlap: "a*a"
  // covers "aa" but not "a".
  text = text.subspan(pieces.front().size());
  const std::span<const char32_t> last = pieces.back();
  // Taking the leftmost hit for a middle piece is enough, because it leaves the longest remainder
  // for the pieces after it; no backtracking is needed.
  for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
    const auto piece = pieces[k];
    if (piece.empty()) continue;
    // Knuth-Morris-Pratt search of `piece` in `text`.
    std::vector<std::size_t> fail(piece.size(), 0);
    // fail[i] is the length of the longest proper prefix of the piece that also ends at i. For
    // "abab" it is 0, 0, 1, 2, so after a mismatch the search goes on without stepping back in the
    // text.
    for (std::size_t i = 1, j = 0; i < piece.size(); ++i) {
      while (j > 0 && piece[i] != piece[j]) j = fail[j - 1];
      if (piece[i] == piece[j]) ++j;
      fail[i] = j;
    }
    std::size_t found = std::string::npos;
    for (std::size_t i = 0, j = 0; i < text.size(); ++i) {
      while (j > 0 && text[i] != piece[j]) j = fail[j - 1];
      if (text[i] == piece[j]) ++j;
      if (j == piece.size()) {
        // This is the index just behind the match, which is what subspan needs to cut off the
        // matched part.
        found = i + 1;
        break;
      }
    }
    if (found == std::string::npos) return false;
    text = text.subspan(found);
  }
  // The last piece must end the text and fit into what the others left. It is empty when the
  // pattern ends in a star, and then any remainder passes.
  return text.size() >= last.size() && std::equal(last.begin(), last.end(), text.end() - static_cast<std::ptrdiff_t>(last.size()));
}

std::string exact_form(std::string_view text) {
  std::string_view s = tt::trim(text);
  s = s.substr(0, s.find('#'));
  auto [host, rest] = split_url(s);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return host + rest;
}

// Counts the insertions, deletions, replacements and swaps of neighbours that turn one name into
// the other, each costing 1. d[i][j] holds the distance between the first i characters of `a` and
// the first j of `b`, so the rows must be filled in rising order.
std::size_t osa_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap looks two rows and two columns back. "exmaple" is thus 1 away from "example", where
      // replacements alone would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// A label in its Unicode form: an "xn--" label decoded (UTS #46); one that
// does not decode cleanly stays as it is.
std::string unicode_label(std::string_view label) {
  if (label.size() <= 4 || tt::lower(label.substr(0, 4)) != "xn--") return std::string(label);
  // Opened once and kept for the life of the process. If ICU cannot open it the pointer stays
  // null, and each label is returned undecoded.
  static UIDNA* const idna = [] {
    UErrorCode e = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_DEFAULT, &e);
    return U_SUCCESS(e) ? made : nullptr;
  }();
  if (!idna) return std::string(label);
  // A decoded form longer than this buffer makes ICU report an error, and the label is then kept
  // as it was.
  std::string out(256, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode e = U_ZERO_ERROR;
  const int32_t n = uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &e);
  if (U_FAILURE(e) || info.errors != 0 || n < 0 || static_cast<std::size_t>(n) > out.size()) return std::string(label);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The characters a name looks like: its confusable skeleton (UTS #39),
// case-folded.
std::vector<char32_t> skeleton(std::string_view name) {
  static USpoofChecker* const checker = [] {
    UErrorCode e = U_ZERO_ERROR;
    USpoofChecker* made = uspoof_open(&e);
    return U_SUCCESS(e) ? made : nullptr;
  }();
  if (checker) {
    // A first guess at the size. If it is too small ICU reports the length it needs, and the
    // second call uses exactly that.
    std::string out(name.size() * 4 + 16, '\0');
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = uspoof_getSkeletonUTF8(checker, 0, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR && n > 0) {
      out.assign(static_cast<std::size_t>(n), '\0');
      e = U_ZERO_ERROR;
      n = uspoof_getSkeletonUTF8(checker, 0, name.data(), static_cast<int32_t>(name.size()), out.data(), n, &e);
    }
    if (U_SUCCESS(e) && n >= 0) {
      out.resize(static_cast<std::size_t>(n));
      return tt::decode(text_case::fold(out));
    }
  }
  // Without a checker, or after a failed call, the name is only case-folded: comparison still
  // works, but characters of like shape no longer count as equal.
  return tt::decode(text_case::fold(name));
}

bool contains_run(const std::vector<char32_t>& hay, const std::vector<char32_t>& needle) {
  // std::search finds an empty needle at once, so an empty skeleton is ruled out first; otherwise
  // it would count as part of every name.
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

using SiteMap = std::map<std::string, std::set<std::string>, std::less<>>;

// Both maps are keyed by base domain and hold sets of other base domains.
struct SharedSites {
  // Two-way sharing only: each member of a "shared" group points to all the others. site_key
  // relies on this symmetry.
  SiteMap group;
  // From the page's domain to the domains whose entries may fill there. It holds the two-way
  // groups and the one-way pairs, so "youtube.com" leads to "google.com" but not the reverse.
  SiteMap fill;
};

const SharedSites& shared_sites() {
  static const SharedSites table = [] {
    SharedSites t;
    auto groups = raw_groups_from_json(SHARED_SITES_JSON);
    // If the table cannot be parsed both maps stay empty, and sites then match by their own rules
    // alone.
    if (!groups) return t;
    for (const RawGroup& g : *groups) {
      for (const std::string& m : g.shared) {
        std::set<std::string> others;
        for (const std::string& o : g.shared)
          if (o != m) others.insert(o);
        // Inserting instead of assigning merges the partners of a domain that appears in more than
        // one group.
        t.group[m].insert(others.begin(), others.end());
        t.fill[m].insert(others.begin(), others.end());
      }
      for (const std::string& f : g.from) t.fill[f].insert(g.to.begin(), g.to.end());
    }
    return t;
  }();
  return table;
}

// Gives a pointer into the map, or null for an unknown key. It stays valid because the table is
// static and not changed after it is built.
const std::set<std::string>* lookup(const SiteMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// These words must stay in step with the ones parse_line reads, or a written rule would come back
// as another kind.
std::string_view match_word(Match match) {
  switch (match) {
    case Match::Domain: return "domain";
    case Match::Host: return "host";
    case Match::Starts: return "starts";
    case Match::Exact: return "exact";
    case Match::Wildcard: return "wildcard";
    case Match::Regex: return "regex";
  }
  return "domain";
}

const json::Record<RawGroup>& json_record(std::type_identity<RawGroup>) {
  // No group of the built-in table carries all three lists, which is why each field is registered
  // as a defaulted one.
  static const json::Record<RawGroup> r{"RawGroup", {
      json::defaulted("shared", &RawGroup::shared),
      json::defaulted("from", &RawGroup::from),
      json::defaulted("to", &RawGroup::to),
  }};
  return r;
}

std::expected<std::vector<RawGroup>, std::string> raw_groups_from_json(std::string_view text) {
  return json::from_text<std::vector<RawGroup>>(text);
}

namespace {

// The result of cutting an address: user part and port are gone from it, and the scheme too.
struct SplitUrl {
  // Lower case and without trailing dots; an IPv6 address keeps its brackets.
  std::string host;
  // Starts with the "/", "?" or "#" that ended the host, in its original case, or is empty.
  std::string rest;
  bool overlong = false;  // a host longer than any DNS name: no host
};

SplitUrl split_address(std::string_view address) {
  std::string_view s = after_scheme(tt::trim(address));
  // The authority ends at the first of these characters, so an "@" or ":" in the path or query
  // cannot be taken for a part of the host.
  const auto end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  std::string rest(end == std::string_view::npos ? std::string_view{} : s.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The colons inside an IPv6 address are not port separators: "[::1]:8080" is cut behind the
  // bracket and gives "[::1]".
  const auto close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
  authority = close != std::string_view::npos ? authority.substr(0, close + 1)
                                              : authority.substr(0, authority.find(':'));
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  // The flag tells this case from an address that simply has no host. site_relation treats the two
  // differently.
  if (authority.size() > kMaxHostLength) return {{}, std::move(rest), true};
  return {tt::lower(authority), std::move(rest)};
}

// The address taken as it is, without fill_address.
PageAddress as_given(std::string_view text) {
  SplitUrl parts = split_address(text);
  PageAddress out;
  out.url = std::string(text);
  // The base is taken before the next line moves the host away.
  out.base = base_of_host(parts.host);
  out.host = std::move(parts.host);
  out.rest = std::move(parts.rest);
  out.overlong = parts.overlong;
  return out;
}

}  // namespace

// The overlong flag is not passed on here, so an overlong host looks like a missing one to
// callers.
std::pair<std::string, std::string> split_url(std::string_view address) {
  auto parts = split_address(address);
  return {std::move(parts.host), std::move(parts.rest)};
}

std::string base_domain(std::string_view address) { return base_of_host(split_url(address).first); }

std::string site_name(std::string_view address) { return name_of_base(base_domain(address)); }

// Gives all members of a two-way group one key, the alphabetically first domain: "blizzard.com"
// and "battle.net" both give "battle.net". One-way pairs are not joined, so "youtube.com" keeps
// its own key.
std::string site_key(std::string_view address) {
  std::string d = base_domain(address);
  const auto* set = lookup(shared_sites().group, d);
  if (!set || set->empty()) return d;
  return std::min(d, *set->begin());
}

// The pattern returned is a view into `line` and lives no longer than that text. A blank line
// gives no rule.
std::optional<std::pair<Match, std::string_view>> parse_line(std::string_view line) {
  const std::string_view t = tt::trim(line);
  if (t.empty()) return std::nullopt;
  std::size_t space_len = 0;
  const std::size_t space = tt::find_space(t, 0, &space_len);
  // A kind word needs a pattern behind it; "host" alone on a line is a domain pattern.
  if (space == std::string_view::npos) return std::pair{Match::Domain, t};
  const std::string_view word = t.substr(0, space);
  static constexpr std::pair<std::string_view, Match> kWords[] = {
      {"domain", Match::Domain}, {"host", Match::Host},         {"starts", Match::Starts},
      {"exact", Match::Exact},   {"wildcard", Match::Wildcard}, {"regex", Match::Regex},
  };
  // Kind words are compared exactly, in lower case. Because `t` is trimmed, something other than
  // white space follows the first blank, so the pattern is not empty. A line whose first word is
  // unknown is a domain pattern as a whole.
  for (const auto& [w, m] : kWords)
    if (word == w) return std::pair{m, tt::trim(t.substr(space + space_len))};
  return std::pair{Match::Domain, t};
}

std::vector<Rule> parse_rule_lines(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The pattern is copied, since parse_line answers with a view into the caller's text.
    if (auto parsed = parse_line(line)) rules.push_back({parsed->first, std::string(parsed->second)});
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return rules;
}

// The counterpart of parse_rule_lines. A domain rule is written without its word where that reads
// back the same, the other kinds always with it.
std::string format_rules(std::span<const Rule> rules) {
  std::string out;
  bool first = true;
  for (const Rule& r : rules) {
    const std::string_view p = tt::trim(r.pattern);
    // Such a pattern would read back as no rule or as a different one, so it is left out; the
    // newline is added only after this test, which avoids empty lines.
    if (p.empty() || has_line_break(p)) continue;
    if (!first) out.push_back('\n');
    first = false;
    // A domain pattern that starts with a kind word keeps its own word, so
    // that it reads back as a domain rule.
    const auto as_read = parse_line(p);
    // For example, the domain pattern "host example.com" would read back as a host rule and is
    // written as "domain host example.com". The value is present because `p` is not empty.
    if (r.match != Match::Domain || as_read->first != Match::Domain || as_read->second != p) {
      out.append(match_word(r.match));
      out.push_back(' ');
    }
    out.append(p);
  }
  return out;
}

// Answers nothing when the rule is usable, otherwise the text of the problem. The line-break test
// applies to each kind, as all of them are stored by line.
std::optional<std::string> check_rule(const Rule& rule) {
  if (has_line_break(tt::trim(rule.pattern))) return std::string(kLineBreakProblem);
  if (rule.match == Match::Regex) {
    const auto re = build_regex(rule.pattern, false);
    if (re->ok()) return std::nullopt;
    // An oversized pattern gets a message that names the limit; other errors keep RE2's own
    // wording.
    if (re->error_code() == RE2::ErrorPatternTooLarge)
      return "Compiled regex exceeds size limit of " + std::to_string(kRegexSizeLimit) + " bytes.";
    return re->error();
  }
  if (tt::trim(rule.pattern).empty()) return std::string("empty");
  return std::nullopt;
}

// The page is taken as given here; a caller that wants the cleaned-up address passes the result of
// page_address instead.
bool rule_matches(const Rule& rule, std::string_view page) { return rule_matches(rule, as_given(page)); }

bool rule_matches(const Rule& rule, const PageAddress& address) {
  const std::string& host = address.host;
  const std::string& rest = address.rest;
  const std::string_view page = address.url;
  // Without a host no rule matches, not even a regex that would fit the text.
  if (host.empty()) return false;
  switch (rule.match) {
    case Match::Domain: {
      // The pattern is reduced to its base domain, so "mail.example.com" as a domain rule covers
      // all of "example.com".
      const std::string d = base_domain(rule.pattern);
      if (d.empty()) return false;
      // The character before the suffix must be a dot: "login.example.com" matches "example.com",
      // "myexample.com" does not.
      return host == d || (host.size() > d.size() && host.ends_with(d) &&
                           host[host.size() - d.size() - 1] == '.');
    }
    case Match::Host:
      return split_url(rule.pattern).first == host;
    case Match::Starts: {
      const std::string p = tt::lower(after_scheme(tt::trim(rule.pattern)));
      // An empty pattern is a prefix of any address and is therefore refused.
      return !p.empty() && (host + rest).starts_with(p);
    }
    case Match::Exact:
      return exact_form(rule.pattern) == exact_form(page);
    case Match::Wildcard: {
      const std::string_view p = after_scheme(tt::trim(rule.pattern));
      // Only a pattern with a slash is held against the path too. "*.example.com" is compared with
      // the host alone and does not cover "example.com" itself, because the dot has to be there.
      const std::string target = p.find('/') != std::string_view::npos ? host + rest : host;
      return wildcard_covers(tt::decode(p), tt::decode(target));
    }
    case Match::Regex: {
      // The pattern is compiled anew on each call. The match is unanchored and sees the full
      // address with its scheme, so a pattern that means the whole address needs its own "^" and
      // "$".
      const auto re = build_regex(rule.pattern, true);
      if (!re->ok()) return false;
      const std::string_view text = tt::trim(page);
      return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
    }
  }
  return false;
}

std::uint8_t entry_matches(std::span<const Rule> rules, std::string_view page) {
  return entry_matches(rules, as_given(page));
}

std::uint8_t entry_matches(std::span<const Rule> rules, const PageAddress& page) {
  // All rules are tried for a direct match before any shared login is considered, so the rank does
  // not depend on the order of the rules.
  for (const Rule& r : rules)
    if (rule_matches(r, page)) return kRankDirect;
  const std::string& d = page.base;
  if (d.empty()) return kRankNone;
  const auto* set = lookup(shared_sites().fill, d);
  if (!set) return kRankNone;
  for (const Rule& r : rules) {
    // Only these two kinds name a single site that can be looked up; the others count through a
    // direct match alone.
    if (r.match != Match::Domain && r.match != Match::Host) continue;
    // The direction matters: a rule for "google.com" gives the group rank on a "youtube.com" page,
    // while a rule for "youtube.com" gives none on "google.com".
    if (set->contains(base_domain(r.pattern))) return kRankGroup;
  }
  return kRankNone;
}

SiteRelation site_relation(std::span<const Rule> rules, std::string_view page) {
  return site_relation(rules, as_given(page));
}

SiteRelation site_relation(std::span<const Rule> rules, const PageAddress& page) {
  // This must come first: an overlong host is stored as empty and would be answered as the same
  // site two steps below.
  if (!rules.empty() && page.overlong) return SiteRelation::Unrelated;
  const std::string& host = page.host;
  const std::string pd = base_domain(host);
  // With no rules or no host there is nothing to compare, and that is not reported as a mismatch.
  if (rules.empty() || pd.empty()) return SiteRelation::Same;
  const std::uint8_t rank = entry_matches(rules, page);
  if (rank == kRankDirect) return SiteRelation::Same;
  if (rank == kRankGroup) return SiteRelation::Group;
  std::vector<std::string> sites;
  for (const Rule& r : rules) {
    // No site name can be read from a regular expression, so these rules take no part in the
    // comparison of names.
    if (r.match == Match::Regex) continue;
    // Leading "*." parts are dropped so that "*.localhost" gives "localhost" and not a base with a
    // star in it.
    std::string_view p = tt::trim(r.pattern);
    while (p.starts_with("*.")) p.remove_prefix(2);
    std::string b = base_domain(p);
    if (!b.empty()) sites.push_back(std::move(b));
  }
  if (std::find(sites.begin(), sites.end(), pd) != sites.end()) return SiteRelation::Same;
  if (sites.empty()) return SiteRelation::Unrelated;
  // Names compare in their Unicode form ("xn--" labels decoded) and as the
  // Latin letters their characters look like.
  const std::string pname = name_of_base(pd);
  const std::string punicode = unicode_label(pname);
  const std::vector<char32_t> pchars = tt::decode(punicode);
  const std::vector<char32_t> pskel = skeleton(punicode);
  for (const std::string& b : sites) {
    const std::string bname = site_name(b);
    const std::string bunicode = unicode_label(bname);
    const std::vector<char32_t> bchars = tt::decode(bunicode);
    // With one edit allowed, names of three characters such as "abc" and "abd" would be reported
    // although they have nothing to do with each other.
    if (bchars.size() < 4) continue;
    // The saved domain followed by more labels, as in "example.com.login.net", whose real base is
    // "login.net".
    if (host.find(b + ".") != std::string::npos) return SiteRelation::Lookalike;
    // The saved name as the first label of another site, as in "example.login.net".
    if (host.starts_with(bname + ".")) return SiteRelation::Lookalike;
    // The same name, one of them written in its "xn--" form.
    if (bname == pname || bchars == pchars) continue;
    // The saved name inside a longer one, as in "example-login.net".
    if (pname.find(bname) != std::string::npos) return SiteRelation::Lookalike;
    const std::vector<char32_t> bskel = skeleton(bunicode);
    // The same test on the skeletons finds names spelled with other characters of like shape, such
    // as "examp1e" with a digit for the letter.
    if (contains_run(pskel, bskel)) return SiteRelation::Lookalike;
    // Names of four to seven characters may differ by one edit, longer ones by two.
    const std::size_t t = bchars.size() < 8 ? 1 : 2;
    const std::size_t diff = pchars.size() > bchars.size() ? pchars.size() - bchars.size()
                                                           : bchars.size() - pchars.size();
    // The distance between two names is at least their difference in length, so this cheap test
    // comes first and spares building the tables for names far apart.
    if (diff <= t && (osa_distance(pchars, bchars) <= t || osa_distance(pskel, bskel) <= t)) {
      return SiteRelation::Lookalike;
    }
  }
  // Reached only after every saved site was compared, since one that does not look alike says
  // nothing about the next.
  return SiteRelation::Unrelated;
}

// Looks in the opposite direction to entry_matches: it lists the sites where an entry for this
// address may fill. For "google.com" that includes "youtube.com", found by searching the fill sets
// for the domain. The set makes the list sorted and free of duplicates.
std::vector<std::string> also_fills_on(std::string_view address) {
  const std::string d = base_domain(address);
  const SharedSites& sites = shared_sites();
  std::set<std::string> out;
  if (const auto* set = lookup(sites.group, d)) out.insert(set->begin(), set->end());
  for (const auto& [key, set] : sites.fill)
    if (set.contains(d)) out.insert(key);
  out.erase(d);
  return {out.begin(), out.end()};
}

bool card_frame_allowed(std::string_view page, std::string_view frame) {
  return card_frame_allowed(as_given(page), as_given(frame));
}

bool card_frame_allowed(const PageAddress& page, const PageAddress& frame) {
  const std::string& fb = frame.base;
  // Tested before the comparison, so that a page and a frame which both lack a host do not count
  // as one site.
  if (fb.empty()) return false;
  if (fb == page.base) return true;
  return std::find(PAYMENT_FRAME_DOMAINS.begin(), PAYMENT_FRAME_DOMAINS.end(), fb) !=
         PAYMENT_FRAME_DOMAINS.end();
}

// Brings a web address into the form the origin checks rely on: scheme in lower case, no tabs or
// line breaks, forward slashes in the path. The host keeps its case, which is_secure_page needs.
// Anything but http and https, or an address without a host, gives an empty string.
std::string fill_address(std::string_view address) {
  std::string s;
  for (const char c : tt::trim(address))
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  std::size_t scheme_len = 0;
  if (tt::lower(s.substr(0, 7)) == "http://") {
    scheme_len = 7;
  } else if (tt::lower(s.substr(0, 8)) == "https://") {
    scheme_len = 8;
  } else {
    return {};
  }
  std::string out = tt::lower(s.substr(0, scheme_len));
  std::size_t i = scheme_len;
  for (; i < s.size() && s[i] != '?' && s[i] != '#'; ++i) out.push_back(s[i] == '\\' ? '/' : s[i]);
  // From the query or fragment on, the text is copied unchanged, because a backslash is an
  // ordinary character there.
  out.append(s, i);
  if (split_url(out).first.empty()) return {};
  return out;
}

namespace {

// host[:port] of an address fill_address answered, the port left out when it
// is `own`; empty with no host or a bad port.
std::string host_and_port(const std::string& url, const std::string& host, std::size_t authority_at,
                          std::string_view own) {
  if (host.empty()) return {};
  std::string_view authority = std::string_view(url).substr(authority_at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // Only a colon behind the closing bracket starts a port, so "[::1]" has none and "[::1]:8443"
  // has 8443.
  const auto close = authority.rfind(']');
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    port = authority.substr(colon + 1);
  }
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  // Leading zeros are gone by now, so "0443" equals "443" and is left out, and an empty port as in
  // "example.com:" counts as none.
  if (port.empty() || port == own) return host;
  const bool digits = std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  // The order of the tests matters: digits and length come before std::stoul, which would throw on
  // other text or on a number too large. 65535 passes; 65536 and 0 are refused.
  if (!digits || port.size() > 5 || std::stoul(std::string(port)) > 65535 || port == "0") return {};
  return host + ":" + std::string(port);
}

}  // namespace

std::string exact_site(std::string_view address) {
  const std::string_view trimmed = text_case::trim_space(address);
  const std::string given(trimmed);
  // A bare host is taken as https. Text that already has a scheme keeps it, so an http address
  // ends with an empty answer.
  return exact_site(page_address(given.find("://") == std::string::npos ? "https://" + given : given));
}

std::string exact_site(const PageAddress& page) {
  constexpr std::string_view kHttps = "https://";
  // The url must come from page_address, which has put the scheme in lower case. ":443" is left
  // out of the answer and ":8443" is kept.
  if (!page.url.starts_with(kHttps)) return {};
  return host_and_port(page.url, page.host, kHttps.size(), "443");
}

std::string web_origin(std::string_view address) { return web_origin(page_address(address)); }

std::string web_origin(const PageAddress& page) {
  const std::string& url = page.url;
  const bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return {};
  const std::size_t at = https ? 8 : 7;
  std::string site = host_and_port(url, page.host, at, https ? "443" : "80");
  if (site.empty()) return {};
  return url.substr(0, at) + site;
}

PageAddress page_address(std::string_view address) {
  PageAddress out = as_given(fill_address(address));
  out.exact_scheme = address.starts_with("https://") || address.starts_with("http://");
  return out;
}

bool is_secure_page(std::string_view address) { return is_secure_page(page_address(address)); }

// True for https, and for plain http only on the local machine. The page must come from
// page_address, since as_given does not set the scheme flag.
bool is_secure_page(const PageAddress& page) {
  if (!page.exact_scheme || page.url.empty()) return false;
  if (page.url.starts_with("https://")) return true;
  // The host as written in the authority: a trailing dot or another case is
  // another name than the local one.
  std::string_view authority = std::string_view(page.url).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    // Only a port may follow the bracket; other text there means the bracketed part is not the
    // whole host.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace vault_core::urls
