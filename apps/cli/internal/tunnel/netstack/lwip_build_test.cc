// The stack's own lwIP build (cmake/lwip.cmake with lwip/lwipopts.h, its
// hooks and its patches), driven directly through lwIP's raw API: what one
// connection may queue, and what lwIP makes of segments no honest peer sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/netstack/stack_state.h"
#include "tunnel/netstack/testing.h"

extern char** environ;

namespace zorvan::tunnel::netstack {
namespace {

// What an interface sent, packet by packet.
using Sent = std::vector<std::vector<uint8_t>>;

err_t Capture(netif* n, pbuf* p) {
  std::vector<uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  static_cast<Sent*>(n->state)->push_back(std::move(packet));
  return ERR_OK;
}
err_t Capture4(netif* n, pbuf* p, const ip4_addr_t*) { return Capture(n, p); }
err_t Capture6(netif* n, pbuf* p, const ip6_addr_t*) { return Capture(n, p); }
err_t InitCapture(netif* n) {
  n->mtu = 1420;
  n->output = Capture4;
  n->output_ip6 = Capture6;
  return ERR_OK;
}

// The two ends of the connections below, in either family.
struct Ends {
  const char* name;
  u8_t type;
  const char* ours;
  const char* far;
  uint16_t floor;  // the least data per segment a far end may impose
};
const Ends kV4{"IPv4", IPADDR_TYPE_V4, "10.77.0.1", "10.77.0.2", 536};
const Ends kV6{"IPv6", IPADDR_TYPE_V6, "fd77::1", "fd77::2", 1220};
void PrintTo(const Ends& e, std::ostream* os) { *os << e.name; }

// lwIP on an interface at 10.77.0.1/24 and fd77::1 whose packets are kept and
// never answered, with the core lock held for the test.
class LwipBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureStack();
    core_.emplace();
    ip_addr_t v4, v6;
    ASSERT_TRUE(ParseIP(kV4.ours, &v4) && ParseIP(kV6.ours, &v6));
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 0);  // so that lwIP routes to the far end through it
    ip4_addr_set_zero(&gw);
    ASSERT_NE(netif_add(&nif_, ip_2_ip4(&v4), &mask, &gw, &sent_, InitCapture, ip_input), nullptr);
    added_ = true;
    netif_ip6_addr_set(&nif_, 0, ip_2_ip6(&v6));
    netif_ip6_addr_set_state(&nif_, 0, IP6_ADDR_PREFERRED);
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
  }
  void TearDown() override {
    for (tcp_pcb* pcb : pcbs_) tcp_abort(pcb);
    if (added_) netif_remove(&nif_);
    core_.reset();
  }

  // A connection to the far end's port 22 that has sent its SYN (or nullptr).
  tcp_pcb* Dial(const Ends& ends = kV4) {
    tcp_pcb* pcb = tcp_new_ip_type(ends.type);
    ip_addr_t far;
    if (pcb == nullptr || !ParseIP(ends.far, &far)) return nullptr;
    pcbs_.push_back(pcb);
    tcp_bind_netif(pcb, &nif_);
    if (tcp_connect(pcb, &far, 22, nullptr) != ERR_OK) return nullptr;
    return pcb;
  }

  // Hands lwIP a packet that ends exactly where readable memory ends, as a
  // packet of that length does in a buffer of its own: reading a byte past
  // it faults whatever the build.
  void Deliver(const std::vector<uint8_t>& packet) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_LE(packet.size(), page);
    void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(mem);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    uint8_t* at = base + page - packet.size();
    std::memcpy(at, packet.data(), packet.size());
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_REF);
    ASSERT_NE(p, nullptr);
    p->payload = at;
    nif_.input(p, &nif_);
    munmap(mem, 2 * page);
  }

  // The data sizes of the segments sent so far.
  std::vector<size_t> DataSizes() const {
    std::vector<size_t> sizes;
    for (const auto& packet : sent_) {
      const auto tcp = TcpOf(packet);
      if (tcp && tcp->payload > 0) sizes.push_back(tcp->payload);
    }
    return sizes;
  }

  netif nif_{};
  Sent sent_;

 private:
  std::optional<CoreLock> core_;
  bool added_ = false;
  std::vector<tcp_pcb*> pcbs_;
};

