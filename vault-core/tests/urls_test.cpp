/*
 * Pins down how address rules are read, written and matched against a page. A page's text is
 * cleaned by fill_address(), or parsed once by page_address(), and then cut into host and rest;
 * rules, site groups and lookalike checks work on the host, its base domain or the whole address.
 * Most tests are tables of input and expected result, so a new case is one more row. Error texts,
 * the order of the suffix table and some site groups are fixed here too, and a change to them in
 * the library needs a change here. One test also reads a suffix list installed on the machine.
 */
#include "vault_core/urls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace urls_test {

using namespace vault_core::urls;

namespace {

// Builds a rule as given, with no trimming or check, so tests can also hold patterns that
// parse_line() would never return.
Rule R(Match m, std::string p) { return Rule{m, std::move(p)}; }

}  // namespace

TEST(Urls, SplitUrl) {
  struct Case {
    std::string in, host, rest;
  };
  // The host comes back in lower case without user, port or trailing dots, while the rest keeps
  // its case. Whatever follows "://" is read as the address, even when that mark stands inside a
  // query. The last two rows sit on either side of the limit: 253 characters are a host, 254 give
  // an empty one with the rest still returned.
  const std::vector<Case> cases = {
      {"  HTTPS://User:Pw@WWW.Example.COM.:8443/Path/A?q=B#Frag \t", "www.example.com",
       "/Path/A?q=B#Frag"},
      {"example.com/x", "example.com", "/x"},
      {"a@b@Host.example?x", "host.example", "?x"},
      {"host.example#f", "host.example", "#f"},
      {"evil.example/?next=https://bank.example/login", "bank.example", "/login"},
      {"https://example.com...", "example.com", ""},
      {"", "", ""},
      {"://", "", ""},
      {"https://[::1]:8080/", "[::1]", "/"},
      {"https://u@[FD00::666]/x", "[fd00::666]", "/x"},
      {"https://[fd00::1", "[fd00", ""},  // no "]": cut at the first ":" as before
      {"https://" + std::string(253, 'a') + "/x", std::string(253, 'a'), "/x"},
      {"https://" + std::string(254, 'a') + "/x", "", "/x"},  // longer than a name can be
  };
  for (const auto& c : cases) {
    const auto [host, rest] = split_url(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(Urls, BaseDomainAndSiteName) {
  // The base domain is the last two labels, or three when the last two are a listed suffix:
  // "co.uk" makes a.b.example.co.uk into example.co.uk. Empty labels are skipped. A valid IPv4
  // address stays whole, but 256 is too big for a part and "01" has a leading zero, so those two
  // are cut like names, to "0.256" and "3.4".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://a.b.example.co.uk/x", "example.co.uk"},
      {"a.b.example.com", "example.com"},
      {"co.uk", "co.uk"},
      {"example.co.uk", "example.co.uk"},
      {"x..y.example.org", "example.org"},
      {".example.org", "example.org"},
      {"https://me.github.io/page", "me.github.io"},
      {"deep.me.github.io", "me.github.io"},
      {"http://192.168.1.10:8080/", "192.168.1.10"},
      {"10.0.0.256", "0.256"},
      {"01.2.3.4", "3.4"},
      {"localhost", "localhost"},
      {"https://", ""},
      {"", ""},
      {"[::1]", "[::1]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base_domain(in), want) << in;
  // The site name is the first label of the base domain: login.example.co.uk becomes example.co.uk
  // and then "example".
  EXPECT_EQ(site_name("https://login.example.co.uk"), "example");
  EXPECT_EQ(site_name("localhost"), "localhost");
  EXPECT_EQ(site_name(""), "");
}

// Every built-in suffix is a rule of Debian's publicsuffix list: the first 36
// in its ICANN section, the shared-hosting ones in its private section.
TEST(Urls, SuffixTableComesFromPublicSuffixList) {
  std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat");
  // Stops here when the list is not installed; otherwise both sets would stay empty and each
  // suffix would be reported as unknown.
  ASSERT_TRUE(in) << "publicsuffix package missing";
  std::set<std::string> icann, priv;
  bool in_private = false;
  for (std::string line; std::getline(in, line);) {
    // This has to come before the skip below, because the marker stands in a "//" comment line and
    // would be passed over unseen.
    if (line.find("===BEGIN PRIVATE DOMAINS===") != std::string::npos) in_private = true;
    if (line.empty() || line.starts_with("//")) continue;
    (in_private ? priv : icann).insert(line);
  }
  // The section is chosen by position, so a new ICANN suffix must go before index 36 and move that
  // number up; added at the end, it would be looked for in the private section.
  for (std::size_t i = 0; i < TWO_LEVEL_SUFFIXES.size(); ++i) {
    const std::string s(TWO_LEVEL_SUFFIXES[i]);
    EXPECT_EQ(std::count(s.begin(), s.end(), '.'), 1) << s;
    EXPECT_TRUE(i < 36 ? icann.contains(s) : priv.contains(s)) << s;
  }
  // A set drops repeats, so an entry listed twice lowers the count. Adding or removing a suffix
  // means changing 45.
  EXPECT_EQ(std::set<std::string_view>(TWO_LEVEL_SUFFIXES.begin(), TWO_LEVEL_SUFFIXES.end()).size(), 45u);
}

TEST(Urls, ParseLine) {
  // A line of blanks is no rule, and that is not an error: the result is just empty.
  EXPECT_FALSE(parse_line("  \t ").has_value());
  auto r = parse_line("  regex   ^https://a\\.example/  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, Match::Regex);
  EXPECT_EQ(r->second, "^https://a\\.example/");
  // A match word with nothing after it is not a keyword but a domain pattern, so a site called
  // "host" can be written plainly.
  r = parse_line("host");
  EXPECT_EQ(r->first, Match::Domain);
  EXPECT_EQ(r->second, "host");
  // Match words count only in lower case; otherwise the whole line, blanks included, becomes the
  // domain pattern.
  r = parse_line("REGEX foo bar");
  EXPECT_EQ(r->first, Match::Domain);
  EXPECT_EQ(r->second, "REGEX foo bar");
  r = parse_line("wildcard\u3000*.example.com");  // ideographic space separates too
  EXPECT_EQ(r->first, Match::Wildcard);
  EXPECT_EQ(r->second, "*.example.com");
}

TEST(Urls, RuleLinesRoundTrip) {
  // Four line ends but three rules: the "\r" before a line break is removed and the empty line is
  // skipped.
  const auto rules = parse_rule_lines("example.com\r\n\nhost  a.example.org \nregex x+\n");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], R(Match::Domain, "example.com"));
  EXPECT_EQ(rules[1], R(Match::Host, "a.example.org"));
  EXPECT_EQ(rules[2], R(Match::Regex, "x+"));
  // Domain is the default kind and is written without its word, so the text matches what was
  // typed, apart from the extra blanks.
  EXPECT_EQ(format_rules(rules), "example.com\nhost a.example.org\nregex x+");

  const std::vector<Rule> given = {R(Match::Starts, "  a.example/x "), R(Match::Exact, "   "),
                                   R(Match::Domain, " b.example ")};
  // Patterns are trimmed on writing and a blank one is left out, so three rules give two lines and
  // reading them back does not return the given list unchanged.
  const std::string text = format_rules(given);
  EXPECT_EQ(text, "starts a.example/x\nb.example");
  EXPECT_EQ(parse_rule_lines(text),
            (std::vector<Rule>{R(Match::Starts, "a.example/x"), R(Match::Domain, "b.example")}));
}

TEST(Urls, RuleLinesReadBackAsThemselves) {
  // Each rule formats to text that reads back as that rule alone.
  const std::vector<Rule> rules = {
      R(Match::Domain, "regex ."),        R(Match::Domain, "domain x.example"),
      R(Match::Domain, "host\ta.example"), R(Match::Domain, "wildcard\u3000*"),
      R(Match::Domain, "regex"),          R(Match::Domain, "plain words here"),
      R(Match::Regex, "regex ."),         R(Match::Host, "domain"),
      R(Match::Starts, "exact a b"),
  };
  // A domain pattern that begins with a match word and a blank would read back as another kind.
  // "regex ." is therefore written "domain regex .", while "regex" alone needs no prefix, since a
  // lone word is read as a domain.
  for (const auto& r : rules) {
    const std::string text = format_rules(std::vector{r});
    EXPECT_EQ(parse_rule_lines(text), std::vector{r}) << text;
  }
  EXPECT_EQ(format_rules(std::vector{R(Match::Domain, "regex .")}), "domain regex .");
  EXPECT_EQ(format_rules(std::vector{R(Match::Domain, "regex")}), "regex");

  // A pattern holding a line break is never written: it would read as two rules.
  for (const char* bad : {"a.example\nregex .", "a.example\rregex .", "x\r\ny"}) {
    const std::vector<Rule> given = {R(Match::Host, bad), R(Match::Domain, "b.example")};
    // Only the faulty rule is left out; the good one after it is still written.
    const std::string text = format_rules(given);
    EXPECT_EQ(text, "b.example");
    EXPECT_EQ(check_rule(given[0]), "line break");
    // The line break is reported for a regex as well, whatever the pattern would mean to the regex
    // engine.
    EXPECT_EQ(check_rule(R(Match::Regex, bad)), "line break");
  }
}

// Hosts past the length limit come back empty from split_url(), so the comparisons have nothing to
// work through.
TEST(Urls, OverlongHostsNeverMatch) {
  // Pages and rules of 60 KB: no table of the product of their lengths, no
  // quadratic wildcard walk.
  const std::string name(60000, 'a');
  // The host has 60008 characters, far over 253, so even rules that spell out exactly the same
  // name must not match.
  const std::string page = "https://" + name + ".example/" + std::string(60000, 'b');
  const std::vector<Rule> rules = {R(Match::Domain, name + ".example"), R(Match::Host, name + ".example"),
                                   R(Match::Wildcard, name + "*")};
  EXPECT_EQ(site_relation(rules, page), SiteRelation::Unrelated);
  EXPECT_EQ(entry_matches(rules, page), kRankNone);
  for (const auto& r : rules) EXPECT_FALSE(rule_matches(r, page)) << match_word(r.match);
  // A long name on the rule side alone leaves the page's relation unrelated.
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, name + ".example")}, "https://a.example/"),
            SiteRelation::Unrelated);
  // A long path under a short host still matches its wildcard, in linear time.
  const std::string path(60000, 'a');
  // The wildcard's first piece is held to the start and its last to the end; the lone "a" in
  // between may sit anywhere in the remaining letters.
  EXPECT_TRUE(rule_matches(R(Match::Wildcard, "a.example/" + std::string(30000, 'a') + "*a*b"),
                           "https://a.example/" + path + "b"));
  // The piece of 30000 letters and a "b" never occurs in the page. Trying it afresh at each of the
  // 30000 possible starts would compare about 900 million characters before giving up.
  EXPECT_FALSE(rule_matches(R(Match::Wildcard, "a.example/*" + std::string(30000, 'a') + "b*"),
                            "https://a.example/" + path));
}

