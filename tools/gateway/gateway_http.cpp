/*
 * Runs an event-driven HTTP/1.1 server. The acceptor, on its own strand, turns each socket into a
 * TSession (plain or TLS) on a strand of its own. The session reads the headers and asks OnHeaders
 * for a verdict and a body limit. It then reads the body, hands the request to OnRequest with a
 * one-shot reply, writes the answer, and goes on to the next request or closes. Sessions adjust
 * the owner's FInFlight and FConnections counters, and Stop waits on FInFlight during its grace
 * period. Timers from After share one strand, so firing and Cancel never run at the same time.
 */
#include "gateway_http.h"

#include <sys/resource.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <type_traits>

#include "gateway_target.h"

namespace qx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Most of a request body taken from the socket in one read.
constexpr std::uint64_t kBodyReadBytes = 256 * 1024;

// Compares ASCII without case, checking lengths first: "content-length" equals "Content-Length".
// Each char is cast to unsigned char before tolower, because a negative char value is not allowed
// there.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) != std::tolower(static_cast<unsigned char>(B[i]))) return false;
  return true;
}

}  // namespace

// A linear scan that returns the first match. Later duplicates are ignored, and a missing header
// and an empty one both give "", so use HasHeader to tell them apart.
std::string TqxGatewayRequest::Header(const std::string& AName) const {
  for (const auto& [name, value] : Headers)
    if (SameName(name, AName)) return value;
  return {};
}

bool TqxGatewayRequest::HasHeader(const std::string& AName) const {
  for (const auto& h : Headers)
    if (SameName(h.first, AName)) return true;
  return false;
}

// Unlike headers, query names match exactly, with case. Only the first occurrence counts.
std::string TqxGatewayRequest::Param(const std::string& AName) const {
  for (const auto& [name, value] : Query)
    if (name == AName) return value;
  return {};
}

// Replaces the value of the first header with the same name (ignoring case) and leaves any later
// duplicates alone. The header is appended only when no match exists.
void TqxGatewayResponse::SetHeader(const std::string& AName, const std::string& AValue) {
  for (auto& h : Headers)
    if (SameName(h.first, AName)) {
      h.second = AValue;
      return;
    }
  Headers.emplace_back(AName, AValue);
}

bool TqxGatewayResponse::HasHeader(const std::string& AName) const {
  for (const auto& h : Headers)
    if (SameName(h.first, AName)) return true;
  return false;
}

void TqxGatewayResponse::SetContent(std::string ABody, const std::string& AType) {
  Body = std::move(ABody);
  SetHeader("Content-Type", AType);
}

// Only the status and Location change; any Body already set is kept.
void TqxGatewayResponse::Redirect(const std::string& ALocation) {
  Status = 302;
  SetHeader("Location", ALocation);
}

// A timer bound to the server's TimerStrand. Fire is emptied once it runs or is cancelled, so a
// non-empty Fire means the timer is still pending.
class TqxServerTimer {
 public:
  explicit TqxServerTimer(asio::strand<asio::io_context::executor_type> AStrand) : Timer(std::move(AStrand)) {}
  asio::steady_timer Timer;
  std::function<void()> Fire;
};

// Acceptor and AcceptPause share one strand, so accepting, the retry pause and Stop's close run
// one after another. Workers is a separate pool, so long handlers never occupy the io threads that
// run Io.
struct TqxEventHttpServer::TImpl {
  TqxEventHttpServer* Owner = nullptr;
  TqxHttpServerOptions Options;
  TqxHttpServerHandlers Handlers;
  std::unique_ptr<asio::ssl::context> Tls;  // outlives the connections that use it
  asio::io_context Io;
  asio::strand<asio::io_context::executor_type> TimerStrand{asio::make_strand(Io)};
  tcp::acceptor Acceptor{asio::make_strand(Io)};
  asio::steady_timer AcceptPause{Acceptor.get_executor()};
  // Keeps Io.run() from returning while no operation is pending; it is reset only after the
  // threads are joined.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard;
  std::vector<std::thread> Threads;
  std::unique_ptr<asio::thread_pool> Workers;
  std::atomic<bool> Stopping{false};

  void Accept();
  void Accepted(tcp::socket ASocket);
};

