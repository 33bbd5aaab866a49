// login, logout and whoami: the token's way from the user to the file, and
// never anywhere else.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "e2e.h"

namespace yav::test {
namespace {

// Runs the built program against a scripted local server and judges it by its exit code, its
// output, the requests recorded and the configuration file left in the test's home. The Login
// fixture makes the server accept the token by default; a test that needs a refusal registers
// another answer for the same path. Input comes from a pipe, from a file, or through
// loginOnTerminal, which forks the program itself because hidden input and interrupts need a
// pseudo-terminal. That helper waits until the program is ready before it types or interrupts,
// since acting earlier would test something else.
const std::string kIdentity = R"({"role":"agent","capabilities":["mailboxes:read"]})";
// The same object after the program has indented it. The keys keep the server's order, role before
// capabilities, so sorted output would fail the comparison.
const std::string kIdentityPrinted =
    "{\n  \"role\": \"agent\",\n  \"capabilities\": [\n    \"mailboxes:read\"\n  ]\n}\n";

class Login : public E2E {
 protected:
  void SetUp() override { server.on("GET", "/api/v1/me", ScriptedResponse::json(200, kIdentity)); }

  // Sets only YAV_URL, so the token can come from nowhere but standard input. Tests adjust the
  // returned options when they need another source.
  RunOptions piped(const std::string& input) const {
    RunOptions o;
    o.home = home.path();
    o.env = {"YAV_URL=" + server.origin()};
    o.pipe_stdin = true;
    o.stdin_data = input;
    return o;
  }
  // The comparison is byte for byte, so the order of the three settings and the final newline
  // count too.
  std::string savedFile(const std::string& origin, const std::string& token) const {
    return "server = \"" + origin + "\"\ntoken = \"" + token + "\"\nauto_update = true\n";
  }
};

TEST_F(Login, TokenFromStdinIsCheckedThenSaved) {
  // Blanks around the token are trimmed: two leading spaces and the newline do not reach the
  // header or the file.
  const RunResult r = yav({"login", "--token-stdin"}, piped("  piped-token\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kIdentityPrinted);
  EXPECT_EQ(r.err, "");
  // Fatal on failure, because the next line indexes the first request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer piped-token");
  EXPECT_EQ(readFile(configFile()), savedFile(server.origin(), "piped-token"));
  EXPECT_EQ(modeOf(configFile()), 0600u);
  EXPECT_EQ(modeOf(home / ".yav"), 0700u);
}

TEST_F(Login, RefusedTokensSaveNothing) {
  // The first two inputs keep a blank inside after trimming; the last two trim to nothing. Both
  // kinds give the same message.
  const struct {
    std::string input;
    std::string error;
    bool sent;
  } cases[] = {
      {"two words\n", "token must be one nonempty value", false},
      {"tab\there", "token must be one nonempty value", false},
      {" \n\t", "token must be one nonempty value", false},
      {"", "token must be one nonempty value", false},
  };
  for (const auto& c : cases) {
    const RunResult r = yav({"login", "--token-stdin"}, piped(c.input));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error + "\n");
  }
  server.on("GET", "/api/v1/me",
            ScriptedResponse::json(401, R"({"error":{"code":"unauthorized","message":"invalid token"}})"));
  const RunResult r = yav({"login", "--token-stdin"}, piped("wrong-token"));
  // A refusal by the server ends with 4, one made before anything is sent with 1.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "HTTP 401: invalid token\n");
  // Counts the whole test: the four inputs above sent nothing, and only wrong-token reached the
  // server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(Login, ReadsAtMost8192Bytes) {
  // The first 8192 bytes form the token; the rest is never read, so the
  // blank that follows cannot spoil it.
  const std::string token(8192, 'a');
  // The input is 8192 + 15 = 8207 bytes. Read whole, it would be refused for its inner blanks, as
  // "two words" is.
  const RunResult r = yav({"login", "--token-stdin"}, piped(token + " trailing words"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + token);
}

TEST_F(Login, NonTerminalWithoutFlagIsRefusedUnread) {
  // The file holds a well-formed token, so the refusal comes from the missing flag and not from
  // the content.
  writeFile(home / "token.txt", "file-token\n");
  RunOptions o = piped("");
  o.pipe_stdin = false;
  o.stdin_file = home / "token.txt";
  const RunResult r = yav({"login"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "use --token-stdin for non-interactive login\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(Login, SavesTheOriginItWasCheckedAgainst) {
  // The old file names another origin and token; both must be replaced together.
  writeConfig(savedFile("https://yav.example", "old"));
  RunOptions o = piped("new-token");
  // Drops the YAV_URL set by piped, leaving --server to name the origin, and adds a competing
  // token that must lose to standard input.
  o.env = {"YAV_TOKEN=env-token"};
  const RunResult r = yav({"login", "--token-stdin", "--server", server.origin() + "/"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer new-token");
  // The slash appended to --server is gone from the saved origin.
  EXPECT_EQ(readFile(configFile()), savedFile(server.origin(), "new-token"));
  // Later runs use the saved origin without the option.
  RunOptions later;
  later.home = home.path();
  server.on("GET", "/healthz", ScriptedResponse::json(200, "{}"));
  EXPECT_EQ(yav({"health"}, later).exit_code, 0);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer new-token");
}

TEST_F(Login, LogoutForgetsTheTokenOnly) {
  RunOptions o;
  o.home = home.path();
  RunResult r = yav({"logout"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  // With no file yet, logout creates one with the default origin and an empty token.
  EXPECT_EQ(readFile(configFile()), savedFile(yav::build::kDefaultOrigin, ""));
  writeConfig("server = \"" + server.origin() + "\"\ntoken = \"abc\"\nauto_update = false\n");
  r = yav({"logout"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The custom origin and the disabled updates survive; only the token is emptied.
  EXPECT_EQ(readFile(configFile()), "server = \"" + server.origin() + "\"\ntoken = \"\"\nauto_update = false\n");
}

/// Runs `yav login` on a pseudo-terminal and plays the user.
struct TerminalRun {
  // Stays -1 when the terminal or pipe cannot be set up, and is also -1 when a signal killed the
  // program.
  int exit_code = -1;
  std::string err;
  std::string screen;     // what the terminal showed
  bool echoAfter = false;  // echo back on once the program ended
};

/// Whether `pid` catches SIGINT and sleeps: set to turn an interrupt into a
/// cancellation, and waiting (for its input, here).
bool waitsWithInterruptCaught(pid_t pid) {
  // A process that has gone yields no lines, so the answer is then false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool caught = false, sleeping = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) sleeping = line.find("S (sleeping)") != std::string::npos;
    // The mask is hexadecimal, with signal n at bit n - 1. SIGINT is 2, so a mask of 4002 shifted
    // right by one gives 2001, whose lowest bit is set.
    if (line.rfind("SigCgt:", 0) == 0) caught = (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
  }
  return caught && sleeping;
}

// The child gets the slave side as standard input, output and controlling terminal, while standard
// error goes to a pipe so that the prompt can be told from the screen. The parent acts as the user
// on the master side, then drains the pipe, reaps the child and only then reads the screen and the
// echo flag.
TerminalRun loginOnTerminal(const std::string& home, const std::string& origin, const std::string& typed,
                            bool interrupt, bool tokenStdin = false) {
  TerminalRun result;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  int errPipe[2];
  if (pipe(errPipe) != 0) return result;
  // Named variables, because the environment array keeps pointers into them until execve.
  const std::string homeEnv = "HOME=" + home, urlEnv = "YAV_URL=" + origin;
  char* const env[] = {const_cast<char*>(homeEnv.c_str()), const_cast<char*>(urlEnv.c_str()),
                       const_cast<char*>("YAV_NO_UPDATE=1"), nullptr};
  // Without tokenStdin the third entry is null and ends the list there.
  char* const argv[] = {const_cast<char*>(YAV_BINARY), const_cast<char*>("login"),
                        tokenStdin ? const_cast<char*>("--token-stdin") : nullptr, nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one, so this must precede
    // TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(errPipe[1], 2);
    close(master);
    close(errPipe[0]);
    // An ignored signal stays ignored across execve; the reset gives the program the default to
    // start from.
    signal(SIGINT, SIG_DFL);
    execve(YAV_BINARY, argv, env);
    // Reached only when execve fails; _exit skips the exit handlers inherited from the test
    // process.
    _exit(127);
  }
  // While the parent held this end open, the read loop below would never see end of file.
  close(errPipe[1]);
  // Wait for the prompt (or, reading standard input, until the program
  // waits with its interrupt turned into a cancellation), then type.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // There is no prompt to wait for here. An interrupt sent before the handler is installed would
  // kill the program and yield -1 instead of 1.
  while (tokenStdin && !waitsWithInterruptCaught(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Text typed while echo is still on would appear on the screen. The 200 ms poll lets the
  // deadline be tested even when nothing arrives.
  while (!tokenStdin && result.err.find("Bearer token: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p = {errPipe[0], POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[256];
      const ssize_t n = read(errPipe[0], buf, sizeof buf);
      if (n <= 0) break;
      result.err.append(buf, static_cast<size_t>(n));
    }
  }
  if (interrupt) {
    kill(pid, SIGINT);
  } else {
    (void)!write(master, typed.data(), typed.size());
  }
  char buf[4096];
  // Reads until the program closes its standard error; draining before waitpid keeps it from
  // blocking on a full pipe.
  for (ssize_t n; (n = read(errPipe[0], buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The parent still holds the slave for tcgetattr, so a blocking read would wait for more output
  // instead of ending.
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) result.screen.append(buf, static_cast<size_t>(n));
  termios t{};
  tcgetattr(slave, &t);
  result.echoAfter = (t.c_lflag & ECHO) != 0;
  close(master);
  close(slave);
  close(errPipe[0]);
  return result;
}

TEST_F(Login, HiddenPromptOnATerminal) {
  const TerminalRun r = loginOnTerminal(home.path(), server.origin(), "typed-secret\n", false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The user's newline is not echoed, so the program ends the prompt line itself.
  EXPECT_EQ(r.err, "Bearer token: \n");
  EXPECT_EQ(r.screen.find("typed-secret"), std::string::npos) << "echoed: " << r.screen;
  // Searches for a fragment, since a terminal normally turns each newline into a carriage return
  // and newline.
  EXPECT_NE(r.screen.find("\"role\": \"agent\""), std::string::npos);
  EXPECT_TRUE(r.echoAfter);
  EXPECT_EQ(readFile(configFile()), savedFile(server.origin(), "typed-secret"));
}

TEST_F(Login, InterruptDuringThePromptRestoresTheTerminal) {
  const TerminalRun r = loginOnTerminal(home.path(), server.origin(), "", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Bearer token: \ncontext canceled\n");
  EXPECT_TRUE(r.echoAfter);
  // The server would have accepted a token, so no request means the interrupt stopped the command
  // before the check.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(Login, InterruptWhileReadingStandardInputEndsTheCommand) {
  // A terminal as standard input never reaches its end unless the user
  // types Ctrl-D; Ctrl-C must still end the command.
  const TerminalRun r = loginOnTerminal(home.path(), server.origin(), "", true, true);
  EXPECT_EQ(r.exit_code, 1);
  // No prompt appears with --token-stdin, even on a terminal.
  EXPECT_EQ(r.err, "context canceled\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(E2E, WhoamiNeverShowsTheToken) {
  server.on("GET", "/api/v1/me", ScriptedResponse::json(401, R"({"error":{"code":"u","message":"bad token"}})"));
  const RunResult r = yav({"whoami"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "HTTP 401: bad token\n");
  // Covers both streams, because the server's message is passed on to the user.
  EXPECT_EQ((r.out + r.err).find(kToken), std::string::npos);
}

}  // namespace
}  // namespace yav::test
