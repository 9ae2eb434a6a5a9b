// The ledger of lost queue bytes, from tables of what went in, out and missing:
// where each gap is reported, when it is forgotten, and what a purge leaves.
#include "platform/usb/loss_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kv::usb {
namespace {

struct Step {
  char op;  // 'S' stored, 'L' lost, 'T' taken, 'C' cleared, 'N' Next() must give `before`, `lost`
  std::uint64_t count = 0;
  std::uint64_t before = 0;
  std::uint64_t lost = 0;
};

struct LedgerCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(LossLedger, GapsAreReportedOnceWhereTheyFell) {
  const LedgerCase cases[] = {
      {"no loss: everything queued lies ahead", {{'S', 10}, {'T', 3}, {'N', 0, 7, 0}}},
      {"a loss before any byte is at the read position at once",
       {{'L', 5}, {'S', 8}, {'N', 0, 0, 5}, {'N', 0, 8, 0}}},
      {"losses at one place merge",
       {{'S', 4}, {'L', 2}, {'L', 3}, {'S', 1}, {'N', 0, 4, 5}}},
      {"a loss of nothing is no gap", {{'S', 4}, {'L', 0}, {'S', 4}, {'N', 0, 8, 0}}},
      {"reaching a gap is not passing it",
       {{'S', 4}, {'L', 2}, {'S', 4}, {'T', 4}, {'N', 0, 0, 2}, {'N', 0, 4, 0}}},
      {"a gap passed before anyone asked is forgotten unreported",
       {{'S', 4}, {'L', 2}, {'S', 4}, {'T', 5}, {'N', 0, 3, 0}}},
      {"the oldest gap first, the next once it is reported",
       {{'S', 2}, {'L', 1}, {'S', 3}, {'L', 7}, {'S', 1},
        {'N', 0, 2, 1}, {'T', 2}, {'N', 0, 0, 1}, {'N', 0, 3, 7}}},
      {"a purge forgets every gap and empties the queue",
       {{'S', 4}, {'L', 2}, {'S', 4}, {'C'}, {'N', 0, 0, 0}, {'S', 3}, {'N', 0, 3, 0}}},
      {"a loss after a purge lies after what came since",
       {{'S', 9}, {'C'}, {'S', 2}, {'L', 6}, {'N', 0, 2, 6}}},
  };
  for (const LedgerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LossLedger ledger;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      switch (s.op) {
        case 'S': ledger.Stored(s.count); break;
        case 'L': ledger.Lost(s.count); break;
        case 'T': ledger.Taken(s.count); break;
        case 'C': ledger.Cleared(); break;
        case 'N': {
          const LossLedger::Loss loss = ledger.Next();
          EXPECT_EQ(loss.before, s.before) << "step " << k;
          EXPECT_EQ(loss.lost, s.lost) << "step " << k;
          break;
        }
        default: ADD_FAILURE() << "unknown step " << s.op;
      }
    }
  }
}

}  // namespace
}  // namespace kv::usb
