# The one place that says how every target of the project is compiled.

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTORCC ON)

# -DQC_SANITIZE=ON: everything built here (product, tests, helpers) with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report ends the process with an error. .ci/run runs the tests
# so once after the normal run.
option(QC_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(qc_common_cfg INTERFACE)
target_compile_features(qc_common_cfg INTERFACE cxx_std_20)
target_compile_options(qc_common_cfg INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_compile_definitions(qc_common_cfg INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_KEYWORDS
  QT_NO_FOREACH
  QT_USE_QSTRINGBUILDER
  QT_NO_URL_CAST_FROM_STRING
  QT_DISABLE_DEPRECATED_UP_TO=0x060400
)
target_link_libraries(qc_common_cfg INTERFACE Qt6::Core)

# Build number: the commit count when built from a checkout; absent otherwise.
set(QUILLCAST_BUILD_NUMBER "" CACHE STRING "Build number shown in the version line")
if(QUILLCAST_BUILD_NUMBER STREQUAL "")
  execute_process(COMMAND git rev-list --count HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _qc_build OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _qc_build_rc)
  if(_qc_build_rc EQUAL 0)
    set(QUILLCAST_BUILD_NUMBER_EFFECTIVE "${_qc_build}")
  endif()
else()
  set(QUILLCAST_BUILD_NUMBER_EFFECTIVE "${QUILLCAST_BUILD_NUMBER}")
endif()

# qc_add_library(NAME [DEPS ...] [SOURCES ...])
# A library for one folder of src/: every .cpp and .h of the folder (not of its subfolders)
# plus any extra SOURCES.
function(qc_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  add_library(${name} STATIC ${_srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC qc_common_cfg ${ARG_DEPS})
endfunction()

# qc_add_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [WRAPPER cmd...] [TIMEOUT s])
# One executable and one ctest entry. WRAPPER runs the test inside a helper of scripts/ that
# starts and stops the service that the test needs. scripts/run-qtest runs it all and reports a
# test whose every case was skipped as skipped (exit 77), not as passed.
set(QC_RUN_QTEST "${PROJECT_SOURCE_DIR}/scripts/run-qtest")
function(qc_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qc_common_cfg Qt6::Test ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${QC_RUN_QTEST} ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       SKIP_RETURN_CODE 77
                       ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8")
endfunction()
