// The join session's private state (see app_join.cpp). Only the application uses it.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "launcher/join.h"
#include "master/master_client.h"
#include "session/server_conn.h"
#include "voice/engine.h"

namespace drovelin {

// The cause of an ending when the game asked to leave (the player sees "You left the server").
extern const ErrorTag kErrLeft;

// A question's answer: room for one value, filled without waiting; offering wakes the waiter.
template <class T>
class Answer {
 public:
  // False when an answer is already there (the new one is dropped).
  bool offer(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(v);
    }
    wake_.request_stop();
    return true;
  }
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    return std::move(value_);
  }
  std::stop_token woken() const { return wake_.get_token(); }

 private:
  std::mutex mu_;  // guards: value_
  std::optional<T> value_;
  std::stop_source wake_;
};

struct JoinSession {
  std::stop_source cancel;  // cancelling aborts every wait and network step of the session
  JoinTarget target;
  JoinInfo info;
  master::Server server;
  std::vector<std::string> mods;  // all the server's mod file names, in its order

  // Guarded by the application lock.
  std::shared_ptr<session::ServerConn> sc;
  std::optional<ConsentRequest> consent;
  std::shared_ptr<Answer<bool>> consentCh;
  std::optional<PasswordRequest> password;
  std::shared_ptr<Answer<std::string>> passwordCh;

  std::atomic<bool> ended{false};  // endSession ran (it runs once)

  std::mutex mu;  // guards: the fields below
  bool attached = false;
  uint64_t attachedGen = 0;  // the mod connection it was handed to
  std::string mapName;
  std::deque<std::string> pending;
  size_t pendingN = 0;
  // The voice engine's link for this server; the connection's voice sink points at it, so it is
  // kept as long as the session (past the relay threads). Left when the session ends.
  std::shared_ptr<voice::Link> voice;

  // The session's threads: its task and, once connected, the relay. Joined by the application
  // (never by themselves) once both have finished, or at Stop.
  std::mutex threadsMu;  // guards: task, relay
  std::jthread task;
  std::jthread relay;
  std::atomic<int> running{0};  // threads started and not yet finished
};

}  // namespace drovelin
