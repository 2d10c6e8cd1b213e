#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "http/answer_writer.h"
#include "http/request.h"
#include "runtime/task.h"

namespace naj {

// A request handler: a coroutine that writes every answer through the
// writer and may wait (for the client's socket, for work on another thread)
// without holding its thread. A plain function that answers at once serves
// as well.
class Handler {
 public:
  using Coroutine = std::function<Task<>(AnswerWriter&, Request&)>;

  Handler() = default;
  template <typename F>
  requires std::is_invocable_r_v<Task<>, F&, AnswerWriter&, Request&> Handler(F handler)
      : call_(std::move(handler)) {}
  template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&, AnswerWriter&, Request&>> Handler(F handler)
      : call_(answerAtOnce(std::move(handler))) {}

  explicit operator bool() const { return static_cast<bool>(call_); }
  Task<> operator()(AnswerWriter& writer, Request& request) const { return call_(writer, request); }

 private:
  template <typename F>
  static Coroutine answerAtOnce(F handler) {
    return [handler = std::move(handler)](AnswerWriter& writer, Request& request) mutable {
      return runAtOnce(handler, writer, request);
    };
  }
  template <typename F>
  static Task<> runAtOnce(F& handler, AnswerWriter& writer, Request& request) {
    handler(writer, request);
    co_return;
  }

  Coroutine call_;
};

}  // namespace naj
