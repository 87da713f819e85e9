// Fuzzes the receiving path of a configured device with arbitrary datagrams.
// The harness plays the peer: it completes one real handshake at start, so
// that inputs can reach the transport path with a live session. The first
// input byte chooses how the rest is sent:
//   0: as it is;
//   1: with a valid mac1 (and zero mac2) when it has a handshake's size, so
//      that it reaches the handshake parsers;
//   2: as a transport message to the live session, sealed with the peer's
//      key, so that it reaches the replay window and the inner packet checks.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/wg/config.h"
#include "tunnel/wg/cookie.h"
#include "tunnel/wg/device.h"
#include "tunnel/wg/noise.h"
#include "tunnel/wg/testing.h"

using namespace zorvan::tunnel::wg;

namespace {

Key FixedKey(uint8_t seed) {
  Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + 31 * i);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

struct Harness {
  std::unique_ptr<Device> dev;
  Key dev_pub;
  StaticKeys peer;
  CookieGenerator to_dev;
  std::shared_ptr<Keypair> session;
  std::string from;
  int sock = -1;
  size_t delivered = 0;

  Harness() {
    Key dev_priv = FixedKey(1), peer_priv = FixedKey(2);
    dev_pub = PublicKey(dev_priv);
    peer.Set(peer_priv, dev_pub);
    to_dev.Init(dev_pub);
    // The peer's address: a socket of ours on loopback, where the device's
    // answers arrive.
    uint16_t port = 0;
    sock = testing::UdpSocket(&port);
    from = "127.0.0.1:" + std::to_string(port);

    dev = std::move(Device::Create([this](std::span<const uint8_t>) { delivered++; }, nullptr).value());
    std::string cfg = "private_key=" + HexKey(dev_priv) + "\npublic_key=" + HexKey(PublicKey(peer_priv)) +
                      "\nendpoint=" + from + "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n";
    if (!dev->IpcSet(cfg)) std::abort();

    Handshake hs;
    uint8_t init[kInitiationSize];
    if (!CreateInitiation(peer, hs, 42, init)) std::abort();
    to_dev.AddMacs(std::span<uint8_t>(init, sizeof init), Clock::now());
    dev->InjectForTesting(std::span<const uint8_t>(init, sizeof init), from);
    uint8_t resp[kResponseSize];
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || recv(sock, resp, sizeof resp, 0) != kResponseSize) std::abort();
    if (!ConsumeResponse(peer, hs, resp)) std::abort();
    session = DeriveKeypair(hs, true, Clock::now());

    // The harness must reach the deep end: a sealed IPv4 packet from an
    // allowed address is delivered.
    std::vector<uint8_t> packet(20, 0);
    packet[0] = 0x45;
    packet[3] = 20;
    packet[12] = 10;
    packet[15] = 1;
    SendTransport(0, packet);
    if (delivered != 1) std::abort();
  }

  void SendTransport(uint64_t counter, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> msg(kTransportHeaderSize + plain.size() + kAeadTagSize, 0);
    msg[0] = kMessageTransport;
    StoreLe32(msg.data() + 4, session->remote_index);
    StoreLe64(msg.data() + 8, counter);
    Seal(msg.data() + kTransportHeaderSize, session->send_key.data(), counter, plain, Bytes());
    dev->InjectForTesting(msg, from);
  }

  // Empties the socket now and then so that the device's answers never
  // pile up.
  void Drain() {
    uint8_t buf[2048];
    while (recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> msg(data + 1, data + size);
  if (mode == 2 && msg.size() >= 8) {
    // counter (8 bytes) then the plaintext
    h.SendTransport(LoadLe64(msg.data()), std::vector<uint8_t>(msg.begin() + 8, msg.end()));
  } else {
    if (mode == 1 && (msg.size() == kInitiationSize || msg.size() == kResponseSize)) {
      h.to_dev.AddMacs(msg, Clock::now());
    }
    h.dev->InjectForTesting(msg, h.from);
  }
  h.Drain();
  return 0;
}
