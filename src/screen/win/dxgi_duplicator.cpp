/*
 * Opens desktop duplication of one monitor and serves the per-frame COM calls that
 * TqxDuplicationCapturer makes through TImpl. Open looks for the DXGI output whose monitor handle
 * matches. It reuses or creates a Direct3D 11 device on that output's adapter, duplicates the
 * output and creates a CPU-readable staging texture of the monitor's size. Capture then hands
 * TImpl to FCapturer, which acquires a frame, reads the move and dirty rects, copies into staging,
 * maps it and releases the frame. Open, Close and Capture keep floating-point exceptions masked
 * while they run, and exceptions from Open or Capture become a false or failed result, with the
 * text kept for LastError. Factory and device survive a failed Open unless the factory reports
 * that the adapters changed.
 */
#include "screen/win/dxgi_duplicator.h"

// clang-format off
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
// clang-format on

#include <float.h>

#include <utility>

#include "core/types.h"
#include "core/win/com_ptr.h"
#include "utils/format.h"

namespace qx {

namespace {

template <class T>
void Drop(TqxComPtr<T>& AValue) {
  // Clearing the pointer after Release means a second Drop, or a later Put, never releases the
  // same reference twice.
  if (AValue.P) AValue.P->Release();
  AValue.P = nullptr;
}

// AValue must already carry a reference, as out-parameters of COM calls do; Put only takes it
// over, after releasing what ATarget held.
template <class T>
void Put(TqxComPtr<T>& ATarget, T* AValue) {
  Drop(ATarget);
  ATarget.P = AValue;
}

// Raises the step's name with the German text of the status.
void CheckDxgi(HRESULT AStatus, const char* AStep) {
  // Only FAILED statuses throw, so success codes other than S_OK pass. Open's catch turns the
  // message into LastError.
  if (FAILED(AStatus)) throw EqxRemote(std::string(AStep) + ": " + DxgiErrorText(static_cast<uint32_t>(AStatus)));
}

// Graphics drivers may compute with floating-point exceptions unmasked by the host's
// settings in mind; all of them stay masked while the graphics API runs.
class TFpuExceptionsMasked {
 public:
  // _controlfp(0, 0) only reads the control word; the second call then sets every bit of the
  // exception mask.
  TFpuExceptionsMasked() : FOld(_controlfp(0, 0)) { _controlfp(_MCW_EM, _MCW_EM); }
  ~TFpuExceptionsMasked() {
    // Status flags the driver raised while masked are cleared first, so unmasking does not raise a
    // pending exception at the host's next floating-point instruction.
    _clearfp();
    // Only the exception mask bits are put back; other control-word fields keep whatever the
    // driver left.
    _controlfp(FOld, _MCW_EM);
  }
  TFpuExceptionsMasked(const TFpuExceptionsMasked&) = delete;
  TFpuExceptionsMasked& operator=(const TFpuExceptionsMasked&) = delete;

 private:
  unsigned int FOld;
};

}  // namespace

// The COM objects of one open duplication and the calls the capture logic makes on them.
struct TqxDxgiDuplicator::TImpl : IqxDuplicationOutput {
  TqxComPtr<ID3D11Device> Device;
  TqxComPtr<ID3D11DeviceContext> Context;
  TqxComPtr<IDXGIOutputDuplication> Duplication;
  TqxComPtr<ID3D11Texture2D> Staging;
  TqxComPtr<IDXGIResource> Resource;      // the acquired frame
  TqxComPtr<ID3D11Texture2D> FrameImage;  // the acquired frame as a texture
  // True only between a successful AcquireNextFrame and ReleaseFrame, so the duplication's
  // ReleaseFrame is called once per acquired frame.
  bool Acquired = false;
  // After a failed open the device stays for the next attempt on the same adapter: making
  // one costs far more than the rest of an attempt (a quarter of a second of CPU under wine,
  // whose duplication always fails), and the capture source tries again every 5 s.
  LUID DeviceAdapter = {};
  TqxComPtr<IDXGIFactory1> Factory;  // kept likewise while the adapters stay as they were

