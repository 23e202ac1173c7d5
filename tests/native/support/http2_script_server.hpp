#pragma once
// An HTTP/2 server of the tests' own (TLS on 127.0.0.1, "h2" chosen by ALPN) that answers each
// request with scripted frames, to play the DNS-over-HTTPS servers that send GOAWAY, reset streams
// or stop halfway through a response. It speaks just enough of the protocol for that: both
// prefaces, SETTINGS and PING acknowledgements, and a request's HEADERS and DATA frames; what it
// sends back are the script's frames as they stand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_pki.hpp"

namespace nimbrel::testing {

struct Http2Step {
  std::chrono::milliseconds delay{0};  // after the previous step (or the end of the request)
  std::vector<std::uint8_t> frames;    // written as they are
  bool close = false;                  // then end the connection (no TLS close_notify)
};

// Given the request's body (the DNS query), its stream id and its number on the connection (0 for
// the first), the steps to take. An empty list leaves the stream unanswered.
using Http2Script =
    std::function<std::vector<Http2Step>(const std::vector<std::uint8_t>& body, std::uint32_t stream, int index)>;

// Frames for the scripts. The response headers are ":status: 200" alone (HPACK static entry).
std::vector<std::uint8_t> h2_status_200(std::uint32_t stream);
std::vector<std::uint8_t> h2_data(std::uint32_t stream, const std::vector<std::uint8_t>& body, bool end_stream = true);
std::vector<std::uint8_t> h2_goaway(std::uint32_t last_stream, std::uint32_t error_code = 0);
std::vector<std::uint8_t> h2_rst_stream(std::uint32_t stream, std::uint32_t error_code);

class Http2ScriptServer {
 public:
  Http2ScriptServer(Http2Script script, const CertifiedKey& identity);
  ~Http2ScriptServer();
  Http2ScriptServer(const Http2ScriptServer&) = delete;
  Http2ScriptServer& operator=(const Http2ScriptServer&) = delete;

  std::string url(std::string_view path) const;  // https://127.0.0.1:PORT + path
  int connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::testing
