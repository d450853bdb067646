/*
 * Tests the gateway requests of the relay transport against a loopback test server: fetching and
 * proving the gateway key, the error texts for refused or failed requests, the clock hint built
 * from the gateway's Date header, and QuitHost and QuerySessions. The fixture installs the
 * platform HTTP client as the default factory before each test and removes it after.
 * AnswerKeyRequests and Answer script the server, and FetchError runs a fetch that must fail.
 * Expected texts are assembled from the same pieces, including this PC's UTC offset.
 */
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "protocol/control.h"
#include "test_support.h"
#include "transport/transport_relay.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/request_signing.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;

namespace {

const std::string kApiKey = "kunde-17";
const std::string kSecret = "Api-Secret-\xC3\xA4-9";

std::string HttpDate(TDateTime AUtc) {
  // Day 0 of the Unix epoch was a Thursday, so whole days since then modulo 7 index this table:
  // day 1 gives "Fri".
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateParts p = DecodeDateTime(AUtc);
  const int64_t days = AUtc.ToUnixMs() / TDateTime::kMsPerDay;
  // The result has the HTTP date form, such as "Sun, 06 Nov 1994 08:49:37 GMT".
  return Format("%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDays[days % 7], p.Day, kMonths[p.Month - 1], p.Year, p.Hour,
                p.Minute, p.Second);
}

// The full hint for a wrong clock. It includes LocalUtcOffsetText, so the expected text fits
// whatever time zone the test runs in.
std::string ClockHint(const std::string& ADuration, const char* ADirection) {
  return "Ursache: Die Uhr dieses PCs geht " + ADuration + " " + ADirection +
         " (verglichen mit dem Gateway; Zeitzone dieses PCs: " + LocalUtcOffsetText() +
         "). Das Gateway nimmt eine Anmeldung nur bei höchstens 5 Minuten Abweichung an. Bitte Datum, Uhrzeit und "
         "Zeitzone dieses PCs richtigstellen (Windows-Einstellungen > Zeit und Sprache > Datum und Uhrzeit, am besten "
         "\"Uhrzeit automatisch festlegen\" einschalten) und danach erneut verbinden.";
}

// The text the tests expect when the gateway's Date lies within five minutes of this PC's clock.
const std::string kClockMatches =
    "Die Uhrzeit dieses PCs stimmt mit dem Gateway überein; API-Schlüssel oder Secret passen nicht zum Gateway.";
// The text the tests expect when no skew is known because the answer had no Date header.
const std::string kMaybeClock =
    "Mögliche Ursachen: Datum, Uhrzeit oder Zeitzone dieses PCs stimmen nicht (das Gateway lässt höchstens 5 Minuten "
    "Abweichung zu), oder API-Schlüssel und Secret passen nicht zum Gateway.";

// How the fake gateway answers a key request.
struct TKeyAnswer {
  // The defaults describe a correct answer: a fixed key, the request's own nonce, and a proof made
  // with the right secret. Each field can make one part of the answer wrong.
  std::string Key = Base64Encode(TBytes(65, 0x04), 76);
  bool UpperNonce = false;
  bool UpperProof = false;
  std::string ProofSecret = kSecret;
};

class GatewayRequests : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultHttpClientFactory(&NewPlatformHttpClient); }
  void TearDown() override { SetDefaultHttpClientFactory(nullptr); }

  // The answer is copied into the handler, so a later call replaces the whole behaviour. The
  // handler echoes the nonce from the request body and derives the proof from key, nonce and the
  // chosen secret with GatewayProof.
  void AnswerKeyRequests(TKeyAnswer AAnswer) {
    FServer.SetHandler([AAnswer](const TRecordedRequest& q) {
      TScriptedResponse r;
      std::string nonce = ParseJSONText(q.Body)->GetSDefault("nonce", "");
      PJSON a = NewJSONObject();
      a->PutB("success", true);
      a->PutS("gatewayKey", AAnswer.Key);
      a->PutS("nonce", AAnswer.UpperNonce ? AsciiUpper(nonce) : nonce);
      std::string proof = GatewayProof(AAnswer.Key, nonce, AAnswer.ProofSecret);
      a->PutS("proof", AAnswer.UpperProof ? AsciiUpper(proof) : proof);
      r.Body = a->AsJSON();
      return r;
    });
  }
  // The Date header is sent only when a date is given, so callers can test both a known and an
  // unknown skew.
  void Answer(int AStatus, std::string ABody, std::string ADate = "") {
    FServer.SetHandler([=](const TRecordedRequest&) {
      TScriptedResponse r;
      r.Status = AStatus;
      r.Body = ABody;
      if (!ADate.empty()) r.Headers = {{"Date", ADate}};
      return r;
    });
  }
  std::string FetchError() {
    // The key starts non-empty so the check below sees that a failed fetch clears it.
    TBytes key{1};
    std::string error;
    EXPECT_FALSE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl(), kApiKey, kSecret, key, error));
    EXPECT_TRUE(key.empty());
    return error;
  }

  THttpTestServer FServer;
};

