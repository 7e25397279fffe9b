# The first connection of a process with the loopback server and the client, while FreeRDP makes
# its BIO methods slowly (the test replaces an OpenSSL setter; the program exports it).
function(zvrdp_add_first_connection_test tests_dir)
  if(NOT ZV_BUILD_TESTS OR NOT TARGET zvfreerdp-client OR NOT TARGET zvserverside)
    return()
  endif()
  zv_test(zvrdp_first_connection_test SOURCES ${tests_dir}/first_connection_test.cpp
    LIBS zvrdploop zvserverside OpenSSL::Crypto ${CMAKE_DL_LIBS}
    THREADED LABELS rdp TIMEOUT 60
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${tests_dir}/lsan.supp"
                "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${tests_dir}/tsan.supp")
  target_compile_definitions(zvrdp_first_connection_test PRIVATE ZV_ADDIN_LIBRARY="$<TARGET_FILE:zvfreerdp-client>")
  target_link_options(zvrdp_first_connection_test PRIVATE -Wl,--export-dynamic-symbol=BIO_meth_set_create)
  add_dependencies(zvrdp_first_connection_test zvfreerdp-client)
endfunction()
zvrdp_add_first_connection_test(${CMAKE_CURRENT_LIST_DIR})
