// The bus as the library lists it for the host layer (KVLINK_ListReceivers),
// and the host layer's listing made from it (KvHost_ListReceivers): the same
// receivers, and the same reasons when the bus cannot be used. Links the
// shared libraries as a host program does; no pump is started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/host_link.h"
#include "kv_api.h"
#include "kv_host.h"
#include "test_support.h"

namespace kv {
namespace {

constexpr std::size_t kMessageSize = 512;
constexpr char kTwoReceivers[] =
    R"({ "receivers": [ { "serial": "50000021" }, { "serial": "50000022" } ] })";

struct Listed {
  int library;  // KVLINK_ListReceivers
  int host;     // KvHost_ListReceivers
  std::string reason;
  std::string message;
  KvLinkReceiver entries[3];
  KvHostReceiver receivers[3];
  int generators = -1;
};

Listed ListBoth(int max) {
  Listed l{};
  char reason[kMessageSize] = "x";
  char message[kMessageSize] = "x";
  l.library = KVLINK_ListReceivers(l.entries, max, &l.generators, reason, sizeof reason);
  l.host = KvHost_ListReceivers(l.receivers, max, message, sizeof message);
  l.reason = reason;
  l.message = message;
  return l;
}

TEST(BusListing, TheHostLayerListsWhatTheLibraryLists) {
  test::UseScene(kTwoReceivers);
  const Listed all = ListBoth(3);
  ASSERT_EQ(all.library, 2) << all.reason;
  ASSERT_EQ(all.host, 2) << all.message;
  EXPECT_EQ(all.generators, 0);
  EXPECT_EQ(all.message, "");
  for (int k = 0; k < 2; ++k) {
    const std::string serial = k == 0 ? "50000021" : "50000022";
    EXPECT_EQ(all.entries[k].serial, serial);
    EXPECT_EQ(all.entries[k].in_use, 0);
    EXPECT_EQ(all.receivers[k].serial, serial);
    EXPECT_EQ(all.receivers[k].name, "KV receiver " + serial);
    EXPECT_EQ(all.receivers[k].in_use, 0);
  }

  // Room for fewer: the count is the bus's, the entries as many as fit.
  const Listed one = ListBoth(1);
  EXPECT_EQ(one.library, 2);
  EXPECT_EQ(one.host, 2);
  EXPECT_STREQ(one.entries[0].serial, "50000021");
  EXPECT_STREQ(one.receivers[0].serial, "50000021");
}

TEST(BusListing, ABusThatCannotBeUsedIsExplained) {
  const std::string badScene = test::RuntimeDir() + "/not-a-scene.json";
  struct Case {
    const char* usb;
    const char* scene;  // KV_SIM_SCENE, or null for unset
    int library;
    std::string reasonStart;   // KVLINK_ListReceivers' reason
    std::string messageStart;  // KvHost_ListReceivers' message
  } cases[] = {
      {"bogus", nullptr, KVLINK_ERR_NO_BUS, "KV_USB=bogus: unknown USB backend",
       "USB cannot be used: KV_USB=bogus: unknown USB backend"},
      {"sim", badScene.c_str(), KVLINK_ERR_NO_BUS, "scene " + badScene,
       "the virtual receiver cannot start: scene " + badScene},
      {"null", nullptr, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usb);
    setenv("KV_USB", c.usb, 1);
    if (c.scene != nullptr) {
      setenv("KV_SIM_SCENE", c.scene, 1);
    } else {
      unsetenv("KV_SIM_SCENE");
    }
    const Listed l = ListBoth(3);
    EXPECT_EQ(l.library, c.library);
    EXPECT_EQ(l.host, c.library < 0 ? -1 : c.library);
    EXPECT_EQ(l.reason.rfind(c.reasonStart, 0), 0u) << l.reason;
    EXPECT_EQ(l.message.rfind(c.messageStart, 0), 0u) << l.message;
    if (c.library >= 0) {
      EXPECT_EQ(l.reason, "");
      EXPECT_EQ(l.message, "");
    }
  }
  unsetenv("KV_USB");
  unsetenv("KV_SIM_SCENE");
}

TEST(BusListing, ArgumentsOutsideTheirRangeAreRefused) {
  setenv("KV_USB", "null", 1);
  KvLinkReceiver entry;
  EXPECT_EQ(KVLINK_ListReceivers(&entry, -1, nullptr, nullptr, 0), KVAPI_ERR_ARGUMENT);
  EXPECT_EQ(KVLINK_ListReceivers(nullptr, 1, nullptr, nullptr, 0), KVAPI_ERR_ARGUMENT);
  // No room asked for: nothing to write to, the count all the same.
  EXPECT_EQ(KVLINK_ListReceivers(nullptr, 0, nullptr, nullptr, 0), 0);
  unsetenv("KV_USB");
}

}  // namespace
}  // namespace kv
