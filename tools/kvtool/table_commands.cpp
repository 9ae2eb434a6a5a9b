// `kvtool save-table` and `kvtool write-table`: the receiver's calibration
// table to and from a file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "kv_api.h"
#include "kv_host.h"
#include "tools/kvtool/command_line.h"
#include "tools/kvtool/exit_codes.h"
#include "tools/kvtool/interrupt.h"
#include "tools/kvtool/progress.h"

namespace kvtool {
namespace {

int RunSaveTable(const GlobalOptions& options, const std::string& path) {
  if (const int checked = CheckOutputs({path}); checked != kExitOk) return checked;
  // What the receiver holds, never the cached copy.
  GlobalOptions reading = options;
  reading.rereadTable = true;
  Session session;
  if (const int opened = session.Open(reading); opened != kExitOk) return opened;
  CalTable table;
  // The table is copied out while the session is open; the file is written after the receiver has
  // been released.
  KVAPI_CopyCalTable(table.data(), session.record());
  session.Close();
  // Truncates an existing file, and so waits until the table has been read: a receiver that cannot
  // be opened costs no earlier copy.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size()));
  out.flush();
  // One test covers the open, the write and the flush, since a stream keeps its failure state.
  // Without the flush above, an error on the last buffered bytes would show only in the
  // destructor, where nobody looks.
  if (!out) {
    std::fprintf(stderr, "kvtool: cannot write %s\n", path.c_str());
    return kExitFile;
  }
  std::printf("calibration table of receiver %s saved to %s\n", session.serial().c_str(),
              path.c_str());
  return kExitOk;
}

// Everything about the file is checked before the receiver is opened, so a wrong file ends the
// command without touching the receiver.
int RunWriteTable(const GlobalOptions& options, const std::string& path) {
  if (const std::string problem = CheckReadable(path); !problem.empty()) {
    std::fprintf(stderr, "kvtool: %s\n", problem.c_str());
    return kExitFile;
  }
  std::ifstream in(path, std::ios::binary);
  // The extra byte shows up a file that is too long: 4096 bytes are accepted, while 4095 or a file
  // of 5000, of which 4097 are read, are refused.
  std::vector<std::uint8_t> bytes(kv::protocol::kCalTableSize + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(kv::protocol::kCalTableSize)) {
    std::fprintf(stderr, "kvtool: %s is not a %zu-byte calibration table\n", path.c_str(),
                 kv::protocol::kCalTableSize);
    return kExitFile;
  }
  CalTable table;
  std::copy_n(bytes.begin(), table.size(), table.begin());
  char problem[kHostMessageSize];
  if (KvHost_CheckTable(table.data(), problem, sizeof problem) != KVHOST_OK) {
    std::fprintf(stderr, "kvtool: %s does not look like a calibration table: %s\n", path.c_str(),
                 problem);
    return kExitFile;
  }
  Session session;
  if (const int opened = session.Open(options); opened != kExitOk) return opened;
  // The receiver's memory is written only by a run that was not interrupted.
  if (Interrupted()) return kExitInterrupted;
  {
    // The block ends the progress display's life before the messages below are printed.
    Progress progress("writing the calibration table", 1);
    KVAPI_WriteCalTable(table.data());
  }
  // The next start reads what was written: keep that, so it needs no reading.
  char error[kHostMessageSize];
  // The receiver has been written by now, so a failure here is a note and not an error. The stored
  // copy is forgotten instead, because an older one would no longer match the receiver.
  if (KvHost_StoreTable(session.serial().c_str(), table.data(), error, sizeof error) != KVHOST_OK) {
    KvHost_ForgetTable(session.serial().c_str());
    Say("kvtool: note: %s\n", std::string(error));
  }
  std::printf("calibration table written to receiver %s; it applies from its next start\n",
              session.serial().c_str());
  return kExitOk;
}

}  // namespace

// The path is shared with the returned function because the command line fills it in only after
// this one has returned.
RunCommand AddSaveTableCommand(CLI::App* command) {
  auto path = std::make_shared<std::string>();
  command->add_option("file", *path, "Output file (4096 bytes)")->required();
  return [path](const GlobalOptions& options) { return RunSaveTable(options, *path); };
}

RunCommand AddWriteTableCommand(CLI::App* command) {
  auto path = std::make_shared<std::string>();
  command->add_option("file", *path, "A 4096-byte table")->required();
  return [path](const GlobalOptions& options) { return RunWriteTable(options, *path); };
}

}  // namespace kvtool
