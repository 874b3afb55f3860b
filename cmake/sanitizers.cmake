# Sanitized builds, chosen by the asan and fuzz presets.
#
#   TULSTORE_SANITIZE  AddressSanitizer and UndefinedBehaviorSanitizer on
#                      every program and test; any finding ends the program
#   TULSTORE_FUZZ      the libFuzzer targets in fuzz/ (clang only): the code
#                      is instrumented for coverage too, and only the fuzz
#                      targets link libFuzzer itself
option(TULSTORE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TULSTORE_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(TULSTORE_SANITIZE OR TULSTORE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/sanitizer_env.cmake.in"
                 "${CMAKE_BINARY_DIR}/sanitizer_env.cmake" @ONLY)
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES
               "${CMAKE_BINARY_DIR}/sanitizer_env.cmake")
endif()

if(TULSTORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TULSTORE_FUZZ needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
