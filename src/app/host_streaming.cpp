/*
 * Builds and owns the host's watch-and-steer pipeline: a video stream that pumps the capture
 * source's frames to the desktop channel, a cursor tracker whose shape and position go out after
 * each frame, an input dispatcher feeding a SendInput injector, and screen switches for monitor
 * and scale changes. The capture source is made lazily by EnsureSource and survives sessions,
 * while Wire attaches one session's channels and Unwire detaches them. Stopping goes pump first,
 * then source, then dropping the source. Several lambdas hold raw pointers to the owned members,
 * so they are valid only while this object lives.
 */
#include "app/host_streaming.h"

#include <windows.h>

#include "host/win/host_settings.h"
#include "input/win/send_input_injector.h"
#include "protocol/session.h"
#include "screen/win/gdi_capture.h"
#include "screen/win/wallpaper.h"
#include "screen/win/win_cursor.h"

namespace qx {

// Members are built in dependency order: the dispatcher needs the injector and reads the geometry
// through this, and the switches get plain pointers to the cursor tracker and the dispatcher.
TqxHostStreaming::TqxHostStreaming(std::shared_ptr<IqxRemoteLog> ALog, TqxClosureQueue* AQueue,
                                   const TqxHostConfiguration& AConfig, std::function<bool()> AIsElevated)
    : FLog(std::move(ALog)), FIsElevated(std::move(AIsElevated)) {
  FVideo = std::make_unique<TqxVideoStream>(FLog, AQueue);
  FVideo->ConfigureVideo(AConfig.FrameIntervalMs(), AConfig.TileSize(), AConfig.JpegQuality());
  FVideo->ConfigureAdaptiveQuality(AConfig.AdaptiveQuality(), AConfig.MinJpegQuality(), AConfig.SlowSendMs());
  FCursor = std::make_unique<TqxCursorTracker>(std::make_shared<TqxWinCursorReader>());
  FInjector = std::make_shared<TqxSendInputInjector>();
  FInput = std::make_unique<TqxInputDispatcher>(
      FInjector, [this] { return FrameGeometry(); }, FLog, AQueue);
  // The diagnoser holds its own shared copy of the injector, not this object.
  FInput->SetDiagnoser(
      [injector = FInjector](const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, bool AAccepted) {
        return injector->Diagnose(AEvent, AGeometry, AAccepted);
      });
  FSwitches = std::make_unique<TqxScreenSwitches>(
      FLog, [this] { AnnounceScreens(); }, [] { return EnumerateMonitors(); });
  FSwitches->SetCursorTracker(FCursor.get());
  FSwitches->SetInputDispatcher(FInput.get());
}

// Unwire comes first so the pump stops and no channel is touched; only then is the source stopped
// and released, and the wallpaper put back.
TqxHostStreaming::~TqxHostStreaming() {
  Unwire();
  DropSource();
  RestoreWallpaper();
}

// Stops pump and source before changing the video settings and starts neither again; the caller
// must start them.
void TqxHostStreaming::Reconfigure(const TqxHostConfiguration& AConfig) {
  StopPump();
  StopSource();
  FVideo->ConfigureVideo(AConfig.FrameIntervalMs(), AConfig.TileSize(), AConfig.JpegQuality());
}

void TqxHostStreaming::ReconfigureQuality(const TqxHostConfiguration& AConfig) {
  FVideo->ConfigureAdaptiveQuality(AConfig.AdaptiveQuality(), AConfig.MinJpegQuality(), AConfig.SlowSendMs());
}

// An existing source is kept as it is. A new one opens on the primary monitor with the stream's
// tile size and quality, may use DXGI unless the GDI-only registry flag is set (absent means
// allowed), and takes over the current transfer scale and cover.
void TqxHostStreaming::EnsureSource() {
  if (FVideo->Source()) return;
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), FVideo->TileSize(), FVideo->JpegQuality());
  source->SetDxgiAllowed(!ReadHostRegistryFlag(kRegistryCaptureGdiOnly, false));
  source->SetTransferScale(FSwitches->TransferScale());
  source->SetCaptureCover(FCover);
  FVideo->SetSource(source);
  FVideo->LogSourceCreated();
}

void TqxHostStreaming::SetCaptureCover(std::shared_ptr<TqxCaptureCover> AValue) {
  FCover = std::move(AValue);
  // Reaches the live source only when it is a GDI tile JPEG source; otherwise the cover is just
  // stored for EnsureSource.
  if (auto source = std::dynamic_pointer_cast<TqxGdiTileJpegSource>(FVideo->Source())) source->SetCaptureCover(FCover);
}

void TqxHostStreaming::DropSource() {
  StopPump();
  StopSource();
  FVideo->SetSource(nullptr);
}

