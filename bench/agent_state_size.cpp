// The full-state answer of a long-lived account from the development agent:
// 100,000 revisions (2,000 logins edited 45 times each, their passwords with
// them, and 100 daily audit items rewritten 100 times each as their events
// grow up to the field limit). Prints the answer's
// size and the heap the link needs to read it, then times one whole call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "bench_login.hpp"
#include "bench_world.hpp"
#include "vault/state/agent.hpp"
#include "vault/records/sync.hpp"
#include "vault_core/audit_event.hpp"
#include "vault_core/revision.hpp"
#include "vault_core/vault_key.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts heap use by replacing the global operator new and delete: g_live is what is allocated
// now, g_peak the highest it has been since it was last set. The setup, built once on first use,
// pushes chains of sealed revisions straight into an agent world and then serves that world on a
// socket in this same process. Both benchmarks read from it. Each sets g_peak to the current
// g_live just before the measured call and subtracts that base afterwards, so what the setup still
// holds is left out.
std::atomic<std::size_t> g_live{0}, g_peak{0};

// The loop only ever raises the peak. When the exchange fails, `peak` is reloaded with the value
// another thread stored, so the loop ends as soon as that value is at least `now`.
void note_alloc(std::size_t n) {
  const std::size_t now = g_live += n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size of the block and not the requested size, because delete can ask for the
  // same figure from the pointer alone. The two sides therefore cancel out.
  note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before free, while the block is still valid.
  if (p) g_live -= malloc_usable_size(p);
  std::free(p);
}
// Ignores the size it is given: that is the requested size, which can be smaller than the usable
// size counted in new, and subtracting it would let g_live drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vault_core;

constexpr std::size_t kLogins = 2000;
constexpr std::size_t kLoginEdits = 45;
constexpr std::size_t kAuditItems = 100;
constexpr std::size_t kAuditRewrites = item::kMaxFields;
constexpr std::uint64_t kStart = 1765000000000;