namespace {

using TImpl = TqxEventHttpServer::TImpl;

// One connection: headers, then (when they pass) the body, then the handler's answer, then
// the next request on the same connection or its end.
template <class TStream>
class TSession : public std::enable_shared_from_this<TSession<TStream>> {
 public:
  // Counts itself into Connections here, and the destructor counts it off. The session lives as
  // long as a pending handler or a reply closure holds its shared_ptr.
  TSession(TImpl& AServer, TStream AStream, std::string ARemote, std::atomic<size_t>& AInFlight,
           std::atomic<size_t>& AConnections)
      : S(AServer),
        Stream(std::move(AStream)),
        Remote(std::move(ARemote)),
        InFlight(AInFlight),
        Connections(AConnections) {
    ++Connections;
  }
  // Uncount covers a request whose answer was never written, so FInFlight does not stay raised
  // when the session is dropped.
  ~TSession() {
    Uncount();
    --Connections;
  }

  auto Executor() { return Stream.get_executor(); }

  // Plain TCP starts reading at once. TLS first completes the handshake within 30 s; a failed
  // handshake schedules nothing, so the session ends when its last reference goes.
  void Begin() {
    if constexpr (std::is_same_v<TStream, beast::tcp_stream>) {
      Read();
    } else {
      beast::get_lowest_layer(Stream).expires_after(std::chrono::seconds(30));
      Stream.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
  }

 private:
  TImpl& S;
  TStream Stream;
  std::string Remote;
  std::atomic<size_t>& InFlight;
  std::atomic<size_t>& Connections;
  beast::flat_buffer Buffer;
  // Renewed for each request, because a Beast parser handles one message only.
  std::optional<http::request_parser<http::string_body>> Parser;
  std::shared_ptr<TqxGatewayRequest> Request;
  // Holds either a file_body or a string_body response, type-erased, alive until async_write
  // completes.
  std::shared_ptr<void> Answer;  // the response being written
  bool KeepAlive = true;
  unsigned Version = 11;
  // Marks that this session has added one to InFlight for the current request; Uncount takes it
  // back at most once.
  bool Counted = false;

  auto& Lowest() { return beast::get_lowest_layer(Stream); }

  void Uncount() {
    if (Counted) --InFlight;
    Counted = false;
  }

  // Each request gets a fresh parser with the header limit. IdleSeconds bounds the wait for the
  // headers of a kept-alive connection.
  void Read() {
    if (S.Stopping) return Close();
    // A large body read before leaves a large buffer behind; idle connections keep it small.
    if (Buffer.capacity() > 65536 && Buffer.size() == 0) Buffer.shrink_to_fit();
    Parser.emplace();
    Parser->header_limit(static_cast<std::uint32_t>(S.Options.HeaderLimit));
    // The body's limit is the route's, set once the headers passed (boost::none would refuse
    // every body in this Beast version).
    Parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    Lowest().expires_after(std::chrono::seconds(S.Options.IdleSeconds));
    http::async_read_header(Stream, Buffer, *Parser,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->Headers(ec); });
  }

