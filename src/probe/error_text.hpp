#pragma once
// How system and library errors are shown in the probes' error texts.
#include <string>
#include <system_error>

struct ssl_st;

namespace nimbrel {

// An operating-system error: its message followed by " (os error N)", for example
// "Connection refused (os error 111)". The end of a stream before the expected bytes is
// "early eof"; other library errors show their own message.
std::string error_text(const std::error_code& error);

// The operating-system error for errno value code, shown as above.
std::string os_error_text(int code);

// An error of a TLS stream (asio::ssl over OpenSSL) shown the same way: a stream that ends without
// the peer's close_notify is "early eof" like a plain one; an OpenSSL error shows its reason, and a
// certificate that did not verify says why, for example "certificate verify failed: hostname
// mismatch". ssl is the connection's handle (for the verification result), or null.
std::string tls_error_text(const std::error_code& error, const ssl_st* ssl);

}  // namespace nimbrel
