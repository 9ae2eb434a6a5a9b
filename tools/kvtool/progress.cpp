/*
 * Draws one-line progress bars on standard error, each redraw overwriting the last through a
 * carriage return. One kind is driven by its caller, whose step counts give the fraction and the
 * time left. The other runs a thread that redraws from elapsed time until an atomic flag stops it.
 * Both decide at construction whether to show, so a later SetQuiet does not affect an existing
 * bar.
 */
#include "tools/kvtool/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvtool {
namespace {

std::atomic<bool> g_quiet{false};

constexpr int kBarWidth = 30;
// Redraws closer together than this only flicker.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kTimedRedraw = std::chrono::milliseconds(100);

bool ShowOnStderr() { return !g_quiet.load() && isatty(STDERR_FILENO) == 1; }

void DrawBar(const std::string& label, double fraction, const std::string& counts,
             double secondsLeft) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  // At fraction 0.5, 15 '=' are followed by '>' and 14 blanks; at 1.0 all 30 are '=' and no '>' is
  // left.
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
  bar[kBarWidth] = '\0';
  char left[32] = "";
  if (secondsLeft >= 0) std::snprintf(left, sizeof left, "  %.0f s left", std::ceil(secondsLeft));
  std::fprintf(stderr, "\r%s [%s] %s%s\033[K", label.c_str(), bar, counts.c_str(), left);
  std::fflush(stderr);
}

void ClearLine() {
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }

// A total below 1 becomes 1, which keeps Draw from dividing by zero.
Progress::Progress(std::string label, long total)
    : label_(std::move(label)),
      total_(std::max(1L, total)),
      shown_(ShowOnStderr()),
      start_(std::chrono::steady_clock::now()) {
  if (shown_) Draw(0);
}

Progress::~Progress() { Finish(); }

void Progress::Update(long done) {
  if (!shown_ || finished_) return;
  const auto now = std::chrono::steady_clock::now();
  // The last step skips the interval check, so the full bar is drawn even right after another
  // redraw.
  if (done < total_ && now - lastDraw_ < kRedrawInterval) return;
  Draw(done);
}

void Progress::Draw(long done) {
  lastDraw_ = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(lastDraw_ - start_).count();
  const double fraction = static_cast<double>(done) / static_cast<double>(total_);
  // 20 of 80 steps in 5 s gives 5 / 0.25 - 5 = 15 s left; -1 hides the estimate before the first
  // step.
  const double left = done > 0 ? elapsed / fraction - elapsed : -1.0;
  DrawBar(label_, fraction, std::to_string(done) + "/" + std::to_string(total_), left);
}

void Progress::Finish() {
  if (shown_ && !finished_) ClearLine();
  finished_ = true;
}

TimedProgress::TimedProgress(std::string label, double expectedSeconds)
    : label_(std::move(label)), expectedSeconds_(expectedSeconds) {
  if (!ShowOnStderr()) return;
  thread_ = std::thread([this] {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Past the expected time the bar holds just short of full.
      const double fraction = std::min(elapsed / expectedSeconds_, 0.99);
      char counts[32];
      std::snprintf(counts, sizeof counts, "%.1f s", elapsed);
      DrawBar(label_, fraction, counts, std::max(0.0, expectedSeconds_ - elapsed));
      std::this_thread::sleep_for(kTimedRedraw);
    }
    ClearLine();
  });
}

TimedProgress::~TimedProgress() { Stop(); }

// Joining waits out the thread's current sleep and its ClearLine, so later output starts on an
// empty line. A repeated call, or one without a thread, finds nothing to join.
void TimedProgress::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace kvtool