  // header_limit gives 431. Any other HTTP parse error gives 400, except a clean end_of_stream or
  // partial_message. Socket errors and timeouts close without an answer.
  void Headers(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Refuse(400);
    if (ec) return Close();
    auto& message = Parser->get();
    Request = std::make_shared<TqxGatewayRequest>();
    Request->Method = std::string(message.method_string());
    ParseRequestTarget(std::string_view(message.target().data(), message.target().size()), Request->Path,
                       Request->Query);
    for (const auto& field : message) Request->Headers.emplace_back(field.name_string(), field.value());
    Request->RemoteAddress = Remote;
    Request->ReceivedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    KeepAlive = message.keep_alive();
    Version = message.version();
    // Counted before OnHeaders so that every later path (refusal, 500, or the written answer)
    // takes exactly one count back off.
    Counted = true;
    ++InFlight;
    TqxGatewayResponse refusal;
    size_t limit = 0;
    bool pass = false;
    try {
      // The limit is left at 0 unless the handler sets it. An exception here answers 500 without
      // reading the body.
      pass = S.Handlers.OnHeaders(*Request, refusal, limit);
    } catch (const std::exception&) {
      return Refuse(500);
    }
    if (!pass) {
      // Close is forced because the unread body would otherwise be parsed as the next request.
      refusal.Close = true;
      return Write(std::move(refusal));
    }
    Parser->body_limit(limit);
    // A request without a body (no Content-Length, e.g. a GET) is done after its headers; a
    // default error_code means success.
    if (Parser->is_done()) return Body({});
    if (SameName(Request->Header("Expect"), "100-continue")) {
      // The interim 100 Continue is held by the lambda capture until its write completes; only
      // then is the body read.
      auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, Version);
      Lowest().expires_after(std::chrono::seconds(S.Options.TransferSeconds));
      http::async_write(Stream, *proceed, [self = this->shared_from_this(), proceed](beast::error_code e, size_t) {
        if (e) return self->Close();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // Beast reads as much as the buffer has room for, at least 512 bytes: without room a large
    // body would arrive in hundreds of small reads.
    if (auto length = Parser->content_length())
      Buffer.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kBodyReadBytes)));
    Lowest().expires_after(std::chrono::seconds(S.Options.TransferSeconds));
    http::async_read(Stream, Buffer, *Parser,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->Body(ec); });
  }

  // A body over the route's limit gives 413. While the handler works, the timer is disabled,
  // because a parked long poll may hold the request far longer than TransferSeconds.
  void Body(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec) return Close();
    Request->Body = std::move(Parser->get().body());
    Parser.reset();
    Lowest().expires_never();
    auto self = this->shared_from_this();
    auto once = std::make_shared<std::atomic<bool>>(false);
    // The flag `once` lets only the first reply through. The post moves Write onto the stream's
    // strand even when the reply comes from a worker thread.
    TqxGatewayReply reply = [self, once](TqxGatewayResponse&& AResponse) {
      if (once->exchange(true)) return;
      asio::post(self->Stream.get_executor(),
                 [self, response = std::move(AResponse)]() mutable { self->Write(std::move(response)); });
    };
    // Moved out so the session keeps no reference; Request is null until the next headers arrive.
    auto request = std::move(Request);
    try {
      S.Handlers.OnRequest(std::move(request), reply);
    } catch (const std::exception&) {
      // A 500 is sent only if the handler had not already replied before throwing.
      if (!once->exchange(true)) Refuse(500);
    }
  }

  // An answer the transport decides itself; the connection ends with it.
  void Refuse(int AStatus) {
    TqxGatewayResponse response;
    response.Status = AStatus;
    response.Close = true;
    // A refusal before the headers were counted (e.g. 431 or 400) counts itself here, so Write's
    // Uncount stays balanced.
    if (!Counted) {
      Counted = true;
      ++InFlight;
    }
    Parser.reset();
    Write(std::move(response));
  }

  // Connection and Content-Length from the handler are dropped: keep_alive() and prepare_payload()
  // set them from the real answer.
  template <class TBody>
  void Fill(http::response<TBody>& AOut, const TqxGatewayResponse& AIn, bool AClose) {
    AOut.result(static_cast<unsigned>(AIn.Status));
    for (const auto& [name, value] : AIn.Headers)
      if (!SameName(name, "Connection") && !SameName(name, "Content-Length")) AOut.insert(name, value);
    AOut.keep_alive(!AClose);
  }

  // OnAnswer runs first, so the hook sees and may change every answer. After the write, the
  // completion releases Answer, uncounts, and then either closes or reads the next request.
  void Write(TqxGatewayResponse&& AResponse) {
    if (S.Handlers.OnAnswer) S.Handlers.OnAnswer(AResponse);
    // Stopping forces Connection: close, so no connection starts a new request during shutdown.
    const bool close = AResponse.Close || !KeepAlive || S.Stopping;
    Lowest().expires_after(std::chrono::seconds(S.Options.TransferSeconds));
    auto written = [self = this->shared_from_this(), close](beast::error_code ec, size_t) {
      self->Answer.reset();
      self->Uncount();
      if (ec || close) return self->Close();
      self->Read();
    };
    if (!AResponse.File.empty()) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(AResponse.File.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        // The status given here is replaced by Fill with the handler's Status.
        auto out = std::make_shared<http::response<http::file_body>>(http::status::ok, Version);
        Fill(*out, AResponse, close);
        out->body() = std::move(file);
        out->prepare_payload();
        Answer = out;
        return http::async_write(Stream, *out, std::move(written));
      }
      // A file that cannot be opened becomes a 404 string answer. OnAnswer runs a second time so
      // it can fill in the body of that 404.
      AResponse.File.clear();
      AResponse.Status = 404;
      AResponse.Body.clear();
      if (S.Handlers.OnAnswer) S.Handlers.OnAnswer(AResponse);
    }
    auto out = std::make_shared<http::response<http::string_body>>(http::status::ok, Version);
    Fill(*out, AResponse, close);
    out->body() = std::move(AResponse.Body);
    out->prepare_payload();
    Answer = out;
    http::async_write(Stream, *out, std::move(written));
  }

  // Reads and discards up to ALeft bytes in 16 KiB chunks and stops on any error, including the 2
  // s expiry set by Close. Example: 1 MiB takes at most 64 reads.
  void Drain(size_t ALeft) {
    auto chunk = std::make_shared<std::array<char, 16384>>();
    Lowest().async_read_some(asio::buffer(*chunk),
                             [self = this->shared_from_this(), chunk, ALeft](beast::error_code ec, size_t n) {
                               if (!ec && n < ALeft) self->Drain(ALeft - n);
                             });
  }

  // The socket itself is closed only when the last reference to the session goes. A TLS stream
  // sends close_notify instead of draining, bounded by 5 s.
  void Close() {
    Uncount();
    beast::error_code ec;
    if constexpr (std::is_same_v<TStream, beast::tcp_stream>) {
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      // A socket closed with unread bytes sends a reset, which may reach the client before it
      // read the answer: what it still sends is dropped for a moment, bounded in time and size.
      Parser.reset();
      Buffer.clear();
      Lowest().expires_after(std::chrono::seconds(2));
      Drain(1u << 20);
    } else {
      Lowest().expires_after(std::chrono::seconds(5));
      Stream.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }
};

}  // namespace