// A segment from the far end's port 22 to the connection, acknowledging all
// it sent, with the given flags and options (a multiple of 4 bytes) and its
// lengths and checksums set.
std::vector<uint8_t> FromFar(const tcp_pcb* pcb, uint8_t flags, uint32_t seq, uint16_t window,
                             std::span<const uint8_t> options) {
  const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
  std::vector<uint8_t> p;
  if (IP_IS_V6_VAL(pcb->remote_ip)) {
    p = {0x60, 0, 0, 0, 0, 20, IPPROTO_TCP, 64};
    for (const ip_addr_t* a : {&pcb->remote_ip, &pcb->local_ip}) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr);
      p.insert(p.end(), bytes, bytes + 16);
    }
  } else {
    p = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0};
    for (const ip_addr_t* a : {&pcb->remote_ip, &pcb->local_ip}) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr);
      p.insert(p.end(), bytes, bytes + 4);
    }
  }
  const size_t tcp_at = p.size();
  const uint16_t port = pcb->local_port;
  const uint32_t ack = pcb->snd_nxt;
  p.insert(p.end(), {0, 22, b(port, 8), b(port, 0), b(seq, 24), b(seq, 16), b(seq, 8), b(seq, 0), b(ack, 24),
                     b(ack, 16), b(ack, 8), b(ack, 0), 0x50, flags, b(window, 8), b(window, 0), 0, 0, 0, 0});
  EXPECT_TRUE(AppendTcpOptions(p, tcp_at, options));
  return p;
}

constexpr uint32_t kFarIss = 7000;

// Debian's packaged build queues at most 180 segments per connection (about
// 250 KB at the tunnel's MTU): far below what a long path needs in flight.
TEST_F(LwipBuild, SendQueueHoldsFarMoreThanDebiansDefault) {
  constexpr int kSegments = 3000;
  tcp_pcb* pcb = Dial();
  ASSERT_NE(pcb, nullptr);
  // Data written before the connection is set up waits in the queue.
  pcb->snd_buf = kSegments * pcb->mss;
  std::vector<uint8_t> segment(pcb->mss, 'z');
  int written = 0;
  while (written < kSegments &&
         tcp_write(pcb, segment.data(), static_cast<u16_t>(segment.size()), TCP_WRITE_FLAG_COPY) == ERR_OK) {
    written++;
  }
  EXPECT_EQ(written, kSegments);
  EXPECT_GE(tcp_sndqueuelen(pcb), kSegments);
  EXPECT_EQ(tcp_sndbuf(pcb), 0u);
}

// The options end in a kind that needs a length byte after it. The segment
// has no data, so that byte would lie past the packet: the options are read
// no further, and the segment is otherwise handled as usual (here, a SYN-ACK
// that sets the connection up).
TEST_F(LwipBuild, OptionKindInTheLastByteIsNotReadPast) {
  for (uint8_t kind : {2 /* MSS */, 3 /* window scale */, 4 /* SACK permitted */, 30 /* unknown */}) {
    SCOPED_TRACE(static_cast<int>(kind));
    tcp_pcb* pcb = Dial();
    ASSERT_NE(pcb, nullptr);
    const uint8_t options[] = {1, 1, 1, 1, 1, 1, 1, kind};
    const auto synack = FromFar(pcb, TCP_SYN | TCP_ACK, kFarIss, 0xffff, options);
    ASSERT_EQ(synack.size(), 48u);
    Deliver(synack);
    EXPECT_EQ(pcb->state, ESTABLISHED);
    EXPECT_EQ(pcb->rcv_nxt, kFarIss + 1);
  }
}

