/*
 * Declares the abstract interfaces the core is built from: clock and log, transport, a session
 * handing out conflated and reliable channels per topic, frame sources and sinks, input injection,
 * enrollment, and the sinks through which a session delivers into its channels. Callbacks are
 * std::function aliases installed through SetOn methods. Only two interfaces carry code:
 * IqxRemoteLog adds a formatting overload on top of its one pure Write, and IqxRemoteTransport
 * gives SendQueued a default that checks ordering and then sends synchronously.
 */
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/types.h"
#include "utils/bytes.h"
#include "utils/datetime.h"
#include "utils/format.h"
#include "utils/json.h"

namespace qx {

// Forward declarations let these interfaces take the types by reference without including their
// definitions.
struct TqxRemoteEnvelope;
struct TqxEncodedFrame;
struct TqxFrameGeometry;
struct TqxInputEvent;
struct TqxRoleClaim;
struct TqxCaptureProfile;
class IqxDeviceIdentity;
class IqxRemoteCrypto;

using TqxTransportMessageEvent = std::function<void(const TBytes& AData)>;
using TqxPayloadFromEvent = std::function<void(const TqxPeerID& ASenderID, const TBytes& APayload)>;
using TqxTransportStateEvent = std::function<void(TqxTransportState AState, const std::string& AReason)>;
using TqxEnvelopeEvent = std::function<void(const TqxRemoteEnvelope& AEnvelope)>;
using TqxSessionStateEvent =
    std::function<void(TqxSessionState AState, TqxCloseReason AReason, const std::string& AText)>;
using TqxMembershipEvent = std::function<void(const TqxPeerID& APeerID, TqxRemoteRole ARole, bool AJoined)>;
using TqxLogEvent = std::function<void(const std::string& AText)>;
using TqxHandoverEvent = std::function<void(bool AGranted, const std::string& AKind, const std::string& ATicket,
                                            int AExpiresSeconds, const std::string& AError)>;
using TqxGapEvent = std::function<void(int64_t ASkipped)>;
using TqxFrameEvent = std::function<void(const TqxEncodedFrame& AFrame)>;

class IqxRemoteClock {
 public:
  virtual ~IqxRemoteClock() = default;
  virtual TDateTime NowUtc() = 0;
  virtual int64_t ElapsedMs() = 0;
  virtual void Sleep(int64_t AMilliseconds) = 0;
};

// Implementations override only the one-argument Write and need a using-declaration to keep the
// template overload visible, as TqxFileLog and TqxNullLog do.
class IqxRemoteLog {
 public:
  virtual ~IqxRemoteLog() = default;
  virtual void Write(const std::string& AText) = 0;
  // Format string and arguments; a text without arguments is never formatted.
  template <class A0, class... A>
  void Write(std::string_view AFormat, const A0& AArg0, const A&... AArgs) {
    // The finished text goes through the virtual Write, so implementations only ever see complete
    // lines.
    Write(Format(AFormat, AArg0, AArgs...));
  }
};

// How an envelope handed over without waiting for its POST reports back. InOrder is asked
// right before it would go out: false keeps it back (as failed), so that it cannot overtake
// an older one of its channel that has to be sent again. OnFailed: it did not go out.
struct TqxQueuedSend {
  // May be empty; an empty InOrder means the envelope is never kept back.
  std::function<bool()> InOrder;
  // May be empty, in which case a kept-back envelope is dropped without a report.
  std::function<void(const std::string& AError)> OnFailed;
  // What OnFailed hears when InOrder kept the envelope back.
  static constexpr const char* KeptBackText = "Ein älterer Umschlag muss zuerst erneut gesendet werden.";
};

class IqxRemoteTransport {
 public:
  virtual ~IqxRemoteTransport() = default;
  virtual void Open(const std::string& AEndpoint, const TqxPeerID& APeerID) = 0;
  virtual void Close() = 0;
  virtual TqxTransportState GetState() = 0;
  virtual bool IsOpen() = 0;
  // Returns when the envelope went out; raises EqxRemoteTransport when it did not.
  virtual void Send(const TBytes& AData) = 0;
  // May return before the envelope went out (later failures go to AHow.OnFailed); raises
  // when it cannot even be taken. Transports without a send queue send at once.
  virtual void SendQueued(const TBytes& AData, TqxQueuedSend AHow) {
    // InOrder is asked once, right before sending; when it answers false, OnFailed gets
    // KeptBackText and nothing is sent.
    if (AHow.InOrder && !AHow.InOrder()) {
      if (AHow.OnFailed) AHow.OnFailed(TqxQueuedSend::KeptBackText);
      return;
    }
    // Send raises on failure, so this default never calls OnFailed for a transport error; the
    // exception goes to the caller of SendQueued instead.
    Send(AData);
  }
  virtual void SetOnMessage(TqxTransportMessageEvent AEvent) = 0;
  virtual void SetOnStateChanged(TqxTransportStateEvent AEvent) = 0;
  virtual std::string GetEndpoint() = 0;
  virtual TqxPeerID GetPeerID() = 0;
  virtual PJSON GetStatistics() = 0;
};

// Keeps a dropped count beside the published one, and its gap event reports how many payloads were
// skipped, so a receiver can tell that it missed some and ask for a resync.
class IqxConflatedChannel {
 public:
  virtual ~IqxConflatedChannel() = default;
  virtual void Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) = 0;
  virtual void RequestResync() = 0;
  virtual TqxTopicID GetTopic() = 0;
  virtual int64_t GetDroppedCount() = 0;
  virtual int64_t GetPublishedCount() = 0;
  virtual void SetOnPayload(TqxTransportMessageEvent AEvent) = 0;
  virtual void SetOnPayloadFrom(TqxPayloadFromEvent AEvent) = 0;
  virtual void SetOnResyncRequested(TqxLogEvent AEvent) = 0;
  virtual void SetOnGap(TqxGapEvent AEvent) = 0;
};