// Each accepted socket gets its own strand. The accept is re-armed after every success, and it
// stops once the acceptor was closed (operation_aborted) or Stopping is set.
void TImpl::Accept() {
  Acceptor.async_accept(asio::make_strand(Io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || Stopping) return;
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly instead of spinning.
      AcceptPause.expires_after(std::chrono::milliseconds(100));
      AcceptPause.async_wait([this](beast::error_code e) {
        if (!e && !Stopping) Accept();
      });
      return;
    }
    Accepted(std::move(socket));
    Accept();
  });
}

// A peer gone before remote_endpoint is read is dropped silently. Begin is dispatched onto the
// session's strand, so all its handlers run there.
void TImpl::Accepted(tcp::socket ASocket) {
  beast::error_code ec;
  ASocket.set_option(tcp::no_delay(true), ec);
  const auto remote = ASocket.remote_endpoint(ec);
  if (ec) return;
  std::string address = remote.address().to_string();
  if (Tls) {
    auto session = std::make_shared<TSession<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(std::move(ASocket), *Tls), std::move(address), Owner->FInFlight,
        Owner->FConnections);
    asio::dispatch(session->Executor(), [session] { session->Begin(); });
  } else {
    auto session = std::make_shared<TSession<beast::tcp_stream>>(
        *this, beast::tcp_stream(std::move(ASocket)), std::move(address), Owner->FInFlight, Owner->FConnections);
    asio::dispatch(session->Executor(), [session] { session->Begin(); });
  }
}

// Owner lets sessions reach the counters that live in this object.
TqxEventHttpServer::TqxEventHttpServer() : FImpl(std::make_unique<TImpl>()) { FImpl->Owner = this; }

// No grace period: answers still in flight are cut off.
TqxEventHttpServer::~TqxEventHttpServer() { Stop(0); }

