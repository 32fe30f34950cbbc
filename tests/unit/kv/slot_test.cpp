#include "kv/slot.h"

#include <gtest/gtest.h>

namespace vandrel::kv {
namespace {

TEST(SlotTest, ChecksumAndSlotsMatchTheCluster) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // the check value of CRC16-XModem
  struct Case {
    std::string_view key;
    int slot;
  };
  // Slots as the cluster computes them (CLUSTER KEYSLOT).
  const Case cases[] = {
      {"foo", 12182},
      {"bar", 5061},
      {"", 0},
      {"authToken", 16236},
      {"{user1000}.following", 3443},  // the hash tag alone: the slot of "user1000"
      {"{user1000}.followers", 3443},
      {"foo{}{bar}", 8363},     // an empty tag does not count: the whole key
      {"foo{{bar}}zap", 4015},  // the tag runs to the first "}": "{bar"
      {"foo{bar}{zap}", 5061},  // only the first tag counts: "bar"
      {"{bar", 4015},           // never closed: the whole key
  };
  for (const Case& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

TEST(SlotTest, RoutingKeyOfACommand) {
  struct Case {
    Args args;
    size_t index;
  };
  const Case cases[] = {
      {{"GET", "k"}, 1},
      {{"hget", "authToken", "p"}, 1},
      {{"PING"}, 0},
      {{"ping", "hello"}, 0},
      {{"CLUSTER", "SLOTS"}, 0},
      {{"EVAL", "return 1", "1", "k"}, 3},
      {{"EVAL", "return 1", "0"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(RoutingKeyIndex(c.args), c.index) << c.args[0];
}

}  // namespace
}  // namespace vandrel::kv
