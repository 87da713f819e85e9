// The timers of the one peer: handshake retransmission (with jitter) and
// giving up, passive keepalives after received data, a new handshake when
// sent data gets no answer, persistent keepalives, and wiping old keys. One
// thread sleeps until the earliest deadline and runs what has expired.
#include "tunnel/wg/engine.h"

namespace zorvan::tunnel::wg {

Clock::duration Engine::Jitter() const {
  auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    CurrentTimings().rekey_timeout_jitter_max)
                    .count();
  if (max_ms <= 0) return Clock::duration::zero();
  // Jitter needs no secrecy, and it is drawn for nearly every packet sent:
  // a generator seeded once instead of a system call each time.
  if (jitter_state_ == 0) jitter_state_ = (uint64_t{RandomU32()} << 32 | RandomU32()) | 1;
  jitter_state_ ^= jitter_state_ << 13;
  jitter_state_ ^= jitter_state_ >> 7;
  jitter_state_ ^= jitter_state_ << 17;
  return std::chrono::milliseconds((jitter_state_ >> 32) % static_cast<uint64_t>(max_ms));
}

void Engine::SetTimer(std::optional<Clock::time_point>& t, Clock::time_point when) {
  t = when;
  if (when < wake_at_) cv_.notify_all();
}

void Engine::TimerLoop() {
  Lock lk(mu_);
  while (running_.load()) {
    const auto now = Clock::now();
    auto expired = [&](std::optional<Clock::time_point>& t) {
      if (!t || *t > now) return false;
      t.reset();
      return true;
    };
    if (expired(timers_.retransmit_handshake)) ExpiredRetransmitHandshake(lk);
    if (expired(timers_.send_keepalive)) ExpiredSendKeepalive(lk);
    if (expired(timers_.new_handshake)) ExpiredNewHandshake(lk);
    if (expired(timers_.zero_key_material)) ExpiredZeroKeyMaterial();
    if (expired(timers_.persistent_keepalive)) ExpiredPersistentKeepalive(lk);

    auto next = Clock::time_point::max();
    for (const auto* t : {&timers_.retransmit_handshake, &timers_.send_keepalive,
                          &timers_.new_handshake, &timers_.zero_key_material,
                          &timers_.persistent_keepalive}) {
      if (*t && **t < next) next = **t;
    }
    if (next <= Clock::now()) continue;
    wake_at_ = next;
    if (next == Clock::time_point::max()) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, next);
    }
    wake_at_ = Clock::time_point::min();
  }
}

// Events

void Engine::OnDataSent() {
  const auto& t = CurrentTimings();
  if (!timers_.new_handshake) {
    SetTimer(timers_.new_handshake, Clock::now() + t.keepalive_timeout + t.rekey_timeout + Jitter());
  }
}

void Engine::OnDataReceived() {
  if (!timers_.send_keepalive) {
    SetTimer(timers_.send_keepalive, Clock::now() + CurrentTimings().keepalive_timeout);
  } else {
    timers_.need_another_keepalive = true;
  }
}

void Engine::OnAnyAuthenticatedPacketSent() { timers_.send_keepalive.reset(); }

void Engine::OnAnyAuthenticatedPacketReceived() { timers_.new_handshake.reset(); }

void Engine::OnAnyAuthenticatedPacketTraversal() {
  if (keepalive_interval_ > 0) {
    SetTimer(timers_.persistent_keepalive,
             Clock::now() + std::chrono::seconds(keepalive_interval_));
  }
}

void Engine::OnHandshakeInitiated() {
  SetTimer(timers_.retransmit_handshake,
           Clock::now() + CurrentTimings().rekey_timeout + Jitter());
}

void Engine::OnHandshakeComplete() {
  timers_.retransmit_handshake.reset();
  timers_.handshake_attempts = 0;
  handshakes_++;
  last_handshake_ = std::chrono::system_clock::now();
}

void Engine::OnSessionDerived() {
  SetTimer(timers_.zero_key_material, Clock::now() + CurrentTimings().reject_after_time * 3);
}

// Expirations

void Engine::ExpiredRetransmitHandshake(Lock& lk) {
  const auto& t = CurrentTimings();
  const auto max_attempts = t.rekey_attempt_time / t.rekey_timeout;
  if (timers_.handshake_attempts >= max_attempts) {
    // Give up: drop what waited for the session, and forget the keys a while
    // later unless a handshake succeeds meanwhile.
    timers_.send_keepalive.reset();
    for (auto& p : staged_) Wipe(p.data(), p.size());
    staged_.clear();
    if (!timers_.zero_key_material) {
      SetTimer(timers_.zero_key_material, Clock::now() + t.reject_after_time * 3);
    }
    return;
  }
  timers_.handshake_attempts++;
  SendHandshakeInitiation(lk, true);
}

void Engine::ExpiredSendKeepalive(Lock& lk) {
  SendKeepalive(lk);
  if (timers_.need_another_keepalive) {
    timers_.need_another_keepalive = false;
    SetTimer(timers_.send_keepalive, Clock::now() + CurrentTimings().keepalive_timeout);
  }
}

void Engine::ExpiredNewHandshake(Lock& lk) { SendHandshakeInitiation(lk, false); }

void Engine::ExpiredZeroKeyMaterial() {
  keypairs_.Clear();
  handshake_.Clear();
}

void Engine::ExpiredPersistentKeepalive(Lock& lk) {
  if (keepalive_interval_ > 0) SendKeepalive(lk);
}

}  // namespace zorvan::tunnel::wg
