// One contract for every HTTP client of the project: the platform's client (WinHTTP under
// wine, libcurl natively) against the loopback test server.
#include <gtest/gtest.h>

#include <thread>

#include "http_test_server.h"
#include "test_support.h"
#include "transport/http_client.h"

using namespace qx;
using namespace qx::test;

namespace {

// Each run of 256 bytes holds every value once, since 7 is odd. The i / 256 term shifts each run,
// so byte 0 is 0 and byte 256 is 1.
TBytes AllByteValues(size_t ASize) {
  TBytes b(ASize);
  for (size_t i = 0; i < ASize; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
  return b;
}

// Each test gets its own server and its own client.
class HttpClientContract : public ::testing::Test {
 protected:
  THttpTestServer FServer;
  PqxHttpClient FClient = NewPlatformHttpClient();
};

TEST_F(HttpClientContract, PostCarriesHeadersAndBodyAndReturnsStatusBodyAndHeaders) {
  struct TCase {
    int Status;
    std::string Body;
  };
  // Error statuses still count as answers: TryPost returns true and passes the status and body
  // through.
  const TCase cases[] = {{200, "{\"ok\":true}"},
                         {201, ""},
                         {401, "{\"errorMessage\":\"Authorization failed\"}"},
                         {500, std::string(3000, 'x')}};
  // One mebibyte covering every byte value shows that the body arrives unchanged.
  const TBytes sent = AllByteValues(1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Status);
    FServer.SetHandler([&](const TRecordedRequest&) {
      TScriptedResponse r;
      r.Status = c.Status;
      r.Body = c.Body;
      r.Headers = {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"X-Answer", "42"}};
      return r;
    });
    TqxHttpResponse response;
    std::string error = "stale";
    ASSERT_TRUE(FClient->TryPost(FServer.BaseUrl() + "/relay/publish?x=1",
                                 {{"Content-Type", "application/json; charset=utf-8"}, {"X-qx-Peer", "host-1"}}, sent,
                                 5000, 10000, response, error))
        << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(response.Status, c.Status);
    EXPECT_EQ(TextOf(response.Body), c.Body);
    // Header lookup ignores case in both directions.
    EXPECT_EQ(response.Header("date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(response.Header("X-ANSWER"), "42");
    EXPECT_FALSE(response.HasHeader("X-Missing"));

    auto got = FServer.Requests().back();
    EXPECT_EQ(got.Method, "POST");
    // The query string reaches the server unchanged as part of the path.
    EXPECT_EQ(got.Path, "/relay/publish?x=1");
    EXPECT_EQ(got.Header("User-Agent"), "quandor-remote/1.0");
    EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.Header("X-qx-Peer"), "host-1");
    EXPECT_TRUE(got.Body == TextOf(sent)) << "body of " << got.Body.size() << " bytes differs";
  }
  // One request per case, so no case was retried.
  EXPECT_EQ(FServer.Requests().size(), std::size(cases));
}

TEST_F(HttpClientContract, GetAndEmptyPostAndLargeAnswer) {
  // Just over two mebibytes, an odd size.
  const std::string big(2 * 1024 * 1024 + 17, 'q');
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    r.Body = q.Method == "GET" ? big : "";
    return r;
  });
  TqxHttpResponse response;
  std::string error;
  ASSERT_TRUE(
      FClient->TryGet(FServer.BaseUrl() + "/update/info?product=host", {{"X-A", "b"}}, 5000, 10000, response, error))
      << error;
  EXPECT_EQ(response.Status, 200);
  EXPECT_TRUE(TextOf(response.Body) == big);
  auto get = FServer.Requests().back();
  EXPECT_EQ(get.Method, "GET");
  EXPECT_EQ(get.Path, "/update/info?product=host");
  EXPECT_EQ(get.Header("X-A"), "b");
  // A GET sends no body.
  EXPECT_EQ(get.Body, "");

  // An empty POST is still sent and answered.
  ASSERT_TRUE(FClient->TryPost(FServer.BaseUrl() + "/p", {}, {}, 5000, 10000, response, error)) << error;
  EXPECT_EQ(response.Status, 200);
  EXPECT_TRUE(response.Body.empty());
  EXPECT_EQ(FServer.Requests().back().Body, "");
}

TEST_F(HttpClientContract, RedirectsAreNotFollowed) {
  FServer.SetHandler([&](const TRecordedRequest& q) {
    TScriptedResponse r;
    // Only "/from" redirects; any other path gets the default answer, so a followed redirect would
    // show up as a request for "/to".
    if (q.Path == "/from") {
      r.Status = 302;
      r.Body = "";
      r.Headers = {{"Location", FServer.BaseUrl() + "/to"}};
    }
    return r;
  });
  for (const char* method : {"POST", "GET"}) {
    TqxHttpRequest request;
    request.Method = method;
    request.Url = FServer.BaseUrl() + "/from";
    TqxHttpResponse response;
    std::string error;
    ASSERT_TRUE(FClient->TryExecute(request, response, error)) << error;
    EXPECT_EQ(response.Status, 302);
    EXPECT_EQ(response.Header("Location"), FServer.BaseUrl() + "/to");
  }
  // The redirect target was never requested.
  EXPECT_EQ(FServer.Count("/to"), 0u);
}

