// A delayed link for the test lab: holds every packet that iptables queues to it (NFQUEUE) for
// the delay configured for the packet's IPv4 destination, then lets it go on, in arrival order.
//
//   lab-delayer --queue FIRST-LAST --ready-file PATH ADDR:MS...
//
// Binds the first free queue number of the range (starting at a random point, so parallel labs
// rarely collide; the kernel refuses a number that is already bound), writes "queue N" and
// "realtime yes|no" to the ready file, and serves until SIGTERM or SIGINT. Then it lets every
// held packet go at once and prints how late the releases were against their due time.
//
// One thread does everything: the netlink socket, a timerfd armed just before the earliest due
// release and a signalfd, in one poll loop; the last stretch to a release is waited out on the
// clock. The verdicts go out on the same socket the packets came from, so nothing is shared
// between threads. The precision comes from that, the real-time policy (taken when the system
// allows it), a timer slack of 1 ns and memory locked against page faults.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Nanos = std::int64_t;

constexpr int realtime_priority = 20;        // above the lab's real-time servers and probes (10)
constexpr std::uint32_t queue_length = 16384;  // packets the kernel holds for us before dropping
constexpr unsigned receive_buffer = 8u << 20;
// A timer wakes us tens of microseconds late, hundreds when the machine is busy; so it wakes us
// this much early, and the rest is waited out on the clock.
constexpr Nanos early_wake = 150'000;

Nanos now_nanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return Nanos{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct HeldPacket {
  std::uint32_t id;
  Nanos due;
};

// Every packet toward one address waits the same time, so its queue is in due order as well as
// in arrival order: releasing from the front keeps the order of the link.
struct Link {
  in_addr_t address;  // network byte order
  Nanos delay;
  std::deque<HeldPacket> held;
};

// How late the packets went on against their due time, as counts per bucket: printed at the
// end, so that a figure that misses its expected value can be told from a link that was late.
class Lateness {
 public:
  void add(Nanos late_by) {
    std::size_t bucket = 0;
    while (bucket < bucket_limits_us.size() && late_by >= bucket_limits_us[bucket] * 1000) ++bucket;
    ++counts_[bucket];
    ++released_;
    total_ += late_by;
    worst_ = std::max(worst_, late_by);
  }

  std::string summary() const {
    std::string text = std::to_string(released_) + " packets held";
    if (released_ == 0) return text;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, ", late by mean %.1f us, worst %.1f us;", total_ / 1e3 / released_,
                  worst_ / 1e3);
    text += numbers;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      text += i + 1 < counts_.size() ? " <" + std::to_string(bucket_limits_us[i]) + "us: "
                                     : " >=" + std::to_string(bucket_limits_us.back()) + "us: ";
      text += std::to_string(counts_[i]);
    }
    return text;
  }

 private:
  static constexpr std::array<Nanos, 6> bucket_limits_us = {10, 20, 50, 100, 200, 1000};
  std::array<std::uint64_t, bucket_limits_us.size() + 1> counts_{};
  std::uint64_t released_ = 0;
  Nanos total_ = 0;
  Nanos worst_ = 0;
};

struct Options {
  unsigned first_queue = 0, last_queue = 0;
  std::string ready_file;
  std::vector<Link> links;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lab-delayer: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void usage() { fail("usage: lab-delayer --queue FIRST-LAST --ready-file PATH ADDR:MS..."); }

unsigned parse_number(const std::string& text, unsigned limit) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) usage();
  unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value > limit) usage();
  return value;
}

Link parse_link(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) usage();
  Link link{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &link.address) != 1) usage();
  link.delay = Nanos{parse_number(text.substr(colon + 1), 3'600'000)} * 1'000'000;
  return link;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queue" && i + 1 < argc) {
      const std::string range = argv[++i];
      const auto dash = range.find('-');
      if (dash == std::string::npos) usage();
      options.first_queue = parse_number(range.substr(0, dash), 65535);
      options.last_queue = parse_number(range.substr(dash + 1), 65535);
      if (options.first_queue > options.last_queue) usage();
    } else if (arg == "--ready-file" && i + 1 < argc) {
      options.ready_file = argv[++i];
    } else {
      options.links.push_back(parse_link(arg));
    }
  }
  if (options.ready_file.empty() || options.links.empty() || options.last_queue == 0) usage();
  return options;
}

