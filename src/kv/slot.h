// Key slots of a Redis Cluster: which of the 16384 slots a key belongs to (CRC16 of the key,
// or of its hash tag, the text between the first "{" and the next "}" when that text is not
// empty), and which argument of a command is its routing key.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "kv/client.h"

namespace vandrel::kv {

inline constexpr int kSlotCount = 16384;

// CRC16-CCITT (XModem), the checksum the cluster uses.
uint16_t Crc16(std::string_view data);

// The slot of `key`, honouring a hash tag ("{user1}.a" and "{user1}.b" share a slot).
int KeySlot(std::string_view key);

// The position in `args` of the key that routes the command, or 0 when the command names no
// key (PING, INFO, CLUSTER ..., EVAL with no keys) and may go to any node.
size_t RoutingKeyIndex(const Args& args);

}  // namespace vandrel::kv