// A TLS context is built when either certificate name is set; TLS 1.2 or newer is required. A
// failing load returns srCertificate with the library's text in AError.
TqxEventHttpServer::TStartResult TqxEventHttpServer::Start(const TqxHttpServerOptions& AOptions,
                                                           TqxHttpServerHandlers AHandlers, std::string& AError) {
  TImpl& s = *FImpl;
  s.Options = AOptions;
  s.Handlers = std::move(AHandlers);
  if (!AOptions.CertificateFile.empty() || !AOptions.CertificateKeyFile.empty()) {
    try {
      s.Tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      s.Tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::single_dh_use);
      s.Tls->use_certificate_chain_file(AOptions.CertificateFile);
      s.Tls->use_private_key_file(AOptions.CertificateKeyFile, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      AError = e.what();
      s.Tls.reset();
      return TStartResult::srCertificate;
    }
  }
  try {
    tcp::resolver resolver(s.Io);
    // Passive resolution with a numeric port; only the first result is bound. The listen backlog
    // is at least 16.
    const auto found = resolver.resolve(AOptions.Address, std::to_string(AOptions.Port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
    if (found.empty()) throw std::runtime_error("no address");
    const tcp::endpoint endpoint = found.begin()->endpoint();
    s.Acceptor.open(endpoint.protocol());
    s.Acceptor.set_option(asio::socket_base::reuse_address(true));
    s.Acceptor.bind(endpoint);
    s.Acceptor.listen(std::max(16, AOptions.Backlog));
    // Read back from the socket, so Port 0 reports the port the system chose.
    FPort = s.Acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    AError = e.what();
    return TStartResult::srListen;
  }
  s.Guard.emplace(s.Io.get_executor());
  s.Workers = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(1, AOptions.Workers)));
  // Accept is posted onto the acceptor's strand, so it never runs beside Stop's close.
  asio::post(s.Acceptor.get_executor(), [&s] { s.Accept(); });
  for (int i = 0; i < std::max(1, AOptions.IoThreads); ++i)
    s.Threads.emplace_back([&s] {
      for (;;) {
        try {
          s.Io.run();
          return;
        } catch (const std::exception&) {
          // a handler's exception must not end the thread that serves every connection
        }
      }
    });
  return TStartResult::srOk;
}

// Does nothing unless started and not yet stopped (Threads empty). Order: set Stopping, close the
// acceptor on its strand, poll FInFlight every 5 ms until the grace ends, stop Io, join the io
// threads, then wait for the worker pool.
void TqxEventHttpServer::Stop(int AGraceMs) {
  TImpl& s = *FImpl;
  if (s.Threads.empty()) return;
  s.Stopping = true;
  asio::post(s.Acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.Acceptor.close(ec);
    s.AcceptPause.cancel();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(AGraceMs);
  while (FInFlight.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.Io.stop();
  for (auto& t : s.Threads) t.join();
  s.Threads.clear();
  s.Workers->join();
  s.Guard.reset();
}

// Work is dropped without notice when the server was never started.
void TqxEventHttpServer::Work(std::function<void()> AWork) {
  if (FImpl->Workers) asio::post(*FImpl->Workers, std::move(AWork));
}

// The handle returns at once and expiry is armed on TimerStrand. Fire is moved out before it is
// called, so a later Cancel finds nothing to stop.
PqxServerTimer TqxEventHttpServer::After(int64_t AMs, std::function<void()> AFire) {
  auto timer = std::make_shared<TqxServerTimer>(FImpl->TimerStrand);
  timer->Fire = std::move(AFire);
  asio::post(FImpl->TimerStrand, [timer, AMs] {
    timer->Timer.expires_after(std::chrono::milliseconds(AMs));
    timer->Timer.async_wait([timer](beast::error_code ec) {
      if (ec || !timer->Fire) return;
      auto fire = std::move(timer->Fire);
      timer->Fire = nullptr;
      fire();
    });
  });
  return timer;
}

// A null handle is ignored. Clearing Fire on the strand also stops a completion that was already
// queued with success, since that completion returns on an empty Fire.
void TqxEventHttpServer::Cancel(const PqxServerTimer& ATimer) {
  if (!ATimer) return;
  asio::post(FImpl->TimerStrand, [ATimer] {
    ATimer->Fire = nullptr;
    ATimer->Timer.cancel();
  });
}

// When the hard limit is below AWanted, it first tries to set both limits to AWanted, which needs
// privilege. Otherwise it raises the soft limit to the hard one and reads it back. Example: soft
// 1024, hard 4096, wanted 40256, no privilege: the result is 4096. A failing getrlimit gives 0.
uint64_t RaiseOpenFileLimit(uint64_t AWanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < AWanted) {
    // Allowed only with the privilege to raise the hard limit; otherwise the hard limit stands.
    rlimit wanted{AWanted, AWanted};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return AWanted;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace qx