TEST_F(GatewayRequests, FetchGatewayKeyAcceptsOnlyTheProvenKeyForItsNonce) {
  AnswerKeyRequests({});
  TBytes key;
  std::string error = "stale";
  ASSERT_TRUE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl() + "/gw", kApiKey, kSecret, key, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(key == TBytes(65, 0x04));
  auto q = FServer.Requests().back();
  // The base path "/gw" is kept and "/gatewaykey" is appended.
  EXPECT_EQ(q.Path, "/gw/gatewaykey");
  EXPECT_EQ(q.Header("key"), kApiKey);
  // The hash covers only "/gatewaykey", not the base path, together with the request's own
  // timestamp.
  EXPECT_EQ(q.Header("hash"), RequestHash("/gatewaykey", kSecret, q.Header("timestamp")));
  EXPECT_EQ(q.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(q.Header("User-Agent"), "quandor-remote/1.0");
  // The API secret only feeds the hash and is not in the body.
  EXPECT_EQ(q.Body.find(kSecret), std::string::npos);
  const std::string nonce = ParseJSONText(q.Body)->GetSDefault("nonce", "");
  // The nonce is 64 lower-case characters.
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce, AsciiLower(nonce));
  // A fresh nonce per request.
  ASSERT_TRUE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl() + "/gw/", kApiKey, kSecret, key, error));
  EXPECT_NE(ParseJSONText(FServer.Requests().back().Body)->GetSDefault("nonce", ""), nonce);
  // A trailing slash on the base does not double the slash.
  EXPECT_EQ(FServer.Requests().back().Path, "/gw/gatewaykey");

  // An upper-case proof is still accepted, while an upper-case nonce is refused in the next test.
  TKeyAnswer upperProof;
  upperProof.UpperProof = true;
  AnswerKeyRequests(upperProof);
  EXPECT_TRUE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl(), kApiKey, kSecret, key, error)) << error;
}

TEST_F(GatewayRequests, FetchGatewayKeyRefusals) {
  TKeyAnswer upperNonce, otherSecret, noKey, blankKey;
  upperNonce.UpperNonce = true;
  otherSecret.ProofSecret = "anderes Secret";
  noKey.Key = "";
  blankKey.Key = "  \r\n \t ";
  const std::pair<TKeyAnswer, std::string> cases[] = {
      {upperNonce, "Das Gateway hat eine andere Nonce zurückgegeben als angefragt."},
      {otherSecret,
       "Der Nachweis des Gateways stimmt nicht. Entweder passt das ApiSecret nicht, oder die Gegenstelle ist nicht das "
       "erwartete Gateway."},
      {noKey, "Das Gateway hat keinen öffentlichen Schlüssel geliefert."},
      {blankKey, "Der öffentliche Schlüssel des Gateways ist unlesbar."}};
  // Each answer claims success, so only the checks of nonce, proof and key refuse it.
  for (const auto& [answer, text] : cases) {
    AnswerKeyRequests(answer);
    EXPECT_EQ(FetchError(), text);
  }

  // A body that is not a JSON object yields the status text, even with 200. An errorMessage is
  // passed on, and an authorisation failure gets the general hint because no Date header came. A
  // success of false without a message, or an array, yields the generic refusal.
  const std::tuple<int, std::string, std::string> refusals[] = {
      {500, "<html>Fehler</html>", "Gateway antwortet mit HTTP 500."},
      {200, "kein JSON", "Gateway antwortet mit HTTP 200."},
      {403, "{\"errorMessage\":\"Authorization failed\"}", "Authorization failed. " + kMaybeClock},
      {200, "{\"success\":false}", "Das Gateway hat die Anfrage abgelehnt."},
      {200, "{\"success\":false,\"errorMessage\":\"Gesperrt\"}", "Gesperrt"},
      {200, "[true]", "Das Gateway hat die Anfrage abgelehnt."}};
  for (const auto& [status, body, text] : refusals) {
    Answer(status, body);
    EXPECT_EQ(FetchError(), text) << body;
  }

  // A missing key or secret fails before any request: the server's count does not move.
  const size_t requests = FServer.Requests().size();
  TBytes key;
  std::string error;
  EXPECT_FALSE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl(), kApiKey, "", key, error));
  EXPECT_EQ(error, "Ohne API-Zugang lässt sich der Schlüssel des Gateways nicht prüfen.");
  EXPECT_FALSE(TqxRelayTransport::FetchGatewayKey(FServer.BaseUrl(), "", kSecret, key, error));
  EXPECT_EQ(error, "Ohne API-Zugang lässt sich der Schlüssel des Gateways nicht prüfen.");
  EXPECT_EQ(FServer.Requests().size(), requests);

  // A stopped server gives some network error text, and no clock hint, since no gateway answered.
  THttpTestServer dead;
  const std::string url = dead.BaseUrl();
  dead.Stop();
  EXPECT_FALSE(TqxRelayTransport::FetchGatewayKey(url, kApiKey, kSecret, key, error));
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find("Ursache"), std::string::npos) << error;
}

