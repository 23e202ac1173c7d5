#pragma once
#include <chrono>
#include <cstdint>

namespace nimbrel {

// The timeoutMs argument as a duration. Any whole number is accepted; one so large that it would
// overflow the clock's arithmetic waits for a century instead, which is as good as forever.
inline std::chrono::milliseconds timeout_duration(std::uint64_t timeout_ms) {
  constexpr std::uint64_t century_ms = 100ull * 365 * 24 * 3600 * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms < century_ms ? timeout_ms : century_ms));
}

}  // namespace nimbrel