TEST(Urls, CheckRule) {
  // Only 360 characters of valid syntax, but each counted repeat is expanded on compiling, so it
  // is the size of the compiled form that goes over the limit, not the text.
  std::string big_regex;
  for (int i = 0; i < 40; ++i) big_regex += "\\pL{1000}";
  EXPECT_EQ(check_rule(R(Match::Domain, "  ")), "empty");
  // check_rule() returns the complaint, so an empty result, false here, means that the rule is
  // fine.
  EXPECT_FALSE(check_rule(R(Match::Host, "a.example")));
  EXPECT_FALSE(check_rule(R(Match::Regex, "^https://(www\\.)?example\\.com/")));
  const auto bad = check_rule(R(Match::Regex, "(abc"));
  ASSERT_TRUE(bad);
  // Only a part of the message is compared, as the rest of its wording may surround that part.
  EXPECT_NE(bad->find("missing )"), std::string::npos) << *bad;
  EXPECT_EQ(check_rule(R(Match::Regex, big_regex)),
            "Compiled regex exceeds size limit of 1048576 bytes.");
}

TEST(Urls, RuleMatches) {
  struct Case {
    Rule rule;
    std::string page;
    bool want;
  };
  const std::vector<Case> cases = {
      // domain: the whole registrable domain and its subdomains
      {R(Match::Domain, "https://deep.login.example.co.uk/x"), "https://example.co.uk", true},
      {R(Match::Domain, "login.example.com"), "https://a.b.example.com/", true},
      {R(Match::Domain, "example.com"), "https://badexample.com/", false},
      {R(Match::Domain, "example.com"), "https://example.com.evil.net/", false},
      {R(Match::Domain, ""), "https://example.com/", false},
      // host: exact host, scheme/user/port/path/case ignored
      {R(Match::Host, "HTTPS://u@Login.Example.com:99/p"), "http://login.example.com/other", true},
      {R(Match::Host, "login.example.com"), "https://example.com/", false},
      // starts: pattern lower-cased whole, page rest not
      {R(Match::Starts, "https://Example.com/account"), "https://example.com/account/x", true},
      {R(Match::Starts, "example.com/Account"), "https://example.com/Account", false},
      {R(Match::Starts, "   "), "https://example.com/", false},
      // exact: trailing slashes, fragment, scheme, user and port ignored
      {R(Match::Exact, "https://example.com/a/"), "http://u@example.com:8080/a//#top", true},
      {R(Match::Exact, "https://example.com/a"), "https://example.com/a?x=1", false},
      // wildcard
      {R(Match::Wildcard, "*.example.com"), "https://a.example.com/x", true},
      {R(Match::Wildcard, "*.example.com"), "https://example.com/", false},
      {R(Match::Wildcard, "*"), "https://anything.example/", true},
      {R(Match::Wildcard, "https://*.EXAMPLE.com/acc*"), "https://a.example.com/account", true},
      {R(Match::Wildcard, "*.example.com/acc*"), "https://a.example.com/", false},
      {R(Match::Wildcard, "a*b*c"), "axxbyyc", true},
      {R(Match::Wildcard, "a*b*c"), "axxbyyd", false},
      {R(Match::Wildcard, "a*bc"), "abcbc", true},
      {R(Match::Wildcard, "a*a"), "a", false},
      {R(Match::Wildcard, "**a**b"), "xaab", true},
      {R(Match::Wildcard, "a*aab*b"), "aaabab", true},
      {R(Match::Wildcard, "ab*ba"), "aba", false},  // the pieces may not overlap
      {R(Match::Wildcard, "*ABA*c"), "ababac", true},
      {R(Match::Wildcard, "é*"), "É.example", false},  // only ASCII letters fold
      // bracketed hosts end at their "]"
      {R(Match::Host, "[fd00::1]"), "https://[fd00::666]/", false},
      {R(Match::Host, "[fd00::1]"), "https://[FD00::1]:8443/", true},
      // regex: unanchored, case-insensitive, against the whole address
      {R(Match::Regex, "^https://(www\\.)?EXAMPLE\\.com/"), "https://www.example.com/x", true},
      {R(Match::Regex, "login\\?next"), "https://example.com/login?next=1", true},
      {R(Match::Regex, "(unclosed"), "https://example.com/(unclosed", false},
      // pages without a host
      {R(Match::Wildcard, "*"), "", false},
      {R(Match::Regex, ".*"), "://", false},
      {R(Match::Domain, "example.com"), "://", false},
  };
  // The message names the kind, pattern and page, since many rows differ in only one of them.
  for (const auto& c : cases)
    EXPECT_EQ(rule_matches(c.rule, c.page), c.want)
        << match_word(c.rule.match) << " '" << c.rule.pattern << "' vs '" << c.page << "'";
}