bool take_realtime_policy() {
  sched_param param{};
  param.sched_priority = realtime_priority;
  const bool realtime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  prctl(PR_SET_TIMERSLACK, 1UL);
  mlockall(MCL_CURRENT | MCL_FUTURE);  // best effort: a page fault costs more than the precision we want
  return realtime;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class Delayer {
 public:
  explicit Delayer(Options options) : options_(std::move(options)) {}

  // Opens the netlink handle and binds a free queue of the range; returns its number.
  unsigned bind_queue() {
    handle_ = nfq_open();
    if (handle_ == nullptr) fail(std::string("nfq_open: ") + std::strerror(errno));
    const unsigned span = options_.last_queue - options_.first_queue + 1;
    const unsigned offset = std::random_device{}() % span;
    for (unsigned i = 0; i < span && queue_ == nullptr; ++i) {
      number_ = options_.first_queue + (offset + i) % span;
      queue_ = nfq_create_queue(handle_, static_cast<std::uint16_t>(number_), &Delayer::on_packet, this);
    }
    if (queue_ == nullptr) fail("no free queue number in the range");
    // Only the IPv4 header is needed: the destination decides the delay.
    if (nfq_set_mode(queue_, NFQNL_COPY_PACKET, 20) < 0) fail("nfq_set_mode failed");
    nfq_set_queue_maxlen(queue_, queue_length);
    // Large segments stay whole: they are only held, never changed.
    nfq_set_queue_flags(queue_, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    nfnl_rcvbufsiz(nfq_nfnlh(handle_), receive_buffer);
    return number_;
  }

  void run() {
    const int netlink = nfq_fd(handle_);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const sigset_t stop = stop_signals();
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (timer_ < 0 || signals < 0) fail(std::string("timerfd/signalfd: ") + std::strerror(errno));
    for (;;) {
      pollfd fds[3] = {{netlink, POLLIN, 0}, {timer_, POLLIN, 0}, {signals, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        fail(std::string("poll: ") + std::strerror(errno));
      }
      if (fds[0].revents & POLLIN) receive_all(netlink);
      if (fds[1].revents & POLLIN) {
        std::uint64_t expirations = 0;
        [[maybe_unused]] auto ignored = read(timer_, &expirations, sizeof expirations);
      }
      release_due(now_nanos());
      release_close_ones(netlink);
      if (fds[2].revents & POLLIN) break;
      arm_timer();
    }
    release_due(INT64_MAX);  // everything goes at once; the link is being taken down
    nfq_destroy_queue(queue_);
    nfq_close(handle_);
    report();
  }

 private:
  static int on_packet(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
    static_cast<Delayer*>(self)->hold(data);
    return 0;
  }

  void hold(nfq_data* data) {
    const Nanos arrived = now_nanos();
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return;
    const std::uint32_t id = ntohl(header->packet_id);
    unsigned char* payload = nullptr;
    const int length = nfq_get_payload(data, &payload);
    Link* link = nullptr;
    if (length >= 20 && (payload[0] >> 4) == 4) {
      in_addr_t destination;
      std::memcpy(&destination, payload + 16, sizeof destination);
      for (auto& l : options_.links)
        if (l.address == destination) link = &l;
    }
    if (link == nullptr) {
      verdict(id);  // not ours to delay
      return;
    }
    link->held.push_back({id, arrived + link->delay});
  }

  void receive_all(int netlink) {
    for (;;) {
      const ssize_t n = recv(netlink, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n > 0) {
        nfq_handle_packet(handle_, buffer_.data(), static_cast<int>(n));
        continue;
      }
      if (n < 0 && errno == ENOBUFS) {
        std::fprintf(stderr, "lab-delayer: queue messages lost (receive buffer full)\n");
        continue;
      }
      return;  // EAGAIN: drained
    }
  }

  Link* earliest() {
    Link* first = nullptr;
    for (auto& link : options_.links)
      if (!link.held.empty() && (first == nullptr || link.held.front().due < first->held.front().due)) first = &link;
    return first;
  }

  void release_due(Nanos until) {
    while (Link* link = earliest()) {
      const HeldPacket packet = link->held.front();
      if (packet.due > until) return;
      link->held.pop_front();
      if (until != INT64_MAX) lateness_.add(now_nanos() - packet.due);
      verdict(packet.id);
    }
  }

  // Waits on the clock for releases due within early_wake, still taking packets in meanwhile.
  void release_close_ones(int netlink) {
    while (const Link* link = earliest()) {
      if (link->held.front().due - now_nanos() > early_wake) return;
      receive_all(netlink);
      release_due(now_nanos());
    }
  }

  void verdict(std::uint32_t id) {
    if (nfq_set_verdict(queue_, id, NF_ACCEPT, 0, nullptr) < 0)
      std::fprintf(stderr, "lab-delayer: verdict for packet %u failed: %s\n", id, std::strerror(errno));
  }

  void arm_timer() {
    itimerspec when{};  // all zero: disarmed
    if (const Link* link = earliest()) {
      const Nanos due = link->held.front().due - early_wake;
      when.it_value.tv_sec = due / 1'000'000'000;
      when.it_value.tv_nsec = due % 1'000'000'000;
    }
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  void report() const {
    std::fprintf(stderr, "lab-delayer: queue %u: %s\n", number_, lateness_.summary().c_str());
  }

  Options options_;
  nfq_handle* handle_ = nullptr;
  nfq_q_handle* queue_ = nullptr;
  unsigned number_ = 0;
  int timer_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);  // one netlink datagram
  Lateness lateness_;
};

void write_ready_file(const std::string& path, unsigned queue, bool realtime) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial);
    out << "queue " << queue << "\nrealtime " << (realtime ? "yes" : "no") << "\n";
    if (!out) fail("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) fail("cannot rename " + partial);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // Blocked before anything can send them, so that they reach the signalfd only.
  const sigset_t stop = stop_signals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  const std::string ready_file = options.ready_file;
  const bool realtime = take_realtime_policy();
  Delayer delayer(std::move(options));
  const unsigned queue = delayer.bind_queue();
  write_ready_file(ready_file, queue, realtime);
  delayer.run();
  return 0;
}