// TrySend reports by its result whether the payload was taken, while Send has no result; available
// credit, pending count and a settable high-water mark describe the channel's flow state.
class IqxReliableChannel {
 public:
  virtual ~IqxReliableChannel() = default;
  virtual bool TrySend(const TBytes& APayload) = 0;
  virtual void Send(const TBytes& APayload) = 0;
  // Takes a sequence number of the kind IqxReliableSink::DeliverPayload passes along with each
  // payload.
  virtual void Acknowledge(uint64_t ASequence) = 0;
  virtual TqxTopicID GetTopic() = 0;
  virtual int GetAvailableCredit() = 0;
  virtual int GetPendingCount() = 0;
  virtual uint64_t GetHighWaterMark() = 0;
  virtual void SetHighWaterMark(uint64_t AValue) = 0;
  virtual void SetOnPayload(TqxTransportMessageEvent AEvent) = 0;
  virtual void SetOnPayloadFrom(TqxPayloadFromEvent AEvent) = 0;
};

// Publish names topic and channel kind directly, while ConflatedChannel and ReliableChannel hand
// out shared per-topic channel objects.
class IqxRemoteSession {
 public:
  virtual ~IqxRemoteSession() = default;
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;
  virtual void Register(const std::string& AEndpoint) = 0;
  virtual void Join(const std::string& AEndpoint, const TqxSessionID& ASessionID, TqxRemoteRole ARole) = 0;
  virtual void CloseSession(TqxCloseReason AReason) = 0;
  virtual void RequestHandover(const std::string& AKind) = 0;
  virtual void CancelHandover() = 0;
  // Takes the ticket in text form, the same type TqxHandoverEvent passes to its handler.
  virtual void Resume(const std::string& AEndpoint, const TqxSessionID& ASessionID, const std::string& ATicket) = 0;
  virtual void SetOnHandover(TqxHandoverEvent AEvent) = 0;
  virtual int GetHandoverRemainingSeconds() = 0;
  virtual void Publish(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                       TqxEnvelopeFlags AFlags) = 0;
  virtual void RequestResync(const TqxTopicID& ATopic) = 0;
  virtual void Tick() = 0;
  virtual std::shared_ptr<IqxConflatedChannel> ConflatedChannel(const TqxTopicID& ATopic) = 0;
  virtual std::shared_ptr<IqxReliableChannel> ReliableChannel(const TqxTopicID& ATopic) = 0;
  virtual TqxSessionID GetSessionID() = 0;
  virtual TqxPeerID GetPeerID() = 0;
  virtual TqxRemoteRole GetRole() = 0;
  virtual TqxSessionState GetState() = 0;
  virtual bool GetIsActivated() = 0;
  virtual bool GetIsSecure() = 0;
  virtual int GetLeaseRemainingSeconds() = 0;
  virtual std::string GetLastError() = 0;
  virtual PJSON GetMembers() = 0;
  virtual std::string PeerName(const TqxPeerID& APeerID) = 0;
  virtual std::string PeerUser(const TqxPeerID& APeerID) = 0;
  virtual TqxRemoteRole PeerRole(const TqxPeerID& APeerID) = 0;
  virtual std::shared_ptr<IqxRemoteTransport> GetTransport() = 0;
  virtual void SetOnStateChanged(TqxSessionStateEvent AEvent) = 0;
  virtual void SetOnMembership(TqxMembershipEvent AEvent) = 0;
  virtual void SetOnEnvelope(TqxEnvelopeEvent AEvent) = 0;
};

