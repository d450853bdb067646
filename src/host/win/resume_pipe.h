#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "host/resume_ticket.h"

namespace qx {

using TqxResumeResultEvent = std::function<void(bool ASuccess, const std::string& AInfo)>;

// Hands one ticket to one successor process through a private, local, message-mode pipe:
// only a client that runs our own program file gets it. Start runs the exchange on its
// own thread; the result callback runs there once.
class TqxResumePipeServer {
 public:
  TqxResumePipeServer(const TqxResumeTicket& ATicket, uint32_t ATimeoutMs);
  // AAllowedSid: one more account that may open the pipe (the desktop user of an elevated host).
  TqxResumePipeServer(const TqxResumeTicket& ATicket, uint32_t ATimeoutMs, const std::string& AAllowedSid);
  ~TqxResumePipeServer();
  TqxResumePipeServer(const TqxResumePipeServer&) = delete;
  TqxResumePipeServer& operator=(const TqxResumePipeServer&) = delete;

  const std::string& PipeName() const { return FPipeName; }
  const std::string& ExpectedClientImage() const { return FExpectedClientImage; }
  void SetExpectedClientImage(const std::string& AImage) { FExpectedClientImage = AImage; }
  const TqxResumeResultEvent& OnResult() const { return FOnResult; }
  void SetOnResult(TqxResumeResultEvent AEvent) { FOnResult = std::move(AEvent); }
  const std::string& CreateError() const { return FCreateError; }

  void Start();
  // From any thread: every wait ends at once.
  void Cancel();

 private:
  void Execute();
  void Report(bool ASuccess, const std::string& AInfo);
  // WAIT_OBJECT_0 on completion; else AReason holds why the wait ended.
  bool WaitFor(OVERLAPPED& AOverlapped, DWORD& ABytes, std::string& AReason);

  std::string FPipeName;
  TqxResumeTicket FTicket;
  uint32_t FTimeoutMs;
  std::string FExpectedClientImage;
  HANDLE FCancelEvent = nullptr;
  TqxResumeResultEvent FOnResult;
  HANDLE FPipe = INVALID_HANDLE_VALUE;
  PSECURITY_DESCRIPTOR FDescriptor = nullptr;
  std::string FCreateError;
  std::thread FThread;
};

// Successor side: connects, takes and validates the ticket and keeps the pipe open for
// the answer (ReportResumeResult).
bool ReceiveResumeTicket(const std::string& APipeName, uint32_t ATimeoutMs, TqxResumeTicket& ATicket, HANDLE& APipe,
                         std::string& AError);
void ReportResumeResult(HANDLE& APipe, bool ASuccess);

// The program file a process runs; empty when it cannot be had.
std::string ProcessImage(DWORD APid);
// Two spellings of one file (expanded, full, long form, letter case ignored); false if either is empty.
bool SameFile(const std::string& A, const std::string& B);

}  // namespace qx
