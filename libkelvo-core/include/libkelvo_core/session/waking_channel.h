// Channels whose receiver waits on a Doorbell shared with other sources, so that one thread
// can wait on several channels at once (the decode worker and the session loop each do).
// A send rings the bell after the value is queued; dropping the last sender also rings it,
// after the channel has seen the disconnection, so that a waiting receiver notices the end.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "kelvo/channel.h"

namespace libkelvo_core::session {

template <typename T>
class WakingSender {
 public:
  WakingSender(kelvo::Sender<T> tx, std::shared_ptr<kelvo::Doorbell> bell)
      : state_(std::make_shared<State>(std::move(tx), std::move(bell))) {}

  // False when the receiver is gone.
  bool send(T value) const {
    bool ok = state_->tx->send(std::move(value));
    state_->bell->ring();
    return ok;
  }

 private:
  struct State {
    State(kelvo::Sender<T> t, std::shared_ptr<kelvo::Doorbell> b) : tx(std::move(t)), bell(std::move(b)) {}
    ~State() {
      tx.reset();  // disconnect first, then wake the receiver
      bell->ring();
    }
    std::optional<kelvo::Sender<T>> tx;
    std::shared_ptr<kelvo::Doorbell> bell;
  };
  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<WakingSender<T>, kelvo::Receiver<T>> waking_channel(std::shared_ptr<kelvo::Doorbell> bell) {
  auto [tx, rx] = kelvo::channel<T>();
  return {WakingSender<T>(std::move(tx), std::move(bell)), std::move(rx)};
}

}  // namespace libkelvo_core::session
