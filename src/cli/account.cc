#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "cli/run.h"

namespace yav::cli {

namespace {

const char kNeedStdin[] = "use --token-stdin for non-interactive login";
const char kPrompt[] = "Bearer token: ";
constexpr std::size_t kMaxTokenInput = 8192;

Error readError(const char* what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

/// One read of up to `size` bytes that Ctrl-C can end: the signal no longer
/// ends the process, so its cancellation is watched beside the input.
/// Returns the byte count, 0 at the end of the input.
Expected<std::size_t> readCancellable(int fd, char* buf, std::size_t size, const Context& ctx,
                                      const char* what) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    if (poll(p, ctx.fd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return readError(what);
    if (ctx.canceled()) return Error(kCanceled);
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    const ssize_t n = read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return readError(what);
  }
}

/// Up to kMaxTokenInput bytes of standard input; the rest stays unread.
Expected<std::string> readPipedToken(int fd, const Context& ctx) {
  std::string text;
  char buf[kMaxTokenInput];
  while (text.size() < kMaxTokenInput) {
    auto n = readCancellable(fd, buf, kMaxTokenInput - text.size(), ctx, "read standard input");
    if (!n) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

/// Shows the prompt and reads one line from the terminal without echo. Echo
/// goes off before the prompt appears, so nothing typed after it is shown.
/// The terminal stays in line mode so its own editing keys work; its settings
/// come back on every way out.
Expected<std::string> readHiddenLine(int fd, const Context& ctx, std::ostream& err) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return readError("read terminal");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return readError("read terminal");
  struct Restore {
    int fd;
    termios mode;
    ~Restore() { tcsetattr(fd, TCSANOW, &mode); }
  } restore{fd, saved};
  err << kPrompt << std::flush;

  std::string line;
  for (;;) {
    char c = 0;
    auto n = readCancellable(fd, &c, 1, ctx, "read terminal");
    if (!n) return n.error();
    if (*n == 0) {
      if (line.empty()) return Error("read terminal: end of input");
      return line;
    }
    if (c == '\n') return line;
    line += c;
  }
}

Error login(Run& run, bool fromStdin) {
  std::string raw;
  if (fromStdin) {
    auto text = readPipedToken(run.inFd, run.ctx);
    if (!text) return text.error();
    raw = std::move(*text);
  } else {
    if (!isatty(run.inFd)) return Error(kNeedStdin);
    auto line = readHiddenLine(run.inFd, run.ctx, run.err);
    run.err << '\n' << std::flush;
    if (!line) return line.error();
    raw = std::move(*line);
  }
  auto token = cleanToken(raw);
  if (!token) return token.error();

  Client& client = run.api();
  client.Token = *token;
  auto identity = client.request("GET", "/api/v1/me");
  if (!identity) return identity.error();
  if (Error e = saveConfig(client.Server, client.Token, run.config.AutoUpdate)) return e;
  return printJSON(run.out, *identity);
}

}  // namespace

void addAccountCommands(Command& root, Run& run) {
  auto tokenStdin = std::make_shared<bool>(false);
  root.add("login", "Validate and save a token; capabilities are detected automatically", 0,
           [&run, tokenStdin](Command&, const std::vector<std::string>&) {
             return login(run, *tokenStdin);
           })
      .addBool("token-stdin", tokenStdin.get(), false,
               "Read the token from stdin instead of a hidden prompt");

  root.add("logout", "Remove the saved token", 0,
           [&run](Command&, const std::vector<std::string>&) -> Error {
             if (Error e = saveConfig(run.config.Server, "", run.config.AutoUpdate)) return e;
             // Copies of the file that interrupted saves left behind may still
             // hold the token: all of them go, whatever their age.
             auto path = configPath();
             if (path) removeTempFiles(path->substr(0, path->rfind('/')), std::chrono::seconds(0));
             return printJSON(run.out, encodeJSON({{"ok", true}}));
           });

  root.add("whoami", "Show token capabilities; operator tokens include all agent capabilities", 0,
           [&run](Command&, const std::vector<std::string>&) {
             return callAndPrint(run.api(), run.out, "GET", "/api/v1/me");
           });
}

void addConfigCommand(Command& root, Run& run) {
  root.add("config", "Show local configuration with the token redacted", 0,
           [&run](Command&, const std::vector<std::string>&) -> Error {
             auto path = configPath();
             if (!path) return path.error();
             return printJSON(run.out, encodeJSON({
                                           {"auto_update", run.config.AutoUpdate},
                                           {"path", *path},
                                           {"server", run.config.Server},
                                           {"token_saved", !run.config.Token.empty()},
                                       }));
           });
}

}  // namespace yav::cli
