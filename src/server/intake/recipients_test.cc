#include "server/intake/recipients.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "server/intake/test_fakes.h"

namespace yav::server {
namespace {

using test::CapturedLog;
using test::FakeStore;

struct Answer {
  SmtpReply reply;
  std::string mailbox_id;
  std::thread::id thread;
  bool faults = false;
};

/// The intake over a fake store, destroyed before the store and the log.
struct Rig {
  explicit Rig(std::string postmaster = "ops@y.test")
      : recipients(store, writer,
                   RecipientSettings{.max_storage_bytes = 1 << 20, .postmaster = postmaster, .metrics = &metrics},
                   captured.log) {
    declareServiceMetrics(metrics);
    store.recipients = {
        {"x@y.test", {"mb-x", true, 1000, 100, "", std::nullopt, std::nullopt, false}},
        {"off@y.test", {"mb-off", false, 1000, 0, "", std::nullopt, std::nullopt, false}},
        {"full@y.test", {"mb-full", true, 1000, 1000, "", std::nullopt, std::nullopt, false}},
        {"ops@y.test", {"mb-ops", true, 1000, 0, "", std::nullopt, std::nullopt, false}},
    };
    store.room = 500;
  }

  /// Starts a check; its answer comes through the future.
  std::future<Answer> start(const std::string& to, std::int64_t declared_size = 0) {
    auto promise = std::make_shared<std::promise<Answer>>();
    recipients.checkRecipient(
        {"127.0.0.1", false}, "a@b.test", to, declared_size, [promise](SmtpReply reply, std::string mailbox_id, bool faults) {
          promise->set_value({std::move(reply), std::move(mailbox_id), std::this_thread::get_id(), faults});
        });
    return promise->get_future();
  }
  Answer check(const std::string& to, std::int64_t declared_size = 0) {
    auto answer = start(to, declared_size);
    EXPECT_EQ(answer.wait_for(test::kHoldBound), std::future_status::ready) << to;
    return answer.get();
  }

  /// What the backend answers at DATA or at the end of the data.
  SmtpReply atData(const SmtpEnvelope& envelope) {
    std::promise<SmtpReply> answered;
    recipients.beforeData(peer, envelope, [&](SmtpReply r) { answered.set_value(std::move(r)); });
    return wait(answered);
  }
  SmtpReply atEnd(const SmtpEnvelope& envelope, const std::string& message = "Subject: s\r\n\r\nbody\r\n") {
    std::promise<SmtpReply> answered;
    recipients.deliver(peer, envelope, std::make_shared<const std::string>(message),
                       [&](SmtpReply r) { answered.set_value(std::move(r)); });
    return wait(answered);
  }
  static SmtpReply wait(std::promise<SmtpReply>& answered) {
    auto reply = answered.get_future();
    EXPECT_EQ(reply.wait_for(test::kHoldBound), std::future_status::ready);
    return reply.get();
  }
  /// The count of injected faults of `kind`.
  std::string injected(const std::string& kind) {
    const std::string page = metrics.render();
    const std::string series = "yav_smtp_faults_injected_total{kind=\"" + kind + "\"} ";
    const std::size_t at = page.find(series);
    return at == std::string::npos ? "none" : page.substr(at + series.size(), page.find('\n', at) - at - series.size());
  }

