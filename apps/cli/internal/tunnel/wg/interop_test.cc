// Our device against a real peer: the test hub's wireguard-go in a network
// namespace. The device is made inside the hub's client namespace (its UDP
// sockets stay there), the test process stays where it is.
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/process.h"
#include "tunnel/wg/device.h"
#include "tunnel/wg/testing.h"

namespace zorvan::tunnel::wg {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string TestsDir() {
  // CTest names the checkout; a binary run by hand falls back to where this
  // file was compiled from.
  if (const char* root = std::getenv("ZORVAN_SOURCE_DIR"); root && *root) {
    return std::string(root) + "/tests";
  }
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/apps/cli/internal/tunnel/")) + "/tests";
}

std::string Base64(const Key& k) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

Key FromBase64(const std::string& s) {
  Key k{};
  size_t n = 0;
  sodium_base642bin(k.data(), k.size(), s.data(), s.size(), nullptr, &n, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  return k;
}

// Runs a command; its standard output, or nothing when it failed.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

// The test hub (tests/support/hub.py) run by a small Python driver: it
// prints the hub's names and key on one line, then holds the hub until its
// standard input closes.
class HubProcess {
 public:
  explicit HubProcess(const Key& client_public) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const char* script =
        "import sys\n"
        "from support.hub import Hub, CLIENT_VETH_ADDR\n"
        "with Hub(client_public_key=sys.argv[1]) as h:\n"
        "    print(h.hub_ns, h.client_ns, h.wg_if, h.endpoint, h.public_key, h.hub_address,"
        " h.client_address, CLIENT_VETH_ADDR, flush=True)\n"
        "    sys.stdin.read()\n";
    base::SpawnOptions o;
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    o.env = {{"PYTHONPATH", TestsDir()}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    auto pid = base::Spawn({"python3", "-c", script, Base64(client_public)}, o);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    EXPECT_TRUE(pid.has_value());
    if (pid) pid_ = *pid;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    char hub_ns[64], client_ns[64], wg_if[64], endpoint[64], pub[64], hub_addr[64], cli_addr[64],
        veth[64];
    ok_ = sscanf(line.c_str(), "%63s %63s %63s %63s %63s %63s %63s %63s", hub_ns, client_ns, wg_if,
                 endpoint, pub, hub_addr, cli_addr, veth) == 8;
    if (ok_) {
      hub_ns_ = hub_ns;
      client_ns_ = client_ns;
      wg_if_ = wg_if;
      endpoint_ = endpoint;
      public_key_ = FromBase64(pub);
      public_key_b64_ = pub;
      hub_address_ = hub_addr;
      client_address_ = cli_addr;
      client_veth_ = veth;
    }
  }
  ~HubProcess() {
    close(to_child_);
    if (pid_ > 0) base::WaitChild(pid_);
  }
  bool ok() const { return ok_; }

  // The hub's latest handshake with `client` (unix seconds; 0: none).
  long LatestHandshake(const Key& client) const {
    auto out = Shell("ip netns exec " + hub_ns_ + " wg show " + wg_if_ + " latest-handshakes");
    if (!out) return -1;
    auto at = out->find(Base64(client));
    if (at == std::string::npos) return -1;
    return std::stol(out->substr(at + 44));
  }
  std::string InHub(const std::string& cmd) const { return "ip netns exec " + hub_ns_ + " " + cmd; }

  // Makes a device inside the client namespace.
  std::unique_ptr<Device> CreateDevice(Device::Deliver deliver, Device::Logger log) const {
    std::unique_ptr<Device> dev;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      auto d = Device::Create(std::move(deliver), std::move(log));
      if (d) dev = std::move(*d);
    });
    t.join();
    return dev;
  }

  std::string hub_ns_, client_ns_, wg_if_, endpoint_, hub_address_, client_address_, client_veth_;
  Key public_key_{};
  std::string public_key_b64_;

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool ok_ = false;
};

uint16_t IcmpChecksum(const uint8_t* p, size_t n) { return Checksum(p, n); }