// These handlers keep raw pointers to this object's members and must not be called after it is
// destroyed.
void TqxHostStreaming::AddHandlers(TqxHostChannelHandlers& AHandlers) {
  AHandlers.Wallpaper = [this](bool AHide) { WallpaperCommand(AHide); };
  AHandlers.Scale = [this](int32_t APercent) { FSwitches->ApplyTransferScale(FVideo->Source(), APercent); };
  AHandlers.Monitor = [this](int32_t AIndex) { SwitchMonitor(AIndex); };
  AHandlers.Input = [input = FInput.get()](const TBytes& APayload) { input->HandleInputPayload(APayload); };
  AHandlers.DesktopResync = [video = FVideo.get()] { video->RequestKeyframe(); };
  AHandlers.CursorResync = [cursor = FCursor.get()] { cursor->ForceShape(); };
}

void TqxHostStreaming::Wire(const std::shared_ptr<TqxRemoteSession>& ASession, TqxHostChannels* AChannels) {
  FChannels = AChannels;
  FVideo->SetChannel(AChannels->Desktop());
  // A weak pointer so the stream does not keep the session alive; frames count as ready only while
  // the session runs and is secure.
  std::weak_ptr<TqxRemoteSession> session = ASession;
  FVideo->SetIsReady([session] {
    auto s = session.lock();
    return s && s->GetState() == ssRunning && s->GetIsSecure();
  });
  // Holds the cursor channel taken at Wire time until Unwire clears this callback.
  FVideo->SetOnAfterFrame([video = FVideo.get(), cursor = FCursor.get(), channel = AChannels->Cursor()] {
    SendCursor(*cursor, video->Source().get(), channel.get());
  });
}

void TqxHostStreaming::Unwire() {
  // The pump reads the stream's channel; nothing may keep using a channel of a gone session.
  StopPump();
  FVideo->SetChannel(nullptr);
  FVideo->SetOnAfterFrame(nullptr);
  FChannels = nullptr;
}

void TqxHostStreaming::StartSource() {
  if (auto source = FVideo->Source()) source->Start();
}
void TqxHostStreaming::StopSource() {
  if (auto source = FVideo->Source()) source->Stop();
}
void TqxHostStreaming::StartPump() { FVideo->StartPump(); }
void TqxHostStreaming::StopPump() { FVideo->StopPump(); }
void TqxHostStreaming::RequestKeyframe() { FVideo->RequestKeyframe(); }
void TqxHostStreaming::SetInputAllowed(bool AAllowed) { FInput->SetAllowInput(AAllowed); }

void TqxHostStreaming::Tick(bool ARunning, bool AWatched) {
  FVideo->AdaptJpegQuality(GetTickCount64());
  FVideo->LogVideoStatistics(AWatched);
  // The counter rises on every tick, running or not, and fires above 2: ticks 1, 2, 3 give the
  // screen list at 3 and reset. If the session was not running, the first running tick announces
  // at once.
  if (++FScreensAnnounceTicks > 2 && ARunning) {
    FScreensAnnounceTicks = 0;
    AnnounceScreens();
  }
}

// False when there is no injector.
bool TqxHostStreaming::InputEnabled() const { return FInjector && FInjector->GetEnabled(); }

TqxFrameGeometry TqxHostStreaming::FrameGeometry() const {
  auto source = FVideo->Source();
  // An empty geometry when no source exists yet.
  return source ? source->GetGeometry() : TqxFrameGeometry();
}

void TqxHostStreaming::AnnounceScreens() {
  auto source = FVideo->Source();
  // Silently skipped without channels, without a source, or while the channels are not ready for
  // the screen list.
  if (!FChannels || !source || !FChannels->ReadyForScreens()) return;
  TqxScreenListInput in;
  in.Monitors = EnumerateMonitors();
  auto selectable = std::dynamic_pointer_cast<IqxMonitorSelectable>(source);
  // -1 when the source cannot select a monitor.
  in.ActiveIndex = selectable ? selectable->GetMonitorIndex() : -1;
  in.TransferScale = FSwitches->TransferScale();
  in.KeyboardLayout = CurrentKeyboardLayout();
  in.Elevated = FIsElevated();
  in.Geometry = source->GetGeometry();
  FChannels->SendScreens(in);
}

void TqxHostStreaming::MemberJoined() {
  RequestKeyframe();
  AnnounceScreens();
}

void TqxHostStreaming::MemberLeft(int AControllers) {
  // Restores only when it was hidden and no controller is left; remaining viewers do not keep it
  // hidden.
  if (IsWallpaperHidden() && AControllers == 0) {
    RestoreWallpaper();
    FLog->Write("Hintergrundbild wiederhergestellt.");
  }
}

void TqxHostStreaming::SessionClosed() {
  RestoreWallpaper();
  StopPump();
  StopSource();
}

void TqxHostStreaming::SwitchMonitor(int32_t AIndex) {
  // A keyframe is requested only when the switch reports success.
  if (FSwitches->SwitchMonitor(FVideo->Source(), AIndex)) RequestKeyframe();
}

void TqxHostStreaming::WallpaperCommand(bool AHide) {
  if (!AHide) {
    RestoreWallpaper();
  } else if (HideWallpaper()) {
    FLog->Write("Hintergrundbild für die Dauer der Fernwartung ausgeblendet.");
  }
}

}  // namespace qx