  const SmtpPeer peer{"192.0.2.7", false};
  Metrics metrics;
  FakeStore store;
  CapturedLog captured;
  Writer writer{store, {}, captured.log};
  Recipients recipients;
};

FaultStep step(const std::string& at, std::int64_t times, int reply, const std::string& text = "") {
  FaultStep s;
  s.at = at;
  s.times = s.remaining = times;
  s.reply = reply;
  s.text = text;
  return s;
}

FaultStep delayStep(const std::string& at, std::int64_t ms) {
  FaultStep s = step(at, 1, 0);
  s.delay_ms = ms;
  return s;
}

std::string wire(const SmtpReply& r) {
  return std::to_string(r.code) + " " + r.text + (r.delay.count() ? " after " + std::to_string(r.delay.count()) + "ms" : "") +
         (r.disconnect ? " closing" : "") +
         (r.disconnect_after_bytes >= 0 ? " cut at " + std::to_string(r.disconnect_after_bytes) : "");
}

TEST(RecipientsTest, WhatRcptIsAnswered) {
  struct Case {
    std::string to;
    std::int64_t declared_size;
    std::string reply;
    std::string mailbox_id;  // accepted into
  };
  const std::vector<Case> cases = {
      {"x@y.test", 0, "250 2.1.5 recipient ok", "mb-x"},
      {"x@y.test", 400, "250 2.1.5 recipient ok", "mb-x"},
      {"x@y.test", 901, "452 4.2.2 <x@y.test>: mailbox full", ""},     // over the quota with what SIZE declared
      {"x@y.test", 501, "452 4.3.1 insufficient system storage", ""},  // more than the room left
      {"full@y.test", 0, "452 4.2.2 <full@y.test>: mailbox full", ""},
      {"nobody@y.test", 0, "550 5.1.1 <nobody@y.test>: no such mailbox here", ""},
      {"off@y.test", 0, "550 5.1.1 <off@y.test>: no such mailbox here", ""},
      {"PostMaster", 0, "250 2.1.5 recipient ok", "mb-ops"},  // the operator's mailbox for it
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to + " " + std::to_string(c.declared_size));
    const Answer a = rig.check(c.to, c.declared_size);
    EXPECT_EQ(std::to_string(a.reply.code) + " " + a.reply.text, c.reply);
    EXPECT_EQ(a.mailbox_id, c.mailbox_id);
  }
  Rig without("");
  EXPECT_EQ(without.check("postmaster").reply.text, "5.1.1 <postmaster>: no such mailbox here");

  // Each refusal is in the email log, with the mailbox it was for.
  EXPECT_EQ(rig.store.waitEmail(5),
            (std::vector<std::string>{"x@y.test deferred 452 rcpt mb-x", "x@y.test deferred 452 rcpt mb-x",
                                      "full@y.test deferred 452 rcpt mb-full", "nobody@y.test rejected 550 rcpt ",
                                      "off@y.test rejected 550 rcpt "}));
  EXPECT_EQ(rig.captured.wait("yav-server: smtp: rejected", 1)[0],
            "yav-server: smtp: rejected 550 stage=rcpt from=\"a@b.test\" to=\"nobody@y.test\" size=0 peer=127.0.0.1\n");
}

// The look-up runs on a thread of its own: the caller (a thread that serves
// sockets) is back at once, and the answer comes from that thread.
// A namespace's quota is answered at RCPT as a mailbox's is: when it is
// full, or the size SIZE declared does not fit; after the mailbox's own
// quota and before the installation's room.
TEST(RecipientsTest, ANamespaceFullIsDeferred) {
  Rig rig;
  rig.store.change([&] {
    rig.store.recipients["ns@y.test"] = {"mb-ns", true, 1000, 100, "ns-1", 300, std::nullopt, false};
    rig.store.recipients["nsfull@y.test"] = {"mb-nsfull", true, 1000, 0, "ns-2", 0, std::nullopt, false};
    rig.store.recipients["nsover@y.test"] = {"mb-nsover", true, 1000, 0, "ns-3", -5, std::nullopt, false};
    rig.store.recipients["nsfree@y.test"] = {"mb-nsfree", true, 1000, 0, "ns-4", std::nullopt, std::nullopt, false};
  });
  const struct {
    std::string to;
    std::int64_t declared_size;
    std::string reply;
  } cases[] = {
      {"ns@y.test", 300, "250 2.1.5 recipient ok"},
      {"ns@y.test", 301, "452 4.2.2 <ns@y.test>: namespace full"},
      {"ns@y.test", 950, "452 4.2.2 <ns@y.test>: mailbox full"},
      {"nsfull@y.test", 0, "452 4.2.2 <nsfull@y.test>: namespace full"},
      {"nsover@y.test", 0, "452 4.2.2 <nsover@y.test>: namespace full"},
      {"nsfull@y.test", 501, "452 4.2.2 <nsfull@y.test>: namespace full"},
      {"nsfree@y.test", 400, "250 2.1.5 recipient ok"},
      {"nsfree@y.test", 501, "452 4.3.1 insufficient system storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " " + std::to_string(c.declared_size));
    const Answer a = rig.check(c.to, c.declared_size);
    EXPECT_EQ(std::to_string(a.reply.code) + " " + a.reply.text, c.reply);
  }
}

TEST(RecipientsTest, LooksUpOffTheCallersThread) {
  Rig rig;
  rig.store.change([&] { rig.store.hold_recipients = true; });
  auto answer = rig.start("x@y.test");
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.recipient_lookups == 1; }));
  rig.store.change([&] { rig.store.hold_recipients = false; });
  ASSERT_EQ(answer.wait_for(test::kHoldBound), std::future_status::ready);
  const Answer a = answer.get();
  EXPECT_EQ(a.reply.code, 250);
  EXPECT_NE(a.thread, std::this_thread::get_id());
}

