#pragma once
// How system and library errors are shown in the probes' error texts.
#include <string>
#include <system_error>

namespace nimbrel {

// An operating-system error: its message followed by " (os error N)", for example
// "Connection refused (os error 111)". The end of a stream before the expected bytes is
// "early eof"; other library errors show their own message.
std::string error_text(const std::error_code& error);

// The operating-system error for errno value code, shown as above.
std::string os_error_text(int code);

}  // namespace nimbrel
