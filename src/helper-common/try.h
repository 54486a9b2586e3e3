// Error propagation for std::expected in one line.
//
// Every layer of this system answers std::expected<T, E>. Spelled out, passing a
// failure up costs three lines each time:
//
//   auto read = gateway::get_snapshot(db, id);
//   if (!read) return std::unexpected(std::move(read.error()));
//   stored = std::move(*read);
//
// With these macros the reader sees the path, not the plumbing:
//
//   ZQ_TRY_ASSIGN(stored, gateway::get_snapshot(db, id));   // declared or existing lhs
//   ZQ_TRY(gateway::put(db, record));                       // value (if any) dropped
//
// The failure is returned as std::unexpected(error), so the enclosing function's
// error type only has to be constructible from the callee's: a layer that wraps
// the error below it (a converting constructor, or helper_common::transform_error
// around the expression) keeps one line. Inside a coroutine use ZQ_CO_TRY /
// ZQ_CO_TRY_ASSIGN, which `co_return` instead.
//
// The macros expand to more than one statement: under an `if`, use braces.
//
// `lhs` may be a declaration (`auto x`, `Asset asset`) or an existing variable;
// the expression (commas allowed) is evaluated exactly once.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace helper_common {

// std::expected's transform_error, which this standard library lacks: the
// value as it is, or the failure mapped through `f`.
template <typename T, typename E, typename F>
auto transform_error(std::expected<T, E>&& result, F&& f) -> std::expected<T, std::invoke_result_t<F, E&&>> {
  using Out = std::expected<T, std::invoke_result_t<F, E&&>>;
  if (!result) return std::unexpected(std::forward<F>(f)(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return Out();
  } else {
    return Out(std::move(*result));
  }
}

}  // namespace helper_common

#define ZQ_TRY_CONCAT_INNER(a, b) a##b
#define ZQ_TRY_CONCAT(a, b) ZQ_TRY_CONCAT_INNER(a, b)
#define ZQ_TRY_TMP ZQ_TRY_CONCAT(zq_try_result_, __LINE__)

#define ZQ_TRY_IMPL(ret, tmp, ...) \
  auto&& tmp = (__VA_ARGS__);       \
  if (!tmp) ret ::std::unexpected(::std::move(tmp).error())

#define ZQ_TRY_ASSIGN_IMPL(ret, tmp, lhs, ...) \
  ZQ_TRY_IMPL(ret, tmp, __VA_ARGS__);          \
  lhs = ::std::move(*tmp)

// Returns the failure of the expression, if any; a value is dropped.
#define ZQ_TRY(...) ZQ_TRY_IMPL(return, ZQ_TRY_TMP, __VA_ARGS__)
// Returns the failure of the expression, if any; otherwise moves its value into `lhs`.
#define ZQ_TRY_ASSIGN(lhs, ...) ZQ_TRY_ASSIGN_IMPL(return, ZQ_TRY_TMP, lhs, __VA_ARGS__)
// The same inside a coroutine.
#define ZQ_CO_TRY(...) ZQ_TRY_IMPL(co_return, ZQ_TRY_TMP, __VA_ARGS__)
#define ZQ_CO_TRY_ASSIGN(lhs, ...) ZQ_TRY_ASSIGN_IMPL(co_return, ZQ_TRY_TMP, lhs, __VA_ARGS__)
