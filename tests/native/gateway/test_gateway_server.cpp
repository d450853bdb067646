/*
 * Runs the gateway server against real HTTP clients and checks who may do what. TGateway builds
 * the core and server on a free loopback port with two fixed API keys. TRawPeer signs each request
 * twice: Signed adds the API key, a timestamp and a hash that binds the path to the secret, and
 * AddProof adds a signature by the peer's own key over method, path, peer, time and body. A peer
 * must Register (or receive a session number from one) before another can Join. Both publish
 * sealed control messages and then use Await, which polls until the gateway's answer of that kind
 * arrives. Later tests replay, alter or strip these headers and expect a 401 and a log line naming
 * the cause.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/clock.h"
#include "crypto/gcrypt_crypto.h"
#include "gateway_auth.h"
#include "gateway_config.h"
#include "gateway_files.h"
#include "gateway_server.h"
#include "http_test_server.h"
#include "openssl_verify.h"
#include "protocol/control.h"
#include "protocol/sealer.h"
#include "test_support.h"
#include "transport/posix/curl_http_client.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"
#include "utils/request_signing.h"

using namespace qx;
using namespace qx::test;

namespace {

// Two customers; the second lets TheResumeTicketStaysWithTheHostAndItsSuccessor try a ticket
// through someone else's access.
const std::map<std::string, std::string> kApiKeys{{"kunde", "s3cret"}, {"zweitkunde", "andere"}};

// One gateway process's worth of objects, served on a free loopback port.
struct TGateway {
  // The same crypto stack as the gateway: OpenSSL verification wrapped around the gcrypt suite,
  // which GatewayOpenSslVerify checks for agreement.
  PqxRemoteCrypto Crypto = std::make_shared<TqxOpenSslVerifyCrypto>(std::make_shared<TqxGcryptRemoteCrypto>());
  PqxDeviceIdentity Identity;
  std::shared_ptr<TqxGatewayCore> Core;
  std::unique_ptr<TqxGatewayServer> Server;
  std::shared_ptr<TRecordingLog> Log = std::make_shared<TRecordingLog>();

  explicit TGateway(TqxGatewayServerOptions AOptions, PqxDeviceIdentity AIdentity = nullptr,
                    TqxGatewayOptions ACore = {}) {
    // A new gateway identity unless one is passed in; the restart test passes the first gateway's
    // identity to the second so its key stays the same.
    Identity = AIdentity ? AIdentity : Crypto->CreateIdentity(std::string(GatewayPeerID), {}, true);
    Core = std::make_shared<TqxGatewayCore>(Crypto, Identity, DefaultClock(), Log, ACore);
    AOptions.Port = 0;
    AOptions.ApiKeys = kApiKeys;
    Server = std::make_unique<TqxGatewayServer>(AOptions, Core, DefaultClock(), Log);
    std::string error;
    EXPECT_TRUE(Server->Start(error)) << error;
  }
  std::string Url(const std::string& APath) { return Server->BaseUrl() + APath; }
};

// hash is the hex SHA-256 of path + secret + timestamp, so headers made for /poll fail on
// /publish. The order is relied on: index 1 is "key", 2 "timestamp", 3 "hash", and tests overwrite
// those by index. AShiftMs moves the timestamp; -301000 (5 min 1 s back) is refused, while +299000
// still passes.
TqxHttpHeaders Signed(const std::string& APath, const std::string& ASecret = "s3cret", int64_t AShiftMs = 0) {
  std::string ts = FormatIsoUtc(NowUtcDateTime().AddMs(AShiftMs));
  return {{"Content-Type", "application/json; charset=utf-8"},
          {"key", "kunde"},
          {"timestamp", ts},
          {"hash", HexText(Sha256(APath + ASecret + ts))}};
}

// Tests ASSERT that the result is not null where the body must be JSON.
PJSON JsonOf(const TqxHttpResponse& AResponse) { return ParseJSONText(TextOf(AResponse.Body)); }

// The peer proof headers as our transport sends them.
void AddProof(TqxHttpHeaders& AHeaders, const PqxRemoteCrypto& ACrypto, const PqxDeviceIdentity& AIdentity,
              const std::string& APath, const TqxPeerID& APeer, const TBytes& ABody, int64_t AShiftMs = 0) {
  // The signature covers method, path, peer, time and body, so changing any one of them after
  // capture makes the proof fail to match.
  const std::string stamp = FormatIsoUtc(NowUtcDateTime().AddMs(AShiftMs));
  AHeaders.emplace_back(std::string(PeerProofTimeHeader), stamp);
  AHeaders.emplace_back(std::string(PeerProofHeader),
                        Base64Encode(ACrypto->Sign(AIdentity, PeerProofBytes("POST", APath, APeer, stamp, ABody))));
}

// A peer that speaks the relay protocol by hand, so tests control every byte.
struct TRawPeer {
  TqxPeerID Id;
  PqxRemoteCrypto Crypto = std::make_shared<TqxGcryptRemoteCrypto>();
  PqxDeviceIdentity Identity;
  PqxHttpClient Client = NewCurlHttpClient();
  PqxHttpClient PollClient = NewCurlHttpClient();  // a client serves one request at a time
  TGateway* Gateway;

  // Every TRawPeer sets the same group key for epoch 1, so a payload one peer seals can be
  // decrypted by another in Plain.
  TRawPeer(TGateway* AGateway, TqxPeerID AId) : Id(std::move(AId)), Gateway(AGateway) {
    Identity = Crypto->CreateIdentity(Id, {}, false);
    Crypto->SetGroupKey(1, TBytes(32, 7));
  }
  TBytes Sealed(TqxRemoteEnvelope AEnvelope) {
    // Seals with this peer's own identity; the gateway checks that signature against the key the
    // peer registered.
    TqxEnvelopeSealer(Crypto, Identity).Seal(AEnvelope);
    return AEnvelope.ToBytes();
  }
  // Public so a test can send under another customer's key and secret.
  std::string ApiKey = "kunde", ApiSecret = "s3cret";
  TqxHttpHeaders LastHeaders;  // of the last request, as someone on the way may have seen them
  TBytes LastBody;
  // headers[1] is the "key" entry from Signed and is replaced by ApiKey, while the hash is
  // computed with ApiSecret, so the two must belong together. Polls go through PollClient, so a
  // parked poll does not hold up this peer's publishes.
  TqxHttpResponse Post(const std::string& APath, const PJSON& ABody, const std::string& AHeaderPeer) {
    TqxHttpHeaders headers = Signed(APath, ApiSecret);
    headers[1].second = ApiKey;
    headers.emplace_back("X-qx-Peer", AHeaderPeer);
    const TBytes body = ABody->AsJSONBytes();
    AddProof(headers, Crypto, Identity, APath, AHeaderPeer, body);
    // Kept before sending so a replay test can send exactly these bytes again.
    LastHeaders = headers;
    LastBody = body;
    TqxHttpResponse response;
    std::string error;
    EXPECT_TRUE((APath == "/poll" ? PollClient : Client)
                    ->TryPost(Gateway->Url(APath), headers, body, 5000, 40000, response, error))
        << error;
    return response;
  }
  // The header peer defaults to this peer. A 200 is expected even when envelopes are rejected; the
  // rejections are listed in the returned body.
  PJSON Publish(const std::vector<TBytes>& AEnvelopes, const std::string& AHeaderPeer = "") {
    PJSON body = NewJSONObject();
    PJSON list = NewJSONArray();
    for (const auto& e : AEnvelopes) {
      PJSON item = NewJSONObject();
      item->PutBytes("e", e);
      list->Add(item);
    }
    body->PutO("envelopes", list);
    auto response = Post("/publish", body, AHeaderPeer.empty() ? Id : AHeaderPeer);
    EXPECT_EQ(response.Status, 200);
    return JsonOf(response);
  }
  // Returns an empty vector when the answer has no envelope list.
  std::vector<TqxRemoteEnvelope> Poll(int AWaitSeconds) {
    PJSON body = NewJSONObject();
    body->PutS("peer", Id).PutI("waitSeconds", AWaitSeconds);
    auto response = Post("/poll", body, Id);
    EXPECT_EQ(response.Status, 200);
    std::vector<TqxRemoteEnvelope> r;
    PJSON answer = JsonOf(response);
    if (PJSON list = answer ? answer->GetN("envelopes") : nullptr)
      list->ForEachInArray([&](const PJSON& item) { r.push_back(TqxRemoteEnvelope::FromBytes(item->GetBytes("e"))); });
    return r;
  }
  // Polls until a control message of that kind arrives (bounded).
  TqxControlMessage Await(TqxControlKind AKind) {
    // At most 20 polls of one second each. Control messages of other kinds that arrive meanwhile
    // are dropped and are not seen by a later Await.
    for (int i = 0; i < 20; ++i)
      for (const auto& e : Poll(1)) {
        auto m = TqxControlMessage::FromEnvelope(e);
        if (m.Kind == AKind) return m;
      }
    ADD_FAILURE() << "no " << ControlKindName(AKind);
    return {};
  }
  std::string Plain(const TqxRemoteEnvelope& AEnvelope) {
    TBytes plain;
    // Returns a fixed marker text instead of throwing, so an unreadable payload shows up in the
    // compared list.
    return Crypto->TryDecrypt(AEnvelope.Epoch, AEnvelope.Payload, plain) ? TextOf(plain) : "(unlesbar)";
  }
  TqxSessionID Register() {
    TqxRegisterMessage r;
    r.Service = "rc";
    r.PublicKey = Identity->GetPublicKey();
    r.Info.Name = Id;
    // The register envelope has no session; the gateway's Registered answer supplies the new
    // session number.
    Publish({Sealed(r.ToMessage().ToEnvelope("rc", "", Id))});
    return TqxRegisteredMessage::From(Await(mkRegistered)).SessionID;
  }
  void Join(const TqxSessionID& ASession) {
    TqxJoinMessage j;
    j.Service = "rc";
    j.SessionID = ASession;
    j.Role = rrViewer;
    j.PublicKey = Identity->GetPublicKey();
    Publish({Sealed(j.ToMessage().ToEnvelope("rc", "", Id))});
    Await(mkJoined);
  }
  // A reliable chat envelope. Sequence defaults to 1; a caller sending more than one passes
  // increasing numbers.
  TBytes Data(const TqxSessionID& ASession, const std::string& AText, uint64_t ASequence = 1) {
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", ASession, "chat", ckReliable, Id, BytesOf(AText));
    e.Sequence = ASequence;
    return Sealed(e);
  }
};

// HTTP dates have whole-second resolution, so this collects the date text of every half second
// from 1 s before AFrom to 1 s after ATo. Example: from 10:00:00.700 to 10:00:00.900 gives the
// texts for 09:59:59, 10:00:00 and 10:00:01.
std::set<std::string> DatesAround(TDateTime AFrom, TDateTime ATo) {
  std::set<std::string> r;
  for (TDateTime t = AFrom.AddMs(-1000); t <= ATo.AddMs(1000); t = t.AddMs(500)) r.insert(HttpDateText(t));
  return r;
}

}  // namespace

TEST(GatewayServer, EveryAnswerIsDatedAndUnsignedRequestsAreRefused) {
  TGateway gw({});
  auto client = NewCurlHttpClient();
  struct TCase {
    std::string Method, Path;
    TqxHttpHeaders Headers;
    int Status;
  };
  // Each refusal isolates one rule: a hash for the wrong path, a wrong secret, a time just over
  // five minutes off, a signed request without an operator (403), and a signed poll without
  // X-qx-Peer (400). Every answer, errors included, must be JSON with a Date header.
  const std::vector<TCase> cases = {
      {"GET", "/health", {}, 200},
      {"POST", "/gatewaykey", {}, 401},
      {"POST", "/publish", Signed("/poll"), 401},
      {"POST", "/poll", Signed("/poll", "wrong"), 401},
      {"POST", "/poll", Signed("/poll", "s3cret", -301000), 401},
      {"POST", "/sessions", Signed("/sessions", "s3cret", 299000), 403},  // signed, but no operator
      {"POST", "/poll", Signed("/poll"), 400},                            // signed, but no X-qx-Peer
      {"GET", "/nothing", {}, 404},
  };
  for (const auto& c : cases) {
    TqxHttpRequest request;
    request.Method = c.Method;
    request.Url = gw.Url(c.Path);
    request.Headers = c.Headers;
    request.Body = BytesOf("{}");
    TqxHttpResponse response;
    std::string error;
    TDateTime before = NowUtcDateTime();
    ASSERT_TRUE(client->TryExecute(request, response, error)) << error;
    EXPECT_EQ(response.Status, c.Status) << c.Method << " " << c.Path;
    EXPECT_TRUE(DatesAround(before, NowUtcDateTime()).count(response.Header("Date"))) << response.Header("Date");
    PJSON body = JsonOf(response);
    ASSERT_TRUE(body) << c.Path;
    if (c.Status == 401) {
      EXPECT_EQ(body->GetSDefault("errorMessage", ""), "Authorization failed.");
    }
    if (c.Path == "/health") {
      EXPECT_EQ(body->GetSDefault("gatewayKey", ""), Base64Encode(gw.Identity->GetPublicKey()));
    }
  }
  // The refusal is logged with the address and key name, while the next line checks that the
  // secret itself appears in no log line.
  EXPECT_TRUE(gw.Log->Contains(
      "Anfrage /publish von 127.0.0.1 mit API-Schlüssel \"kunde\" abgewiesen: Signatur passt nicht zum Secret."));
  for (const auto& line : gw.Log->Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(GatewayServer, GatewayKeyEchoesTheNonceWithAProofBoundToTheSecret) {
  TGateway gw({});
  auto client = NewCurlHttpClient();
  TqxHttpResponse response;
  std::string error;
  ASSERT_TRUE(client->TryPost(gw.Url("/gatewaykey"), Signed("/gatewaykey"), BytesOf("{\"nonce\":\"abc123\"}"), 5000,
                              5000, response, error));
  ASSERT_EQ(response.Status, 200);
  PJSON body = JsonOf(response);
  const std::string key = Base64Encode(gw.Identity->GetPublicKey());
  EXPECT_TRUE(body->GetBDefault("success", false));
  EXPECT_EQ(body->GetSDefault("gatewayKey", ""), key);
  EXPECT_EQ(body->GetSDefault("nonce", ""), "abc123");
  // The proof ties the gateway's key and the caller's nonce to the API secret, so a client can
  // tell that this gateway knows the secret. Without a nonce the request is refused with 400.
  EXPECT_EQ(body->GetSDefault("proof", ""), GatewayProof(key, "abc123", "s3cret"));
  ASSERT_TRUE(
      client->TryPost(gw.Url("/gatewaykey"), Signed("/gatewaykey"), BytesOf("{}"), 5000, 5000, response, error));
  EXPECT_EQ(response.Status, 400);
}

TEST(GatewayServer, LongPollWaitsUntilWokenExceptAfterAPause) {
  TGateway gw({});
  TRawPeer host(&gw, "host"), viewer(&gw, "viewer");
  // Before the gateway knows the peer's key its polls wait briefly and take nothing.
  auto started = std::chrono::steady_clock::now();
  // The peer has no key at the gateway yet; its poll returns empty, well before its 30 s wait
  // ends.
  EXPECT_TRUE(host.Poll(30).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  const TqxSessionID session = host.Register();
  // A peer's first poll (as one after a connection loss) is answered at once: the peer
  // learns that it is connected.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(host.Poll(30).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  started = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return host.Poll(30); });
  // The poll is waiting before the join queues the news for it.
  ASSERT_TRUE(WaitUntil([&] { return gw.Server->WaitingPolls() == 1; }, 5000));
  viewer.Join(session);
  auto got = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "woken, not timed out";
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(TqxControlMessage::FromEnvelope(got[0]).Kind, mkMembership);
  // The membership notice comes from the gateway and is signed with the gateway identity's key.
  EXPECT_EQ(got[0].SenderID, "gateway");
  EXPECT_TRUE(gw.Crypto->Verify(gw.Identity->GetPublicKey(), got[0].SigningBytes(), got[0].Signature));
}

TEST(GatewayServer, PublishAcceptsOnlyEnvelopesOfThePeerThatSendsThem) {
  TGateway gw({});
  TRawPeer host(&gw, "host"), viewer(&gw, "viewer"), mallory(&gw, "mallory");
  TqxSessionID session = host.Register();
  viewer.Join(session);
  mallory.Join(session);
  host.Poll(0);
  // Mallory's envelope in her own name but under the host's header; the host's name
  // under her header; the host's name with the host's header but her signature.
  TqxRemoteEnvelope forged = TqxRemoteEnvelope::Create("rc", session, "chat", ckReliable, "host", BytesOf("forged"));
  // Signed by mallory's crypto with an identity that only bears the host's name, so the signature
  // cannot match the host's registered key.
  forged.Sequence = 1;
  TqxEnvelopeSealer(mallory.Crypto, std::make_shared<TqxMemoryDeviceIdentity>("host", TBytes(), TBytes(), false))
      .Seal(forged);
  // Under the host's header her requests lack the host's proof and are not even read on.
  for (const auto& envelope : {mallory.Data(session, "a"), forged.ToBytes()}) {
    PJSON body = NewJSONObject();
    PJSON item = NewJSONObject();
    item->PutBytes("e", envelope);
    PJSON list = NewJSONArray();
    list->Add(item);
    body->PutO("envelopes", list);
    EXPECT_EQ(mallory.Post("/publish", body, "host").Status, 401);
  }
  EXPECT_TRUE(
      gw.Log->Contains("Anfrage /publish für Peer host von 127.0.0.1 (API-Schlüssel kunde) abgewiesen: "
                       "Nachweis passt nicht zum Schlüssel des Peers."));
  struct TCase {
    TBytes Envelope;
    std::string Error;
  };
  // Sent under mallory's own, valid proof: the request passes, but each envelope is refused in the
  // answer body with the reason given.
  const std::vector<TCase> cases = {
      {host.Data(session, "b"), "Absender \"host\" passt nicht zum Peer \"mallory\" der Anfrage."},
      {BytesOf("QXRE"), "Envelope unlesbar: Envelope ist zu kurz."},
  };
  for (const auto& c : cases) {
    PJSON answer = mallory.Publish({c.Envelope});
    EXPECT_EQ(answer->GetIDefault("accepted", -1), 0);
    PJSON rejected = answer->GetN("rejected");
    ASSERT_TRUE(rejected && rejected->Length() == 1) << c.Error;
    EXPECT_EQ(rejected->Item(0)->GetSDefault("errorMessage", ""), c.Error);
  }
  // The genuine envelope is accepted, and the viewer's chat messages below must contain only it.
  PJSON answer = host.Publish({host.Data(session, "echt")});
  EXPECT_EQ(answer->GetIDefault("accepted", 0), 1);
  EXPECT_FALSE(answer->Has("rejected"));
  std::vector<std::string> seen;
  for (int i = 0; i < 5 && seen.empty(); ++i)
    for (const auto& e : viewer.Poll(1))
      if (e.Topic == "chat") seen.push_back(e.SenderID + ":" + viewer.Plain(e));
  EXPECT_EQ(seen, (std::vector<std::string>{"host:echt"})) << "nothing forged reached the viewer";
}

TEST(GatewayServer, SessionsSurviveARestartFromTheStateFile) {
  TTempDir dir;
  TqxGatewayServerOptions options;
  options.StateFile = dir.File("sessions.json");
  auto first = std::make_unique<TGateway>(options);
  TRawPeer host(first.get(), "host"), viewer(first.get(), "viewer");
  TqxSessionID session = host.Register();
  viewer.Join(session);
  // Written right after the change, not only at a clean stop.
  TBytes saved;
  // The state file must name the viewer soon after the join, well before any stop. IsPrivateFile
  // then checks it is not readable by others.
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFileBytes(options.StateFile, saved) && TextOf(saved).find("\"viewer\"") != std::string::npos; },
      5000));
  EXPECT_TRUE(IsPrivateFile(options.StateFile));
  PqxDeviceIdentity identity = first->Identity;
  // Destroying the first gateway frees its objects before the second one starts on a new port from
  // the same file and identity.
  first.reset();

  TGateway second(options, identity);
  // Points the existing peers at the new gateway; their keys and names stay the same.
  host.Gateway = viewer.Gateway = &second;
  EXPECT_TRUE(second.Log->Contains("1 Sitzung(en) mit 2 Teilnehmer(n) aus dem Zustand übernommen."));
  // The host's key and the viewer's membership came back: data is checked and routed.
  PJSON answer = host.Publish({host.Data(session, "nach dem Neustart")});
  EXPECT_EQ(answer->GetIDefault("accepted", 0), 1);
  std::vector<std::string> seen;
  for (int i = 0; i < 5 && seen.empty(); ++i)
    for (const auto& e : viewer.Poll(1))
      if (e.Topic == "chat") seen.push_back(viewer.Plain(e));
  EXPECT_EQ(seen, (std::vector<std::string>{"nach dem Neustart"}));
}

TEST(GatewayServer, OperatorSideRequests) {
  TqxGatewayOptions core;
  core.Operators["anna"] = HashOperatorSecret("richtig", 1000);
  TGateway gw({}, nullptr, core);
  TRawPeer host(&gw, "host");
  TqxSessionID session = host.Register();
  auto client = NewCurlHttpClient();
  auto post = [&](const std::string& APath, const std::string& ABody) {
    TqxHttpResponse response;
    std::string error;
    EXPECT_TRUE(client->TryPost(gw.Url(APath), Signed(APath), BytesOf(ABody), 5000, 5000, response, error));
    return response;
  };
  // Operator credentials travel in the body, on top of the API signature. A wrong secret gives
  // 403, and an unknown session for /quithost gives 404.
  EXPECT_EQ(post("/sessions", R"({"user":"anna","secret":"falsch"})").Status, 403);
  auto listed = post("/sessions", R"({"user":"anna","secret":"richtig"})");
  ASSERT_EQ(listed.Status, 200);
  PJSON sessions = JsonOf(listed)->GetN("sessions");
  ASSERT_TRUE(sessions && sessions->Length() == 1);
  EXPECT_EQ(sessions->Item(0)->GetSDefault("session", ""), session);
  EXPECT_EQ(post("/quithost", R"({"user":"anna","secret":"richtig","session":"000000000"})").Status, 404);
  EXPECT_EQ(post("/quithost", R"({"user":"anna","secret":"richtig","session":")" + session + "\"}").Status, 200);
  // The quit reaches the host as a control message through its poll.
  EXPECT_EQ(host.Await(mkQuitHost).Kind, mkQuitHost);
}

TEST(GatewayServer, ServesTlsWithTheGivenCertificate) {
  TTempDir dir;
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl is installed by scripts/setup";
  TqxGatewayServerOptions options;
  options.CertificateFile = cert;
  options.CertificateKeyFile = key;
  TGateway gw(options);
  ASSERT_EQ(gw.Server->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient client("127.0.0.1", gw.Server->Port());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto result = client.Get("/health");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->has_header("Date"));

  // A certificate file that does not exist: Start must fail, and the error must name the file.
  TqxGatewayServerOptions broken;
  broken.CertificateFile = dir.File("missing.pem");
  broken.CertificateKeyFile = key;
  TqxGatewayServer server(broken, gw.Core, DefaultClock(), gw.Log);
  std::string error;
  EXPECT_FALSE(server.Start(error));
  EXPECT_NE(error.find("missing.pem"), std::string::npos);
}

TEST(GatewayCommandLine, OptionsAndFiles) {
  TTempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.File("api.json"), BytesOf(R"({"apiKeys":{"kunde":"s3cret"}})")));
  ASSERT_TRUE(WriteFileBytes(dir.File("clear.json"), BytesOf(R"({"operators":{"anna":"richtig"}})")));
  ASSERT_TRUE(WriteFileBytes(dir.File("ops.json"),
                             BytesOf(R"({"operators":{"anna":")" + HashOperatorSecret("richtig", 1000) + "\"}}")));
  struct TCase {
    std::vector<std::string> Args;
    std::string Error;  // empty: accepted
  };
  // Each refused case must fail with exactly this message. In the accepted case, --state-dir puts
  // both gateway.key and sessions.json into that folder, and the operators file must hold hashes,
  // not plain secrets.
  const std::vector<TCase> cases = {
      {{}, "Ohne --api-file nimmt das Gateway keine Anfrage an; für abgeschottete Tests gibt es --no-auth."},
      {{"--no-auth", "--port", "70000"}, "--port erwartet eine Zahl von 0 bis 65535, nicht \"70000\"."},
      {{"--no-auth", "--port"}, "Nach --port fehlt der Wert."},
      {{"--bogus"}, "Unbekannte Option \"--bogus\" (--help zeigt alle)."},
      {{"--no-auth", "--cert", "c.pem"}, "Für TLS werden --cert und --cert-key gemeinsam gebraucht."},
      {{"--no-auth", "--require-operator"},
       "--require-operator braucht eine --operators-file mit mindestens einem Servicemitarbeiter."},
      {{"--api-file", dir.File("missing.json")}, "Die Datei " + dir.File("missing.json") + " lässt sich nicht lesen."},
      {{"--api-file", dir.File("api.json"), "--operators-file", dir.File("clear.json")},
       "Das Kennwort von anna in " + dir.File("clear.json") +
           " ist kein Hash. Bitte mit \"qxgateway --hash-secret\" erzeugen und eintragen."},
      {{"--api-file", dir.File("api.json"), "--operators-file", dir.File("ops.json"), "--require-operator", "--port",
        "0", "--state-dir", dir.Path()},
       ""},
  };
  for (const auto& c : cases) {
    TqxGatewayConfig config;
    std::string error;
    EXPECT_EQ(TryParseGatewayCommandLine(c.Args, config, error), c.Error.empty()) << error;
    EXPECT_EQ(error, c.Error);
    if (!c.Error.empty()) continue;
    EXPECT_EQ(config.Server.ApiKeys.at("kunde"), "s3cret");
    EXPECT_TRUE(config.Core.RequireOperator);
    EXPECT_TRUE(VerifyOperatorSecret(config.Core.Operators.at("anna"), "richtig"));
    EXPECT_EQ(config.Server.Port, 0);
    EXPECT_EQ(config.KeyFile, dir.File("gateway.key"));
    EXPECT_EQ(config.Server.StateFile, dir.File("sessions.json"));
  }
}

TEST(GatewayFiles, IdentityIsCreatedPrivateAndLoadedAgain) {
  TTempDir dir;
  auto crypto = std::make_shared<TqxGcryptRemoteCrypto>();
  bool created = false;
  std::string error;
  // The first call creates the key file, readable by its owner only, and sets created.
  PqxDeviceIdentity first = LoadOrCreateGatewayIdentity(crypto, dir.File("gw.key"), created, error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(created);
  EXPECT_TRUE(IsPrivateFile(dir.File("gw.key")));
  // The second call loads the key again: created is false, and the loaded key verifies a signature
  // made by the first.
  PqxDeviceIdentity again = LoadOrCreateGatewayIdentity(crypto, dir.File("gw.key"), created, error);
  ASSERT_TRUE(again) << error;
  EXPECT_FALSE(created);
  EXPECT_EQ(again->GetPeerID(), "gateway");
  EXPECT_EQ(again->GetPublicKey(), first->GetPublicKey());
  TBytes data = BytesOf("x");
  EXPECT_TRUE(crypto->Verify(first->GetPublicKey(), data, again->Sign(data)));
  // A file with unusable key content is refused with an error naming the file.
  ASSERT_TRUE(WriteFileBytes(dir.File("bad.key"), BytesOf(R"({"prv":"AAAA"})")));
  EXPECT_FALSE(LoadOrCreateGatewayIdentity(crypto, dir.File("bad.key"), created, error));
  EXPECT_EQ(error, "Die Schlüsseldatei " + dir.File("bad.key") + " enthält keinen gültigen privaten Schlüssel.");
}

// The gateway's OpenSSL check must agree with the suite on every signature, good or bad.
TEST(GatewayOpenSslVerify, AgreesWithThePortableSuite) {
  auto suite = std::make_shared<TqxGcryptRemoteCrypto>();
  TqxOpenSslVerifyCrypto fast(suite);
  auto identity = suite->CreateIdentity("p", {}, false);
  const TBytes key = identity->GetPublicKey(), data = BytesOf("signing bytes of an envelope");
  const TBytes signature = identity->Sign(data);
  EXPECT_TRUE(fast.Verify(key, data, signature));
  EXPECT_TRUE(fast.Verify(key, data, signature)) << "again, with the imported key";
  std::mt19937 rng(5);
  int valid = 0;
  for (int i = 0; i < 300; ++i) {
    TBytes k = key, d = data, s = signature;
    // i % 4 rotates through four changes: a mutated signature, mutated data, a mutated key, or
    // another peer's key. That is 75 rounds each out of 300.
    switch (i % 4) {
      case 0: s = Mutate(rng, s); break;
      case 1: d = Mutate(rng, d); break;
      case 2: k = Mutate(rng, k); break;
      default: k = suite->CreateIdentity("q", {}, false)->GetPublicKey(); break;
    }
    // The gcrypt suite's verdict is the expected value, whatever it is, and the OpenSSL check must
    // give the same answer in each round.
    const bool expected = suite->Verify(k, d, s);
    valid += expected ? 1 : 0;
    EXPECT_EQ(fast.Verify(k, d, s), expected) << i;
  }
  // Fewer than 10 of the 300 rounds may still verify, so nearly every round compares a rejection.
  EXPECT_LT(valid, 10);
  TqxRoleClaim claim;
  claim.PeerID = "p";
  claim.Role = rrHost;
  claim.Signature = identity->Sign(claim.SigningBytes());
  // The claim is signed for the host role; changing it to viewer afterwards must break the
  // signature.
  EXPECT_TRUE(fast.VerifyRoleClaim(claim, key, NowUtcDateTime()));
  claim.Role = rrViewer;
  EXPECT_FALSE(fast.VerifyRoleClaim(claim, key, NowUtcDateTime()));
}

TEST(GatewayServer, PublishAnswersCanBeHeldBackLikeOnASlowLink) {
  TqxGatewayServerOptions options;
  // Every publish answer is held back 300 ms, even for an empty list of envelopes.
  options.PublishDelayMs = 300;
  TGateway gw(options);
  TRawPeer peer(&gw, "p");
  peer.Register();
  auto started = std::chrono::steady_clock::now();
  peer.Publish({});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(GatewayServer, LogNamesWhoAndWithWhichKeyAndCannotBeForged) {
  TGateway gw({});
  TRawPeer host(&gw, "host"), viewer(&gw, "viewer");
  const TqxSessionID session = host.Register();
  viewer.Join(session);
  // A session number with a line break must not start a line of its own in the log.
  TqxJoinMessage j;
  j.Service = "rc";
  // The line break in the session number makes this join name a session that does not exist, which
  // the checks below look for in the log.
  j.SessionID = session + "\nSitzung 1: Host gefälscht angemeldet.";
  j.Role = rrViewer;
  j.PublicKey = viewer.Identity->GetPublicKey();
  viewer.Publish({viewer.Sealed(j.ToMessage().ToEnvelope("rc", "", viewer.Id))});
  TqxHttpHeaders headers = Signed("/poll");
  // Index 1 is the "key" header; "fremd" is no configured key, so the request is refused with 401
  // and logged by that name.
  headers[1].second = "fremd";
  TqxHttpResponse response;
  std::string error;
  ASSERT_TRUE(NewCurlHttpClient()->TryPost(gw.Url("/poll"), headers, BytesOf("{}"), 5000, 5000, response, error));
  EXPECT_EQ(response.Status, 401);

  const auto lines = gw.Log->Lines();
  auto has = [&](const std::string& APart) {
    for (const auto& l : lines)
      if (l.find(APart) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(
      has("Sitzung " + session + ": Host host angemeldet (Rechner \"host\", Benutzer \"\", API-Schlüssel kunde)."));
  EXPECT_TRUE(
      has("Sitzung " + session + ": viewer (viewer) beigetreten (Name \"\", Operator \"\", API-Schlüssel kunde)."));
  EXPECT_TRUE(has("gibt es nicht."));
  EXPECT_TRUE(has("mit API-Schlüssel \"fremd\" abgewiesen"));
  // No log line may contain CR or LF, so text inside a message cannot start a line of its own.
  for (const auto& l : lines) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;

  // The log file: the owner's only, each line with its time zone.
  TTempDir dir;
  const std::string file = dir.File("gateway.log");
  TqxGatewayLog log(file);
  // The log file must be readable by its owner only (0600). The line break written in the message
  // appears as '?', after a timestamp with milliseconds and a time-zone offset and two spaces.
  log.Write("Zeile\neins");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TBytes text;
  ASSERT_TRUE(ReadFileBytes(file, text));
  const std::string line = TextOf(text);
  EXPECT_TRUE(std::regex_search(
      line, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [+-]\\d\\d:\\d\\d  Zeile\\?eins\\n$")))
      << line;
}

namespace {

// The status line of a request written by hand, whose body is never sent.
std::string HeadersOnlyStatus(int APort, const std::string& AHead) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(APort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A receive timeout of 20 s keeps recv from waiting forever if the server never answers.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, AHead.data(), AHead.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(AHead.size())) {
    char buffer[512];
    // Only one recv of up to 512 bytes, which is enough for the status line the caller compares.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Returns the status line without its "\r\n", or an empty string if nothing came.
  return answer.substr(0, answer.find("\r\n"));
}

// A head only: Content-Length announces ALength bytes, but no body bytes follow, so an answer can
// only come from checks made on the head.
std::string HeadText(const std::string& APath, const TqxHttpHeaders& AHeaders, size_t ALength) {
  std::string head = "POST " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : AHeaders) head += name + ": " + value + "\r\n";
  return head + "Content-Length: " + std::to_string(ALength) + "\r\n\r\n";
}

bool LogHas(TGateway& AGateway, const std::string& APart) { return AGateway.Log->Contains(APart); }

}  // namespace

TEST(GatewayAttacks, NobodyTakesAnotherPeersEnvelopes) {
  TGateway gw({});
  TRawPeer host(&gw, "host"), viewer(&gw, "viewer"), mallory(&gw, "mallory");
  const TqxSessionID session = host.Register();
  viewer.Join(session);
  // A genuine poll whose headers and body are kept below for the replay cases.
  viewer.Poll(0);
  const TqxHttpHeaders captured = viewer.LastHeaders;
  const TBytes capturedBody = viewer.LastBody;
  host.Publish({host.Data(session, "nur für den Techniker")});

  auto poll = [&](TqxHttpHeaders AHeaders, const TBytes& ABody) {
    TqxHttpResponse response;
    std::string error;
    EXPECT_TRUE(NewCurlHttpClient()->TryPost(gw.Url("/poll"), AHeaders, ABody, 5000, 10000, response, error));
    return response;
  };
  const TBytes body = BytesOf(R"({"peer":"viewer","waitSeconds":0})");
  auto headersFor = [&](const TqxPeerID& APeer) {
    TqxHttpHeaders h = Signed("/poll");
    h.emplace_back("X-qx-Peer", APeer);
    return h;
  };
  // Variants of a poll for the viewer: with no proof, with a proof from mallory's key, with a
  // proof timed 5 min 1 s back, and with the captured headers re-addressed to the host.
  TqxHttpHeaders none = headersFor("viewer");
  TqxHttpHeaders malloryKey = headersFor("viewer");
  AddProof(malloryKey, mallory.Crypto, mallory.Identity, "/poll", "viewer", body);
  TqxHttpHeaders stale = headersFor("viewer");
  AddProof(stale, viewer.Crypto, viewer.Identity, "/poll", "viewer", body, -301000);
  TqxHttpHeaders otherPeer = captured;
  for (auto& h : otherPeer)
    if (h.first == "X-qx-Peer") h.second = "host";
  struct TCase {
    const char* What;
    TqxHttpHeaders Headers;
    TBytes Body;
    std::string Logged;
  };
  const std::vector<TCase> cases = {
      {"no proof", none, body, "Peer viewer von 127.0.0.1 (API-Schlüssel kunde) abgewiesen: Peer-Nachweis fehlt."},
      {"another key", malloryKey, body, "abgewiesen: Nachweis passt nicht zum Schlüssel des Peers."},
      {"captured, sent again", captured, capturedBody, "abgewiesen: Nachweis wurde schon verwendet."},
      {"captured, another body", captured, BytesOf(R"({"peer":"viewer","waitSeconds":1})"),
       "Peer viewer von 127.0.0.1 (API-Schlüssel kunde) abgewiesen: Nachweis passt nicht"},
      {"captured, another peer", otherPeer, BytesOf(R"({"waitSeconds":0})"),
       "Peer host von 127.0.0.1 (API-Schlüssel kunde) abgewiesen: Nachweis passt nicht"},
      {"out of time", stale, body, "abgewiesen: Zeit des Peer-Nachweises unlesbar oder mehr als 5 Minuten entfernt."},
  };
  // Each case must be refused with 401, return no envelopes, and log the reason. The log is
  // cleared first so an earlier case's line cannot match.
  for (const auto& c : cases) {
    gw.Log->Clear();
    auto response = poll(c.Headers, c.Body);
    EXPECT_EQ(response.Status, 401) << c.What;
    EXPECT_EQ(TextOf(response.Body).find("envelopes"), std::string::npos) << c.What;
    EXPECT_TRUE(LogHas(gw, c.Logged)) << c.What << "\n" << (gw.Log->Lines().empty() ? "" : gw.Log->Lines().back());
  }
  // The message is still queued for the viewer, so none of the refused polls took it.
  std::vector<std::string> seen;
  for (int i = 0; i < 5 && seen.empty(); ++i)
    for (const auto& e : viewer.Poll(1))
      if (e.Topic == "chat") seen.push_back(viewer.Plain(e));
  EXPECT_EQ(seen, (std::vector<std::string>{"nur für den Techniker"})) << "still queued for the viewer alone";
}

TEST(GatewayAttacks, TheResumeTicketStaysWithTheHostAndItsSuccessor) {
  TGateway gw({});
  // mallory uses the host's peer name with a key of her own.
  TRawPeer host(&gw, "host"), viewer(&gw, "viewer"), mallory(&gw, "host");
  const TqxSessionID session = host.Register();
  viewer.Join(session);
  host.Poll(0);
  TqxHandoverMessage h;
  h.HandoverKind = "elevate";
  // Asking for a handover; the gateway answers the host with a resume ticket.
  host.Publish({host.Sealed(h.ToMessage().ToEnvelope("rc", session, "host"))});
  // During the handover a poll under the host's name with another key is answered (a
  // successor must learn that it is connected) but gets nothing.
  EXPECT_TRUE(mallory.Poll(1).empty());
  const std::string ticket = TqxHandoverGrantedMessage::From(host.Await(mkHandoverGranted)).Ticket;
  ASSERT_FALSE(ticket.empty());

  auto resume = [&](TRawPeer& APeer) {
    TqxRegisterMessage r;
    r.Service = "rc";
    r.PublicKey = APeer.Identity->GetPublicKey();
    r.Resume = TqxResumeInfo{session, ticket};
    APeer.Publish({APeer.Sealed(r.ToMessage().ToEnvelope("rc", "", "host"))});
  };
  // The ticket through another customer's access does not resume.
  TRawPeer thief(&gw, "host");
  thief.ApiKey = "zweitkunde";
  thief.ApiSecret = "andere";
  resume(thief);
  EXPECT_TRUE(LogHas(gw, "Sitzung " + session + ": Wiederaufnahme durch host mit API-Schlüssel zweitkunde abgewiesen"));
  // The successor: same name, a key of its own, the ticket, the host's access.
  TRawPeer successor(&gw, "host");
  // Same name, its own new key, the ticket and the host's API key: the same session resumes.
  resume(successor);
  EXPECT_EQ(TqxRegisteredMessage::From(successor.Await(mkRegistered)).SessionID, session);
  EXPECT_TRUE(LogHas(gw, "Sitzung " + session + ": Host host ist zurück"));
  // The old process's key no longer fetches anything in the host's name.
  PJSON body = NewJSONObject();
  body->PutS("peer", "host").PutI("waitSeconds", 0);
  // Once the successor has taken over, the old host process's key is refused, and so is mallory's.
  EXPECT_EQ(host.Post("/poll", body, "host").Status, 401);
  EXPECT_EQ(mallory.Post("/poll", body, "host").Status, 401);
}

TEST(GatewayAttacks, BodiesAreNotReadBeforeTheHeadersPass) {
  TGateway gw({});
  // Indices: 0 content type, 1 key, 2 timestamp, 3 hash, 4 X-qx-Peer, 5 proof time, 6 proof. The
  // proof is a placeholder that cannot match any key.
  TqxHttpHeaders proofShaped = Signed("/publish");
  proofShaped.emplace_back("X-qx-Peer", "neu");
  proofShaped.emplace_back(std::string(PeerProofTimeHeader), FormatIsoUtc(NowUtcDateTime()));
  proofShaped.emplace_back(std::string(PeerProofHeader), "AAAA");
  TqxHttpHeaders pollShaped = proofShaped;
  // The hash is recomputed over "/poll" + secret + the same timestamp, so the API signature is
  // valid for the poll path.
  pollShaped[3].second = HexText(Sha256(std::string("/polls3cret") + pollShaped[2].second));
  struct TCase {
    const char* What;
    std::string Path;
    TqxHttpHeaders Headers;
    size_t Length;
    std::string Status, Logged;
  };
  // Each answer must come back although the announced body is never sent: 90 MiB without
  // signatures, the first five headers without a proof, 1 MiB against the 65536-byte limit for a
  // peer the gateway does not know, and 100000 bytes against the 4096-byte limit of /poll.
  const std::vector<TCase> cases = {
      {"unsigned", "/publish", {{"X-qx-Peer", "neu"}}, 90u << 20, "HTTP/1.1 401", "Signaturkopfzeilen fehlen"},
      {"signed, no proof",
       "/publish",
       {proofShaped.begin(), proofShaped.begin() + 5},
       90u << 20,
       "HTTP/1.1 401",
       "Peer-Nachweis fehlt"},
      {"unknown peer, large", "/publish", proofShaped, 1u << 20, "HTTP/1.1 413", "über der Grenze von 65536 Byte"},
      {"poll, large", "/poll", pollShaped, 100000, "HTTP/1.1 413", "über der Grenze von 4096 Byte"},
  };
  for (const auto& c : cases) {
    gw.Log->Clear();
    EXPECT_EQ(HeadersOnlyStatus(gw.Server->Port(), HeadText(c.Path, c.Headers, c.Length)).substr(0, 12), c.Status)
        << c.What;
    EXPECT_TRUE(LogHas(gw, c.Logged)) << c.What;
  }
}

TEST(GatewayAttacks, OperatorGuessesAreSlowedWithAClearAnswer) {
  TqxGatewayOptions core;
  core.Operators["anna"] = HashOperatorSecret("richtig", 1000);
  TGateway gw({}, nullptr, core);
  auto client = NewCurlHttpClient();
  auto post = [&](const std::string& ASecret) {
    TqxHttpResponse response;
    std::string error;
    EXPECT_TRUE(client->TryPost(gw.Url("/sessions"), Signed("/sessions"),
                                BytesOf(R"({"user":"anna","secret":")" + ASecret + "\"}"), 5000, 5000, response,
                                error));
    return response;
  };
  // After five wrong secrets the sixth attempt is slowed with 429, even with the right secret, and
  // tells the client how long to wait.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post("falsch" + std::to_string(i)).Status, 403);
  auto slowed = post("richtig");
  EXPECT_EQ(slowed.Status, 429);
  EXPECT_FALSE(slowed.Header("Retry-After").empty());
  EXPECT_NE(TextOf(slowed.Body).find("Zu viele Fehlversuche. Bitte in "), std::string::npos) << TextOf(slowed.Body);
  EXPECT_TRUE(LogHas(gw, "Anmeldung als Operator \"anna\" von 127.0.0.1 (API-Schlüssel kunde) gebremst"));
}

TEST(GatewayConsole, LoginsExpireAndCookiesAreReadExactly) {
  TqxConsoleLogins logins;
  std::string csrf;
  // Create returns a 64-character token for the cookie and sets csrf to a separate token.
  const std::string token = logins.Create("anna", 1000, csrf);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, csrf);
  ASSERT_TRUE(logins.Find(token, 2000));
  EXPECT_EQ(logins.Find(token, 2000)->User, "anna");
  EXPECT_FALSE(logins.Find(token + "0", 2000));
  const std::string cookie = std::string("a=1; qxconsole=") + token + "; qxconsole2=x";
  // CookieValue finds qxconsole among other cookies. Authorize needs both the token and the exact
  // CSRF token; an empty or altered CSRF token is refused.
  EXPECT_TRUE(logins.Authorize(cookie, csrf, 3000));
  EXPECT_FALSE(logins.Authorize(cookie, "", 3000));
  EXPECT_FALSE(logins.Authorize(cookie, csrf.substr(1) + "0", 3000));
  // Idle for longer than allowed: gone, also for a later valid-looking request.
  EXPECT_FALSE(logins.Find(token, 3000 + TqxConsoleLogins::IdleMs + 1));
  const std::string kept = logins.Create("bernd", 0, csrf);
  // Using the login every IdleMs / 2 keeps it from going idle, but it still ends after LifetimeMs.
  for (int64_t t = 0; t < TqxConsoleLogins::LifetimeMs; t += TqxConsoleLogins::IdleMs / 2) logins.Find(kept, t);
  EXPECT_FALSE(logins.Find(kept, TqxConsoleLogins::LifetimeMs + 1)) << "a used log-in still ends after a day";

  // The cookie name must match exactly: a longer name that ends or begins with "qxconsole" does
  // not count.
  const std::pair<const char*, const char*> cases[] = {
      {"qxconsole=abc", "abc"}, {"x=1;qxconsole=abc", "abc"}, {"xqxconsole=abc", ""}, {"qxconsole2=abc", ""}, {"", ""}};
  for (const auto& [header, value] : cases)
    EXPECT_EQ(TqxConsoleLogins::CookieValue(header, "qxconsole"), value) << header;
  // Arguments: token, whether to mark the cookie Secure, and Max-Age in seconds.
  EXPECT_EQ(TqxConsoleLogins::SetCookieText("t", true, 60),
            "qxconsole=t; Path=/; Max-Age=60; HttpOnly; SameSite=Strict; Secure");
}

TEST(GatewayConsole, OperatorLogsInAndJoinsWithCookieAndCsrfNeverWithAnApiSecret) {
  TTempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.Path() + "/index.html", BytesOf("<!doctype html><title>Konsole</title>")));
  TqxGatewayServerOptions options;
  options.ConsoleFolder = dir.Path();
  TqxGatewayOptions core;
  core.Operators["anna"] = HashOperatorSecret("richtig", 1000);
  core.RequireOperator = true;
  // RequireOperator with a console folder: the console's peer later joins in the name of the
  // operator who logged in.
  TGateway gw(options, nullptr, core);
  auto client = NewCurlHttpClient();
  auto request = [&](const std::string& APath, const std::string& ABody, TqxHttpHeaders AHeaders) {
    TqxHttpResponse response;
    std::string error;
    AHeaders.emplace_back("Content-Type", "application/json; charset=utf-8");
    EXPECT_TRUE(ABody.empty() ? client->TryGet(gw.Url(APath), AHeaders, 5000, 5000, response, error)
                              : client->TryPost(gw.Url(APath), AHeaders, BytesOf(ABody), 5000, 5000, response, error))
        << error;
    return response;
  };

  EXPECT_EQ(request("/console/api/login", R"({"user":"anna","secret":"falsch"})", {}).Status, 403);
  auto login = request("/console/api/login", R"({"user":"anna","secret":"richtig"})", {});
  ASSERT_EQ(login.Status, 200);
  const std::string setCookie = login.Header("Set-Cookie");
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  // This gateway runs without TLS, so the cookie must not be marked Secure.
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain HTTP cannot carry a Secure cookie";
  // The token is the cookie value up to the first ';' of Set-Cookie.
  const std::string token = TqxConsoleLogins::CookieValue(setCookie.substr(0, setCookie.find(';')), "qxconsole");
  const std::string csrf = JsonOf(login)->GetSDefault("csrf", "");
  ASSERT_EQ(csrf.size(), 64u);
  // The body is exactly the JSON document, with nothing added after it.
  EXPECT_EQ(login.Body.size(), JsonOf(login)->AsJSON().size());
  const std::string cookie = "qxconsole=" + token;
  EXPECT_EQ(request("/console/api/me", "", {}).Status, 401);
  auto me = request("/console/api/me", "", {{"Cookie", cookie}});
  ASSERT_EQ(me.Status, 200);
  EXPECT_EQ(JsonOf(me)->GetSDefault("user", ""), "anna");
  EXPECT_EQ(JsonOf(me)->GetSDefault("csrf", ""), csrf);

  // The console's files, with a policy that keeps other sites' scripts and frames out.
  auto page = request("/console/index.html", "", {});
  EXPECT_EQ(page.Status, 200);
  EXPECT_NE(page.Header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  // A path climbing out of the console folder must not return a file.
  EXPECT_NE(request("/console/../api.json", "", {}).Status, 200);

  TRawPeer host(&gw, "host");
  const TqxSessionID session = host.Register();
  // The console peer: no API key, no operator secret; its log-in cookie and CSRF token instead.
  TRawPeer console(&gw, "konsole-1");
  // Console requests carry the cookie, the peer name, the CSRF token when one is given, and the
  // peer proof, but no API signature.
  auto relay = [&](const std::string& APath, const PJSON& ABody, const std::string& ACsrf) {
    TqxHttpHeaders headers{{"Cookie", cookie}, {"X-qx-Peer", console.Id}};
    if (!ACsrf.empty()) headers.emplace_back("X-qx-Csrf", ACsrf);
    const TBytes body = ABody->AsJSONBytes();
    AddProof(headers, console.Crypto, console.Identity, APath, console.Id, body);
    return request(APath, TextOf(body), headers);
  };
  TqxJoinMessage j;
  j.Service = "rc";
  j.SessionID = session;
  j.Role = rrController;
  j.PublicKey = console.Identity->GetPublicKey();
  j.User = "bernd";  // not the one logged in: the log-in decides
  PJSON publish = NewJSONObject();
  PJSON list = NewJSONArray();
  PJSON item = NewJSONObject();
  item->PutBytes("e", console.Sealed(j.ToMessage().ToEnvelope("rc", "", console.Id)));
  list->Add(item);
  publish->PutO("envelopes", list);
  EXPECT_EQ(relay("/publish", publish, "").Status, 401) << "a cookie alone is no authorisation";
  // One character off (the token is random: its last character may be "0" itself).
  EXPECT_EQ(relay("/publish", publish, csrf.substr(0, 63) + (csrf.back() == '0' ? "1" : "0")).Status, 401);
  auto accepted = relay("/publish", publish, csrf);
  ASSERT_EQ(accepted.Status, 200);
  EXPECT_EQ(JsonOf(accepted)->GetIDefault("accepted", 0), 1);
  PJSON poll = NewJSONObject();
  poll->PutS("peer", console.Id).PutI("waitSeconds", 1);
  bool joined = false;
  // Up to ten one-second polls, until the Joined answer arrives.
  for (int i = 0; i < 10 && !joined; ++i) {
    auto r = relay("/poll", poll, csrf);
    ASSERT_EQ(r.Status, 200);
    JsonOf(r)->GetN("envelopes")->ForEachInArray([&](const PJSON& e) {
      joined |= TqxControlMessage::FromEnvelope(TqxRemoteEnvelope::FromBytes(e->GetBytes("e"))).Kind == mkJoined;
    });
  }
  EXPECT_TRUE(joined);
  // The log names the logged-in operator, never the user written in the join message.
  EXPECT_TRUE(gw.Log->Contains("Operator \"anna\"")) << "joined in the logged-in operator's name";
  EXPECT_FALSE(gw.Log->Contains("Operator \"bernd\""));

  // Logging out without the CSRF token is refused. After the logout the same cookie opens neither
  // /me nor the relay.
  EXPECT_EQ(request("/console/api/logout", "{}", {{"Cookie", cookie}}).Status, 403) << "logout needs the CSRF token";
  EXPECT_EQ(request("/console/api/logout", "{}", {{"Cookie", cookie}, {"X-qx-Csrf", csrf}}).Status, 200);
  EXPECT_EQ(request("/console/api/me", "", {{"Cookie", cookie}}).Status, 401);
  EXPECT_EQ(relay("/poll", poll, csrf).Status, 401) << "the cookie is worthless after the logout";
}
