# Debian's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on (DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified
# functions (-D_FORTIFY_SOURCE=2), the stack protector, format checks, and
# full RELRO with immediate binding (-z relro -z now).  The build type keeps
# choosing the optimisation and debug flags.  On Linux builds that are not
# sanitized (fortify and ASan do not go together) and optimise (fortify
# needs it), when dpkg-buildflags (dpkg-dev) is there.
option(TULSTORE_HARDENING "Build with dpkg-buildflags' hardening flags" ON)
find_program(TULSTORE_DPKG_BUILDFLAGS dpkg-buildflags)
if(TULSTORE_HARDENING AND TULSTORE_DPKG_BUILDFLAGS AND NOT WIN32
   AND NOT TULSTORE_SANITIZE AND NOT TULSTORE_FUZZ
   AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              "DEB_CXXFLAGS_STRIP=-O2 -g" ${TULSTORE_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL LDFLAGS)
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
  endforeach()
endif()