TEST_F(HttpClientContract, ResponseTimeOutIsAnErrorTextAndAFastAnswerIsNot) {
  FServer.SetHandler([](const TRecordedRequest& q) {
    TScriptedResponse r;
    // The slow path answers after 8 s, well past the first call's 1000 ms limits; the other path
    // answers after 300 ms.
    r.DelayMs = q.Path == "/slow" ? 8000 : 300;
    r.Body = "late";
    return r;
  });
  TqxHttpResponse response;
  std::string error;
  EXPECT_FALSE(FClient->TryPost(FServer.BaseUrl() + "/slow", {}, BytesOf("x"), 1000, 1000, response, error));
  EXPECT_NE(error, "");
  // A time-out leaves no status and no body.
  EXPECT_EQ(response.Status, 0);
  EXPECT_TRUE(response.Body.empty());

  // The same client carries on after a time-out.
  error.clear();
  ASSERT_TRUE(FClient->TryPost(FServer.BaseUrl() + "/quick", {}, BytesOf("x"), 1000, 5000, response, error)) << error;
  EXPECT_EQ(TextOf(response.Body), "late");
}

TEST_F(HttpClientContract, NetworkErrorsAreErrorTexts) {
  THttpTestServer closed;
  const std::string deadUrl = closed.BaseUrl() + "/poll";
  closed.Stop();
  // An unreachable port, a malformed URL, an unsupported scheme and an empty URL all fail the same
  // way: false, an error text and status 0.
  const std::string urls[] = {deadUrl, "not a url", "ftp://127.0.0.1/x", ""};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    TqxHttpResponse response;
    std::string error;
    EXPECT_FALSE(FClient->TryPost(url, {}, BytesOf("{}"), 2000, 2000, response, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(response.Status, 0);
  }
}

TEST_F(HttpClientContract, AbortEndsAWaitingRequestAndRefusesLaterOnes) {
#ifdef _WIN32
  GTEST_SKIP() << "the WinHTTP client leaves a request to its time-out; the host's poll ends with its process";
#endif
  FServer.SetHandler([](const TRecordedRequest&) {
    TScriptedResponse r;
    r.Hold = true;
    return r;
  });
  // The abort comes from another thread once the server holds the request.
  std::thread aborter([&] {
    FServer.WaitForCount("/poll", 1);
    FClient->Abort();
  });
  TqxHttpResponse response;
  std::string error;
  // The server never answers: only the abort can end the wait before a minute.
  EXPECT_FALSE(FClient->TryPost(FServer.BaseUrl() + "/poll", {}, BytesOf("{}"), 5000, 60000, response, error));
  aborter.join();
  EXPECT_EQ(error, "Die Anfrage wurde abgebrochen.");
  // The held request was never answered, so only the abort ended the wait.
  EXPECT_EQ(FServer.Answered(), 0u);
  error.clear();
  // After Abort the client refuses new requests without contacting the server.
  EXPECT_FALSE(FClient->TryGet(FServer.BaseUrl() + "/", {}, 2000, 2000, response, error));
  EXPECT_EQ(error, "Die Anfrage wurde abgebrochen.");
  EXPECT_EQ(FServer.Count("/"), 0u);
  // Lets the held request go before the server is destroyed.
  FServer.ReleaseHeld();
}

TEST(HttpClientFactory, DefaultFactoryIsReplaceableAndMissingOneFailsCleanly) {
  // Without a factory, NewHttpClient still returns a client, and its requests fail with a text.
  SetDefaultHttpClientFactory(nullptr);
  TqxHttpResponse response;
  std::string error;
  EXPECT_FALSE(NewHttpClient()->TryGet("http://127.0.0.1:1/", {}, 100, 100, response, error));
  EXPECT_NE(error, "");

  THttpTestServer server;
  SetDefaultHttpClientFactory(&NewPlatformHttpClient);
  error.clear();
  EXPECT_TRUE(NewHttpClient()->TryGet(server.BaseUrl() + "/", {}, 2000, 2000, response, error)) << error;
  EXPECT_EQ(response.Status, 200);
  // The factory is cleared again so later tests start without one.
  SetDefaultHttpClientFactory(nullptr);
}

TEST(HttpHeaderLines, StatusLinesAndBlanksAreSkipped) {
  TqxHttpHeaders h;
  // The status line, the blank line and the line without a colon are skipped. Values lose the
  // spaces around them, and an empty value is kept.
  ParseHttpHeaderLines("HTTP/1.1 200 OK\r\nDate:  Tue, 15 Nov 1994 08:12:31 GMT \r\nX-Empty:\r\n\r\nbroken line\r\n",
                       h);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].first, "Date");
  EXPECT_EQ(h[0].second, "Tue, 15 Nov 1994 08:12:31 GMT");
  EXPECT_EQ(h[1].first, "X-Empty");
  EXPECT_EQ(h[1].second, "");
}

}  // namespace
