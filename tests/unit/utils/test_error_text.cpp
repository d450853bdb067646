#include "utils/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace qx;

// What a person reads of a system error: German, with the system's number for the log.
TEST(ErrorText, SystemErrorsReadInGermanWithTheirNumber) {
  const struct {
    std::errc Error;
    const char* Text;
  } cases[] = {
      {std::errc::permission_denied, "Zugriff verweigert"},
      {std::errc::no_such_file_or_directory, "Nicht gefunden"},
      {std::errc::not_a_directory, "Das ist kein Ordner"},
      {std::errc::file_exists, "Schon vorhanden"},
      {std::errc::no_space_on_device, "Der Datenträger ist voll"},
      {std::errc::device_or_resource_busy, "Wird gerade von einem anderen Programm verwendet"},
  };
  for (const auto& c : cases) {
    const std::error_code code = std::make_error_code(c.Error);
    SCOPED_TRACE(code.message());
    EXPECT_EQ(ErrorCodeText(code), std::string(c.Text) + " (Fehler " + std::to_string(code.value()) + ")");
    EXPECT_EQ(ErrnoErrorText(code.value()), ErrorCodeText(code));
  }
  // What has no text of its own still reads German and keeps its number.
  EXPECT_EQ(ErrorCodeText(std::error_code(123456, std::generic_category())), "Systemfehler (Fehler 123456)");
#ifdef _WIN32
  EXPECT_EQ(ErrorCodeText(std::error_code(32, std::system_category())),
            "Wird gerade von einem anderen Programm verwendet (Fehler 32)");
  EXPECT_EQ(ErrorCodeText(std::error_code(267, std::system_category())), "Das ist kein Ordner (Fehler 267)");
#else
  EXPECT_EQ(ErrorCodeText(std::error_code(ENOENT, std::system_category())),
            "Nicht gefunden (Fehler " + std::to_string(ENOENT) + ")");
#endif
}
