/*
 * Reads events from each configured Windows event log and tallies them for the diagnostic section.
 * Collect builds one system render context, then runs a newest-first query for each log, filtered
 * by the configured levels and days. It pulls events in batches and passes each one to TallyEvent,
 * which renders the system properties into a buffer reused across events and hands provider, event
 * ID, level and creation time to the log's tally. Each log yields one TSV file and one item, and
 * the 24-hour error counts of all logs are summed for EventLogFinish.
 */
#include <windows.h>
// The event log API needs windows.h first.
#include <winevt.h>

#include <vector>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "diagnostics/win/windows_collectors.h"
#include "host/win/system_info.h"

namespace qx {

namespace {

struct TqxEvtHandleTraits {
  using THandle = EVT_HANDLE;
  static EVT_HANDLE Invalid() { return nullptr; }
  static bool IsValid(EVT_HANDLE AHandle) { return AHandle != nullptr; }
  static void Close(EVT_HANDLE AHandle) { EvtClose(AHandle); }
};
using TqxScopedEvtHandle = TqxScopedHandle<TqxEvtHandleTraits>;

constexpr DWORD kBatch = 32;
constexpr DWORD kWaitMs = 1000;

TDateTime FromFileTimeUtc(uint64_t AFileTime) {
  // 100 ns since 1601-01-01.
  return TDateTime::FromUnixMs(static_cast<int64_t>(AFileTime / 10000) - 11644473600000LL);
}

// Adds one event's system properties to the tally; events it cannot render are left out.
void TallyEvent(EVT_HANDLE ARenderContext, EVT_HANDLE AEvent, std::vector<uint8_t>& ABuffer, TqxEventLogTally& ATally,
                TDateTime ANowUtc) {
  DWORD used = 0, count = 0;
  if (!EvtRender(ARenderContext, AEvent, EvtRenderEventValues, static_cast<DWORD>(ABuffer.size()), ABuffer.data(),
                 &used, &count)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    // On a too-small buffer EvtRender reports the needed size in used; the buffer is grown to that
    // size and reused for later events, so it only ever grows.
    ABuffer.resize(used);
    if (!EvtRender(ARenderContext, AEvent, EvtRenderEventValues, static_cast<DWORD>(ABuffer.size()), ABuffer.data(),
                   &used, &count))
      return;
  }
  // count is the number of rendered values, and it must reach past the creation-time index before
  // any of the four values can be read.
  if (count <= EvtSystemTimeCreated) return;
  const auto* v = reinterpret_cast<const EVT_VARIANT*>(ABuffer.data());
  const EVT_VARIANT& provider = v[EvtSystemProviderName];
  const EVT_VARIANT& id = v[EvtSystemEventID];
  const EVT_VARIANT& level = v[EvtSystemLevel];
  const EVT_VARIANT& created = v[EvtSystemTimeCreated];
  const std::string providerName =
      provider.Type == EvtVarTypeString && provider.StringVal ? Utf8FromWide(provider.StringVal) : std::string();
  const int eventId = id.Type == EvtVarTypeUInt16 ? id.UInt16Val : 0;
  const int levelValue = level.Type == EvtVarTypeByte ? level.ByteVal : 0;
  const TDateTime when = created.Type == EvtVarTypeFileTime ? FromFileTimeUtc(created.FileTimeVal) : ANowUtc;
  ATally.Add(when, levelValue, providerName, eventId, ANowUtc);
}

// wine 8 exports EvtCreateRenderContext and EvtRender only as stubs that end the whole
// process when called; there the API counts as missing. wine's ntdll names itself.
bool RenderingImplemented() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
}

EVT_HANDLE CreateRenderContext() {
  if (!RenderingImplemented()) {
    // Setting the error code lets Collect report a readable reason through GetLastError, the same
    // way as for a real failure.
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  return EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
}

}  // namespace

TqxDiagResult TqxEventLogCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  TqxDiagResult r;
  const TqxEventLogSettings settings = EventLogSettings(AContext->Config());
  const std::wstring query = WideFromUtf8(EventLogQuery(settings.Levels, settings.Days));
  TqxScopedEvtHandle render(CreateRenderContext());
  // Without a render context no log can be read, so the whole section is an error.
  if (!render) {
    r.Level = dlError;
    r.Summary = "Ereignisprotokoll nicht lesbar: " + WindowsErrorText(GetLastError());
    return r;
  }
  std::vector<uint8_t> buffer(4096);
  int errors24h = 0;
  for (const std::string& log : settings.Logs) {
    if (AContext->Cancelled()) break;
    TqxScopedEvtHandle results(
        EvtQuery(nullptr, WideFromUtf8(log).c_str(), query.c_str(), EvtQueryChannelPath | EvtQueryReverseDirection));
    if (!results) {
      // An unreadable log gives only a warning item, and the remaining logs are still read.
      r.Add(log, "nicht lesbar: " + WindowsErrorText(GetLastError()), dlWarning);
      continue;
    }
    TqxEventLogTally tally;
    // now is fixed once per log, so all events of that log are judged against the same moment.
    const TDateTime now = NowUtcDateTime();
    while (tally.Count() < settings.Max && !AContext->Cancelled()) {
      EVT_HANDLE events[kBatch];
      DWORD returned = 0;
      // A failed or empty EvtNext ends this log, whether because the results are exhausted or
      // because the kWaitMs wait ran out.
      if (!EvtNext(results.Get(), kBatch, events, kWaitMs, 0, &returned) || returned == 0) break;
      for (DWORD i = 0; i < returned; ++i) {
        // Every returned handle is wrapped so it gets closed even when it is not tallied; events
        // in the last batch beyond Max are closed unread.
        TqxScopedEvtHandle event(events[i]);
        if (tally.Count() < settings.Max) TallyEvent(render.Get(), event.Get(), buffer, tally, now);
      }
    }
    // The log name becomes part of the file name, which AddText then masks and turns into a
    // package path.
    AContext->AddText("eventlog-" + log + ".tsv", tally.FileText());
    r.Add(log, tally.ItemText(settings.Max), dlOk);
    errors24h += tally.Errors24h();
  }
  EventLogFinish(r, errors24h);
  return r;
}

}  // namespace qx
