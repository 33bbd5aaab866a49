/*
 * Checks the exit status for each kind of error, some of them wrapped, and the texts and cause
 * links that errors keep.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace yav {
namespace {

TEST(ExitCode, FollowsTheKindThroughAnyWrapping) {
  // Two plain wrappers around a 404: the search has to pass both to reach the API error, giving 5
  // instead of 1.
  const Error deep = Error::wrap("a: ", Error::wrap("b: ", Error::api(404, "Not Found")));
  const struct {
    Error error;
    int code;
  } cases[] = {
      {Error(), 0},
      {Error("anything"), 1},
      {Error::waitTimeout(), 3},
      {Error::wrap("outer: ", Error::wrap("inner: ", Error::waitTimeout())), 3},
      {Error::api(401, "x"), 4},
      {Error::api(403, "x"), 4},
      {Error::api(404, "x"), 5},
      {deep, 5},
      {Error::api(409, "x"), 1},
      {Error::api(500, "x"), 1},
      // The service's own failures are no answer of the service's API.
      {Error::notFound("mailbox not found"), 1},
      {Error::conflict("x"), 1},
      {Error::unavailable("x"), 1},
      // A look-alike text is not the time-out.
      {Error("timed out waiting for a matching message"), 1},
  };
  // The rows have no names, so a failure prints the error's text to identify its row.
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.error), c.code) << c.error.text();
}

TEST(Error, KeepsTextsAndCauses) {
  EXPECT_EQ(Error::api(404, "Not Found").text(), "HTTP 404: Not Found");
  // An empty message still leaves the colon and the space in the text.
  EXPECT_EQ(Error::api(599, "").text(), "HTTP 599: ");
  const Error cause("disk full");
  const Error e = Error::wrap("install update: ", cause);
  EXPECT_EQ(e.text(), "install update: disk full");
  // ASSERT ends the test here on a null cause, before the next line would dereference it.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "disk full");
  EXPECT_EQ(Error::waitTimeout().text(), "timed out waiting for a matching message");
}

}  // namespace
}  // namespace yav
