# Debian's xfreerdp against zvrdpserver with the add-in and the client plug-in of this build's
# install tree. Made once every folder is in, like the loopback test.
find_program(ZV_XFREERDP_PROGRAM xfreerdp)
find_program(ZV_XVFB_PROGRAM Xvfb)
function(zvrdp_add_xfreerdp_test tests_dir)
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  zv_targets_present(present zvrdp_xfreerdp_test zvfreerdp-client ZVClientPlugin zvclient_testsupport zvcupsfixture zvrdpserver)
  if(NOT present)
    return()
  endif()
  # An add-in built with AddressSanitizer or ThreadSanitizer loads only into a process that has
  # the sanitizer's runtime first; xfreerdp is not instrumented, so the test preloads the runtime
  # into xfreerdp alone.
  # Under ThreadSanitizer the calls made inside FreeRDP and WinPR are left out (tsan.supp), as
  # in the loopback test.
  set(runtime "")
  if(ZV_SANITIZE MATCHES "address|thread")
    if(ZV_SANITIZE MATCHES "thread")
      set(kind tsan)
    else()
      set(kind asan)
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(runtime_name libclang_rt.${kind}-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(runtime_name lib${kind}.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
      OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime}" OR NOT EXISTS "${runtime}")
      message(STATUS "zvrdp_xfreerdp_test left out: no ${runtime_name} to preload into xfreerdp")
      return()
    endif()
  endif()
  if(NOT ZV_XFREERDP_PROGRAM)
    set(ZV_XFREERDP_PROGRAM "")
  endif()
  if(NOT ZV_XVFB_PROGRAM)
    set(ZV_XVFB_PROGRAM "")
  endif()
  zv_test(zvrdp_xfreerdp_test SOURCES ${tests_dir}/xfreerdp_test.cpp
    LIBS zvclient_testsupport zvcupsfixture
    THREADED LABELS rdp xfreerdp FIXTURES cups TIMEOUT 300
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp"
                "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${tests_dir}/tsan.supp")
  target_compile_definitions(zvrdp_xfreerdp_test PRIVATE
    ZV_XFREERDP="${ZV_XFREERDP_PROGRAM}"
    ZV_XVFB="${ZV_XVFB_PROGRAM}"
    ZV_RDP_SERVER="$<TARGET_FILE:zvrdpserver>"
    ZV_CMAKE_COMMAND="${CMAKE_COMMAND}"
    ZV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZV_FREERDP_ADDIN_DIR="${ZV_FREERDP_ADDIN_DIR}"
    ZV_SYSTEM_PLUGIN_DIR="${ZV_SYSTEM_PLUGIN_FULL_DIR}"
    ZV_TESTS_DIR="${tests_dir}"
    ZV_SANITIZER_RUNTIME="${runtime}")
  # The install tree is made from the built pieces.
  add_dependencies(zvrdp_xfreerdp_test zvfreerdp-client ZVClientPlugin zvrdpserver)
endfunction()
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL zvrdp_add_xfreerdp_test [[${CMAKE_CURRENT_LIST_DIR}]])")
