// The udev rules that open the receiver to its user: they must match the
// receiver and its tracking generator, and nothing else of the chip vendor.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace kv {
namespace {

// One line of the rules file reduced to what the test needs: the conditions to evaluate, and the
// raw text for checks and failure messages.
struct Rule {
  std::map<std::string, std::string> matches;  // key -> pattern, from KEY=="pattern"
  std::string line;
};

// Reads the rules file line by line, skipping empty lines and comment lines. Only the ==
// conditions are collected; assignments such as TAG+= stay visible in Rule::line alone.
std::vector<Rule> ReadRules() {
  std::vector<Rule> rules;
  std::ifstream in(KV_UDEV_RULES);
  const std::regex match(R"re(([A-Za-z]+(\{[A-Za-z_]+\})?)=="([^"]*)")re");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    rule.line = line;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), match);
         it != std::sregex_iterator(); ++it) {
      // Group 1 is the whole key with its braces, group 3 the text between the quotes, so
      // ATTR{idProduct}=="6010" is stored as ATTR{idProduct} -> 6010. A key repeated on one line
      // keeps its last pattern.
      rule.matches[(*it)[1]] = (*it)[3];
    }
    rules.push_back(rule);
  }
  return rules;
}

// udev's matching: alternatives split by '|', each a shell glob.
bool Matches(const std::string& pattern, const std::string& value) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', start);
    // On the last alternative bar is npos, and substr cuts the huge count down to the rest of the
    // string. For "6001|6010" and the value 6010, the first pass tries 6001, then start becomes 5
    // and the second tries 6010.
    const std::string one = pattern.substr(start, bar - start);
    if (fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
    if (bar == std::string::npos) return false;
    start = bar + 1;
  }
}

struct Device {
  const char* what;
  std::string vendor, product, productString;
  bool opened;
};

TEST(UdevRules, OpenTheReceiverAndGeneratorAndNoOtherDeviceOfTheVendor) {
  const std::vector<Rule> rules = ReadRules();
  // A file that cannot be opened also ends up here, as an empty list.
  ASSERT_FALSE(rules.empty());
  for (const Rule& rule : rules) {
    EXPECT_NE(rule.line.find("TAG+=\"uaccess\""), std::string::npos) << rule.line;
    EXPECT_EQ(rule.matches.count("ATTR{product}"), 1u) << "a rule for every device of the chip: "
                                                       << rule.line;
  }
  const Device devices[] = {
      {"receiver", "0403", "6010", "Kelvane Scan", true},
      {"tracking generator", "0403", "6001", "Kelvane GenT 1", true},
      {"serial adapter", "0403", "6001", "USB Serial Port", false},
      {"14-character adapter", "0403", "6001", "Serial Cable A", false},
      {"dual adapter", "0403", "6010", "Dual Serial HS", false},
      {"generator-like name on a dual chip", "0403", "6010", "Kelvane GenT 1", false},
      {"other vendor", "1d6b", "6010", "Kelvane Scan", false},
  };
  for (const Device& d : devices) {
    bool opened = false;
    for (const Rule& rule : rules) {
      // Conditions within a rule are joined by "and", the rules by "or". A rule without conditions
      // would match every device, which the ATTR{product} check above reports.
      bool all = true;
      const std::map<std::string, std::string> attributes = {
          {"ATTR{idVendor}", d.vendor}, {"ATTR{idProduct}", d.product},
          {"ATTR{product}", d.productString}, {"SUBSYSTEM", "usb"}, {"ENV{DEVTYPE}", "usb_device"}};
      for (const auto& [key, pattern] : rule.matches) {
        const auto value = attributes.find(key);
        // A key missing from the table above fails the rule, and the end test must come before
        // value is dereferenced.
        all = all && value != attributes.end() && Matches(pattern, value->second);
      }
      opened = opened || all;
    }
    EXPECT_EQ(opened, d.opened) << d.what;
  }
}

}  // namespace
}  // namespace kv
