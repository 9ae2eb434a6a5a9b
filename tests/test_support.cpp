#include "test_support.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

namespace kv::test {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Split(const std::string& text, const std::string& by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size()) {
    parts.push_back(text.substr(at, next - at));
  }
  parts.push_back(text.substr(at));
  return parts;
}

std::string UseScene(const std::string& json) {
  const std::string scene = RuntimeDir() + "/scene.json";
  std::ofstream(scene) << json;
  setenv("KV_SIM_SCENE", scene.c_str(), 1);
  setenv("KV_USB", "sim", 1);
  return scene;
}

}  // namespace kv::test