// While the database fails RCPT is answered 451 and the failure is logged
// once, summed up when the store answers again.
TEST(RecipientsTest, DatabaseFailureAnswers451) {
  Rig rig;
  const Error down = Error::api(503, "database unavailable");
  rig.store.change([&] { rig.store.recipient_failures = {down, down, down}; });
  for (int i = 0; i < 3; ++i) {
    const Answer a = rig.check("x@y.test");
    EXPECT_EQ(std::to_string(a.reply.code) + " " + a.reply.text, "451 4.3.0 temporary failure, try again later");
    EXPECT_EQ(a.mailbox_id, "");
  }
  EXPECT_EQ(rig.check("x@y.test").reply.code, 250);
  const auto lines = rig.captured.wait("yav-server: store: ", 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "yav-server: store: HTTP 503: database unavailable\n");
  EXPECT_EQ(lines[1].rfind("yav-server: store: HTTP 503: database unavailable (2 more times in ", 0), 0u) << lines[1];
  EXPECT_EQ(rig.captured.wait("yav-server: smtp: deferred 451 stage=rcpt ", 3).size(), 3u);
}

// A complete message goes to the writer as the envelope has it; one refused
// during DATA is recorded for each recipient.
TEST(RecipientsTest, MessagesGoToTheWriter) {
  Rig rig;
  const SmtpPeer peer{"192.0.2.1", true};
  const SmtpEnvelope envelope{"a@b.test", {{"X@y.test", "mb-x"}, {"z@y.test", "mb-z"}}, {}};
  auto raw =
      std::make_shared<const std::string>("Subject: =?UTF-8?Q?H=C3=A9llo?=\r\nFrom: A <a@b.test>\r\n\r\nbody\r\n");
  std::promise<SmtpReply> stored;
  rig.recipients.deliver(peer, envelope, raw, [&](SmtpReply r) { stored.set_value(r); });
  auto reply = stored.get_future();
  ASSERT_EQ(reply.wait_for(test::kHoldBound), std::future_status::ready);
  EXPECT_EQ(reply.get().code, 250);
  const auto batches = rig.store.read([&] { return rig.store.batches; });
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  const Delivery& d = batches[0][0];
  EXPECT_EQ(d.envelope_from, "a@b.test");
  ASSERT_EQ(d.to.size(), 2u);
  EXPECT_EQ(d.to[0].mailbox_id + " " + d.to[0].envelope_to, "mb-x X@y.test");
  EXPECT_EQ(d.to[1].mailbox_id + " " + d.to[1].envelope_to, "mb-z z@y.test");
  EXPECT_EQ(d.raw, raw);
  EXPECT_EQ(d.subject, "H\xc3\xa9llo");
  EXPECT_EQ(d.remote_ip, "192.0.2.1");
  EXPECT_TRUE(d.tls);
  EXPECT_GT(d.received_at, 0);

  rig.recipients.refused(peer, envelope, 5000, {552, "5.3.4 Message size exceeds fixed limit"});
  ASSERT_TRUE(rig.store.waitFor([&] { return rig.store.email.size() == 2; }));
  for (const EmailLogEntry& e : rig.store.read([&] { return rig.store.email; })) {
    EXPECT_EQ(e.outcome + " " + std::to_string(e.smtp_code) + " " + e.stage + " " + std::to_string(e.size),
              "rejected 552 data 5000");
    EXPECT_EQ(e.reason, "5.3.4 Message size exceeds fixed limit");
    EXPECT_TRUE(e.tls);
  }
}

