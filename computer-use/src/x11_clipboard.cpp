// The CLIPBOARD selection: served from a thread with its own connection.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "x11_internal.hpp"

namespace computer_use::x11 {

struct ClipboardOwner::Impl {
  std::unique_ptr<Conn> c;
  Window win = 0;
  Atom clipboard = 0, targets = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  // Owned by the thread; read under `lock`.
  Content content;
  bool owning = false;
  uint64_t generation = 0;

  void loop() {
    int fd = ConnectionNumber(c->dpy());
    while (true) {
      while (XPending(c->dpy())) {
        XEvent e;
        XNextEvent(c->dpy(), &e);
        handle(e);
      }
      std::deque<std::function<void()>> run;
      {
        std::lock_guard g(lock);
        if (stopping) return;
        run.swap(tasks);
      }
      for (auto& t : run) t();
      XFlush(c->dpy());
      if (!run.empty()) continue;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      poll(p, 2, 1000);
      if (p[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] ssize_t n = ::read(wake[0], buf, sizeof buf);
      }
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) {
      std::lock_guard g(lock);
      owning = false;
      content.clear();
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    Atom property = r.property == None ? r.target : r.property;
    bool ok = false;
    if (r.selection == clipboard) {
      std::lock_guard g(lock);
      if (owning && r.target == targets) {
        std::vector<long> list = {static_cast<long>(targets)};
        for (const auto& [name, item] : content) list.push_back(static_cast<long>(c->atom(name.c_str())));
        XChangeProperty(c->dpy(), r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        ok = true;
      } else if (owning) {
        char* name = XGetAtomName(c->dpy(), r.target);
        auto it = name ? content.find(name) : content.end();
        if (name) XFree(name);
        size_t max_bytes = XExtendedMaxRequestSize(c->dpy());
        if (!max_bytes) max_bytes = XMaxRequestSize(c->dpy());
        max_bytes = max_bytes * 4 - 1024;
        if (it != content.end() && it->second.data.size() <= max_bytes) {
          const Item& item = it->second;
          int count = item.format == 32 ? static_cast<int>(item.data.size() / sizeof(long))
                      : item.format == 16 ? static_cast<int>(item.data.size() / sizeof(short))
                                          : static_cast<int>(item.data.size());
          XChangeProperty(c->dpy(), r.requestor, property, c->atom(item.type.c_str()), item.format,
                          PropModeReplace,
                          reinterpret_cast<const unsigned char*>(item.data.data()), count);
          ok = true;
        }
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = ok ? property : None;
    reply.xselection.time = r.time;
    XSendEvent(c->dpy(), r.requestor, False, NoEventMask, &reply);
  }

  template <class F>
  auto call(F f) -> decltype(f()) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard g(lock);
      tasks.push_back([task] { (*task)(); });
    }
    [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
    return result.get();
  }
};

ClipboardOwner::ClipboardOwner(std::string display) : impl_(std::make_unique<Impl>()) {
  impl_->c = std::make_unique<Conn>(display);
  ::Display* d = impl_->c->dpy();
  impl_->win = XCreateSimpleWindow(d, impl_->c->root(), -10, -10, 1, 1, 0, 0, 0);
  impl_->clipboard = impl_->c->atom("CLIPBOARD");
  impl_->targets = impl_->c->atom("TARGETS");
  add_own_window(impl_->win);
  XFlush(d);
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) throw ActionError("could not start the clipboard");
  impl_->thread = std::thread([this] { impl_->loop(); });
}

ClipboardOwner::~ClipboardOwner() {
  {
    std::lock_guard g(impl_->lock);
    impl_->stopping = true;
  }
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], "x", 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

uint64_t ClipboardOwner::own(Content content) {
  return impl_->call([this, content = std::move(content)]() mutable {
    Impl& m = *impl_;
    XSetSelectionOwner(m.c->dpy(), m.clipboard, m.win, CurrentTime);
    bool got = XGetSelectionOwner(m.c->dpy(), m.clipboard) == m.win;
    std::lock_guard g(m.lock);
    m.content = got ? std::move(content) : Content{};
    m.owning = got;
    return ++m.generation;
  });
}

void ClipboardOwner::release(uint64_t generation) {
  impl_->call([this, generation] {
    Impl& m = *impl_;
    {
      std::lock_guard g(m.lock);
      if (!m.owning || m.generation != generation) return 0;
      m.owning = false;
      m.content.clear();
    }
    XSetSelectionOwner(m.c->dpy(), m.clipboard, None, CurrentTime);
    XSync(m.c->dpy(), False);
    return 0;
  });
}

bool ClipboardOwner::owns(uint64_t generation) {
  // Events already queued (a SelectionClear) are handled first.
  impl_->call([] { return 0; });
  std::lock_guard g(impl_->lock);
  return impl_->owning && impl_->generation == generation;
}

namespace {

// Waits for the SelectionNotify of one conversion and reads its property; an
// INCR transfer is read piece by piece up to `limit` bytes (none beyond).
std::optional<Property> convert(Conn& c, Window win, Atom selection, Atom target,
                                std::chrono::steady_clock::time_point deadline, size_t limit) {
  Atom prop = c.atom("TELVAR_SELECTION");
  XConvertSelection(c.dpy(), selection, target, prop, win, CurrentTime);
  XFlush(c.dpy());
  auto wait = [&] {
    pollfd p{ConnectionNumber(c.dpy()), POLLIN, 0};
    poll(&p, 1, 10);
  };
  std::optional<Property> first;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    XEvent e;
    if (XCheckTypedWindowEvent(c.dpy(), win, SelectionNotify, &e)) {
      if (e.xselection.property == None) return std::nullopt;
      first = get_property(c, win, prop);
      XDeleteProperty(c.dpy(), win, prop);  // for INCR: send the first piece
      XFlush(c.dpy());
      break;
    }
    wait();
  }
  if (!first || first->type != c.atom("INCR")) return first;
  Property all;
  size_t bytes = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    XEvent e;
    if (!XCheckTypedWindowEvent(c.dpy(), win, PropertyNotify, &e)) {
      wait();
      continue;
    }
    if (e.xproperty.atom != prop || e.xproperty.state != PropertyNewValue) continue;
    auto piece = get_property(c, win, prop);
    if (!piece) continue;  // an earlier notice: the piece was read already
    XDeleteProperty(c.dpy(), win, prop);
    XFlush(c.dpy());
    if (piece->count == 0) return all;  // the end
    all.type = piece->type;
    all.format = piece->format;
    all.count += piece->count;
    all.bytes.insert(all.bytes.end(), piece->bytes.begin(), piece->bytes.end());
    all.longs.insert(all.longs.end(), piece->longs.begin(), piece->longs.end());
    bytes += piece->format == 8 ? piece->bytes.size() : piece->longs.size() * 4;
    if (bytes > limit) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_secret_marker(const std::string& target) {
  return target == "x-kde-passwordManagerHint" || target == "org.nspasteboard.ConcealedType";
}

std::optional<ClipboardOwner::Content> ClipboardOwner::read(bool* secret) {
  if (secret) *secret = false;
  {
    impl_->call([] { return 0; });
    std::lock_guard g(impl_->lock);
    if (impl_->owning) {
      for (const auto& [name, item] : impl_->content)
        if (is_secret_marker(name)) {
          if (secret) *secret = true;
          return std::nullopt;
        }
      return impl_->content;
    }
  }
  Conn c(impl_->c ? DisplayString(impl_->c->dpy()) : "");
  Atom clip = c.atom("CLIPBOARD");
  if (XGetSelectionOwner(c.dpy(), clip) == None) return std::nullopt;
  Window win = XCreateSimpleWindow(c.dpy(), c.root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(c.dpy(), win, PropertyChangeMask);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  Content out;
  auto list = convert(c, win, clip, c.atom("TARGETS"), deadline, kMaxItem);
  static const std::set<std::string> skip = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                             "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};
  std::vector<std::pair<std::string, Atom>> targets;
  if (list && list->format == 32)
    for (long a : list->longs) {
      char* name = XGetAtomName(c.dpy(), static_cast<Atom>(a));
      if (!name) continue;
      targets.emplace_back(name, static_cast<Atom>(a));
      XFree(name);
    }
  // A secret (a password manager's copy) is never read, kept or put back.
  for (const auto& [n, a] : targets)
    if (is_secret_marker(n)) {
      if (secret) *secret = true;
      XDestroyWindow(c.dpy(), win);
      return std::nullopt;
    }
  size_t taken = 0, total = 0;
  for (const auto& [n, a] : targets) {
    if (taken >= 32) break;
    if (skip.contains(n) || out.contains(n)) continue;
    ++taken;
    auto p = convert(c, win, clip, a, deadline, kMaxItem);
    if (!p || p->type == c.atom("INCR")) continue;  // unreadable or too large: left out
    char* type = XGetAtomName(c.dpy(), p->type);
    Item item;
    item.type = type ? type : "STRING";
    if (type) XFree(type);
    item.format = p->format;
    if (p->format == 8) item.data.assign(p->bytes.begin(), p->bytes.end());
    else if (p->format == 32)
      item.data.assign(reinterpret_cast<const char*>(p->longs.data()), p->longs.size() * sizeof(long));
    else continue;
    total += item.data.size();
    if (total > kMaxTotal) break;
    out[n] = std::move(item);
  }
  XDestroyWindow(c.dpy(), win);
  return out;
}

}  // namespace computer_use::x11
