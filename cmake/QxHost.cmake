# Fernwartung.exe and its editions. Included from src/CMakeLists.txt (Windows only).

# Built-in gateway access: build settings, empty unless the build names them. A program
# built without them needs the ini file or a customer configuration to reach a gateway.
set(QX_DEFAULT_GATEWAY_URL "" CACHE STRING "Built-in gateway URL (https://...); empty by default")
set(QX_DEFAULT_API_KEY "" CACHE STRING "Built-in API key (letters, digits, hyphens); empty by default")
set(QX_DEFAULT_API_SECRET "" CACHE STRING "Built-in API secret (letters and digits); empty by default")
mark_as_advanced(QX_DEFAULT_API_SECRET)
if(QX_DEFAULT_GATEWAY_URL)
  string(FIND "${QX_DEFAULT_GATEWAY_URL}" "\"" quote)
  string(FIND "${QX_DEFAULT_GATEWAY_URL}" "\\" backslash)
  string(FIND "${QX_DEFAULT_GATEWAY_URL}" " " blank)
  if(NOT QX_DEFAULT_GATEWAY_URL MATCHES "^https://." OR quote GREATER -1 OR backslash GREATER -1 OR blank GREATER -1)
    message(FATAL_ERROR "QX_DEFAULT_GATEWAY_URL must be an https URL without blanks, quotes or backslashes")
  endif()
endif()
if(NOT QX_DEFAULT_API_KEY MATCHES "^[A-Za-z0-9-]*$")
  message(FATAL_ERROR "QX_DEFAULT_API_KEY may hold only letters, digits and hyphens")
endif()
if(NOT QX_DEFAULT_API_SECRET MATCHES "^[A-Za-z0-9]*$")
  message(FATAL_ERROR "QX_DEFAULT_API_SECRET may hold only letters and digits")
endif()

# The maker's code-signing subject: an update is taken only when its signer's certificate
# names this register number (serial number attribute) and country.
set(QX_SIGNER_REGISTER_NUMBER "HRB 74215" CACHE STRING "Register number in the maker's code-signing certificate")
set(QX_SIGNER_COUNTRY "DE" CACHE STRING "Two-letter country code in the maker's code-signing certificate")
if(NOT QX_SIGNER_COUNTRY MATCHES "^[A-Za-z][A-Za-z]$")
  message(FATAL_ERROR "QX_SIGNER_COUNTRY must be a two-letter country code")
endif()
if(QX_SIGNER_REGISTER_NUMBER STREQUAL "" OR QX_SIGNER_REGISTER_NUMBER MATCHES "[\"\\]")
  message(FATAL_ERROR "QX_SIGNER_REGISTER_NUMBER must be set and hold no quotes or backslashes")
endif()

# A customer edition: the customer configuration and its optional pictures as resources.
set(QX_CUSTOMER_CONFIG "" CACHE FILEPATH "Customer configuration (JSON) embedded as QXCONFIG; empty: general edition")
set(QX_CUSTOMER_BACKGROUND "" CACHE FILEPATH "Welcome background picture embedded as QXBACKGROUND (optional)")
set(QX_CUSTOMER_AGENT "" CACHE FILEPATH "Welcome agent picture embedded as QXAGENT (optional)")

configure_file(${PROJECT_SOURCE_DIR}/src/app/build_defaults.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/build_defaults.cpp @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/app/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)

# The built-in agent pictures are drawn at build time by a small program for the build
# machine; it writes the PNGs and the resource script that embeds them.
find_program(QX_BUILD_MACHINE_CXX NAMES g++ c++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
set(QX_AGENT_DIR ${CMAKE_CURRENT_BINARY_DIR}/agents CACHE INTERNAL "")
set(QX_AGENTS_RC ${QX_AGENT_DIR}/agents.rc CACHE INTERNAL "")
add_custom_command(
  OUTPUT ${QX_AGENTS_RC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QX_AGENT_DIR}
  COMMAND ${QX_BUILD_MACHINE_CXX} -std=c++20 -O2 -Wall -Wextra -Werror ${PROJECT_SOURCE_DIR}/tools/agentgen/agentgen.cpp
          -lz -o ${QX_AGENT_DIR}/agentgen
  COMMAND ${QX_AGENT_DIR}/agentgen ${QX_AGENT_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/agentgen/agentgen.cpp
  COMMENT "Drawing the built-in agent pictures"
  VERBATIM)
add_custom_target(qx_agent_pictures DEPENDS ${QX_AGENTS_RC})

file(GLOB QX_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/app/*.cpp)
add_library(qx_host_objects OBJECT ${QX_HOST_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/build_defaults.cpp)
target_link_libraries(qx_host_objects PUBLIC qx_windows PRIVATE qx_warnings)

# qx_add_host_executable(<name> [CONFIG <json>] [BACKGROUND <picture>] [AGENT <picture>]
#                        [OUTPUT_DIRECTORY <dir>])
# One edition of the host: the general one without CONFIG, a customer edition with it.
function(qx_add_host_executable name)
  cmake_parse_arguments(H "" "CONFIG;BACKGROUND;AGENT;OUTPUT_DIRECTORY" "" ${ARGN})
  set(sources $<TARGET_OBJECTS:qx_host_objects> ${CMAKE_BINARY_DIR}/src/version.rc ${QX_AGENTS_RC})
  set(rc_text "")
  set(inputs "")
  foreach(kind CONFIG BACKGROUND AGENT)
    if(NOT H_${kind})
      continue()
    endif()
    get_filename_component(file "${H_${kind}}" ABSOLUTE)
    string(FIND "${file}" "\"" quote)
    if(NOT EXISTS "${file}" OR quote GREATER -1)
      message(FATAL_ERROR "${name}: ${kind} file not found or unusable: ${file}")
    endif()
    string(APPEND rc_text "QX${kind} RCDATA \"${file}\"\n")
    list(APPEND inputs "${file}")
  endforeach()
  if(rc_text AND NOT H_CONFIG)
    message(FATAL_ERROR "${name}: pictures belong to a customer edition; give CONFIG as well")
  endif()
  if(rc_text)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}-customer.rc)
    file(CONFIGURE OUTPUT ${rc} CONTENT "${rc_text}")
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${inputs}")
    list(APPEND sources ${rc})
  endif()
  add_executable(${name} WIN32 ${sources})
  add_dependencies(${name} qx_agent_pictures)
  target_link_libraries(${name} PRIVATE qx_windows)
  target_link_options(${name} PRIVATE -municode)
  if(H_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${H_OUTPUT_DIRECTORY})
  endif()
endfunction()

qx_add_host_executable(Fernwartung CONFIG "${QX_CUSTOMER_CONFIG}" BACKGROUND "${QX_CUSTOMER_BACKGROUND}"
                       AGENT "${QX_CUSTOMER_AGENT}")
