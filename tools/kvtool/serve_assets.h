// The page of `kvtool serve`, built into kvtool from tools/kvtool/web/ (see
// web/embed.cmake) so that nothing is read from disk or the network at run time.
#pragma once

#include <cstddef>

namespace kvtool {

struct WebAsset {
  const char* path;  // as requested: "/", "/app.js", ...
  const char* contentType;
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace kvtool
