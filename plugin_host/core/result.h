// The host's one way to report a failure below the command line: a value, or the reason it could
// not be had, in words a user can read. The command line prints the reason; exceptions stay at
// that edge. Calls into the driver keep its OSStatus, and system calls their errno, until they
// are put into words here.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace plugin_host {

struct Failure {
  std::string message;
};

inline Failure Fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only for a failed result.
  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Failure> state_;
};

// Success with nothing to give, or the reason of a failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_; }
  explicit operator bool() const { return ok(); }
  // Only for a failed result.
  const std::string& error() const { return failure_->message; }

 private:
  std::optional<Failure> failure_;
};

using Status = Result<void>;

}  // namespace plugin_host
