# The Windows build (the windows preset: MinGW-w64, cmake/mingw-w64-x86_64.cmake),
# what every program of it shares.  Each folder picks its own _win32 files.

# Every Windows file includes <windows.h> without its rarely used parts and
# without the min and max macros, which clash with std::min and std::max.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# zipnt's parallel deflate needs std::thread: with GCC 12, MinGW-w64's
# "posix" thread model (cmake/mingw-w64-x86_64.cmake).  A build folder
# first configured with another compiler keeps it; say so plainly.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <thread>\nint main() { std::thread t([] {}); t.join(); }"
                          TULSTORE_HAS_STD_THREAD)
if(NOT TULSTORE_HAS_STD_THREAD)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no std::thread.  Use the posix thread "
          "model's compiler (x86_64-w64-mingw32-g++-posix, as the windows preset's toolchain "
          "does): remove ${PROJECT_BINARY_DIR} and configure again.")
endif()

# The real Win32 and C runtime; nothing of the POSIX layer.  Every
# program is linked statically: the C++ runtime, winpthreads and zlib are
# inside it, and it imports system DLLs only.
add_link_options(-static)
# The Windows they need: Vista (6.0) and later, whose calls they import
# (GetTickCount64, GetTimeZoneInformationForYear, LCMapStringEx), said in
# the header's subsystem and system versions.
add_link_options(-Wl,--major-subsystem-version,6,--minor-subsystem-version,0
                 -Wl,--major-os-version,6,--minor-os-version,0)

# All the .exe files in build-windows/ itself: zipnt.exe beside tulstore.exe,
# where the Linux suite runs them under wine.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

# The application manifest (cmake/windows.manifest), as resource, for
# tulstore_link_manifest below.
enable_language(RC)
set(TULSTORE_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows_manifest.rc.in generated/windows_manifest.rc @ONLY)
add_library(windows_manifest OBJECT ${PROJECT_BINARY_DIR}/generated/windows_manifest.rc)
set_property(SOURCE ${PROJECT_BINARY_DIR}/generated/windows_manifest.rc APPEND PROPERTY
             OBJECT_DEPENDS ${TULSTORE_MANIFEST})

# Links the manifest into every program defined in folder DIR and the folders
# below it; the root calls it once all folders are added, so that no program
# goes without.
function(tulstore_link_manifest dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE windows_manifest)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    tulstore_link_manifest(${folder})
  endforeach()
endfunction()
