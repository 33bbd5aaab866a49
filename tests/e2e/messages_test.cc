// Downloads and `messages wait`: bytes kept exactly, destinations never
// overwritten, and the polling loop's timing, errors and interruption.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "e2e.h"

namespace yav::test {
namespace {

// Runs the yav executable against a scripted HTTP server and checks its exit status, its output
// streams, the files it leaves and the requests the server recorded. The Download tests start from
// two endpoints that answer with the same awkward bytes, and a test that needs another answer
// scripts the path again before running the command. The Wait tests script the list path with one
// answer or a sequence, then judge the polling by the recorded requests and the time taken.
// Recorded requests pile up within a test, so loops that count them per case clear them first.
const std::string kRawPath = "/api/v1/mailboxes/M/messages/X/raw";
// An array rather than a pointer, so that sizeof sees past the embedded NUL. The escape \0 ends at
// the b, which is no octal digit; an octal digit there would become part of the escape.
constexpr char kRawBytes[] = "From: a@b\r\nSubject: hi\r\n\r\n\xff\xfe\0body\x80";
// The length is given because a string built from the pointer alone would stop at the NUL; the 1
// taken off is the literal's own terminator.
const std::string kBytes(kRawBytes, sizeof kRawBytes - 1);  // not UTF-8, with a NUL

class Download : public E2E {
 protected:
  void SetUp() override {
    server.on("GET", kRawPath, ScriptedResponse{.status = 200, .body = kBytes});
    server.on("GET", "/api/v1/mailboxes/M/messages/X/attachments/0",
              ScriptedResponse{.status = 200, .body = kBytes});
  }
  // Relative --out names resolve against the working directory, so running there keeps each
  // download inside the test's temporary directory.
  RunOptions in(const std::string& dir) const {
    RunOptions o = options();
    o.cwd = dir;
    return o;
  }
};

TEST_F(Download, ToStandardOutputByteForByte) {
  RunResult r = yav({"messages", "raw", "M", "X"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kBytes);
  // An empty --out counts as no destination: the bytes go to standard output, not to a file
  // without a name.
  r = yav({"messages", "attachment", "M", "X", "0", "--out", ""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, kBytes);
  // The last request is the attachment's; even a download of raw bytes asks for JSON.
  EXPECT_EQ(server.requests().back().header("Accept"), "application/json");
}

TEST_F(Download, ToANewPrivateFile) {
  TempDir dir;
  RunOptions o = in(dir.path());
  // The command inherits this mask, under which a file created with the common 0666 would come out
  // as 0644. Finding 0600 below therefore shows that the command itself asks for a private file.
  // The mask belongs to the whole process, so it is put back straight after the run.
  const mode_t old = umask(022);
  RunResult r = yav({"messages", "raw", "M", "X", "--out", "mail.eml"}, o);
  umask(old);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(dir / "mail.eml"), kBytes);
  EXPECT_EQ(modeOf(dir / "mail.eml"), 0600u);

  // "-" is a file name like any other.
  r = yav({"messages", "attachment", "M", "X", "0", "--out", "-"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(readFile(dir / "-"), kBytes);
}

TEST_F(Download, ExistingDestinationIsNeverOverwritten) {
  TempDir dir;
  writeFile(dir / "mail.eml", "keep me");
  // The link dangles, as nothing creates its target. An open that followed it would create the
  // target, which the last checks rule out.
  std::filesystem::create_symlink(dir / "target", dir / "link.eml");
  for (const char* name : {"mail.eml", "link.eml"}) {
    const RunResult r = yav({"messages", "raw", "M", "X", "--out", name}, in(dir.path()));
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_NE(r.err.find(std::string(name)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(readFile(dir / "mail.eml"), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  // The download came first: the existing file is only noticed afterwards.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Download, FailedRequestCreatesNoFile) {
  TempDir dir;
  // Scripting the same path again replaces the answer from SetUp.
  server.on("GET", kRawPath, ScriptedResponse::json(404, R"({"error":{"code":"nf","message":"no message"}})"));
  const RunResult r = yav({"messages", "raw", "M", "X", "--out", "mail.eml"}, in(dir.path()));
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.err, "HTTP 404: no message\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "mail.eml"));
}

TEST_F(Download, OversizedBodyIsRefusedWithoutAFile) {
  TempDir dir;
  // 32 << 20 is 33554432, so the body is 33554433 bytes, one more than 32 MiB.
  server.on("GET", kRawPath, ScriptedResponse{.status = 200, .body = std::string((32u << 20) + 1, 'x')});
  RunResult r = yav({"messages", "raw", "M", "X", "--out", "big.eml"}, in(dir.path()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "big.eml"));
  // Standard output must stay empty too, so the body cannot be passed on piece by piece before its
  // size has been accepted.
  r = yav({"messages", "raw", "M", "X"}, in(dir.path()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

// --- messages wait ---------------------------------------------------------

const std::string kList = "/api/v1/mailboxes/box@example.com/messages";
const std::string kEmpty = R"({"data":[],"total":0,"limit":1,"offset":0,"has_more":false})";
// Two messages, though the polls ask for one: the tests script the detail of m-1 only, so the
// command has to take the first entry.
const std::string kFound = R"({"data":[{"id":"m-1"},{"id":"m-2"}],"total":2})";
const std::string kDetail = R"({"id":"m-1","subject":"Verify"})";

class Wait : public E2E {};

TEST_F(Wait, PollsUntilAMessageArrivesThenPrintsIt) {
  // The answers are served in order, one per poll. A null data counts as no message yet, so
  // polling goes on to the third answer.
  server.on("GET", kList,
            {ScriptedResponse::json(200, kEmpty), ScriptedResponse::json(200, R"({"data":null})"),
             ScriptedResponse::json(200, kFound)});
  server.on("GET", kList + "/m-1", ScriptedResponse::json(200, kDetail));
  const RunResult r = yav({"messages", "wait", "box@example.com", "--interval", "100ms", "--subject", "Verify",
                           "--since", "2026-01-01T00:00:00+02:00"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The compact detail comes out indented by two spaces, so what is printed is the fetched message
  // and not the list entry.
  EXPECT_EQ(r.out, "{\n  \"id\": \"m-1\",\n  \"subject\": \"Verify\"\n}\n");
  const auto reqs = server.requests();
  // Three polls and one fetch of the message; the indexing below relies on this count.
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    // The given offset is kept rather than converted to UTC, and its plus sign goes out as %2B
    // because a bare plus in a query can be read as a space. The unread parameter is sent even
    // when the flag is absent.
    EXPECT_EQ(reqs[i].target,
              kList + "?limit=1&since=2026-01-01T00%3A00%3A00%2B02%3A00&subject=Verify&unread=false");
  }
  EXPECT_EQ(reqs[3].target, kList + "/m-1");
}

TEST_F(Wait, DefaultSinceIsTheStartInUTC) {
  server.on("GET", kList, ScriptedResponse::json(200, kFound));
  server.on("GET", kList + "/m-1", ScriptedResponse::json(200, kDetail));
  const auto before = std::chrono::system_clock::now();
  const RunResult r = yav({"messages", "wait", "box@example.com", "--unread"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string q = server.requests().at(0).query();
  // limit=1&since=YYYY-MM-DDTHH%3AMM%3ASS[.frac]Z&subject=&unread=true
  ASSERT_EQ(q.rfind("limit=1&since=", 0), 0u) << q;
  const std::size_t end = q.find("&subject=&unread=true");
  ASSERT_NE(end, std::string::npos) << q;
  // "limit=1&since=" is 14 characters long, so the value starts at 14 and ends where the subject
  // parameter begins.
  const std::string since = q.substr(14, end - 14);
  EXPECT_EQ(since.back(), 'Z');
  EXPECT_EQ(since.substr(10, 1), "T");
  EXPECT_NE(since.find("%3A"), std::string::npos);
  // The expected date is worked out in UTC to match the Z suffix, whatever the machine's time
  // zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  EXPECT_EQ(since.substr(0, 10), day);
}

TEST_F(Wait, NotFoundEndsAtTheFirstPoll) {
  server.on("GET", kList, ScriptedResponse::json(404, R"({"error":{"code":"nf","message":"mailbox not found"}})"));
  const RunResult r = yav({"messages", "wait", "box@example.com"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.err, "HTTP 404: mailbox not found\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Wait, TimesOutWithExitStatus3AfterOnePoll) {
  server.on("GET", kList, ScriptedResponse::json(200, kEmpty));
  // The interval is longer than the time-out, so a second poll never falls due. The command still
  // waits out the full second: the lower bound on elapsed time rejects giving up early, with 100
  // ms of slack.
  const RunResult r = yav({"messages", "wait", "box@example.com", "--timeout", "1s", "--interval", "2s"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "timed out waiting for a matching message\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_GE(r.elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(10000));
}

// A service that names its longest hold in the Yav-Hold header of a list
// answer is asked to hold the polls after the first; the first is always
// the plain one.
ScriptedResponse offering(std::string body, std::chrono::milliseconds delay = {}) {
  ScriptedResponse r = ScriptedResponse::json(200, std::move(body));
  r.headers.push_back({"Yav-Hold", "30s"});
  r.delay = delay;
  return r;
}

TEST_F(Wait, InterruptEndsTheWaitAtOnce) {
  // During the sleep between plain polls, and during a poll the service
  // holds (which the interrupt cuts short).
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;
    const char* interval;
    // How many polls must have arrived before the interrupt, and also the exact total once the
    // command has ended.
    std::size_t polls;
  } cases[] = {
      {"sleep", {ScriptedResponse::json(200, kEmpty)}, "60s", 1},
      {"held poll", {offering(kEmpty), offering(kEmpty, std::chrono::milliseconds(25000))}, "100ms", 2},
  };
  using std::chrono::steady_clock;
  for (const auto& c : cases) {
    server.clearRequests();
    server.on("GET", kList, c.answers);
    RunOptions o = options();
    std::thread interrupter;
    std::atomic<bool> ended{false};
    // Written by the interrupting thread and read here only after the join, which is why it need
    // not be atomic.
    steady_clock::time_point interrupted{};
    // The run blocks until the command ends, so the signal has to come from a second thread,
    // started once the process ID is known.
    o.on_start = [&](int pid) {
      interrupter = std::thread([&, pid] {
        // Once the polls before the sleep or the held poll are in, and no
        // sooner than a moment after the start, however slow the machine.
        const auto start = steady_clock::now();
        // Waits until the expected polls are in and 1.5 s have passed. In the held case both polls
        // may arrive within milliseconds, and the thread still waits out the rest. It gives up
        // after 30 s, or as soon as the command has ended.
        while (!ended && steady_clock::now() < start + std::chrono::seconds(30) &&
               (server.requests().size() < c.polls || steady_clock::now() < start + std::chrono::milliseconds(1500))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        interrupted = steady_clock::now();
        // Once the command has ended, its process ID may belong to another process, so no signal
        // is sent.
        if (!ended) kill(pid, SIGINT);
      });
    };
    const RunResult r = yav({"messages", "wait", "box@example.com", "--interval", c.interval}, o);
    // Set before the join, so that a command which exited early does not leave the thread looping
    // for up to 30 s.
    ended = true;
    interrupter.join();
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "context canceled\n") << c.name;
    EXPECT_EQ(server.requests().size(), c.polls) << c.name;
    // Well before the 60 s sleep or the 25 s hold would have ended.
    EXPECT_LT(steady_clock::now() - interrupted, std::chrono::seconds(10)) << c.name;
  }
}

TEST_F(Wait, SlowPollNeverOutlastsTheRemainingTime) {
  ScriptedResponse slow = ScriptedResponse::json(200, kEmpty);
  slow.delay = std::chrono::milliseconds(30000);
  server.on("GET", kList, slow);
  const RunResult r = yav({"messages", "wait", "box@example.com", "--timeout", "1500ms"});
  // Status 3 is kept for a wait that runs out between polls; here the request itself is cut off.
  EXPECT_EQ(r.exit_code, 1);  // the poll's own time-out, a transport error
  EXPECT_NE(r.err.find("GET " + server.origin() + kList), std::string::npos) << r.err;
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(20000));  // well before the answer's 30 s
}

TEST_F(Wait, BadTimingAndSinceAreRefusedBeforeAnyRequest) {
  const std::string timing = "timeout must be positive and interval at least 100ms\n";
  const struct {
    std::vector<std::string> extra;
    std::string err;  // "" when only the status matters
  } cases[] = {
      {{"--timeout", "0"}, timing},
      {{"--timeout=-5s"}, timing},
      {{"--interval", "99ms"}, timing},
      {{"--interval", "0"}, timing},
      {{"--since", "yesterday"}, "parsing time \"yesterday\": not an RFC 3339 date-time\n"},
      {{"--timeout", "soon"}, ""},
      {{"--interval", "5"}, ""},
  };
  // Other tests here run at exactly 100ms, so 99ms pins the minimum from below.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"messages", "wait", "box@example.com"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = yav(args);
    EXPECT_EQ(r.exit_code, 1) << c.extra[0];
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The requests are not cleared between cases, so this one check covers the whole table.
  EXPECT_TRUE(server.requests().empty());
}

// Unlike a null data, which the polling test takes as an empty list, these shapes end the wait at
// once.
TEST_F(Wait, MalformedAnswerFails) {
  // A message without its id would be fetched as the list itself.
  for (const char* body : {R"({"data":{"id":"x"}})", R"({"data":[null]})", R"({"data":[{}]})",
                           R"({"data":[{"id":7}]})", R"([])", "not json"}) {
    server.clearRequests();
    server.on("GET", kList, ScriptedResponse::json(200, body));
    const RunResult r = yav({"messages", "wait", "box@example.com"});
    EXPECT_EQ(r.exit_code, 1) << body;
    EXPECT_NE(r.err, "") << body;
    EXPECT_EQ(r.out, "") << body;
    // One request means the answer was neither polled for again nor followed by a fetch.
    EXPECT_EQ(server.requests().size(), 1u) << body;
  }
}

TEST_F(Wait, PollsAfterTheFirstAreHeldWhenTheServiceOffersIt) {
  server.on("GET", kList, {offering(kEmpty), offering(kFound)});
  server.on("GET", kList + "/m-1", ScriptedResponse::json(200, kDetail));
  const RunResult r = yav({"messages", "wait", "box@example.com", "--timeout", "10s", "--since",
                           "2026-01-01T00:00:00Z", "--subject", "Verify"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"m-1\",\n  \"subject\": \"Verify\"\n}\n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string query = "limit=1&since=2026-01-01T00%3A00%3A00Z&subject=Verify&unread=false";
  EXPECT_EQ(reqs[0].target, kList + "?" + query);
  // hold=NNNNms, what remained of the ten seconds, then the same query.
  const std::string held = reqs[1].target;
  ASSERT_EQ(held.rfind(kList + "?hold=", 0), 0u) << held;
  const std::size_t ms = held.find("ms&" + query);
  ASSERT_NE(ms, std::string::npos) << held;
  // "?hold=" adds 6 characters to the path, so the digits start at kList.size() + 6 and run up to
  // "ms&". For "?hold=9950ms&" that is four characters, giving 9950.
  const long hold = std::stol(held.substr(kList.size() + 6, ms - kList.size() - 6));
  EXPECT_GT(hold, 5000) << held;
  // The hold is bounded by the ten seconds of the time-out, not by the 30 s the service offers.
  EXPECT_LE(hold, 10000) << held;
  EXPECT_EQ(reqs[2].target, kList + "/m-1");
}

TEST_F(Wait, IdleHeldWaitMakesTwoCalls) {
  // The service holds the second poll to its end, past the time-out.
  server.on("GET", kList, {offering(kEmpty), offering(kEmpty, std::chrono::milliseconds(2500))});
  const RunResult r = yav({"messages", "wait", "box@example.com", "--timeout", "2s", "--interval", "100ms"});
  // The answer comes half a second after the 2 s time-out, yet this is the ordinary time-out
  // status, not the transport error that a slow plain poll ends in.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.err, "timed out waiting for a matching message\n");
  // Plain polling every 100ms would make many more calls in two seconds.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Wait, HeldPollAnsweredEarlyIsFollowedByTheInterval) {
  // A service past its bound on held requests answers at once: the wait
  // then polls at the interval instead of at once again. The first held
  // poll follows the plain one at once (0 s, 0 s, 2 s, time-out at 3 s: a
  // second either way for a loaded machine's polls).
  server.on("GET", kList, offering(kEmpty));
  const RunResult r = yav({"messages", "wait", "box@example.com", "--timeout", "3s", "--interval", "2s"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // A fourth poll would fall due at 4 s, past the time-out, while polling again without a pause
  // would give far more than three.
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace yav::test
