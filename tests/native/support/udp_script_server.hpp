#pragma once
// A UDP DNS server of the tests' own that answers each query with a scripted list of datagrams,
// to play the misbehaving servers the probe must survive.
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

struct ScriptedDatagram {
  std::chrono::milliseconds delay{0};  // after the previous datagram (or the query)
  std::vector<std::uint8_t> bytes;
  bool from_another_port = false;  // sent from a second socket of the server's address
};

// Given the query, the datagrams to send back in order.
using UdpScript = std::function<std::vector<ScriptedDatagram>(const std::vector<std::uint8_t>& query)>;

// A reply of `size` bytes that echoes the query's ID (or flips it when wrong_id) with QR set.
std::vector<std::uint8_t> reply_for(const std::vector<std::uint8_t>& query, std::size_t size, bool wrong_id = false);

class UdpScriptServer {
 public:
  UdpScriptServer(const std::string& address, std::uint16_t port, UdpScript script);
  ~UdpScriptServer();
  std::uint16_t port() const { return port_; }
  int queries_seen() const { return queries_.load(); }

 private:
  void receive_next();
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::socket other_socket_;
  UdpScript script_;
  std::uint16_t port_;
  std::atomic<int> queries_{0};
  std::vector<std::uint8_t> buffer_;
  asio::ip::udp::endpoint peer_;
  std::thread thread_;
};

}  // namespace nimbrel::testing
