// Copies of vault windows' images inside other windows (live previews,
// thumbnail switchers, magnifiers), at 1:1 and scaled down: places whose
// grid of mean colours is the vault image's. A coarse grid is looked for at
// every place and size, and each place it fits is fitted closely (place and
// size) and judged by a fine grid.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "x11_internal.hpp"

namespace computer_use::x11 {
namespace {

constexpr int kFine = 8, kCoarse = 4;  // cells per side
constexpr int kTelling = 3;            // coarse cells asked first
constexpr double kStep = 0.92;         // between the sizes looked for
constexpr double kSmallest = 96;       // pixels wide
constexpr int kFirstSlack = 100;       // a telling cell, per channel
constexpr double kCoarseMean = 36;     // mean difference of a coarse fit
constexpr double kFineMean = 16;       // mean difference of a copy
constexpr int kCellSlack = 48;         // a fine cell, per channel
constexpr int kMissesAllowed = 8;      // fine cells under overlays, corners

// The half-size image's running sums, per channel.
struct Sums {
  int w = 0, h = 0;
  std::vector<uint32_t> s;  // (w + 1) x (h + 1) x 3
  size_t stride() const { return static_cast<size_t>(w + 1) * 3; }
};

Sums half_sums(const Image& img) {
  Sums out;
  out.w = img.w / 2;
  out.h = img.h / 2;
  out.s.assign(static_cast<size_t>(out.w + 1) * (out.h + 1) * 3, 0);
  size_t st = out.stride();
  for (int y = 0; y < out.h; ++y) {
    uint32_t row[3] = {0, 0, 0};
    const uint8_t* a = &img.rgb[static_cast<size_t>(2 * y) * img.w * 3];
    const uint8_t* b = a + static_cast<size_t>(img.w) * 3;
    for (int x = 0; x < out.w; ++x, a += 6, b += 6)
      for (int c = 0; c < 3; ++c) {
        row[c] += (a[c] + a[3 + c] + b[c] + b[3 + c] + 2) / 4;
        out.s[(y + 1) * st + (x + 1) * 3 + c] = out.s[y * st + (x + 1) * 3 + c] + row[c];
      }
  }
  return out;
}

// One grid laid over a place: each cell's corners (offsets into the sums
// from the place's corner), its area, and the print's colour times the area
// (so that no sum is divided).
struct Cell {
  size_t a, b, c, d;
  int64_t area;
  int64_t want[3];
};

template <size_t N>
std::array<Cell, N * N> lay(const Sums& sums, double w, double h,
                            const std::array<std::array<int, 3>, N * N>& colours) {
  std::array<int, N + 1> bx{}, by{};
  for (size_t i = 0; i <= N; ++i) {
    bx[i] = static_cast<int>(std::lround(static_cast<double>(i) * w / N));
    by[i] = static_cast<int>(std::lround(static_cast<double>(i) * h / N));
  }
  size_t st = sums.stride();
  std::array<Cell, N * N> cells{};
  for (size_t k = 0; k < N * N; ++k) {
    size_t i = k % N, j = k / N;
    Cell& cell = cells[k];
    cell.a = by[j] * st + bx[i] * 3;
    cell.b = by[j] * st + bx[i + 1] * 3;
    cell.c = by[j + 1] * st + bx[i] * 3;
    cell.d = by[j + 1] * st + bx[i + 1] * 3;
    cell.area = std::max(1, (bx[i + 1] - bx[i]) * (by[j + 1] - by[j]));
    for (int c = 0; c < 3; ++c) cell.want[c] = static_cast<int64_t>(colours[k][c]) * cell.area;
  }
  return cells;
}

// The largest channel difference of a cell at `at`, times its area; adds
// the sum of its channel differences, times the area, to `diff`.
inline int64_t off(const uint32_t* at, const Cell& cell, int64_t& diff) {
  int64_t worst = 0;
  for (int c = 0; c < 3; ++c) {
    int64_t v = static_cast<int64_t>(at[cell.d + c]) - at[cell.b + c] - at[cell.c + c] + at[cell.a + c];
    int64_t d = std::abs(v - cell.want[c]);
    worst = std::max(worst, d);
    diff += d / cell.area;
  }
  return worst;
}

// How well the fine grid fits the place (x, y) of size s: the mean channel
// difference, and the cells off by more than the slack.
struct Fit {
  double mean = 1e9;
  int misses = kFine * kFine;
  int x = 0, y = 0;
  double s = 0;
};

Fit fine_fit(const Sums& sums, const Print& p, int x, int y, double s) {
  Fit f;
  f.x = x, f.y = y, f.s = s;
  double w = s * p.w / 2, h = s * p.h / 2;
  if (x < 0 || y < 0 || x + std::lround(w) > sums.w || y + std::lround(h) > sums.h || h < kFine) return f;
  auto cells = lay<kFine>(sums, w, h, p.cells);
  const uint32_t* at = &sums.s[static_cast<size_t>(y) * sums.stride() + static_cast<size_t>(x) * 3];
  int64_t diff = 0;
  int misses = 0;
  for (const Cell& cell : cells) misses += off(at, cell, diff) > kCellSlack * cell.area;
  f.mean = static_cast<double>(diff) / (kFine * kFine * 3);
  f.misses = misses;
  return f;
}

// From a coarse fit: steps to the neighbouring place or size that fits
// better, smaller steps once none does.
Fit fit_closely(const Sums& sums, const Print& p, int x, int y, double s, int step) {
  Fit best = fine_fit(sums, p, x, y, s);
  double grow = 0.02;
  for (int round = 0; round < 80; ++round) {
    Fit next = best;
    for (Fit f : {fine_fit(sums, p, best.x - step, best.y, best.s), fine_fit(sums, p, best.x + step, best.y, best.s),
                  fine_fit(sums, p, best.x, best.y - step, best.s), fine_fit(sums, p, best.x, best.y + step, best.s),
                  fine_fit(sums, p, best.x, best.y, best.s * (1 + grow)),
                  fine_fit(sums, p, best.x, best.y, best.s / (1 + grow))})
      if (f.mean < next.mean) next = f;
    if (next.mean < best.mean) {
      best = next;
      continue;
    }
    if (step == 1 && grow < 0.003) break;
    step = std::max(1, step / 2);
    grow = std::max(0.0025, grow / 2);
  }
  return best;
}

}  // namespace

Print print_of(const Image& img) {
  Print p;
  p.w = img.w;
  p.h = img.h;
  if (img.w < kFine * 2 || img.h < kFine * 2) return p;
  for (int j = 0; j < kFine; ++j)
    for (int i = 0; i < kFine; ++i) {
      int x0 = i * img.w / kFine, x1 = (i + 1) * img.w / kFine;
      int y0 = j * img.h / kFine, y1 = (j + 1) * img.h / kFine;
      uint64_t sum[3] = {0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* q = &img.rgb[(static_cast<size_t>(y) * img.w + x0) * 3];
        for (int x = x0; x < x1; ++x, q += 3)
          for (int c = 0; c < 3; ++c) sum[c] += q[c];
      }
      uint64_t area = static_cast<uint64_t>(x1 - x0) * (y1 - y0);
      for (int c = 0; c < 3; ++c) p.cells[j * kFine + i][c] = static_cast<int>(sum[c] / area);
    }
  for (int k = 0; k < kCoarse * kCoarse; ++k) {
    int i = k % kCoarse, j = k / kCoarse;
    for (int c = 0; c < 3; ++c)
      p.coarse[k][c] = (p.cells[2 * j * kFine + 2 * i][c] + p.cells[2 * j * kFine + 2 * i + 1][c] +
                        p.cells[(2 * j + 1) * kFine + 2 * i][c] + p.cells[(2 * j + 1) * kFine + 2 * i + 1][c] + 2) /
                       4;
  }
  // The coarse cells farthest from the image's mean colour tell a place
  // first; an image without such cells (one colour) has nothing to be found by.
  int mean[3] = {0, 0, 0};
  for (const auto& cell : p.coarse)
    for (int c = 0; c < 3; ++c) mean[c] += cell[c];
  for (int& m : mean) m /= kCoarse * kCoarse;
  std::array<int, kCoarse * kCoarse> far{};
  for (int k = 0; k < kCoarse * kCoarse; ++k)
    for (int c = 0; c < 3; ++c) far[k] = std::max(far[k], std::abs(p.coarse[k][c] - mean[c]));
  std::array<int, kCoarse * kCoarse> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return far[a] > far[b]; });
  std::copy_n(order.begin(), p.order.size(), p.order.begin());
  int spread = 0;
  for (const auto& cell : p.cells)
    for (int c = 0; c < 3; ++c) spread = std::max(spread, std::abs(cell[c] - mean[c]));
  p.usable = spread >= 24;
  return p;
}

