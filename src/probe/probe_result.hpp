#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace nimbrel {

// What every probe answers: whole milliseconds, or the error text the page shows.
using ProbeResult = std::expected<std::uint64_t, std::string>;

}  // namespace nimbrel