class IqxEncodedFrameSource {
 public:
  virtual ~IqxEncodedFrameSource() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  virtual std::string GetCodec() = 0;
  virtual TqxFrameGeometry GetGeometry() = 0;
  // Fills AFrame in place and returns whether a frame was produced; SetOnFrame offers the
  // push-style alternative.
  virtual bool TryCaptureNext(TqxEncodedFrame& AFrame) = 0;
  virtual void RequestKeyframe() = 0;
  virtual void Restart() = 0;
  virtual void SetOnFrame(TqxFrameEvent AValue) = 0;
  virtual PJSON GetStatistics() = 0;
};

class IqxEncodedFrameSink {
 public:
  virtual ~IqxEncodedFrameSink() = default;
  virtual bool AcceptsCodec(const std::string& ACodec) = 0;
  // Returns a bool, so a frame it could not decode does not raise.
  virtual bool Decode(const TqxEncodedFrame& AFrame) = 0;
  virtual void Reset() = 0;
  virtual TqxFrameGeometry GetGeometry() = 0;
};

class IqxInputInjector {
 public:
  virtual ~IqxInputInjector() = default;
  virtual void SetGeometry(const TqxFrameGeometry& AGeometry) = 0;
  virtual bool Inject(const TqxInputEvent& AEvent) = 0;
  // Pairs with SendSecureAttentionSequence; callers can test support before asking for the
  // sequence.
  virtual bool SupportsSecureDesktop() = 0;
  virtual void SendSecureAttentionSequence() = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool AValue) = 0;
};

class IqxEnrollmentProvider {
 public:
  virtual ~IqxEnrollmentProvider() = default;
  virtual std::shared_ptr<IqxDeviceIdentity> ObtainIdentity() = 0;
  virtual TBytes GetPinnedGatewayKey() = 0;
  virtual void Revoke() = 0;
};

// The session's internal side of its channels: it delivers through these.
class IqxConflatedSink {
 public:
  virtual ~IqxConflatedSink() = default;
  // Carries the sender, matching the SetOnPayloadFrom handlers of the channels.
  virtual void DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload) = 0;
  virtual void DeliverResync() = 0;
  virtual void DeliverGap(int64_t ASkipped) = 0;
};

class IqxReliableSink {
 public:
  virtual ~IqxReliableSink() = default;
  // Unlike the conflated sink, each payload carries its sequence number.
  virtual void DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload, uint64_t ASequence) = 0;
  virtual void Replay() = 0;
};

}  // namespace qx