// At RCPT a mailbox with a plan takes a use: a reply in place of the
// normal answer (logged with where it came from), a delay before it; a
// mailbox without one never asks the store.
TEST(RecipientsTest, RcptPlaysTheMailboxsPlan) {
  Rig rig;
  rig.store.change([&] {
    rig.store.recipients["x@y.test"].faults = true;
    rig.store.plans["mb-x"] = {step("rcpt", 2, 451, "4.7.1 try again later"), delayStep("rcpt", 20)};
  });
  const std::vector<std::string> want = {"451 4.7.1 try again later", "451 4.7.1 try again later",
                                         "250 2.1.5 recipient ok after 20ms", "250 2.1.5 recipient ok"};
  for (const std::string& w : want) {
    const Answer a = rig.check("x@y.test");
    EXPECT_EQ(wire(a.reply), w);
    EXPECT_EQ(a.mailbox_id, a.reply.code == 250 ? "mb-x" : "");
    EXPECT_EQ(a.faults, a.reply.code == 250);
  }
  EXPECT_EQ(rig.check("ops@y.test").reply.code, 250);
  EXPECT_EQ(rig.store.read([&] { return rig.store.fault_takes; }),
            (std::vector<std::string>{"mb-x rcpt", "mb-x rcpt", "mb-x rcpt", "mb-x rcpt"}));
  ASSERT_EQ(rig.store.waitEmail(2), (std::vector<std::string>{"x@y.test deferred 451 rcpt mb-x",
                                                              "x@y.test deferred 451 rcpt mb-x"}));
  for (const EmailLogEntry& e : rig.store.read([&] { return rig.store.email; })) {
    EXPECT_EQ(e.reason, "fault plan: step 1 of 2: 4.7.1 try again later");
  }
  EXPECT_EQ(rig.injected("reply"), "2");
  EXPECT_EQ(rig.injected("delay"), "1");
  EXPECT_EQ(rig.injected("disconnect"), "0");
}