TEST(Urls, RegexRuleTakesTimeLinearInInput) {
  // A pattern that makes backtracking engines explode.
  const std::string page = "https://example.com/" + std::string(20000, 'a') + "!";
  // The final "!" keeps "$" from ever matching. A backtracking engine would then try the countless
  // ways to divide 20000 letters between the two nested repeats before it could say no.
  EXPECT_FALSE(rule_matches(R(Match::Regex, "^https://example.com/(a+)+$"), page));
}

TEST(Urls, EntryMatchesAndSharedSites) {
  // An entry without rules matches no page, not all of them.
  EXPECT_EQ(entry_matches({}, "https://example.com"), kRankNone);
  EXPECT_EQ(entry_matches({}, ""), kRankNone);
  const std::vector<Rule> amazon = {R(Match::Domain, "amazon.com")};
  // A page that a rule matches itself ranks as direct. Another site of the same group ranks as
  // group: amazon.co.uk for a rule on amazon.com.
  EXPECT_EQ(entry_matches(amazon, "https://www.amazon.com/"), kRankDirect);
  EXPECT_EQ(entry_matches(amazon, "https://www.amazon.co.uk/"), kRankGroup);
  EXPECT_EQ(entry_matches(amazon, "https://www.example.com/"), kRankNone);
  // A regex rule for a group site does not give the group rank.
  EXPECT_EQ(entry_matches(std::vector{R(Match::Regex, "amazon\\.com")}, "https://amazon.de/"), kRankNone);
  // One-way: "to" entries are offered on "from" pages only.
  const std::vector<Rule> facebook = {R(Match::Host, "www.facebook.com")};
  // The link has messenger.com as "from" and facebook.com as "to", so the Facebook entry is
  // offered on Messenger, but not the reverse.
  EXPECT_EQ(entry_matches(facebook, "https://www.messenger.com/"), kRankGroup);
  const std::vector<Rule> messenger = {R(Match::Domain, "messenger.com")};
  EXPECT_EQ(entry_matches(messenger, "https://www.facebook.com/"), kRankNone);

  // One member stands for its shared group, here amazon.ae for amazon.de. A one-way link does not
  // join two sites, so messenger.com keeps its own key.
  EXPECT_EQ(site_key("https://www.amazon.de/"), "amazon.ae");
  EXPECT_EQ(site_key("https://example.com/"), "example.com");
  EXPECT_EQ(site_key("https://www.messenger.com/"), "messenger.com");

  // Asks the question from the entry's side: which other sites would also be offered an entry for
  // this one. The one-way link therefore shows up for facebook.com and not for messenger.com.
  EXPECT_EQ(also_fills_on("https://facebook.com"), std::vector<std::string>{"messenger.com"});
  EXPECT_TRUE(also_fills_on("https://messenger.com").empty());
  EXPECT_EQ(also_fills_on("x.com"), std::vector<std::string>{"twitter.com"});
  // The list is complete, in alphabetical order and without the site asked about, so a change to
  // this group in the table has to be repeated here.
  EXPECT_EQ(also_fills_on("https://live.com"),
            (std::vector<std::string>{"azure.com", "bing.com", "hotmail.com", "microsoft.com",
                                      "microsoftonline.com", "minecraft.net", "msn.com", "office.com",
                                      "office365.com", "onedrive.com", "outlook.com", "skype.com",
                                      "visualstudio.com", "xbox.com"}));
  EXPECT_TRUE(also_fills_on("example.com").empty());
}

