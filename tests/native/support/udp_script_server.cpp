/*
 * reply_for shapes reply bytes from a query. UdpScriptServer receives on one socket on its own io
 * thread and calls the script for each datagram. It then sends the scripted datagrams one by one,
 * each after its delay, through a timer of its own, from the main socket or from a second socket
 * on the same address. The next receive is armed at once, so sending for one query overlaps the
 * receipt of later ones.
 */
#include "support/udp_script_server.hpp"

#include <asio/steady_timer.hpp>
#include <memory>

namespace nimbrel::testing {

// Copies at most size bytes and pads the rest with zeros: a 12-byte query with size 29 gives 12
// copied bytes and 17 zeros. wrong_id flips the ID's second byte.
std::vector<std::uint8_t> reply_for(const std::vector<std::uint8_t>& query, std::size_t size, bool wrong_id) {
  std::vector<std::uint8_t> reply(size, 0);
  for (std::size_t i = 0; i < size && i < query.size(); ++i) reply[i] = query[i];
  if (size > 2) reply[2] |= 0x80;  // QR: a response
  if (wrong_id && size > 1) reply[1] ^= 0xFF;
  return reply;
}

// Members are built in declaration order. other_socket_ takes socket_'s address with port 0, and
// port_ reads the bound port, which is the actual one even when 0 was asked for.
UdpScriptServer::UdpScriptServer(const std::string& address, std::uint16_t port, UdpScript script)
    : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), port)),
      other_socket_(io_, asio::ip::udp::endpoint(socket_.local_endpoint().address(), 0)),
      script_(std::move(script)),
      port_(socket_.local_endpoint().port()),
      buffer_(65536) {
  receive_next();
  thread_ = std::thread([this] { io_.run(); });
}

UdpScriptServer::~UdpScriptServer() {
  io_.stop();
  thread_.join();
}

void UdpScriptServer::receive_next() {
  // buffer_ and peer_ are shared across receives, so the handler copies both before arming the
  // next receive.
  socket_.async_receive_from(asio::buffer(buffer_), peer_, [this](std::error_code error, std::size_t size) {
    if (error) return;
    ++queries_;
    const std::vector<std::uint8_t> query(buffer_.begin(), buffer_.begin() + static_cast<long>(size));
    auto datagrams = std::make_shared<std::vector<ScriptedDatagram>>(script_(query));
    auto timer = std::make_shared<asio::steady_timer>(io_);
    auto peer = peer_;
    // Send the datagrams one after another, each after its delay.
    auto send_from = std::make_shared<std::function<void(std::size_t)>>();
    *send_from = [this, datagrams, timer, peer, send_from](std::size_t index) {
      if (index >= datagrams->size()) {
        *send_from = nullptr;  // break the cycle
        return;
      }
      timer->expires_after((*datagrams)[index].delay);
      timer->async_wait([this, datagrams, peer, send_from, index](std::error_code wait_error) {
        if (wait_error) return;
        std::error_code ignored;
        const ScriptedDatagram& datagram = (*datagrams)[index];
        (datagram.from_another_port ? other_socket_ : socket_).send_to(asio::buffer(datagram.bytes), peer, 0, ignored);
        (*send_from)(index + 1);
      });
    };
    (*send_from)(0);
    // Armed right away, without waiting for the scripted datagrams.
    receive_next();
  });
}

}  // namespace nimbrel::testing