  // Device, Context and Factory stay for the next Open. The frame must be released while the
  // duplication it came from still exists.
  void CloseDuplication() {
    ReleaseFrame();
    Drop(Staging);
    Drop(Duplication);
  }
  void Close() {
    CloseDuplication();
    Drop(Context);
    Drop(Device);
    Drop(Factory);
  }
  // A device for the adapter: the kept one when it is for that adapter and still usable.
  void MakeDevice(IDXGIAdapter1* AAdapter) {
    DXGI_ADAPTER_DESC1 desc = {};
    const bool known = SUCCEEDED(AAdapter->GetDesc1(&desc));
    // When the description cannot be read, `known` is false and the kept device is never reused.
    // GetDeviceRemovedReason returns S_OK only while the device is usable, so a removed or reset
    // device is replaced here.
    if (Device.P && known && desc.AdapterLuid.LowPart == DeviceAdapter.LowPart &&
        desc.AdapterLuid.HighPart == DeviceAdapter.HighPart && SUCCEEDED(Device->GetDeviceRemovedReason()))
      return;
    Drop(Context);
    Drop(Device);
    D3D_FEATURE_LEVEL level = {};
    // An explicit adapter requires D3D_DRIVER_TYPE_UNKNOWN. BGRA support fits the B8G8R8A8 staging
    // texture.
    CheckDxgi(D3D11CreateDevice(AAdapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                                0, D3D11_SDK_VERSION, &Device.P, &level, &Context.P),
              "D3D11CreateDevice");
    // A zero LUID stored after an unreadable description cannot match a later adapter whose
    // description was read.
    DeviceAdapter = known ? desc.AdapterLuid : LUID{};
  }

  uint32_t AcquireNextFrame(uint32_t ATimeoutMs, TqxDuplicationFrameInfo& AInfo) override {
    DXGI_OUTDUPL_FRAME_INFO info = {};
    IDXGIResource* resource = nullptr;
    const HRESULT hr = Duplication->AcquireNextFrame(ATimeoutMs, &info, &resource);
    // The failing HRESULT goes back unchanged, including the wait timeout, so the capturer can
    // tell "no new frame" from a broken duplication. Acquired stays false.
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    Acquired = true;
    // Releases the previous frame's resource, if one is still held.
    Put(Resource, resource);
    AInfo.LastPresentTime = info.LastPresentTime.QuadPart;
    AInfo.MetadataSize = info.TotalMetadataBufferSize;
    return 0;
  }
  bool FrameIsTexture() override {
    // The old texture interface is dropped before the query writes a new one into FrameImage.P.
    // The copy methods read from that texture.
    Drop(FrameImage);
    return Resource.P &&
           SUCCEEDED(Resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&FrameImage.P))) &&
           FrameImage.P;
  }
  uint32_t GetMoveRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) override {
    UINT required = 0;
    // ABuffer is read as an array of DXGI_OUTDUPL_MOVE_RECT. ARequired gets the byte size DXGI
    // needs even when the buffer is too small, so the caller can grow it and ask again.
    const HRESULT hr =
        Duplication->GetFrameMoveRects(ASize, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(ABuffer), &required);
    ARequired = required;
    return static_cast<uint32_t>(hr);
  }
  uint32_t GetDirtyRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) override {
    UINT required = 0;
    // Same contract as GetMoveRects, with plain RECT entries for the dirty regions.
    const HRESULT hr = Duplication->GetFrameDirtyRects(ASize, reinterpret_cast<RECT*>(ABuffer), &required);
    ARequired = required;
    return static_cast<uint32_t>(hr);
  }
  void CopyWholeToStaging() override { Context->CopyResource(Staging.P, FrameImage.P); }
  void CopyBoxToStaging(const TRect& ABox) override {
    // Right and bottom are exclusive, and z 0..1 picks the single slice. A box of {10, 20, 50, 60}
    // copies a 40 x 40 block to the same place in staging.
    D3D11_BOX box = {static_cast<UINT>(ABox.Left),  static_cast<UINT>(ABox.Top),    0,
                     static_cast<UINT>(ABox.Right), static_cast<UINT>(ABox.Bottom), 1};
    Context->CopySubresourceRegion(Staging.P, 0, box.left, box.top, 0, FrameImage.P, 0, &box);
  }
  uint32_t MapStaging(const uint8_t*& AData, int32_t& APitch) override {
    D3D11_MAPPED_SUBRESOURCE mapped = {};
    // Rows of the mapped image are APitch bytes apart, which may exceed width times 4.
    const HRESULT hr = Context->Map(Staging.P, 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
    AData = static_cast<const uint8_t*>(mapped.pData);
    APitch = static_cast<int32_t>(mapped.RowPitch);
    return 0;
  }
  void UnmapStaging() override { Context->Unmap(Staging.P, 0); }
  void ReleaseFrame() override {
    Drop(FrameImage);
    Drop(Resource);
    // Acquired keeps repeated calls, including the one from CloseDuplication, from releasing a
    // frame that was never acquired.
    if (Acquired && Duplication.P) Duplication->ReleaseFrame();
    Acquired = false;
  }
};

