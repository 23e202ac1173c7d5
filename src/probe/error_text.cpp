/*
 * Turns system, asio and OpenSSL error codes into the probes' error texts. tls_error_text deals
 * with the TLS-specific cases and passes any other error to error_text, which sends codes of the
 * system and generic categories to os_error_text.
 */
#include "probe/error_text.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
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

std::string tls_error_text(const std::error_code& error, const ssl_st* ssl) {
  // A TLS stream that ends without the peer's close_notify reads the same as a plain end of
  // stream.
  if (error == asio::ssl::error::stream_truncated) return "early eof";
  if (error.category() != asio::error::get_ssl_category()) return error_text(error);
  // For the ssl category the value is the packed OpenSSL error code, so ERR_GET_LIB and
  // ERR_GET_REASON can split it.
  const unsigned long code = static_cast<unsigned long>(error.value());
  const char* reason = ERR_reason_error_string(code);
  std::string text = reason ? reason : error.message();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl) {
    // The reason is added only for a failed certificate check with a handle given; X509_V_OK adds
    // nothing.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace nimbrel
