/*
 * Finds which argument of a command is its key and reduces a key to its cluster slot.
 * RoutingKeyIndex returns 0, the position of the command name, to mean "no key", so callers must
 * test for it before passing an argument to KeySlot. The CRC table is built at compile time and
 * needs no locking.
 */
#include "kv/slot.h"

#include <array>
#include <charconv>
#include <string>

namespace vandrel::kv {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr std::array<uint16_t, 256> kTable = MakeTable();

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

uint16_t Crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char byte : data) {
    // The register's high byte, mixed with the input byte, picks the table entry; starting from 0,
    // "a" picks entry 0x61.
    crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ byte) & 0xff]);
  }
  return crc;
}

int KeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    // For "foo{{bar}}" open is 3 and close is 8, so "{bar" is hashed; "{}x" has an empty tag and
    // is hashed whole.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  // The mask equals a modulo only because kSlotCount is a power of two; it keeps the low 14 bits.
  return Crc16(key) & (kSlotCount - 1);
}

size_t RoutingKeyIndex(const Args& args) {
  if (args.size() < 2) return 0;
  const std::string name = Upper(args[0]);
  // Commands that address the server rather than a key.
  static constexpr std::string_view kKeyless[] = {
      "PING",     "ECHO",     "INFO",    "CLUSTER", "COMMAND",  "CONFIG",    "CLIENT",    "DBSIZE",
      "FLUSHALL", "FLUSHDB",  "TIME",    "SCRIPT",  "FUNCTION", "AUTH",      "HELLO",     "SELECT",
      "MULTI",    "EXEC",     "DISCARD", "ASKING",  "READONLY", "READWRITE", "RANDOMKEY", "SCAN",
      "KEYS",     "LASTSAVE", "MEMORY",  "SLOWLOG", "LATENCY",  "PUBLISH",   "WAIT"};
  for (std::string_view k : kKeyless) {
    if (name == k) return 0;
  }
  // Scripts name their keys after the key count.
  if (name == "EVAL" || name == "EVALSHA" || name == "EVAL_RO" || name == "EVALSHA_RO" ||
      name == "FCALL" || name == "FCALL_RO") {
    // The first key sits at index 3, after name, script and count, so fewer than four arguments
    // hold none.
    if (args.size() < 4) return 0;
    int numkeys = 0;
    const std::string& n = args[2];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), numkeys);
    return (ec == std::errc() && numkeys > 0) ? 3 : 0;
  }
  return 1;
}

}  // namespace vandrel::kv
