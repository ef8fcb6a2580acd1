// EventSink: the one operation through which the session tells the application anything.
// Implementations are shared between threads; emit may be called concurrently.
#pragma once

#include <memory>
#include <utility>

#include "kelvo/result.h"
#include "libkelvo_core/events/event.h"

namespace libkelvo_core::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Consumes the event; success, or the sink's error (the session ends on any failure).
  virtual kelvo::Status emit(Event event) = 0;
};

// A shared reference to any EventSink, itself an EventSink that forwards emit.
class SharedEventSink final : public EventSink {
 public:
  explicit SharedEventSink(std::shared_ptr<EventSink> target) : target_(std::move(target)) {}
  kelvo::Status emit(Event event) override { return target_->emit(std::move(event)); }
  const std::shared_ptr<EventSink>& target() const { return target_; }

 private:
  std::shared_ptr<EventSink> target_;
};

}  // namespace libkelvo_core::events
