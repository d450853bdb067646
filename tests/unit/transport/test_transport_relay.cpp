/*
 * Tests the relay transport against a loopback test server. Its poll thread long-polls "/poll" and
 * delivers the envelopes of each answer, while Send and SendQueued group outgoing envelopes into
 * "/publish" POSTs. The fixture holds polls by default and records state changes and messages
 * under a lock. Finish closes the transport, drops the test's reference and waits until the object
 * is gone. The tests cover batching limits, queued sends and their failure reports, close and
 * reopen, back-off timing, poll generations, throwing callbacks, signing headers and the send
 * profile.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "http_test_server.h"
#include "test_crypto.h"
#include "test_support.h"
#include "transport/transport_relay.h"
#include "utils/base64.h"
#include "utils/request_signing.h"

using namespace qx;
using namespace qx::test;

namespace {

// Distinct seeds give distinct envelopes, so the order checks mean something; the i >> 9 term
// changes the pattern every 512 bytes.
TBytes Envelope(size_t ASize, uint8_t ASeed) {
  TBytes b(ASize);
  for (size_t i = 0; i < ASize; ++i) b[i] = static_cast<uint8_t>(ASeed + i * 31 + (i >> 9));
  return b;
}

// Builds a poll answer: an object whose "envelopes" array holds one object per envelope under "e".
std::string EnvelopesBody(const std::vector<TBytes>& AEnvelopes) {
  PJSON list = NewJSONArray();
  for (const auto& e : AEnvelopes) {
    PJSON o = NewJSONObject();
    o->PutBytes("e", e);
    list->Add(o);
  }
  PJSON body = NewJSONObject();
  body->PutO("envelopes", list);
  return body->AsJSON();
}

// The envelopes a recorded publish request carried, in order.
std::vector<TBytes> PublishedEnvelopes(const TRecordedRequest& ARequest) {
  PJSON body = ParseJSONText(ARequest.Body);
  // An unparseable body counts as no envelopes. Publish bodies are read with the same reader as
  // the gateway's answers.
  if (!body) return {};
  return RelayResponseEnvelopes(*body);
}

// Collects state changes and messages, which arrive on the transport's threads. Every read takes
// Lock, and tests that read States or Messages directly take it as well.
struct TRecorder {
  std::mutex Lock;
  std::vector<std::pair<TqxTransportState, std::string>> States;
  std::vector<TBytes> Messages;

  TqxTransportStateEvent OnState() {
    return [this](TqxTransportState s, const std::string& r) {
      std::lock_guard<std::mutex> lock(Lock);
      States.emplace_back(s, r);
    };
  }
  TqxTransportMessageEvent OnMessage() {
    return [this](const TBytes& d) {
      std::lock_guard<std::mutex> lock(Lock);
      Messages.push_back(d);
    };
  }
  size_t StateCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return States.size();
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Messages.size();
  }
  bool HasState(TqxTransportState AState) {
    std::lock_guard<std::mutex> lock(Lock);
    for (const auto& s : States)
      if (s.first == AState) return true;
    return false;
  }
};

class RelayTransport : public ::testing::Test {
 protected:
  // By default every poll is held, so no message arrives, while publishes are answered at once.
  void SetUp() override {
    FServer.SetHandler([](const TRecordedRequest& q) {
      TScriptedResponse r;
      r.Hold = q.Path.find("/poll") != std::string::npos;
      return r;
    });
  }
  // Each test must leave the transport fully released.
  void TearDown() override { EXPECT_TRUE(Finish()); }

  void Open(const std::string& APath = "") {
    FTransport->SetOnStateChanged(FRec.OnState());
    FTransport->SetOnMessage(FRec.OnMessage());
    FTransport->Open(FServer.BaseUrl() + APath, "host-7");
  }
  // The poll thread holds the only other reference: it has ended when ours is the last.
  bool PollThreadEnded() {
    return WaitUntil([&] { return FTransport.use_count() == 1; });
  }
  // Close ends polling and sending. The test then drops its reference and stops the server; the
  // weak pointer expires only once the poll thread has also let go.
  bool Finish() {
    if (!FTransport) return true;
    std::weak_ptr<TqxRelayTransport> weak = FTransport;
    FTransport->Close();
    FTransport.reset();
    FServer.Stop();
    return WaitUntil([&] { return weak.expired(); });
  }
  // -99 stands for a missing statistic, so a missing one fails any equality check.
  int64_t Stat(const char* AName) { return FTransport->GetStatistics()->GetIDefault(AName, -99); }
  // Polls are held, and publishes while AHold is set.
  void HoldPublishesWhile(const std::atomic<bool>& AHold) {
    FServer.SetHandler([&AHold](const TRecordedRequest& q) {
      TScriptedResponse r;
      // Here only the exact "/poll" path is held, unlike the default handler's substring match.
      r.Hold = q.Path == "/poll" || AHold.load();
      return r;
    });
  }

  THttpTestServer FServer;
  std::shared_ptr<TqxRelayTransport> FTransport = std::make_shared<TqxRelayTransport>(25, &NewPlatformHttpClient);
  TRecorder FRec;
};

TEST_F(RelayTransport, GroupCommitBatchesUpToHalfAMebibyte) {
  struct TCase {
    std::vector<size_t> Sizes;
    std::vector<size_t> Batches;  // envelopes per POST after the blocker
  };
  // Batches follow a half-mebibyte bound on the envelopes' own sizes. Two envelopes of 300 KiB
  // exceed it and go alone. Two of 200 KiB share a POST and the third goes next. An oversized
  // envelope goes alone. 262144 + 262144 = 524288 still share one POST, and one more byte starts
  // another. Five small envelopes share one.
  const TCase cases[] = {{{300 * 1024, 300 * 1024}, {1, 1}},
                         {{200 * 1024, 200 * 1024, 200 * 1024}, {2, 1}},
                         {{2 * 1024 * 1024, 1024}, {1, 1}},
                         {{262144, 262144, 1}, {2, 1}},
                         {{1000, 1000, 1000, 1000, 1000}, {5}}};
  std::atomic<bool> holdPublish{false};
  HoldPublishesWhile(holdPublish);
  Open();
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sizes.size());
    const size_t before = FServer.Count("/publish");
    holdPublish = true;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    auto send = [&](TBytes AData) {
      // Send does not return while its POST is held, so each sender runs on its own thread.
      senders.emplace_back([&, data = std::move(AData)] {
        try {
          FTransport->Send(data);
        } catch (const std::exception&) {
          ++failures;
        }
      });
    };
    send(Envelope(10, seed++));  // the blocker: its POST is held while the others queue
    // The others start only once the blocker's POST is held, so they all queue behind it.
    ASSERT_TRUE(FServer.WaitForCount("/publish", before + 1));
    std::vector<TBytes> expected;
    for (size_t size : c.Sizes) {
      expected.push_back(Envelope(size, seed++));
      send(expected.back());
      // Queuing one envelope at a time fixes their order, which the final comparison needs.
      ASSERT_TRUE(WaitUntil([&] { return FTransport->GetQueueLength() == expected.size(); }));
    }
    // Publishes stop being held before the release, so the batches that follow are answered at
    // once.
    holdPublish = false;
    FServer.ReleaseHeld();
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures.load(), 0);

    auto posts = FServer.Requests("/publish");
    // The POSTs of earlier cases, then the blocker's, then one per expected batch.
    ASSERT_EQ(posts.size(), before + 1 + c.Batches.size());
    std::vector<TBytes> got;
    for (size_t i = 0; i < c.Batches.size(); ++i) {
      auto batch = PublishedEnvelopes(posts[before + 1 + i]);
      EXPECT_EQ(batch.size(), c.Batches[i]) << "POST " << i;
      got.insert(got.end(), batch.begin(), batch.end());
    }
    EXPECT_TRUE(got == expected);
  }
  EXPECT_EQ(Stat("failures"), 0);
}

// What queued sends reported back.
struct TQueuedLog {
  std::mutex Lock;
  std::vector<std::string> Failed;
  // Builds the options for SendQueued: an optional InOrder check, and a failure report that logs
  // the name with the error text.
  TqxQueuedSend How(const std::string& AName, std::function<bool()> AInOrder = nullptr) {
    TqxQueuedSend how;
    how.InOrder = std::move(AInOrder);
    how.OnFailed = [this, AName](const std::string& AError) {
      std::lock_guard<std::mutex> lock(Lock);
      Failed.push_back(AName + ": " + AError);
    };
    return how;
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(Lock);
    return Failed;
  }
};

// Every envelope of every publish, in arrival order.
std::vector<TBytes> AllPublished(THttpTestServer& AServer) {
  std::vector<TBytes> r;
  for (const auto& post : AServer.Requests("/publish"))
    for (const auto& e : PublishedEnvelopes(post)) r.push_back(e);
  return r;
}

TEST_F(RelayTransport, QueuedSendsReturnAtOnceAndGoOutInOrderWithWaitingSenders) {
  std::atomic<bool> holdPublish{true};
  HoldPublishesWhile(holdPublish);
  Open();
  TQueuedLog log;
  const std::vector<TBytes> expected = {Envelope(300 * 1024, 1), Envelope(10, 2), Envelope(200 * 1024, 3),
                                        Envelope(20, 4)};
  // SendQueued returns at once, and the sender thread posts the envelope.
  FTransport->SendQueued(expected[0], log.How("1"));
  ASSERT_TRUE(FServer.WaitForCount("/publish", 1)) << "the sender thread posts it";
  EXPECT_EQ(FTransport->GetQueuedPending(), 1u) << "returned while its POST is held";
  FTransport->SendQueued(expected[1], log.How("2"));
  FTransport->SendQueued(expected[2], log.How("3"));
  std::thread waiting([&] { FTransport->Send(expected[3]); });
  // The queue now holds the two queued envelopes and the one from the waiting Send, behind the
  // held first POST.
  ASSERT_TRUE(WaitUntil([&] { return FTransport->GetQueueLength() == 3; }));
  holdPublish = false;
  FServer.ReleaseHeld();
  waiting.join();
  ASSERT_TRUE(WaitUntil([&] { return FTransport->GetQueuedPending() == 0; }));
  // Queued and blocking sends go out in the order they were made.
  EXPECT_TRUE(AllPublished(FServer) == expected);
  EXPECT_TRUE(log.Get().empty());
  EXPECT_EQ(Stat("sent"), 4);
  EXPECT_EQ(Stat("queued"), 0);
}

TEST_F(RelayTransport, AFailedQueuedPostReportsItsEnvelopesAndAsksTheNextBeforeItGoes) {
  std::atomic<int> publishes{0};
  // The first publish is held and then refused with 503; later ones succeed.
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    if (q.Path == "/poll") {
      r.Hold = true;
    } else if (++publishes == 1) {
      r.Hold = true;
      r.Status = 503;
    }
    return r;
  });
  Open();
  TQueuedLog log;
  // As a reliable channel does: the second may go only while the first did not fail.
  auto firstFailed = [&] { return !log.Get().empty(); };
  FTransport->SendQueued(BytesOf("a"), log.How("a"));
  ASSERT_TRUE(FServer.WaitForCount("/publish", 1));
  // "b" may go only if "a" has not failed, while "c" always goes.
  FTransport->SendQueued(BytesOf("b"), log.How("b", [&] { return !firstFailed(); }));
  FTransport->SendQueued(BytesOf("c"), log.How("c", [] { return true; }));
  FServer.ReleaseHeld();
  ASSERT_TRUE(WaitUntil([&] { return FTransport->GetQueuedPending() == 0; }));
  // "a" reports the 503 refusal. "b" is reported without being sent, because its check ran after
  // "a" had failed.
  const auto failed = log.Get();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].substr(0, 52), "a: Das Gateway hat die Nachricht abgelehnt (HTTP 503");
  EXPECT_EQ(failed[1].substr(0, 3), "b: ");
  auto posts = FServer.Requests("/publish");
  ASSERT_EQ(posts.size(), 2u);
  // The second and last POST carries only "c".
  auto second = PublishedEnvelopes(posts[1]);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(TextOf(second[0]), "c");
}

TEST_F(RelayTransport, ADeliveryCallbackIsNotHeldBackByAFullQueue) {
  std::atomic<bool> deliver{false}, holdPublish{true};
  // Polls answer every 100 ms, once with a "ping" when deliver is set; publishes are held until
  // released.
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    if (q.Path == "/poll") {
      r.DelayMs = 100;
      if (deliver.exchange(false)) r.Body = EnvelopesBody({BytesOf("ping")});
    } else {
      r.Hold = holdPublish.load();
    }
    return r;
  });
  std::atomic<bool> answered{false};
  // The reply is queued from inside the delivery callback, on the poll thread.
  FTransport->SetOnMessage([&](const TBytes&) {
    FTransport->SendQueued(BytesOf("pong"), TqxQueuedSend());
    answered = true;
  });
  FTransport->Open(FServer.BaseUrl(), "host-7");
  TQueuedLog log;
  // Five envelopes of 300 KiB: one goes into the held POST, and the rest, more than 1 MiB, wait.
  for (int i = 0; i < 5; ++i) FTransport->SendQueued(Envelope(300 * 1024, static_cast<uint8_t>(i)), log.How("big"));
  ASSERT_TRUE(FServer.WaitForCount("/publish", 1));
  ASSERT_GT(FTransport->GetQueueLength(), 3u) << "more than 1 MiB waits behind the held POST";
  deliver = true;
  // The reply must be accepted within five seconds despite the full queue.
  EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, 5000)) << "the poll thread waited for the queue";
  holdPublish = false;
  FServer.ReleaseHeld();
  FTransport->Close();  // the queued ones report to the log while it lives
  // No queued envelope was reported as failed.
  EXPECT_TRUE(log.Get().empty());
}

TEST_F(RelayTransport, CloseLetsQueuedEnvelopesGoFirstAndReportsWhatCouldNot) {
  std::atomic<bool> holdPublish{false};
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    r.Hold = q.Path == "/poll" || holdPublish.load();
    // Publishes take 300 ms, so Close finds the envelope still on its way.
    r.DelayMs = q.Path == "/publish" ? 300 : 0;
    return r;
  });
  Open();
  TQueuedLog log;
  FTransport->SendQueued(BytesOf("last words"), log.How("a"));
  FTransport->Close();
  auto published = AllPublished(FServer);
  ASSERT_EQ(published.size(), 1u) << "Close waited for it";
  EXPECT_EQ(TextOf(published[0]), "last words");
  EXPECT_TRUE(log.Get().empty());
  // After Close, queuing throws instead of reporting.
  EXPECT_THROW(FTransport->SendQueued(BytesOf("x"), log.How("x")), EqxRemoteTransport);

  // A gateway that does not answer: what is still queued after the flush time is reported.
  holdPublish = true;
  Open();
  FTransport->SendQueued(BytesOf("b"), log.How("b"));
  ASSERT_TRUE(FServer.WaitForCount("/publish", 2));
  FTransport->SendQueued(BytesOf("c"), log.How("c"));
  // Only "c", still queued at Close, is reported, with the text for a closed transport; "b", whose
  // POST is held, is not in the log.
  FTransport->Close();
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"c: Der Transport ist nicht offen."}));
  holdPublish = false;
  FServer.ReleaseHeld();
}

TEST_F(RelayTransport, ConcurrentSendersShareFewPostsAndEveryEnvelopeArrivesOnce) {
  FServer.SetHandler([](const TRecordedRequest& q) {
    TScriptedResponse r;
    r.Hold = q.Path == "/poll";
    // Each answer takes 20 ms, so senders pile up and share POSTs.
    r.DelayMs = 20;
    return r;
  });
  Open();
  constexpr int kThreads = 16, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) try {
          FTransport->Send(BytesOf("env-" + std::to_string(t) + "-" + std::to_string(i)));
        } catch (const std::exception&) {
          ++failures;
        }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int> seen;
  for (const auto& post : FServer.Requests("/publish"))
    for (const auto& e : PublishedEnvelopes(post)) ++seen[TextOf(e)];
  // Each of the 240 envelopes arrives exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  EXPECT_EQ(Stat("sent"), kThreads * kEach);
  EXPECT_EQ(Stat("posts"), static_cast<int64_t>(FServer.Count("/publish")));
  // Fewer than 120 POSTs for 240 envelopes, so on average more than two share each POST.
  EXPECT_LT(Stat("posts"), kThreads * kEach / 2);
}

TEST_F(RelayTransport, RejectedPublishRaisesTheRejectionTextForEverySender) {
  const std::string longBody(1000, 'x');
  struct TCase {
    int Status;
    std::string Body;
    std::string Detail;
  };
  // An empty or non-JSON 200 answer is a refusal with an empty detail. Other statuses show their
  // body cut to 400 characters. In the last case the two leading bytes plus 399 'y' make the
  // detail 401 bytes long, so the cut counts that pair as one.
  const TCase cases[] = {{200, "", ""},
                         {200, "<html>kein JSON</html>", ""},
                         {503, longBody, longBody.substr(0, 400)},
                         {401, "\xC3\xBC" + std::string(500, 'y'), "\xC3\xBC" + std::string(399, 'y')}};
  int current = 0;
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    // Polls go to "/relay/poll" because the transport is opened at the "/relay" base.
    r.Hold = q.Path == "/relay/poll";
    r.Status = cases[current].Status;
    r.Body = cases[current].Body;
    return r;
  });
  // Sending before Open throws.
  EXPECT_THROW(FTransport->Send(BytesOf("x")), EqxRemoteTransport);
  Open("/relay");
  for (; current < static_cast<int>(std::size(cases)); ++current) {
    const auto& c = cases[current];
    try {
      FTransport->Send(BytesOf("payload"));
      ADD_FAILURE() << "no exception for HTTP " << c.Status;
    } catch (const EqxRemoteTransport& e) {
      // The text names the status and the full publish URL, then gives the detail on a new line.
      EXPECT_EQ(std::string(e.what()), Format("Das Gateway hat die Nachricht abgelehnt (HTTP %d bei %s).\r\n%s",
                                              c.Status, FServer.BaseUrl() + "/relay/publish", c.Detail));
    }
  }
  EXPECT_EQ(Stat("posts"), 4);
  EXPECT_EQ(Stat("failures"), 4);
  // All four POSTs count as failures and none as sent.
  EXPECT_EQ(Stat("sent"), 0);
  FTransport->Close();
  try {
    FTransport->Send(BytesOf("x"));
    ADD_FAILURE() << "sent on a closed transport";
  } catch (const EqxRemoteTransport& e) {
    EXPECT_STREQ(e.what(), "Der Transport ist nicht offen.");
  }
}

TEST_F(RelayTransport, NetworkFailureOfPublishNamesStatusZeroAndTheClientsMessage) {
  THttpTestServer dead;
  const std::string url = dead.BaseUrl();
  dead.Stop();
  FTransport->Open(url, "host-7");
  try {
    FTransport->Send(BytesOf("x"));
    ADD_FAILURE() << "no exception";
  } catch (const EqxRemoteTransport& e) {
    // A network failure is reported as status 0, followed by the client's own error text.
    const std::string prefix = "Das Gateway hat die Nachricht abgelehnt (HTTP 0 bei " + url + "/publish).\r\n";
    const std::string text = e.what();
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_GT(text.size(), prefix.size()) << "the network error text is missing";
  }
}

TEST_F(RelayTransport, PollRefusedThreeTimesBacksOffThenOpens) {
  const TBytes hello = BytesOf("hello");
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    if (q.Path != "/poll") return r;
    const size_t n = FServer.Count("/poll");
    // Polls 1 to 3 are refused with 401, poll 4 brings one message, and later polls are held.
    if (n <= 3) {
      r.Status = 401;
      r.Body = "{\"errorMessage\":\"Authorization failed\"}";
    } else if (n == 4) {
      r.Body = EnvelopesBody({hello});
    } else {
      r.Hold = true;
    }
    return r;
  });
  Open();
  ASSERT_TRUE(WaitUntil([&] { return FRec.MessageCount() == 1; }));
  ASSERT_TRUE(FServer.WaitForCount("/poll", 5));
  const auto polls = FServer.Requests("/poll");
  // Each wait between polls lies between the back-off base and one and a half times it: bases of
  // 750, 1500, then 3000 ms.
  const std::pair<int64_t, int64_t> ranges[] = {{750, 1125}, {1500, 2250}, {3000, 4500}};
  for (int i = 0; i < 3; ++i) {
    const int64_t gap = polls[i + 1].ArrivalMs - polls[i].ArrivalMs;
    EXPECT_GE(gap, ranges[i].first) << "wait " << i;
    // Upper end plus room for a slow request round trip.
    EXPECT_LE(gap, ranges[i].second + 1500) << "wait " << i;
  }
  {
    std::lock_guard<std::mutex> lock(FRec.Lock);
    // Three failures give a single reconnecting state, and the message after them opens the
    // transport.
    const std::vector<std::pair<TqxTransportState, std::string>> expected = {
        {tsConnecting, ""},
        {tsReconnecting, "Poll fehlgeschlagen (HTTP 401), neuer Versuch mit Backoff."},
        {tsOpen, ""}};
    EXPECT_EQ(FRec.States, expected);
    EXPECT_TRUE(FRec.Messages[0] == hello);
  }
  EXPECT_EQ(Stat("reconnects"), 1);
  // reconnects counts the one reconnecting phase; failures counts each refused poll.
  EXPECT_EQ(Stat("failures"), 3);
  EXPECT_EQ(Stat("received"), 1);
  EXPECT_EQ(Stat("lastStatus"), 200);
  EXPECT_EQ(FTransport->GetStatistics()->GetSDefault("state", ""), "offen");
}

TEST(RelayBackoff, BaseDoublesToFifteenSecondsWithUpToHalfOfItAsJitter) {
  // Made without a client factory, since only the delay sequence is used.
  TqxRelayTransport t(25);
  // The base doubles from 750 ms and stops at 15000 ms, where 12000 doubled would be 24000.
  const int bases[] = {750, 1500, 3000, 6000, 12000, 15000, 15000};
  for (int base : bases) {
    const int d = t.NextBackoffDelay();
    EXPECT_GE(d, base);
    // Each delay adds up to half the base, so for 750 ms it falls in 750..1125.
    EXPECT_LE(d, base + base / 2);
  }
}

TEST_F(RelayTransport, CloseCutsTheBackoffShortAndReopenPollsAtOnce) {
  // A minute of back-off, so only Close can end the wait within the test.
  FTransport->SetInitialBackoffMs(60000);
  FServer.SetHandler([](const TRecordedRequest&) {
    TScriptedResponse r;
    r.Status = 500;
    return r;
  });
  Open();
  ASSERT_TRUE(WaitUntil([&] { return FRec.HasState(tsReconnecting); }));
  const size_t statesBefore = FRec.StateCount();
  FTransport->Close();
  // The thread was waiting a minute; it must end long before.
  EXPECT_TRUE(PollThreadEnded());
  EXPECT_EQ(FRec.StateCount(), statesBefore + 1);  // tsClosed only
  // The transport did not poll again during the back-off.
  EXPECT_EQ(FServer.Count("/poll"), 1u);

  FServer.SetHandler([](const TRecordedRequest&) {
    TScriptedResponse r;
    r.Hold = true;
    return r;
  });
  Open();
  // Reopening polls at once, without waiting out the old back-off.
  EXPECT_TRUE(FServer.WaitForCount("/poll", 2));
  EXPECT_EQ(FTransport->GetState(), tsConnecting);
  std::lock_guard<std::mutex> lock(FRec.Lock);
  EXPECT_EQ(FRec.States.back().first, tsConnecting);
}

TEST_F(RelayTransport, ClosingEndsAPollTheGatewayHoldsAndThePollThreadIsJoined) {
#ifdef _WIN32
  GTEST_SKIP() << "the WinHTTP client leaves a request to its time-out; the host's poll ends with its process";
#endif
  Open();
  ASSERT_TRUE(FServer.WaitForCount("/poll", 1));
  FTransport->Close();
  // The server holds the poll for good; only aborting it ends the thread.
  EXPECT_TRUE(WaitForRelayPollThreads(20000));
  EXPECT_TRUE(PollThreadEnded());
  // The poll ended by abort, not by an answer.
  EXPECT_EQ(FServer.Answered(), 0u);
}

TEST_F(RelayTransport, LatePollAnswerOfAnEndedGenerationIsNotDelivered) {
  std::atomic<bool> hold{true};
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen);
    hold = true;
    FServer.SetHandler([&](const TRecordedRequest&) {
      TScriptedResponse r;
      r.Hold = hold.load();
      // Only the very first poll of the run is answered "late". All later polls, including every
      // poll of the second round, carry "fresh", so the second round tells generations apart by
      // the message count.
      r.Body = EnvelopesBody({BytesOf(FServer.Count("/poll") == 1 ? "late" : "fresh")});
      return r;
    });
    const size_t before = FServer.Count("/poll");
    Open();
    ASSERT_TRUE(FServer.WaitForCount("/poll", before + 1));
    // Close ends this generation while its poll is still held.
    FTransport->Close();
    // A new recorder, so only what happens after Close is seen.
    TRecorder after;
    FTransport->SetOnStateChanged(after.OnState());
    FTransport->SetOnMessage(after.OnMessage());
    if (reopen) {
      FTransport->Open(FServer.BaseUrl(), "host-7");
      ASSERT_TRUE(FServer.WaitForCount("/poll", before + 2));
    }
    // Releasing the held polls lets the old generation's answer arrive, and it must be dropped.
    FServer.ReleaseHeld();
    if (!reopen) {
      EXPECT_TRUE(PollThreadEnded());
      // Not even a state change reaches the new recorder.
      EXPECT_EQ(after.StateCount(), 0u);
      EXPECT_EQ(FTransport->GetState(), tsClosed);
      EXPECT_EQ(after.MessageCount(), 0u);
      EXPECT_EQ(Stat("received"), 0);
    } else {
      // The new generation's answer arrives; the old one's never does.
      ASSERT_TRUE(WaitUntil([&] { return after.MessageCount() == 1; }));
      ASSERT_TRUE(WaitUntil([&] { return FTransport.use_count() == 2; }));  // the old thread ended
      std::lock_guard<std::mutex> lock(after.Lock);
      EXPECT_EQ(TextOf(after.Messages[0]), "fresh");
      EXPECT_EQ(after.Messages.size(), 1u);
      ASSERT_EQ(after.States.size(), 2u);
      EXPECT_EQ(after.States[0].first, tsConnecting);
      EXPECT_EQ(after.States[1].first, tsOpen);
    }
    hold = false;
    FServer.ReleaseHeld();
    FTransport->Close();
    ASSERT_TRUE(PollThreadEnded());
  }
}

TEST_F(RelayTransport, RaisingCallbackDoesNotStopTheRestOfTheBatchOrThePollThread) {
  FServer.SetHandler([&](const TRecordedRequest&) {
    TScriptedResponse r;
    const size_t n = FServer.Count("/poll");
    // The first answer mixes valid envelopes with a number, an object without "e" and an empty
    // "e"; "boom" makes the callback throw.
    if (n == 1)
      r.Body = "{\"envelopes\":[{\"e\":\"" + Base64Encode(BytesOf("a")) + "\"},7,{\"x\":1},{\"e\":\"\"},{\"e\":\"" +
               Base64Encode(BytesOf("boom")) + "\"},{\"e\":\"" + Base64Encode(BytesOf("c")) + "\"}]}";
    else if (n == 2)
      r.Body = EnvelopesBody({BytesOf("d")});
    else
      r.Hold = true;
    return r;
  });
  std::vector<std::string> got;
  std::mutex lock;
  FTransport->SetOnMessage([&](const TBytes& d) {
    if (TextOf(d) == "boom") throw std::runtime_error("kaputt");
    std::lock_guard<std::mutex> l(lock);
    got.push_back(TextOf(d));
  });
  FTransport->Open(FServer.BaseUrl(), "host-7");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(lock);
    return got.size() == 3;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "d"}));
  // Only the one throw counts as a dispatch failure.
  EXPECT_EQ(Stat("dispatchFailures"), 1);
  // received counts a, boom, c and d. The entries that are not envelopes do not count, while the
  // one whose callback threw does.
  EXPECT_EQ(Stat("received"), 4);
}

TEST_F(RelayTransport, PublishAnswerIsDeliveredAndACallbackMaySendFromWithin) {
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    if (q.Path == "/poll") {
      // The first poll brings "ping"; later polls are held.
      r.Hold = FServer.Count("/poll") > 1;
      r.Body = r.Hold ? "{}" : EnvelopesBody({BytesOf("ping")});
    } else if (q.Body.find(Base64Encode(BytesOf("first"))) != std::string::npos) {
      r.Body = EnvelopesBody({BytesOf("from-publish")});
    }
    return r;
  });
  std::atomic<int> replies{0};
  std::vector<std::string> got;
  std::mutex lock;
  FTransport->SetOnMessage([&](const TBytes& d) {
    {
      std::lock_guard<std::mutex> l(lock);
      got.push_back(TextOf(d));
    }
    // The callback sends from within delivery, and the wait for replies below shows this does not
    // lock up the transport.
    FTransport->Send(BytesOf("reply-to-" + TextOf(d)));
    ++replies;
  });
  FTransport->Open(FServer.BaseUrl(), "host-7");
  FTransport->Send(BytesOf("first"));
  ASSERT_TRUE(WaitUntil([&] { return replies.load() == 2; }));
  std::set<std::string> published;
  for (const auto& post : FServer.Requests("/publish"))
    for (const auto& e : PublishedEnvelopes(post)) published.insert(TextOf(e));
  // Each delivered message produced one reply, besides the original "first".
  EXPECT_EQ(published, (std::set<std::string>{"first", "reply-to-ping", "reply-to-from-publish"}));
  std::lock_guard<std::mutex> l(lock);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"ping", "from-publish"}));
}

TEST_F(RelayTransport, RequestsCarryPeerAndSignatureHeadersOnlyWithAnApiKey) {
  // The poll asks the gateway to wait 7 seconds, as the poll body shows below.
  FTransport->SetPollSeconds(7);
  Open("/relay/");
  ASSERT_TRUE(FServer.WaitForCount("/relay/poll", 1));
  PJSON stats = FTransport->GetStatistics();
  EXPECT_EQ(stats->GetSDefault("kind", ""), "relay");
  EXPECT_EQ(stats->GetSDefault("endpoint", ""), FServer.BaseUrl() + "/relay/");
  EXPECT_EQ(stats->GetSDefault("state", ""), "verbinde");
  // -1 while no poll cycle has completed.
  EXPECT_EQ(stats->GetIDefault("pollCycleAgeMs", 0), -1);
  EXPECT_EQ(stats->GetSDefault("pollPhase", ""), "Anfrage");
  EXPECT_EQ(stats->GetIDefault("pollSeconds", 0), 7);
  // Sent before any credentials exist, so this publish, like the first poll, is unsigned.
  FTransport->Send(BytesOf("unsigned"));

  const std::string secret = "Geheim-\xC3\x9F-42";
  FTransport->SetCredentials("api-key-1", secret);
  auto crypto = std::make_shared<TTestCrypto>();
  auto identity = crypto->CreateIdentity("host-7", {}, false);
  FTransport->SetPeerProof(crypto, identity);
  // Answering the first poll lets the second go out with the new credentials.
  FServer.ReleaseHeld();
  ASSERT_TRUE(FServer.WaitForCount("/relay/poll", 2));
  FTransport->Send(BytesOf("signed"));
  EXPECT_GE(Stat("pollCycleAgeMs"), 0);
  EXPECT_EQ(FTransport->GetStatistics()->GetSDefault("state", ""), "offen");

  auto polls = FServer.Requests("/relay/poll");
  auto posts = FServer.Requests("/relay/publish");
  ASSERT_EQ(posts.size(), 2u);
  const std::pair<TRecordedRequest, std::string> unsignedOnes[] = {{polls[0], "/poll"}, {posts[0], "/publish"}};
  const std::pair<TRecordedRequest, std::string> signedOnes[] = {{polls[1], "/poll"}, {posts[1], "/publish"}};
  for (const auto& [q, path] : unsignedOnes) {
    EXPECT_EQ(q.Header("X-qx-Peer"), "host-7");
    EXPECT_EQ(q.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(q.Header("User-Agent"), "quandor-remote/1.0");
    EXPECT_FALSE(q.HasHeader("key") || q.HasHeader("timestamp") || q.HasHeader("hash")) << path;
    EXPECT_FALSE(q.HasHeader("X-qx-Proof")) << path;
  }
  for (const auto& [q, path] : signedOnes) {
    EXPECT_EQ(q.Header("X-qx-Peer"), "host-7");
    EXPECT_EQ(q.Header("key"), "api-key-1");
    const std::string timestamp = q.Header("timestamp");
    EXPECT_LE(std::llabs(MillisecondsBetween(ParseISODateTime(timestamp, true), NowUtcDateTime())), 60000) << timestamp;
    // As with the gateway calls, the hash covers the endpoint path without the "/relay" base.
    EXPECT_EQ(q.Header("hash"), RequestHash(path, secret, timestamp)) << path;
    // The peer proof: the device key's signature over this very request.
    const std::string proofTime = q.Header("X-qx-Proof-Time");
    EXPECT_LE(std::llabs(MillisecondsBetween(ParseISODateTime(proofTime, true), NowUtcDateTime())), 60000) << path;
    const TBytes proof = Base64Decode(q.Header("X-qx-Proof"));
    EXPECT_TRUE(crypto->Verify(identity->GetPublicKey(),
                               PeerProofBytes("POST", path, "host-7", proofTime, BytesOf(q.Body)), proof))
        << path;
    // The same proof fails for another peer name, so the name is part of what is signed.
    EXPECT_FALSE(crypto->Verify(identity->GetPublicKey(),
                                PeerProofBytes("POST", path, "host-8", proofTime, BytesOf(q.Body)), proof))
        << path;
  }
  for (const auto& q : FServer.Requests()) {
    EXPECT_EQ(q.Body.find(secret), std::string::npos);
    // The secret appears in no body and no header.
    for (const auto& h : q.Headers) EXPECT_EQ(h.second.find(secret), std::string::npos) << h.first;
  }
  PJSON pollBody = ParseJSONText(polls[0].Body);
  ASSERT_TRUE(pollBody);
  EXPECT_EQ(pollBody->GetSDefault("peer", ""), "host-7");
  // waitSeconds carries the poll seconds set above.
  EXPECT_EQ(pollBody->GetIDefault("waitSeconds", 0), 7);
  PJSON postBody = ParseJSONText(posts[1].Body);
  ASSERT_TRUE(postBody);
  EXPECT_EQ(postBody->GetSDefault("peer", ""), "host-7");
  EXPECT_EQ(postBody->AsJSON(), posts[1].Body) << "bodies are compact JSON";
}

TEST_F(RelayTransport, SendProfileIsReportedEveryFiveHundredPosts) {
  // Each call notes three numbers for one POST: 2 ms of envelope and Base64 work, 10 ms of POST,
  // and 3 messages. The 500th POST produces the report.
  for (int i = 0; i < 499; ++i) ASSERT_EQ(FTransport->NoteSendProfile(2, 10, 3), "");
  Open();
  // This real Send is the 500th POST.
  FTransport->Send(BytesOf("x"));
  {
    std::lock_guard<std::mutex> lock(FRec.Lock);
    ASSERT_EQ(FRec.States.size(), 2u);
    EXPECT_EQ(FRec.States[1].first, tsConnecting) << "a notification keeps the current state";
    // 1498 messages: 499 × 3 noted, plus the one from this Send. The times are real, so only the
    // start of the text is compared.
    EXPECT_EQ(FRec.States[1].second.rfind("Sendeprofil: 500 POSTs mit 1498 Nachrichten, Umschlag/Base64 ", 0), 0u)
        << FRec.States[1].second;
  }
  // The accumulators restarted.
  for (int i = 0; i < 499; ++i) ASSERT_EQ(FTransport->NoteSendProfile(2, 10, 3), "");
  // 500 × 2 ms = 1.0 s, 500 × 10 ms = 5.0 s, and 500 × 3 = 1500 messages.
  EXPECT_EQ(FTransport->NoteSendProfile(2, 10, 3),
            "Sendeprofil: 500 POSTs mit 1500 Nachrichten, Umschlag/Base64 1.0 s, POST 5.0 s (je POST 2 + 10 ms).");
}

TEST(RelayResponse, EnvelopesAreReadRobustly) {
  // Two readable envelopes. The null, the string, the numeric "e" and the empty object are
  // skipped, and line breaks inside the Base64 are ignored.
  PJSON ok = ParseJSONText("{\"envelopes\":[{\"e\":\"QUJD\"},{\"e\":\"RA\\r\\n==\"},null,\"x\",{\"e\":5},{}]}");
  ASSERT_TRUE(ok);
  auto list = RelayResponseEnvelopes(*ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(TextOf(list[0]), "ABC");
  EXPECT_EQ(TextOf(list[1]), "D");
  // "envelopes" must be an array, and the top level must be an object.
  EXPECT_TRUE(RelayResponseEnvelopes(*ParseJSONText("{\"envelopes\":{\"e\":\"QUJD\"}}")).empty());
  EXPECT_TRUE(RelayResponseEnvelopes(*ParseJSONText("[1,2]")).empty());

  std::mt19937 rng(5);
  const std::string seed = EnvelopesBody({BytesOf("abc"), Envelope(300, 3)});
  // Random and mutated inputs, seeded for repeatability, need only not crash the reader.
  for (int i = 0; i < 3000; ++i) {
    TBytes input = i % 2 ? Mutate(rng, BytesOf(seed)) : RandomTestBytes(rng, 200);
    PJSON v = ParseJSONText(TextOf(input));
    if (v) (void)RelayResponseEnvelopes(*v);
  }
}

TEST(RelayTransportErrors, ExceptionClassNamesWithoutNamespace) {
  // The name comes without its namespace, for standard exceptions as well.
  EXPECT_EQ(ExceptionClassName(EqxRemoteTransport("x")), "EqxRemoteTransport");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
}

}  // namespace