// An ICMP echo request or reply from `src` to `dst`.
std::vector<uint8_t> Icmp(const std::string& src, const std::string& dst, uint8_t type,
                          uint16_t id, uint16_t seq, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> icmp(8 + data.size());
  icmp[0] = type;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  uint16_t c = IcmpChecksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  return Ipv4Packet(src.c_str(), dst.c_str(), icmp, 1);
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = std::make_unique<HubProcess>(me_.pub);
    ASSERT_TRUE(hub_->ok()) << "the hub did not start";
    dev_ = hub_->CreateDevice(inbox_.Deliver(), log_.Logger());
    ASSERT_TRUE(dev_);
  }
  void TearDown() override {
    if (dev_) dev_->Close();
    dev_.reset();
    hub_.reset();
  }
  void Configure(int keepalive, bool with_endpoint = true) {
    ASSERT_TRUE(dev_->IpcSet(ConfigText(me_.priv, hub_->public_key_,
                                        with_endpoint ? hub_->endpoint_ : "", keepalive,
                                        hub_->hub_address_ + "/32")));
    ASSERT_TRUE(dev_->Up());
  }
  // Pings the hub's tunnel address through the device; true when the reply
  // came back intact.
  void Ping(uint16_t seq) {
    auto data = Payload(56, static_cast<uint8_t>(seq));
    dev_->Send(Icmp(hub_->client_address_, hub_->hub_address_, 8, 0x5a5a, seq, data));
    auto reply = inbox_.Next(5s);
    ASSERT_TRUE(reply.has_value()) << "no echo reply " << seq;
    // The hub's kernel picks its own IP identification; the rest is fixed.
    auto want = Icmp(hub_->hub_address_, hub_->client_address_, 0, 0x5a5a, seq, data);
    ASSERT_EQ(reply->size(), want.size());
    EXPECT_TRUE(std::equal(want.begin() + 12, want.end(), reply->begin() + 12)) << "echo reply " << seq;
  }

  KeyPairForTest me_;
  std::unique_ptr<HubProcess> hub_;
  Inbox inbox_;
  LogLines log_;
  std::unique_ptr<Device> dev_;
};

TEST_F(InteropTest, EchoThroughTheTunnelAndTheHubSeesTheHandshake) {
  EXPECT_EQ(hub_->LatestHandshake(me_.pub), 0);
  Configure(25);
  for (uint16_t seq = 1; seq <= 5; seq++) Ping(seq);
  EXPECT_GT(hub_->LatestHandshake(me_.pub), 0);
  EXPECT_EQ(dev_->GetStats().handshakes, 1u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(InteropTest, AnswersAHandshakeTheHubStarts) {
  Configure(0, /*with_endpoint=*/false);
  // Our device has no endpoint: the hub learns ours from its own
  // configuration and sends first, so our device is the responder.
  std::string ep = hub_->client_veth_ + ":" + std::to_string(dev_->Port());
  ASSERT_TRUE(Shell(hub_->InHub("wg set " + hub_->wg_if_ + " peer " + Base64(me_.pub) +
                              " endpoint " + ep)));
  // A UDP echo on our side: each datagram goes back with the addresses and
  // ports swapped (no UDP checksum, which IPv4 allows).
  std::atomic<int> answered{0};
  std::thread responder([&] {
    for (int i = 0; i < 3; i++) {
      auto p = inbox_.Next(30s);
      if (!p || p->size() < 28 || (*p)[9] != 17) return;
      std::vector<uint8_t> udp(p->begin() + 20, p->end());
      std::swap_ranges(udp.begin(), udp.begin() + 2, udp.begin() + 2);
      udp[6] = udp[7] = 0;
      dev_->Send(Ipv4Packet(hub_->client_address_.c_str(), hub_->hub_address_.c_str(), udp, 17));
      answered++;
    }
  });
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(20)\n"
      "for i in range(3):\n"
      "    m=b'hello %d'%i\n"
      "    s.sendto(m,(sys.argv[1],7777))\n"
      "    r,_=s.recvfrom(100)\n"
      "    assert r==m,r\n";
  auto out = Shell(hub_->InHub("python3 -c \"" + client + "\" " + hub_->client_address_));
  responder.join();
  auto st = dev_->GetStats();
  EXPECT_TRUE(out.has_value()) << "the hub got no answers; the device received " << st.rx_bytes
                               << " bytes, sent " << st.tx_bytes << " bytes, "
                               << st.handshakes << " handshakes";
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(dev_->GetStats().handshakes, 1u);
}

#ifdef ZORVAN_TEST_HOOKS  // the timers are shortened through the test hooks
TEST_F(InteropTest, RekeysWithShortenedTimers) {
  Timings t;
  t.rekey_after_time = 1200ms;
  t.rekey_timeout = 500ms;
  ScopedTimings timings(t);
  Configure(0);
  Ping(1);
  long first = hub_->LatestHandshake(me_.pub);
  ASSERT_GT(first, 0);
  // The hub reports handshakes in whole seconds: keep traffic going until it
  // has seen newer ones at least twice.
  std::set<long> seen{first};
  uint16_t seq = 2;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < until) {
    Ping(seq++);
    seen.insert(hub_->LatestHandshake(me_.pub));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(seen.size(), 3u);
  EXPECT_GE(dev_->GetStats().handshakes, 3u);
  dev_->Close();  // before the timings go back
}
#endif  // ZORVAN_TEST_HOOKS

}  // namespace
}  // namespace zorvan::tunnel::wg
