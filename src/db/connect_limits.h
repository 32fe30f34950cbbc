// ConnectLimits: the time limits every database connection of the service works under, the
// table write's pools and the inspection endpoints' short-lived handles alike. A peer that
// accepts a connection and then says nothing (a frozen host, a fail-over, a firewall that drops
// packets) costs a caller at most one of these limits.
//
// Thread safety: a plain value, copied freely.
#pragma once

#include <chrono>

namespace vandrel::db {

inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultStatementTimeout{30};

struct ConnectLimits {
  // Longest wait to open a connection: TCP, TLS, log-in and the first check together.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Longest wait for one statement's or catalog query's answer (and for sending it).
  std::chrono::milliseconds statement_timeout = kDefaultStatementTimeout;
};

}  // namespace vandrel::db