// What a far end announces cannot make the segments sent to it smaller than
// the floor of their family: an MSS below it in its SYN-ACK, a window that
// stays tiny, or an MSS option after the handshake (where it has no meaning).
struct SmallSegmentCase {
  const char* name;
  uint16_t syn_mss;    // in the SYN-ACK
  int window_percent;  // of the floor, announced throughout; 0 for 65535
  uint16_t later_mss;  // in an acknowledgement after the handshake, or 0
  bool floor_sized;    // whether segments are of the floor's size, not the full MSS
};
class LwipSegmentFloor : public LwipBuild, public ::testing::WithParamInterface<Ends> {};

TEST_P(LwipSegmentFloor, FarEndCannotShrinkSegmentsBelowTheFloor) {
  const Ends& ends = GetParam();
  const SmallSegmentCase cases[] = {
      {"MSS 1 in the SYN-ACK", 1, 0, 0, true},
      {"a window of 120 % of the floor", 1460, 120, 0, true},
      {"MSS 1 after the handshake", 1460, 0, 1, false},
  };
  const auto mss_option = [](uint16_t mss) {
    return std::vector<uint8_t>{2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp_pcb* pcb = Dial(ends);
    ASSERT_NE(pcb, nullptr);
    const auto window = static_cast<uint16_t>(c.window_percent == 0 ? 0xffff : ends.floor * c.window_percent / 100);
    Deliver(FromFar(pcb, TCP_SYN | TCP_ACK, kFarIss, window, mss_option(c.syn_mss)));
    ASSERT_EQ(pcb->state, ESTABLISHED);
    const uint16_t settled = pcb->mss;
    EXPECT_GE(settled, ends.floor);
    if (c.later_mss != 0) Deliver(FromFar(pcb, TCP_ACK, kFarIss + 1, window, mss_option(c.later_mss)));
    sent_.clear();
    const std::vector<uint8_t> data(3 * 1460, 'd');
    ASSERT_EQ(tcp_write(pcb, data.data(), static_cast<u16_t>(data.size()), TCP_WRITE_FLAG_COPY), ERR_OK);
    ASSERT_EQ(tcp_output(pcb), ERR_OK);
    const auto sizes = DataSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), c.floor_sized ? ends.floor : settled);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LwipSegmentFloor, ::testing::Values(kV4, kV6),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs this test program again with the given test alone and a variable set,
// and returns what it printed.
std::string RunAlone(const char* test, const char* variable) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; e++) env_text.emplace_back(*e);
  env_text.emplace_back(variable);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test;
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return text;
}

// A fresh process's first connection starts at a sequence number and from a
// local port of its own: neither can be guessed from another process's.
TEST_F(LwipBuild, FirstConnectionOfAProcessIsUnlikeAnothersFirst) {
  constexpr char kReport[] = "first connection: ";
  if (getenv("ZORVAN_REPORT_FIRST_CONNECTION") != nullptr) {
    tcp_pcb* pcb = Dial();
    ASSERT_NE(pcb, nullptr);
    std::printf("%s%u %u\n", kReport, pcb->lastack + 1, pcb->local_port);
    return;
  }
  std::set<uint32_t> starts;
  std::set<uint16_t> ports;
  constexpr int kProcesses = 3;
  for (int i = 0; i < kProcesses; i++) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string text = RunAlone((std::string(info->test_suite_name()) + "." + info->name()).c_str(),
                                      "ZORVAN_REPORT_FIRST_CONNECTION=1");
    const size_t at = text.find(kReport);
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream in(text.substr(at + sizeof kReport - 1));
    uint32_t start = 0, port = 0;
    ASSERT_TRUE(in >> start >> port) << text;
    starts.insert(start);
    ports.insert(static_cast<uint16_t>(port));
  }
  EXPECT_EQ(starts.size(), static_cast<size_t>(kProcesses));
  // Each process draws its first port from 16384: that all of them draw the
  // same one by chance is unlikely enough (1 in 2^28).
  EXPECT_GT(ports.size(), 1u);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
