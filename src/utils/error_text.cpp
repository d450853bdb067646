/*
 * Turns a system error code into a German message followed by the raw number. On Windows,
 * system-category codes are first looked up in a table of Windows codes. Anything still without a
 * text is mapped to its portable error condition, and a generic-category condition is looked up in
 * a table keyed by std::errc. If neither lookup finds a text, a general fallback word is used.
 * ErrnoErrorText wraps a C library errno in the generic category and takes the same path.
 */
#include "utils/error_text.h"

#include "utils/format.h"

namespace qx {

namespace {

// Several related conditions share one text. Any std::errc not listed yields nullptr, and the
// caller turns that into the fallback text.
const char* GenericText(std::errc AError) {
  switch (AError) {
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "Zugriff verweigert";
    case std::errc::no_such_file_or_directory: return "Nicht gefunden";
    case std::errc::not_a_directory: return "Das ist kein Ordner";
    case std::errc::is_a_directory: return "Das ist ein Ordner";
    case std::errc::file_exists: return "Schon vorhanden";
    case std::errc::directory_not_empty: return "Der Ordner ist nicht leer";
    case std::errc::no_space_on_device: return "Der Datenträger ist voll";
    case std::errc::read_only_file_system: return "Der Datenträger ist schreibgeschützt";
    case std::errc::filename_too_long: return "Der Name ist zu lang";
    case std::errc::invalid_argument: return "Der Name oder Pfad ist ungültig";
    case std::errc::device_or_resource_busy:
    case std::errc::text_file_busy:
    case std::errc::resource_unavailable_try_again: return "Wird gerade von einem anderen Programm verwendet";
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system: return "Zu viele offene Dateien";
    case std::errc::io_error: return "Lese- oder Schreibfehler des Datenträgers";
    case std::errc::not_enough_memory: return "Nicht genug Speicher";
    case std::errc::no_such_device:
    case std::errc::no_such_device_or_address: return "Das Laufwerk ist nicht bereit";
    case std::errc::cross_device_link: return "Nicht über Laufwerksgrenzen möglich";
    case std::errc::file_too_large: return "Die Datei ist zu groß";
    case std::errc::too_many_symbolic_link_levels: return "Zu viele Verknüpfungen hintereinander";
    case std::errc::bad_file_descriptor: return "Die Datei ist nicht geöffnet";
    default: return nullptr;
  }
}

#ifdef _WIN32
// The Windows codes met by file work, where the library does not map them itself.
const char* WindowsText(int ACode) {
  // Only the listed values have a text. Any other code yields nullptr, so the caller goes on to
  // the library's portable mapping of the same code.
  switch (ACode) {
    case 2:                             // ERROR_FILE_NOT_FOUND
    case 3:                             // ERROR_PATH_NOT_FOUND
    case 53:                            // ERROR_BAD_NETPATH
    case 161: return "Nicht gefunden";  // ERROR_BAD_PATHNAME
    case 5: return "Zugriff verweigert";
    case 19: return "Der Datenträger ist schreibgeschützt";
    case 21: return "Das Laufwerk ist nicht bereit";
    case 32:                                                             // ERROR_SHARING_VIOLATION
    case 33: return "Wird gerade von einem anderen Programm verwendet";  // ERROR_LOCK_VIOLATION
    case 39:                                                             // ERROR_HANDLE_DISK_FULL
    case 112: return "Der Datenträger ist voll";                         // ERROR_DISK_FULL
    case 80:                                                             // ERROR_FILE_EXISTS
    case 183: return "Schon vorhanden";                                  // ERROR_ALREADY_EXISTS
    case 123: return "Der Name oder Pfad ist ungültig";                  // ERROR_INVALID_NAME
    case 145: return "Der Ordner ist nicht leer";                        // ERROR_DIR_NOT_EMPTY
    case 206: return "Der Name ist zu lang";                             // ERROR_FILENAME_EXCED_RANGE
    case 267: return "Das ist kein Ordner";                              // ERROR_DIRECTORY
    default: return nullptr;
  }
}
#endif

}  // namespace

std::string ErrorCodeText(const std::error_code& AError) {
  const char* text = nullptr;
#ifdef _WIN32
  // The Windows table is consulted first, so for system-category codes its text wins over whatever
  // the library's condition mapping would give. Codes of other categories skip it.
  if (AError.category() == std::system_category()) text = WindowsText(AError.value());
#endif
  if (!text) {
    // default_error_condition maps a platform-specific code to a portable condition. For a code
    // that is already in the generic category, it keeps the same value. The cast to std::errc is
    // only meaningful once the category has been checked to be generic.
    const std::error_condition condition = AError.default_error_condition();
    if (condition.category() == std::generic_category()) text = GenericText(static_cast<std::errc>(condition.value()));
  }
  // The number printed is always AError.value(), the original code, not the condition's value. A
  // code found in neither table prints as "Systemfehler (Fehler N)".
  return Format("%s (Fehler %d)", text ? text : "Systemfehler", AError.value());
}

// The errno value is taken as a generic-category code, so on Windows the Windows table is skipped
// and only GenericText is consulted.
std::string ErrnoErrorText(int AErrno) { return ErrorCodeText(std::error_code(AErrno, std::generic_category())); }

}  // namespace qx
