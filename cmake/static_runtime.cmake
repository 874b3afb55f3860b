# The C++ runtime linked into each program on Linux (-static-libstdc++
# -static-libgcc), as the Windows build links everything.  Loading and
# binding libstdc++ at each start (full RELRO binds every symbol first) was
# half the time of reading a small archive; zlib, libdeflate and ISA-L stay
# shared, so that the system's updates of them still reach the programs.
# Only the installed programs: the tests link GoogleTest's shared library,
# which brings the shared runtime, and one process must not hold two.
option(TULSTORE_STATIC_RUNTIME "Link the C++ runtime into tulstore and zipnt" ON)
function(tulstore_link_runtime target)
  if(TULSTORE_STATIC_RUNTIME AND NOT WIN32 AND NOT TULSTORE_SANITIZE AND NOT TULSTORE_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
