// The stack's own lwIP build (cmake/lwip.cmake with lwip/lwipopts.h): what
// one connection may queue is bounded by its send buffer in bytes, not by a
// compile-time count of segments.
#include <gtest/gtest.h>

#include <vector>

#include "tunnel/netstack/stack_state.h"

namespace zorvan::tunnel::netstack {
namespace {

// An interface whose packets go nowhere: nothing ever answers, so every
// byte written stays queued.
err_t Discard(netif*, pbuf*, const ip4_addr_t*) { return ERR_OK; }
err_t InitSilent(netif* n) {
  n->mtu = 1420;
  n->output = Discard;
  return ERR_OK;
}

// Debian's packaged build queues at most 180 segments per connection (about
// 250 KB at the tunnel's MTU): far below what a long path needs in flight.
TEST(LwipBuild, SendQueueHoldsFarMoreThanDebiansDefault) {
  constexpr int kSegments = 3000;
  EnsureStack();
  CoreLock core;
  netif nif{};
  ip4_addr_t addr, mask, gw;
  IP4_ADDR(&addr, 10, 77, 0, 1);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  ASSERT_NE(netif_add(&nif, &addr, &mask, &gw, nullptr, InitSilent, ip_input), nullptr);
  netif_set_link_up(&nif);
  netif_set_up(&nif);

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  ip_addr_t far;
  if (pcb == nullptr || !ParseIP("10.77.0.2", &far)) {
    netif_remove(&nif);
    FAIL() << "no connection to queue on";
  }
  tcp_bind_netif(pcb, &nif);
  // Data written before the connection is set up waits in the queue.
  EXPECT_EQ(tcp_connect(pcb, &far, 22, nullptr), ERR_OK);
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
  tcp_abort(pcb);
  netif_remove(&nif);
}

}  // namespace
}  // namespace zorvan::tunnel::netstack
