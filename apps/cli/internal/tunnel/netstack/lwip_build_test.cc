// The stack's own lwIP build (cmake/lwip.cmake with lwip/lwipopts.h, its
// hooks and its patches), driven directly through lwIP's raw API: what one
// connection may queue, and what lwIP makes of segments no honest peer sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {
namespace {

// What an interface sent, packet by packet.
using Sent = std::vector<std::vector<uint8_t>>;

err_t Capture(netif* n, pbuf* p, const ip4_addr_t*) {
  std::vector<uint8_t> packet(p->tot_len);
  pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
  static_cast<Sent*>(n->state)->push_back(std::move(packet));
  return ERR_OK;
}
err_t InitCapture(netif* n) {
  n->mtu = 1420;
  n->output = Capture;
  return ERR_OK;
}

// lwIP on an interface at 10.77.0.1 whose packets are kept and never
// answered, with the core lock held for the test.
class LwipBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureStack();
    core_.emplace();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 77, 0, 1);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    ASSERT_NE(netif_add(&nif_, &addr, &mask, &gw, &sent_, InitCapture, ip_input), nullptr);
    added_ = true;
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
  }
  void TearDown() override {
    for (tcp_pcb* pcb : pcbs_) tcp_abort(pcb);
    if (added_) netif_remove(&nif_);
    core_.reset();
  }

  // A connection to 10.77.0.2:22 that has sent its SYN (or nullptr).
  tcp_pcb* Dial() {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    ip_addr_t far;
    if (pcb == nullptr || !ParseIP("10.77.0.2", &far)) return nullptr;
    pcbs_.push_back(pcb);
    tcp_bind_netif(pcb, &nif_);
    if (tcp_connect(pcb, &far, 22, nullptr) != ERR_OK) return nullptr;
    return pcb;
  }

  // Hands lwIP an IPv4 packet that ends exactly where readable memory ends,
  // as a packet of that length does in a buffer of its own: reading a byte
  // past it faults whatever the build.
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

  netif nif_{};
  Sent sent_;

 private:
  std::optional<CoreLock> core_;
  bool added_ = false;
  std::vector<tcp_pcb*> pcbs_;
};

// A segment from 10.77.0.2:22 to the connection's port, with the given
// flags and options (a multiple of 4 bytes) and its lengths and checksums set.
std::vector<uint8_t> FromFar(const tcp_pcb* pcb, uint8_t flags, uint32_t seq, uint16_t window,
                             std::span<const uint8_t> options) {
  const auto b = [](uint32_t v, int shift) { return static_cast<uint8_t>(v >> shift); };
  const uint16_t port = pcb->local_port;
  const uint32_t ack = pcb->snd_nxt;
  std::vector<uint8_t> p = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, IPPROTO_TCP, 0, 0, 10, 77, 0, 2, 10, 77, 0, 1,
                            0, 22, b(port, 8), b(port, 0), b(seq, 24), b(seq, 16), b(seq, 8), b(seq, 0),
                            b(ack, 24), b(ack, 16), b(ack, 8), b(ack, 0), 0x50, flags, b(window, 8),
                            b(window, 0), 0, 0, 0, 0};
  EXPECT_TRUE(AppendTcpOptions(p, 20, options));
  return p;
}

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
    const auto synack = FromFar(pcb, TCP_SYN | TCP_ACK, 7000, 0xffff, options);
    ASSERT_EQ(synack.size(), 48u);
    Deliver(synack);
    EXPECT_EQ(pcb->state, ESTABLISHED);
    EXPECT_EQ(pcb->rcv_nxt, 7001u);
  }
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
