// Another host program for the end-to-end tests: it loads the library in a
// process of its own, as a second program on the same machine would.
//   kv_link_host FOLDER initialize              KVAPI_Initialize
//   kv_link_host FOLDER initialize-ex INDEX     KVAPI_InitializeEx with a blank table
//   kv_link_host FOLDER start-pump PUMP LETTER  starts a pump itself and leaves it
// FOLDER becomes the working folder first. Prints "result N" for a library
// call (a started record is powered off again before the program ends) and
// "pump PID" for a pump it started. Standard error goes to standard output,
// so that the caller sees the library's messages.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kv_api.h"

extern char** environ;

namespace {

constexpr int kUsage = 2;
constexpr int kTableBytes = 4096;
constexpr unsigned char kBlankByte = 0x80;
// Long enough for the pump to have taken its claim naming this program.
constexpr unsigned kLeavePumpAfterUs = 1000 * 1000;

int StartPump(const char* path, const char* letter) {
  // The pump must not hold our output open: the caller reads it to its end.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("KVDATAPUMP"), const_cast<char*>(letter), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::printf("spawn failed: %s\n", std::strerror(rc));
    return 1;
  }
  std::printf("pump %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  usleep(kLeavePumpAfterUs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return kUsage;
  dup2(STDOUT_FILENO, STDERR_FILENO);
  setvbuf(stdout, nullptr, _IONBF, 0);
  const char* mode = argv[2];
  int result = 0;
  if (std::strcmp(mode, "initialize") == 0) {
    result = KVAPI_Initialize();
  } else if (std::strcmp(mode, "initialize-ex") == 0 && argc > 3) {
    std::vector<unsigned char> table(kTableBytes, kBlankByte);
    result = KVAPI_InitializeEx(table.data(), std::atoi(argv[3]));
  } else if (std::strcmp(mode, "start-pump") == 0 && argc > 4) {
    return StartPump(argv[3], argv[4]);
  } else {
    return kUsage;
  }
  std::printf("result %d\n", result);
  if (result == KVAPI_OK) KVAPI_CyclePowerOnExit();
  return 0;
}
