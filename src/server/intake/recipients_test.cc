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
      : recipients(store, writer, RecipientSettings{.max_storage_bytes = 1 << 20, .postmaster = postmaster},
                   captured.log) {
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

  FakeStore store;
  CapturedLog captured;
  Writer writer{store, {}, captured.log};
  Recipients recipients;
};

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

}  // namespace
}  // namespace yav::server
