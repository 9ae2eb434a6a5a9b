#include "tools/kvtool/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "tools/kvtool/exit_codes.h"

namespace kvtool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

// The first Ctrl-C asks kvtool to stop at the next check between calls. A
// second one ends it at once: kvtool may be stuck in a write to an output
// nobody reads. The helper processes end by themselves when their pipes close.
extern "C" void OnInterrupt(int) {
  if (g_interrupted != 0) {
    static const char kLeaving[] = "\nkvtool: interrupted again: leaving at once\n";
    const ssize_t ignored = write(STDERR_FILENO, kLeaving, sizeof kLeaving - 1);
    (void)ignored;
    _exit(kExitInterrupted);
  }
  g_interrupted = 1;
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESTART: the library's own reads and writes carry on undisturbed; the
  // flag is seen at the next check between calls.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed output pipe is reported by the writes, not by dying mid-line.
  signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return g_interrupted != 0; }

}  // namespace kvtool
