/*
 * Builds errors as shared, immutable records and reads them back. An `Error` holds only a pointer
 * to its `Impl`: null means success, copies share one record, and `wrap` links records through
 * `cause`. `find` walks that chain by kind, so `ExitCode` can choose a status however deeply the
 * deciding error is wrapped.
 */
#include "base/error.h"

namespace yav {

// The factories fill these fields by position, so a change in their order has to be matched in
// each `Impl{...}`.
struct Error::Impl {
  std::string text;
  ErrorKind kind = ErrorKind::kPlain;
  int status = 0;
  std::string message;
  Error cause;
};

namespace {
const std::string kEmpty;
const char kWaitTimeoutText[] = "timed out waiting for a matching message";
}  // namespace

Error::Error(std::string text)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), ErrorKind::kPlain, 0, {}, {}})) {}

Error Error::wrap(std::string prefix, const Error& cause) {
  std::string text = std::move(prefix) + cause.text();
  // The wrapper itself is plain; the kind and status of the cause are reached through `find`.
  return Error(std::make_shared<Impl>(Impl{std::move(text), ErrorKind::kPlain, 0, {}, cause}));
}

Error Error::api(int status, std::string message) {
  // Built before `message` is moved into the record.
  std::string text = "HTTP " + std::to_string(status) + ": " + message;
  return Error(std::make_shared<Impl>(
      Impl{std::move(text), ErrorKind::kAPI, status, std::move(message), {}}));
}

Error Error::waitTimeout() {
  // One shared value: nothing else can carry this kind.
  static const Error timeout(
      std::make_shared<Impl>(Impl{kWaitTimeoutText, ErrorKind::kWaitTimeout, 0, {}, {}}));
  return timeout;
}

Error Error::notFound(std::string text) {
  return Error(std::make_shared<Impl>(Impl{std::move(text), ErrorKind::kNotFound, 0, {}, {}}));
}

Error Error::conflict(std::string text) {
  return Error(std::make_shared<Impl>(Impl{std::move(text), ErrorKind::kConflict, 0, {}, {}}));
}

Error Error::unavailable(std::string text) {
  return Error(std::make_shared<Impl>(Impl{std::move(text), ErrorKind::kUnavailable, 0, {}, {}}));
}

const std::string& Error::text() const { return impl_ ? impl_->text : kEmpty; }
ErrorKind Error::kind() const { return impl_ ? impl_->kind : ErrorKind::kPlain; }
int Error::status() const { return impl_ ? impl_->status : 0; }
const std::string& Error::message() const { return impl_ ? impl_->message : kEmpty; }

const Error* Error::cause() const {
  return impl_ && impl_->cause ? &impl_->cause : nullptr;
}

const Error* Error::find(ErrorKind kind) const {
  // An empty error must not enter the loop: its `kind()` reads as kPlain and would match a search
  // for that kind.
  for (const Error* e = impl_ ? this : nullptr; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

int ExitCode(const Error& error) {
  if (!error) return 0;
  if (error.find(ErrorKind::kWaitTimeout)) return 3;
  // Yields the outermost API error; its status alone decides.
  if (const Error* api = error.find(ErrorKind::kAPI)) {
    if (api->status() == 401 || api->status() == 403) return 4;
    if (api->status() == 404) return 5;
  }
  return 1;
}

}  // namespace yav
