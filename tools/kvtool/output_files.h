// Output files: checked before a receiver is started, so that a run never
// measures for minutes and only then finds that it cannot write its result.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// Empty when `path` can be written (a file that did not exist is created to
// try and removed again), else the reason. A folder, a pipe or a socket is
// refused; so is a name that ends in '/'.
std::string CheckWritable(const std::string& path);

// Empty when `path` is a regular file that can be read, else the reason. Never
// blocks (a named pipe is refused, not waited on).
std::string CheckReadable(const std::string& path);

// kExitOk when every path that is not empty can be written; otherwise says
// why and returns kExitFile.
int CheckOutputs(const std::vector<std::string>& paths);

}  // namespace kvtool