TEST(Urls, SharedSitesTableReads) {
  const auto groups = raw_groups_from_json(SHARED_SITES_JSON);
  // The built-in table is text that is parsed at run time, so a slip in it appears here as the
  // parser's message and not as a build error.
  ASSERT_TRUE(groups) << groups.error();
  std::size_t shared = 0, one_way = 0;
  for (const auto& g : *groups) {
    // Holds when a group is of exactly one form, shared or one-way. It fails for a group that
    // mixes them and also for one that is wholly empty.
    EXPECT_TRUE(g.shared.empty() != (g.from.empty() && g.to.empty()));
    if (!g.shared.empty()) {
      ++shared;
      // A shared group with a single site would link it to nothing.
      EXPECT_GE(g.shared.size(), 2u);
    } else {
      ++one_way;
      EXPECT_FALSE(g.from.empty());
      EXPECT_FALSE(g.to.empty());
    }
    // Every site is lower-case and its own base domain, so lookups find it.
    for (const auto* list : {&g.shared, &g.from, &g.to})
      for (const auto& s : *list) EXPECT_EQ(base_domain(s), s);
  }
  // These are lower bounds, so the table can grow freely, while losing a large part of it is still
  // noticed.
  EXPECT_GT(shared, 40u);
  EXPECT_GT(one_way, 20u);

  // A group may also be an array, read by position as shared, from, to, with missing lists left
  // empty. The second one has an empty shared list and "c.example" as from.
  const auto arrays = raw_groups_from_json(R"([[["a.example","b.example"]],[[],["c.example"]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->at(1).from, std::vector<std::string>{"c.example"});
  // The column is where the reader stopped, counted from 1: "null" fills columns 12 to 15, so the
  // error names 15.
  EXPECT_EQ(raw_groups_from_json(R"([{"shared":null}])").error(),
            "invalid type: null, expected a sequence at line 1 column 15");
  EXPECT_EQ(raw_groups_from_json("[] x").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(raw_groups_from_json(R"([{"to":["a"],"to":[]}])").error(), "duplicate field `to` at line 1 column 17");
  // A group has three lists at most; column 21 is the bracket that opens the fourth.
  EXPECT_EQ(raw_groups_from_json(R"([[["a"],["b"],["c"],["d"]]])").error(), "trailing characters at line 1 column 21");
  // An unknown key is passed over together with its value, and the fields around it are still
  // read.
  const auto skipped = raw_groups_from_json(R"([{"from":["a"],"fromDomainsAreObsoleted":true,"to":["b"]}])");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->at(0), (RawGroup{{}, {"a"}, {"b"}}));
}

TEST(Urls, SiteRelation) {
  // The rule's address is reduced to paypal.com, and its site name "paypal" is what the lookalike
  // rows are measured against.
  const std::vector<Rule> paypal = {R(Match::Domain, "https://www.paypal.com/signin")};
  struct Case {
    std::string page;
    SiteRelation want;
  };
  // A name of six characters allows one edit, and swapping two neighbours counts as one: "payapl"
  // is a lookalike, while "pypl" lacks two letters and is not. An empty page gives Same, as there
  // is no site to warn about.
  const std::vector<Case> cases = {
      {"https://www.paypal.com/", SiteRelation::Same},
      {"", SiteRelation::Same},
      {"https://paypal.com.evil.example/", SiteRelation::Lookalike},   // host holds "paypal.com."
      {"https://paypal.secure-login.example/", SiteRelation::Lookalike},  // starts "paypal."
      {"https://mypaypal-help.example/", SiteRelation::Lookalike},     // name contains "paypal"
      {"https://paypa1.example/", SiteRelation::Lookalike},            // one substitution
      {"https://payapl.example/", SiteRelation::Lookalike},            // one transposition
      {"https://pypl.example/", SiteRelation::Unrelated},              // two edits, name under 8
      {"https://example.com/", SiteRelation::Unrelated},
  };
  for (const auto& c : cases) EXPECT_EQ(site_relation(paypal, c.page), c.want) << c.page;

  // With no rules at all there is nothing to differ from, so the answer is Same. An entry with
  // only regex rules, further down, gives Unrelated instead.
  EXPECT_EQ(site_relation({}, "https://example.com"), SiteRelation::Same);
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, "amazon.com")}, "https://amazon.de"),
            SiteRelation::Group);
  // Wildcard rule sites drop their leading "*." repetitions.
  EXPECT_EQ(site_relation(std::vector{R(Match::Wildcard, "*.*.example.com/x")}, "https://example.com/"),
            SiteRelation::Same);
  // Only regex rules: no rule sites.
  EXPECT_EQ(site_relation(std::vector{R(Match::Regex, "zzz")}, "https://example.com/"),
            SiteRelation::Unrelated);
  // Site names of 3 characters never give lookalike.
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, "abc.com")}, "https://abc.com.evil.example/"),
            SiteRelation::Unrelated);
  // Names of 8 or more characters allow two edits.
  const std::vector<Rule> longname = {R(Match::Domain, "mybankonline.com")};
  // Two swaps turn "mybankonline" into this name: "an" to "na" and "in" to "ni". The next name
  // also has "x" for "y", a third edit, and falls outside.
  EXPECT_EQ(site_relation(longname, "https://mybnakonlnie.example/"), SiteRelation::Lookalike);
  EXPECT_EQ(site_relation(longname, "https://mxbnakonlnie.example/"), SiteRelation::Unrelated);
  // Names compare in their Unicode form and as the Latin letters they look
  // like: "xn--pypal-4ve" is "p\u0430ypal" with a Cyrillic "a", "xn--80ak6aa92e"
  // is "apple" written all in Cyrillic.
  const std::vector<Case> idn = {
      {"https://xn--pypal-4ve.com/", SiteRelation::Lookalike},
      {"https://XN--PYPAL-4VE.com/", SiteRelation::Lookalike},
      {"https://p\u0430yp\u0430l.com/", SiteRelation::Lookalike},     // raw UTF-8, two Cyrillic letters
      {"https://\u0440\u0430\u0443\u0440\u0430l.com/", SiteRelation::Lookalike},  // five of six replaced
      {"https://xn--secure-pypal-49j.com/", SiteRelation::Lookalike},  // "secure-p\u0430ypal" holds it
      {"https://\u0440\u0251\u0443\u0440\u0251\u04cf.com/", SiteRelation::Lookalike},  // Cyrillic and Latin alpha, palochka
      {"https://p\u13aayp\u13aal.com/", SiteRelation::Lookalike},     // Cherokee letters that look like "a"
      {"https://xn--zzzzzzzzzz.com/", SiteRelation::Unrelated},     // not a well-formed encoding
      {"https://xn--.com/", SiteRelation::Unrelated},
  };
  // The name is decoded from its "xn--" form where needed, then its letters are replaced by the
  // Latin ones they resemble, and only then compared. Without the last step, five replaced letters
  // out of six would be far more than one edit.
  for (const auto& c : idn) EXPECT_EQ(site_relation(paypal, c.page), c.want) << c.page;
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, "apple.com")}, "https://xn--80ak6aa92e.com/"),
            SiteRelation::Lookalike);
  // The same name in either form is no lookalike of itself.
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, "b\u00fccher.example")}, "https://xn--bcher-kva.example/"),
            SiteRelation::Unrelated);
  // Character counts are scalar values, not bytes.
  EXPECT_EQ(site_relation(std::vector{R(Match::Domain, "bücher.example")}, "https://bucher.example/"),
            SiteRelation::Lookalike);
}