TqxDxgiDuplicator::TqxDxgiDuplicator() : FImpl(std::make_unique<TImpl>()) {}

// Close masks FPU exceptions before releasing the COM objects.
TqxDxgiDuplicator::~TqxDxgiDuplicator() { Close(); }

bool TqxDxgiDuplicator::IsOpen() { return FImpl->Duplication.P != nullptr; }

void TqxDxgiDuplicator::Close() {
  TFpuExceptionsMasked masked;
  FImpl->Close();
}

bool TqxDxgiDuplicator::Open(uintptr_t AMonitor, int32_t AWidth, int32_t AHeight) {
  {
    TFpuExceptionsMasked masked;
    // The old duplication goes before the argument check, so any failed Open leaves the duplicator
    // closed.
    FImpl->CloseDuplication();
  }
  FLastError.clear();
  if (AMonitor == 0 || AWidth <= 0 || AHeight <= 0) {
    FLastError = "kein Bildschirm";
    return false;
  }
  TFpuExceptionsMasked masked;
  try {
    // IsCurrent turns false once adapters are added or removed. Then the kept device, which may
    // belong to a vanished adapter, goes with the factory.
    if (FImpl->Factory.P && !FImpl->Factory->IsCurrent()) FImpl->Close();  // adapters changed
    if (!FImpl->Factory.P) {
      const HRESULT created = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&FImpl->Factory.P));
      if (FAILED(created)) {
        FImpl->Factory.P = nullptr;
        FLastError = "CreateDXGIFactory1: " + DxgiErrorText(static_cast<uint32_t>(created));
        return false;
      }
    }
    IDXGIFactory1* factory = FImpl->Factory.P;
    TqxComPtr<IDXGIAdapter1> adapter;
    TqxComPtr<IDXGIOutput> output;
    DXGI_OUTPUT_DESC outputDesc = {};
    bool found = false;
    // Visits each output of each adapter until one reports the monitor handle asked for. When
    // found is set, adapter and output hold that match.
    for (UINT a = 0; !found; ++a) {
      IDXGIAdapter1* nextAdapter = nullptr;
      if (factory->EnumAdapters1(a, &nextAdapter) == DXGI_ERROR_NOT_FOUND || !nextAdapter) break;
      Put(adapter, nextAdapter);
      for (UINT o = 0; !found; ++o) {
        IDXGIOutput* nextOutput = nullptr;
        if (adapter->EnumOutputs(o, &nextOutput) == DXGI_ERROR_NOT_FOUND || !nextOutput) break;
        Put(output, nextOutput);
        found = SUCCEEDED(output->GetDesc(&outputDesc)) && reinterpret_cast<uintptr_t>(outputDesc.Monitor) == AMonitor;
      }
    }
    if (!found) throw EqxRemote("keine DXGI-Ausgabe für den Bildschirm (RDP oder virtuelle Maschine?)");
    if (outputDesc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED && outputDesc.Rotation != DXGI_MODE_ROTATION_IDENTITY)
      throw EqxRemote("Bildschirm ist gedreht");
    TqxComPtr<IDXGIOutput1> output1;
    if (FAILED(output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(&output1.P))) || !output1.P)
      throw EqxRemote("IDXGIOutput1 fehlt (vor Windows 8)");
    FImpl->MakeDevice(adapter.P);
    TqxComPtr<IDXGIOutputDuplication> duplicated;
    // The Device.P passed here is the one MakeDevice just made or kept for this adapter.
    CheckDxgi(output1->DuplicateOutput(FImpl->Device.P, &duplicated.P), "DuplicateOutput");
    if (FAILED(duplicated->QueryInterface(__uuidof(IDXGIOutputDuplication),
                                          reinterpret_cast<void**>(&FImpl->Duplication.P))) ||
        !FImpl->Duplication.P)
      throw EqxRemote("IDXGIOutputDuplication nicht abfragbar");
    DXGI_OUTDUPL_DESC mode = {};
    FImpl->Duplication->GetDesc(&mode);
    // Staging texture and target buffer are sized from AWidth and AHeight. A mode of 1920 x 1080
    // on a monitor given as 2560 x 1440 is therefore refused.
    if (static_cast<int32_t>(mode.ModeDesc.Width) != AWidth || static_cast<int32_t>(mode.ModeDesc.Height) != AHeight)
      throw EqxRemote(Format("Größe der Ausgabe %d x %d passt nicht zum Bildschirm %d x %d",
                             static_cast<int32_t>(mode.ModeDesc.Width), static_cast<int32_t>(mode.ModeDesc.Height),
                             AWidth, AHeight));
    D3D11_TEXTURE2D_DESC staging = {};
    staging.Width = static_cast<UINT>(AWidth);
    staging.Height = static_cast<UINT>(AHeight);
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    staging.SampleDesc.Count = 1;
    // Map can only read a texture with staging usage and CPU read access. One mip level and one
    // sample match the desktop image copied into it.
    staging.Usage = D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    CheckDxgi(FImpl->Device->CreateTexture2D(&staging, nullptr, &FImpl->Staging.P), "CreateTexture2D");
  } catch (const std::exception& e) {
    FLastError = e.what();
    // Only the half-built duplication and staging go; device and factory stay for the next
    // attempt.
    FImpl->CloseDuplication();
    return false;
  }
  FWidth = AWidth;
  FHeight = AHeight;
  // The capturer starts over at the new size, with nothing it remembers from an earlier open.
  FCapturer.Reset(AWidth, AHeight);
  return true;
}

TqxDxgiCaptureResult TqxDxgiDuplicator::Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) {
  ADirty.clear();
  if (!IsOpen()) {
    FLastError = "nicht geöffnet";
    return dcrFailed;
  }
  TFpuExceptionsMasked masked;
  TqxDxgiCaptureResult result;
  try {
    // FCapturer reports its own failures as a result with FLastError filled; only exceptions reach
    // the catch below.
    result = FCapturer.Capture(*FImpl, ATarget, AStride, ADirty, FLastError);
  } catch (const std::exception& e) {
    // An exception can leave a frame acquired. Releasing it here lets the next AcquireNextFrame
    // succeed.
    FImpl->ReleaseFrame();
    FLastError = e.what();
    result = dcrFailed;
  }
  return result;
}

}  // namespace qx