TEST_F(GatewayRequests, RefusalNamesTheWrongClockFromTheGatewaysDate) {
  const std::string refused = "{\"success\":false,\"errorMessage\":\"Authorization failed\"}";
  struct TCase {
    int64_t PcAheadSeconds;
    std::string Duration;
    const char* Direction;
  };
  // A positive lead means the PC is ahead and reads "vor"; a negative one reads "nach". Seven
  // minutes are given in minutes, while three hours and two days are given as approximate hours
  // and days.
  const TCase cases[] = {
      {7 * 60, "7 Minuten", "vor"}, {-3 * 3600, "etwa 3 Stunden", "nach"}, {2 * 86400, "etwa 2 Tage", "vor"}};
  for (const auto& c : cases) {
    // The gateway's Date is set back by the PC's lead, so the PC appears ahead by that much.
    Answer(401, refused, HttpDate(NowUtcDateTime().AddSeconds(-c.PcAheadSeconds)));
    EXPECT_EQ(FetchError(), "Authorization failed. " + ClockHint(c.Duration, c.Direction));
  }
  // A matching clock is named as such.
  Answer(401, refused, HttpDate(NowUtcDateTime()));
  EXPECT_EQ(FetchError(), "Authorization failed. " + kClockMatches);
}

TEST_F(GatewayRequests, SkewOfExactlyFiveMinutesIsStillAMatchingClock) {
  const std::string date = "Wed, 01 May 2024 12:00:00 GMT";
  Answer(401, "{}", date);
  auto client = NewPlatformHttpClient();
  TqxHttpResponse response;
  std::string error;
  ASSERT_TRUE(client->TryPost(FServer.BaseUrl() + "/gatewaykey", {}, {}, 2000, 2000, response, error)) << error;
  TDateTime gateway;
  ASSERT_TRUE(TryParseHttpDate(response.Header("Date"), gateway));
  // The skew is the given local time minus the gateway's Date, so 300 s ahead gives 300.
  EXPECT_EQ(ClockSkewSeconds(response, gateway.AddSeconds(300)), 300);
  // 300.4 s behind gives -300, so the fraction does not push it past the limit.
  EXPECT_EQ(ClockSkewSeconds(response, gateway.AddMs(-300400)), -300);
  // A response without a Date header has no skew.
  EXPECT_FALSE(ClockSkewSeconds(TqxHttpResponse()).has_value());

  struct TCase {
    std::string Message;
    std::optional<int64_t> Skew;
    std::string Expected;
  };
  // A skew of exactly ±300 s still counts as matching; 301 s does not. Minutes are rounded to the
  // nearest, so 301 s reads "5 Minuten", 400 s reads "7 Minuten" and 3600 s reads "60 Minuten".
  // The hint is added to an authorisation failure, matched regardless of case and trailing dots,
  // and to the HTTP status text. Other messages are only trimmed, a trailing dot is not doubled,
  // and an empty message gets the hint alone.
  const TCase cases[] = {
      {"Authorization failed.", 300, "Authorization failed. " + kClockMatches},
      {"Authorization failed", -300, "Authorization failed. " + kClockMatches},
      {"Authorization failed.", 301, "Authorization failed. " + ClockHint("5 Minuten", "vor")},
      {"authorization FAILED...", std::nullopt, "authorization FAILED... " + kMaybeClock},
      {"Zugriff verweigert", 300, "Zugriff verweigert"},
      {"  Zugriff verweigert  ", std::nullopt, "Zugriff verweigert"},
      {"Gateway antwortet mit HTTP 401", -400, "Gateway antwortet mit HTTP 401. " + ClockHint("7 Minuten", "nach")},
      {"", 3600, ClockHint("60 Minuten", "vor")},
  };
  for (const auto& c : cases) {
    std::string message = c.Message;
    AppendClockSkewHint(message, c.Skew);
    EXPECT_EQ(message, c.Expected) << c.Message;
  }
}