std::vector<Rect> find_copies(const Image& shot, const std::vector<Print>& prints) {
  std::vector<Rect> found;  // half-size coordinates until the end
  if (std::none_of(prints.begin(), prints.end(), [](const Print& p) { return p.usable; })) return found;
  Sums sums = half_sums(shot);
  // A place centred in a copy found already is (a part of) that copy.
  auto inside_found = [&](double x, double y, double w, double h) {
    return std::any_of(found.begin(), found.end(), [&](const Rect& r) { return r.contains({x + w / 2, y + h / 2}); });
  };
  for (const Print& p : prints) {
    if (!p.usable) continue;
    for (double s = 1.0; s * p.w >= kSmallest; s *= kStep) {
      double w = s * p.w / 2, h = s * p.h / 2;  // in the half-size image
      if (w > sums.w || h > sums.h || h < kFine) continue;
      auto cells = lay<kCoarse>(sums, w, h, p.coarse);
      int sx = std::max(1, static_cast<int>(w / kCoarse / 5)), sy = std::max(1, static_cast<int>(h / kCoarse / 5));
      int xs = static_cast<int>(std::lround(w)), ys = static_cast<int>(std::lround(h));
      for (int y = 0; y + ys <= sums.h; y += sy)
        for (int x = 0; x + xs <= sums.w; x += sx) {
          const uint32_t* at = &sums.s[static_cast<size_t>(y) * sums.stride() + static_cast<size_t>(x) * 3];
          int64_t diff = 0;
          bool near = true;
          for (int t = 0; t < kTelling && near; ++t)
            near = off(at, cells[p.order[t]], diff) <= kFirstSlack * cells[p.order[t]].area;
          if (!near) continue;
          diff = 0;
          for (const Cell& cell : cells) off(at, cell, diff);
          if (diff > kCoarseMean * kCoarse * kCoarse * 3) continue;
          if (inside_found(x, y, w, h)) continue;
          Fit f = fit_closely(sums, p, x, y, s, std::max(sx, sy));
          if (f.mean > kFineMean || f.misses > kMissesAllowed) continue;
          // Wider by a cell of the fine grid: what the fit may have left out.
          double fw = f.s * p.w / 2, fh = f.s * p.h / 2;
          double gx = fw / kFine, gy = fh / kFine;
          found.push_back({f.x - gx, f.y - gy, fw + 2 * gx, fh + 2 * gy});
        }
    }
  }
  for (Rect& r : found) r = {2 * r.x, 2 * r.y, 2 * r.w, 2 * r.h};
  return found;
}

}  // namespace computer_use::x11
