#ifndef TARNWICK_PROXY_RESULT_H_
#define TARNWICK_PROXY_RESULT_H_

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <variant>

namespace tarnwick::proxy {

// The outcome of a start-up step: a value of type `T`, or the `E` that ended
// the step instead (an error, or an early end such as a help request). A
// plain value with no shared state: the usual rules for a std::variant apply.
// Errors travel as values; nothing is thrown.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function can `return value;` or `return error;`.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  // ok() // Returns whether the result holds a value.
  bool ok() const { return state_.index() == 0; }

  // value() // Returns the value. Aborts when there is none: reading a value
  // without checking ok() first is a fault of the program.
  T& value() & { return *Checked<0>(&state_); }
  const T& value() const& { return *Checked<0>(&state_); }
  T&& value() && { return std::move(*Checked<0>(&state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // error() // Returns what ended the step. Aborts when the result holds a
  // value.
  const E& error() const { return *Checked<1>(&state_); }

 private:
  template <size_t I, typename State>
  static auto* Checked(State* state) {
    auto* held = std::get_if<I>(state);
    if (held == nullptr) std::abort();
    return held;
  }

  std::variant<T, E> state_;
};

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_RESULT_H_