struct Setup {
  bench_support::BenchWorld agent{(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") +
                                  std::string("/agent-state-XXXXXX")};
  std::size_t revisions = 0;

  Setup() {
    auto device = *SoftwareDeviceKey::generate("d1");
    const SecureBytes vault_key = *vault_key::new_vault_key();
    const SecureBytes item_key = *revision::new_item_key();
    std::uint64_t counter = 0;
    std::vector<vault::Json> batch;
    const auto push = [&](const Envelope& e) {
      batch.push_back(vault::records::envelope_to_value(e));
      ++revisions;
      // flush empties the batch, so the count starts again from zero. The flush after both loops
      // sends whatever is left and does nothing when the total is a multiple of 1000.
      if (batch.size() == 1000) agent.flush("local", batch);
    };
    const auto seal = [&](const std::string& item_id, const Payload& p) {
      // One counter runs across all items, since a single device signs everything; no two
      // revisions share a value.
      auto e = revision::seal({"0a0a", item_id, vault_key.view(), item_key.view(), p, 1, ++counter}, device);
      if (!e) {
        std::fprintf(stderr, "seal: %s\n", e.error().text().c_str());
        std::abort();
      }
      return std::move(*e);
    };
    std::vector<std::string> last(kLogins);
    std::vector<Item> logins(kLogins);
    // Goes round all logins before editing any of them again, so the revisions of one login lie
    // 2,000 apart. For example n = 4001 is login 1, edit 2, with the password tag "1-4001".
    for (std::size_t n = 0; n < kLogins * kLoginEdits; ++n) {
      const std::size_t i = n % kLogins;
      const Stamp stamp{kStart + n, 0, "d1"};
      Item& it = logins[i];
      bench_support::set_login_fields(it, i, fmt::format("{}-{}", i, n),
                                      fmt::format("Revision {} of this entry.\nSecond line.", n / kLogins), stamp);
      // The first revision of a login has no parent and each later one names the revision before
      // it, so every login is one unbranched chain.
      const Payload p{1, last[i].empty() ? std::vector<std::string>{} : std::vector<std::string>{last[i]}, stamp,
                      false, it};
      const Envelope e = seal(fmt::format("{:08x}-0000-4000-8000-000000000000", i), p);
      last[i] = e.rev;
      push(e);
    }
    for (std::size_t a = 0; a < kAuditItems; ++a) {
      const std::string id = audit::item_id("0a0a", "d1", 20000 + a);
      // Declared outside the inner loop so that events pile up: rewrite k carries k + 1 of them.
      // With 100 rewrites, one audit item puts 1 + 2 + ... + 100 = 5,050 events into the answer.
      Item it;
      it.kind = item::Kind::Audit;
      std::string parent;
      for (std::size_t k = 0; k < kAuditRewrites; ++k) {
        // The offset of 10,000,000 ms puts audit stamps after the last login stamp, kStart +
        // 89,999. Each item has 1,000 ms to itself, so a = 2, k = 5 gives kStart + 10,002,005. The
        // field name is built from this time, so a repeated stamp within an item would overwrite
        // an event instead of adding one.
        const Stamp stamp{kStart + 10'000'000 + a * 1000 + k, 0, "d1"};
        it.set(fmt::format("event:{}:0", stamp.ms),
               audit::write_event_json(audit::Event{"copy", fmt::format("{:08x}-0000-4000-8000-000000000000", k),
                                                    "password"}),
               FieldKind::Text, stamp);
        const Payload p{1, parent.empty() ? std::vector<std::string>{} : std::vector<std::string>{parent}, stamp,
                        false, it};
        const Envelope e = seal(id, p);
        parent = e.rev;
        push(e);
      }
    }
    agent.flush("local", batch);
    // Comes last, so the socket opens on a complete world. It also sets AGENT_SOCKET, which
    // raw_state_answer reads.
    agent.serve();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The answer's bytes as they arrive on the socket.
std::string raw_state_answer() {
  vault::Json body = {{"serverId", "local"}, {"sinceSeq", 0}, {"sync", false}};
  const auto request = vault::state::agent_request_text("POST", "/api/vault/state", &body);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Relies on setup() having run, because serve() is what puts the path into the environment.
  std::strcpy(addr.sun_path, std::getenv("AGENT_SOCKET"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  std::string out;
  char buf[65536];
  // Reads until the other end closes the connection; the length in the answer's headers is not
  // looked at.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

void StateAnswerSizeAndParseMemory(benchmark::State& state) {
  Setup& s = setup();
  // Fetched once outside the loop, so neither the request nor the agent's work on it counts
  // towards the parse figures.
  const std::string raw = raw_state_answer();
  std::size_t peak = 0, kept = 0, count = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak = base;
    auto answer = vault::state::agent_read_answer(raw);
    peak = g_peak.load() - base;
    // Taken while `answer` is still alive, so it is the heap the parsed value keeps. The peak less
    // this is what parsing needed only for a time.
    kept = g_live.load() - base;
    if (!answer || !answer->is_object()) std::abort();
    count = (*answer)["revisions"].size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["revisions"] = static_cast<double>(count);
  state.counters["answer_MiB"] = static_cast<double>(raw.size()) / (1 << 20);
  state.counters["parse_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["value_MiB"] = static_cast<double>(kept) / (1 << 20);
  std::printf("state answer: %zu revisions, %zu bytes; parse peak %zu bytes, value %zu bytes\n", count, raw.size(),
              peak, kept);
  (void)s;
}
BENCHMARK(StateAnswerSizeAndParseMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// One whole call: the link reads the answer into wiped storage and parses it.
void StateCallThroughTheLink(benchmark::State& state) {
  // Called before the loop so that building the world is not part of the timed call.
  setup();
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t base = g_live.load();
    g_peak = base;
    auto answer = vault::state::agent_state("local").read(vault::state::kStateValues);
    peak = g_peak.load() - base;
    if (!answer) {
      state.SkipWithError(answer.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  // Includes the agent's own memory while it answers (same process).
  state.counters["call_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(StateCallThroughTheLink)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