TEST_F(GatewayRequests, QuitHostAndQuerySessions) {
  // The server refuses any user but "techniker". For /sessions, the operator secret "alt" gives a
  // success without a list.
  FServer.SetHandler([](const TRecordedRequest& q) {
    TScriptedResponse r;
    PJSON body = ParseJSONText(q.Body);
    if (body->GetSDefault("user", "") != "techniker") {
      r.Status = 401;
      r.Body = "{\"success\":false,\"errorMessage\":\"Authorization failed\"}";
    } else if (q.Path == "/sessions" && body->GetSDefault("secret", "") == "alt") {
      r.Body = "{\"success\":true}";
    } else if (q.Path == "/sessions") {
      r.Body = "{\"success\":true,\"sessions\":[{\"id\":\"123456\"}]}";
    } else {
      r.Body = "{\"success\":true}";
    }
    return r;
  });
  std::string error = "stale";
  EXPECT_TRUE(
      TqxRelayTransport::QuitHost(FServer.BaseUrl(), kApiKey, kSecret, "techniker", "op-secret", "123456", error))
      << error;
  EXPECT_EQ(error, "");
  auto quit = FServer.Requests().back();
  EXPECT_EQ(quit.Path, "/quithost");
  // The body is compact JSON with user, operator secret and session, in that order.
  EXPECT_EQ(quit.Body, "{\"user\":\"techniker\",\"secret\":\"op-secret\",\"session\":\"123456\"}");
  // As with the key fetch, the hash covers only the endpoint path.
  EXPECT_EQ(quit.Header("hash"), RequestHash("/quithost", kSecret, quit.Header("timestamp")));
  // Gateway calls carry no peer header.
  EXPECT_FALSE(quit.HasHeader("X-qx-Peer"));

  PJSON sessions;
  ASSERT_TRUE(
      TqxRelayTransport::QuerySessions(FServer.BaseUrl(), kApiKey, kSecret, "techniker", "op-secret", sessions, error));
  ASSERT_TRUE(sessions && sessions->IsArray());
  EXPECT_EQ(sessions->AsJSON(), "[{\"id\":\"123456\"}]");
  EXPECT_EQ(FServer.Requests().back().Body, "{\"user\":\"techniker\",\"secret\":\"op-secret\"}");
  ASSERT_TRUE(
      TqxRelayTransport::QuerySessions(FServer.BaseUrl(), kApiKey, kSecret, "techniker", "alt", sessions, error));
  // A success without "sessions" still yields an empty array, not null.
  ASSERT_TRUE(sessions && sessions->IsArray());
  EXPECT_EQ(sessions->Length(), 0u);

  EXPECT_FALSE(TqxRelayTransport::QuitHost(FServer.BaseUrl(), kApiKey, kSecret, "fremd", "x", "1", error));
  // With no Date header, the refusal gets the general hint.
  EXPECT_EQ(error, "Authorization failed. " + kMaybeClock);
  EXPECT_FALSE(TqxRelayTransport::QuerySessions(FServer.BaseUrl(), kApiKey, kSecret, "fremd", "x", sessions, error));
  EXPECT_EQ(error, "Authorization failed. " + kMaybeClock);

  const size_t requests = FServer.Requests().size();
  // Missing API access has its own text here and, like the key fetch, sends nothing.
  const std::string noAccess = "Es ist kein API-Zugang zum Gateway eingestellt (Schlüssel und Secret).";
  EXPECT_FALSE(TqxRelayTransport::QuitHost(FServer.BaseUrl(), "", kSecret, "techniker", "x", "1", error));
  EXPECT_EQ(error, noAccess);
  EXPECT_FALSE(TqxRelayTransport::QuerySessions(FServer.BaseUrl(), kApiKey, "", "techniker", "x", sessions, error));
  EXPECT_EQ(error, noAccess);
  EXPECT_EQ(FServer.Requests().size(), requests);
  // The operator secret may travel in bodies; the API secret never does.
  for (const auto& q : FServer.Requests()) EXPECT_EQ(q.Body.find(kSecret), std::string::npos);
}

}  // namespace