// At DATA and at the end of the data, the first recipient in order whose
// plan gives a use at that stage plays it, once for the transaction, and
// every recipient's outcome says so; a refused or closed end stores nothing.
TEST(RecipientsTest, DataAndEndPlayTheFirstPlanThatApplies) {
  Rig rig;
  FaultStep cut = step("data", 1, 0);
  cut.disconnect_after_bytes = 100;
  FaultStep gone = step("end", 1, 0);
  gone.disconnect = true;
  rig.store.change([&] {
    rig.store.plans["mb-a"] = {step("end", 1, 550, "5.7.1 refused by plan"), gone};
    rig.store.plans["mb-b"] = {step("data", 1, 451, "4.3.2 not now"), cut, delayStep("end", 30)};
  });
  const SmtpEnvelope envelope{"s@x.test", {{"a@y.test", "mb-a"}, {"b@y.test", "mb-b"}, {"c@y.test", "mb-c"}},
                              {"mb-a", "mb-b"}};
  struct Stage {
    bool data;  // else the end
    std::string reply;
    std::vector<std::string> takes;
    bool delayed = false;
  };
  const std::vector<Stage> stages = {
      {true, "451 4.3.2 not now", {"mb-a data", "mb-b data"}},
      {false, "550 5.7.1 refused by plan", {"mb-a end"}},
      {true, "354  cut at 100", {"mb-a data", "mb-b data"}},
      {false, "0  closing", {"mb-a end"}},
      {true, "354 ", {"mb-a data", "mb-b data"}},
      {false, "250 2.0.0 message stored", {"mb-a end", "mb-b end"}, true},  // after mb-b's delay
      {false, "250 2.0.0 message stored", {"mb-a end", "mb-b end"}},
  };
  for (const Stage& st : stages) {
    SCOPED_TRACE(st.reply);
    rig.store.change([&] { rig.store.fault_takes.clear(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wire(st.data ? rig.atData(envelope) : rig.atEnd(envelope)), st.reply);
    if (st.delayed) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));
    }
    EXPECT_EQ(rig.store.read([&] { return rig.store.fault_takes; }), st.takes);
  }
  EXPECT_EQ(rig.store.read([&] { return rig.store.batches.size(); }), 2u);
  // Four injected answers for each of the three recipients; then the two
  // deliveries' outcomes.
  const auto entries = rig.store.waitEmail(12);
  ASSERT_GE(entries.size(), 12u);
  const std::vector<std::string> want = {"deferred 451 data", "rejected 550 data", "deferred 0 data",
                                         "deferred 0 data"};
  const std::vector<std::string> reasons = {
      "fault plan: step 1 of 3: 4.3.2 not now", "fault plan: step 1 of 2: 5.7.1 refused by plan",
      "fault plan: step 2 of 3: closed after 100 bytes of the message",
      "fault plan: step 2 of 2: closed without a reply"};
  const auto email = rig.store.read([&] { return rig.store.email; });
  for (std::size_t i = 0; i < 12; ++i) {
    const EmailLogEntry& e = email[i];
    EXPECT_EQ(e.envelope_to, envelope.to[i % 3].first);
    EXPECT_EQ(e.outcome + " " + std::to_string(e.smtp_code) + " " + e.stage, want[i / 3]);
    EXPECT_EQ(e.reason, reasons[i / 3]);
  }
  EXPECT_EQ(rig.injected("reply"), "2");
  EXPECT_EQ(rig.injected("delay"), "1");
  EXPECT_EQ(rig.injected("disconnect"), "2");
}

// A store that fails while a use is taken answers as it does at RCPT
// when the database fails: 451, nothing injected, nothing stored.
TEST(RecipientsTest, AFailureToTakeAUseDefers) {
  Rig rig;
  const Error down = Error::api(503, "database unavailable");
  rig.store.change([&] {
    rig.store.recipients["x@y.test"].faults = true;
    rig.store.plans["mb-x"] = {step("rcpt", 9, 550, "5.0.0 never")};
    rig.store.fault_failures = {down, down, down};
  });
  const SmtpEnvelope envelope{"s@x.test", {{"x@y.test", "mb-x"}}, {"mb-x"}};
  EXPECT_EQ(wire(rig.check("x@y.test").reply), "451 4.3.0 temporary failure, try again later");
  EXPECT_EQ(wire(rig.atData(envelope)), "451 4.3.0 temporary failure, try again later");
  EXPECT_EQ(wire(rig.atEnd(envelope)), "451 4.3.0 temporary failure, try again later");
  EXPECT_EQ(rig.store.read([&] { return rig.store.batches.size(); }), 0u);
  EXPECT_EQ(rig.store.waitEmail(3), (std::vector<std::string>{"x@y.test deferred 451 rcpt ",
                                                              "x@y.test deferred 451 data mb-x",
                                                              "x@y.test deferred 451 data mb-x"}));
  EXPECT_EQ(rig.injected("reply"), "0");
  EXPECT_EQ(rig.store.read([&] { return rig.store.plans["mb-x"][0].remaining; }), 9);
}

}  // namespace
}  // namespace yav::server
