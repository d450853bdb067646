#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace qx {

// AFiles in drop order; AReason empty on success, else what the technician is told.
using TqxDragCaughtEvent = std::function<void(const std::vector<std::string>& AFiles, const std::string& AReason)>;

inline constexpr const char* kDragNotCaught = "Das Ziehen konnte beim Kunden nicht abgefangen werden.";
inline constexpr const char* kDragNotRunning =
    "Beim Kunden wurde kein laufender Ziehvorgang erkannt - bitte im Explorer erneut ziehen.";
inline constexpr const char* kDragNoFile = "Beim Kunden wurde etwas gezogen, aber keine Datei.";
inline constexpr const char* kDragNotDropped =
    "Der Ziehvorgang beim Kunden wurde erkannt, aber nicht abgelegt - bitte erneut ziehen.";
inline constexpr const char* kDragElevated =
    "Die Fernwartung beim Kunden läuft mit Administratorrechten - Windows lässt dann kein Ziehen aus dem Explorer "
    "zu. Bitte den Dateimanager verwenden.";
inline constexpr int64_t kDragWiggleMs = 1000;
inline constexpr int64_t kDragWiggleStepMs = 25;
inline constexpr int64_t kDragDropWaitMs = 800;

// What the catch window saw, as the reason the technician gets.
std::string DragCatchReason(bool AEntered, bool AGotDrop, size_t AFileCount);
// The n-th pointer position of the wiggle that makes the dragging Explorer notice the window.
void DragWigglePoint(int32_t AX, int32_t AY, int32_t AStep, int32_t& AOutX, int32_t& AOutY);
// A screen point as the 0..65535 coordinates of an absolute move on the virtual desktop;
// false when the desktop is too small to address.
bool AbsoluteMoveCoordinates(int32_t AX, int32_t AY, int32_t ALeft, int32_t ATop, int32_t AWidth, int32_t AHeight,
                             int32_t& ADx, int32_t& ADy);
// An elevated host that caught nothing itself: Windows kept Explorer's drag from its window.
std::string ForwardedDragReason(bool AElevated, bool AByHelper, size_t AFileCount, const std::string& AReason);

// The drag helper's pipe: its name, one request and one answer per catch.
inline constexpr const char* kDragHelperPipePrefix = "\\\\.\\pipe\\quandor.Fernwartung.";
inline constexpr const char* kDragHelperRequest = "{\"cmd\":\"catch\"}";
inline constexpr const char* kDragHelperNoAnswer = "Der Helfer für das Ziehen hat nicht geantwortet.";
inline constexpr const char* kDragHelperGarbled = "Der Helfer für das Ziehen hat unverständlich geantwortet.";
bool IsDragHelperPipeName(const std::string& AName);
std::string DragHelperAnswer(const std::vector<std::string>& AFiles, const std::string& AReason);
// The host's reading of the helper's answer; always gives a result (a garbled answer a reason).
void ReadDragHelperAnswer(const std::string& AAnswer, std::vector<std::string>& AFiles, std::string& AReason);
// What the helper does with one request: true = catch and answer, false = end.
bool IsDragHelperCatchRequest(const std::string& ARequest, bool& AIgnore);

}  // namespace qx
