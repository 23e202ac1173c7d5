#include "probe/error_text.hpp"

#include <asio/error.hpp>
#include <cstring>

namespace nimbrel {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string error_text(const std::error_code& error) {
  if (error == asio::error::eof) return "early eof";
  const auto& category = error.category();
  if (category == std::system_category() || category == asio::system_category() ||
      category == std::generic_category())
    return os_error_text(error.value());
  return error.message();
}

}  // namespace nimbrel
