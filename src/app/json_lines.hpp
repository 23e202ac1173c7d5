#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace nimbrel {

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of failing.
template <typename Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nimbrel
