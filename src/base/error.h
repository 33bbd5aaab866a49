#pragma once
/// Errors as values: every fallible operation returns an `Error` (empty on
/// success) or an `Expected<T>`. An error keeps its exact text and the error
/// it wraps, so the exit status can be chosen from any depth of wrapping.

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace yav {

/// What the entry point needs to know about an error besides its text.
enum class ErrorKind {
  kPlain,        ///< any other failure (exit status 1)
  kAPI,          ///< a service answer with status 300 or more (`APIError`)
  kWaitTimeout,  ///< the one time-out error of `messages wait` (exit status 3)
  // The service's own failures, which its HTTP layer alone turns into
  // statuses; for ExitCode they are like any other (exit status 1).
  kNotFound,     ///< what was asked for does not exist
  kConflict,     ///< the change contradicts what exists (a duplicate, a limit below usage)
  kUnavailable,  ///< something needed cannot be reached for now; the same call may work later
};

class Error {
 public:
  /// No error.
  Error() = default;
  /// A plain error with this exact text.
  explicit Error(std::string text);

  /// An error whose text is `prefix` followed by the cause's text; the cause
  /// stays reachable through `cause()` and `find()`.
  static Error wrap(std::string prefix, const Error& cause);
  /// `APIError`: a service answer with `status` >= 300; text "HTTP %d: %s".
  static Error api(int status, std::string message);
  /// The single wait time-out error, "timed out waiting for a matching message".
  static Error waitTimeout();
  /// Errors of kind kNotFound, kConflict and kUnavailable with this exact text.
  static Error notFound(std::string text);
  static Error conflict(std::string text);
  static Error unavailable(std::string text);

  explicit operator bool() const { return impl_ != nullptr; }
  const std::string& text() const;
  ErrorKind kind() const;
  /// `Status` of an `APIError`, 0 for other kinds.
  int status() const;
  /// `Message` of an `APIError`, empty for other kinds.
  const std::string& message() const;
  /// The wrapped error, or nullptr.
  const Error* cause() const;
  /// This error or the first error it wraps (at any depth) of the given
  /// kind, or nullptr.
  const Error* find(ErrorKind kind) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

/// A value or the error that prevented it.
template <class T>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  /// The error; empty when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// `ExitCode`: 0 for no error, 3 for the wait time-out, 4 for an `APIError`
/// with status 401 or 403, 5 for one with 404, and 1 for everything else.
int ExitCode(const Error& error);

}  // namespace yav