TEST(Urls, CardFrameAllowed) {
  // A card frame passes when it shares the page's base domain, here shop.example, or when its site
  // is on the built-in list of payment hosts, as in the next check.
  EXPECT_TRUE(card_frame_allowed("https://shop.example/checkout", "https://pay.shop.example/frame"));
  EXPECT_TRUE(card_frame_allowed("https://shop.example/", "https://js.stripe.com/v3/elements"));
  EXPECT_FALSE(card_frame_allowed("https://shop.example/", "https://ads.example/"));
  EXPECT_FALSE(card_frame_allowed("https://shop.example/", ""));
  // A page without a host allows no frame.
  EXPECT_FALSE(card_frame_allowed("", "about:blank"));
  // Bracketed addresses are compared whole. Cut at the first ":", both would be "[fd00" and count
  // as one site.
  EXPECT_FALSE(card_frame_allowed("https://[fd00::1]/", "https://[fd00::666]/frame"));
  EXPECT_TRUE(card_frame_allowed("https://[fd00::1]/", "https://[fd00::1]:8443/frame"));
}

TEST(Urls, WebOriginKeepsSchemeAndAnyPortButTheSchemesOwn) {
  // Only the scheme's own port is dropped, and it is compared as a number: "0443" goes as 443
  // does, but 443 stays on http and 80 stays on https. Ports that are 0, above 65535 or not all
  // digits give an empty origin, as do other schemes and an address without a scheme.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Shop.Example/login", "https://shop.example"},
      {"HTTPS://shop.example:443/x", "https://shop.example"},
      {"https://shop.example:0443/x", "https://shop.example"},
      {"https://shop.example:8443/x", "https://shop.example:8443"},
      {"https://user:pw@shop.example:8443/x", "https://shop.example:8443"},
      {"http://shop.example/login", "http://shop.example"},
      {"http://shop.example:80/", "http://shop.example"},
      {"http://shop.example:443/", "http://shop.example:443"},
      {"https://shop.example:80/", "https://shop.example:80"},
      {"https://evil.example\\@shop.example/", "https://evil.example"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://shop.example:99999/pay", ""},
      {"https://shop.example:0/pay", ""},
      {"https://shop.example:8x/pay", ""},
      {"ftp://shop.example/", ""},
      {"shop.example", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(web_origin(in), out) << in;
}

// Cards and passwords are filled on https pages and on local http pages only,
// read from the address parsed once as from its text.
TEST(Urls, SecurePage) {
  const std::pair<const char*, bool> cases[] = {
      {"https://shop.example/pay", true},
      {"https://shop.example:8443/pay", true},
      {"http://localhost:8080/checkout?x=1", true},
      {"http://localhost", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://[::1]:3000/pay", true},
      {"http://[::1]/", true},
      {"http://user@localhost/", true},
      // Plain http elsewhere.
      {"http://shop.example/", false},
      {"http://shop.example:443/", false},
      {"http://127.0.0.2/", false},
      {"http://[::2]/", false},
      // Hosts that only look local.
      {"http://localhost.evil.example/", false},
      {"http://localhost-evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost./", false},
      {"http://localhost.:8080/", false},
      {"http://LOCALHOST/", false},
      {"http://localhost:1@evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::1]@evil.example/", false},
      {"http://[::1]evil/", false},
      {"http://[::1/", false},
      // The scheme in lower case at the very start.
      {"HTTPS://shop.example/", false},
      {" https://shop.example/", false},
      {"\thttps://shop.example/", false},
      {"ftp://localhost/", false},
      {"localhost", false},
      {"", false},
      // No host is no page; a backslash ends the authority as a browser reads it.
      {"https://", false},
      {"http://", false},
      {"https:///path", false},
      {"https://\\evil.example/", false},
      {"http://evil.example\\@localhost/", false},
      {"http://evil.example\\@127.0.0.1/", false},
      {"http://localhost\\@evil.example/", true},
  };
  for (const auto& [url, secure] : cases) {
    EXPECT_EQ(is_secure_page(url), secure) << url;
    // page_address() must keep this answer from the raw text: its cleaned address has lost the
    // leading blank and upper-case scheme that make some rows false.
    EXPECT_EQ(is_secure_page(page_address(url)), secure) << url;
  }
}

// The parsed address answers what its text answers, for every helper that takes one.
TEST(Urls, PageAddressReadsAsItsText) {
  // The four rules are of different kinds, so the parsed and text forms are compared along each
  // kind's own path.
  const std::vector<Rule> rules = {R(Match::Domain, "shop.example"), R(Match::Host, "pay.other.example"),
                                   R(Match::Exact, "https://exact.example/a"), R(Match::Regex, "^https://re\\.")};
  // The pages include ones that match a rule, one that nearly does, a backslash before "@", a
  // scheme that is not filled, empty text and a host over the length limit.
  const std::vector<std::string> pages = {
      "https://Shop.Example/login", "https://pay.other.example:8443/", "https://exact.example/a",
      "https://re.example/", "https://shopp.example/", "https://evil.example\\@shop.example/",
      "http://localhost:8080/", " HTTPS://shop.example./x", "ftp://shop.example/", "",
      "https://" + std::string(300, 'a') + ".example/"};
  for (const auto& raw : pages) {
    const PageAddress page = page_address(raw);
    // The parsed page must agree with the cleaned text, not the raw one, so fill_address() is
    // applied before each comparison that takes text.
    const std::string text = fill_address(raw);
    EXPECT_EQ(page.url, text) << raw;
    EXPECT_EQ(page.host, split_url(text).first) << raw;
    EXPECT_EQ(page.base, base_domain(text)) << raw;
    EXPECT_EQ(entry_matches(rules, page), entry_matches(rules, text)) << raw;
    EXPECT_EQ(site_relation(rules, page), site_relation(rules, text)) << raw;
    for (const auto& r : rules) EXPECT_EQ(rule_matches(r, page), rule_matches(r, text)) << raw << " " << r.pattern;
    // web_origin() is given the raw text here, since it handles blanks, case and backslashes on
    // its own.
    EXPECT_EQ(web_origin(page), web_origin(raw)) << raw;
    // The two forms of exact_site() are compared only for text with a "://"; without it the parsed
    // page must give an empty string.
    EXPECT_EQ(exact_site(page), raw.find("://") == std::string::npos ? "" : exact_site(raw)) << raw;
    // Each page is also tried as a frame in each other page and in itself, 121 pairs in all,
    // because the answer depends on both addresses.
    for (const auto& frame : pages) {
      EXPECT_EQ(card_frame_allowed(page, page_address(frame)), card_frame_allowed(text, fill_address(frame)))
          << raw << " " << frame;
    }
  }
}

TEST(Urls, FillAddressGuardsSiteIdentity) {
  const std::vector<Rule> bank = {R(Match::Domain, "bank.example")};
  // As specified, these spoof the bank for the plain parser.
  const std::vector<std::string> spoofs = {
      "data:text/html,<script>x</script>://bank.example/",
      "https://evil.example\\@bank.example/",
      "javascript:alert(1)//://bank.example",
      "blob:https://bank.example/1234",
      "about:blank",
      " https:/bank.example/",
      "ftp://bank.example/",
  };
  // The cleaned text must yield no host belonging to the bank, whether it comes out empty or names
  // another site, so the rule gives no rank and the frame is refused.
  for (const auto& s : spoofs) {
    EXPECT_EQ(entry_matches(bank, fill_address(s)), kRankNone) << s;
    EXPECT_FALSE(card_frame_allowed("https://bank.example/", fill_address(s))) << s;
  }
  // split_url() takes the backslash as part of the user name and cuts at "@". fill_address() first
  // turns it into "/", so the host ends at evil.example, as it does in a browser.
  EXPECT_EQ(split_url("https://evil.example\\@bank.example/").first, "bank.example");
  EXPECT_EQ(fill_address("https://evil.example\\@bank.example/"), "https://evil.example/@bank.example/");
  EXPECT_EQ(fill_address("data:text/html,x://bank.example/"), "");
  EXPECT_EQ(fill_address("about:blank"), "");

  struct Case {
    std::string in, out;
  };
  // Backslashes become slashes only before the query or fragment, so "?x=\y" and "#f\" stay. Tabs
  // and line breaks are removed even inside the host. The scheme is lowered, but the host keeps
  // its case, user and port for split_url() to deal with.
  const std::vector<Case> kept = {
      {"  HTTPS://Bank.Example/login?x=\\y ", "https://Bank.Example/login?x=\\y"},
      {"http://bank.example\\path\\to?q#f\\", "http://bank.example/path/to?q#f\\"},
      {"https://ba\nnk.exa\tmple/", "https://bank.example/"},
      {"https://user@bank.example:8443/", "https://user@bank.example:8443/"},
  };
  for (const auto& c : kept) EXPECT_EQ(fill_address(c.in), c.out) << c.in;
  EXPECT_EQ(entry_matches(bank, fill_address("https://www.bank.example/login")), kRankDirect);
  // An address without a host comes back empty. With three slashes the next part is not moved up
  // to be the host.
  EXPECT_EQ(fill_address("https://"), "");
  EXPECT_EQ(fill_address("https:///bank.example"), "");
}

}  // namespace urls_test
