// Progress on standard error for work that takes more than a second: steps done
// and time left. Shown only when standard error is a terminal and --quiet is
// not given, so logs and pipes stay clean.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace kvtool {

// Set once from --quiet, read by every progress display.
void SetQuiet(bool quiet);
bool Quiet();

// A bar over a known number of steps.
class Progress {
 public:
  Progress(std::string label, long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(long done);
  // Clears the bar's line.
  void Finish();

 private:
  void Draw(long done);

  std::string label_;
  long total_;
  bool shown_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// A bar for one blocking library call of roughly known length (a receiver's
// start): a thread redraws it from the time passed until Stop().
class TimedProgress {
 public:
  TimedProgress(std::string label, double expectedSeconds);
  ~TimedProgress();
  TimedProgress(const TimedProgress&) = delete;
  TimedProgress& operator=(const TimedProgress&) = delete;

  void Stop();

 private:
  std::string label_;
  double expectedSeconds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kvtool
