if(ZV_BUILD_TESTS)
  # Two tiny loadable modules, each exporting loader_testlib_value() (1 and 2).
  foreach(value 1 2)
    add_library(qlib_loader_testlib_${value} MODULE ${CMAKE_CURRENT_LIST_DIR}/loader_testlib.c)
    target_compile_definitions(qlib_loader_testlib_${value} PRIVATE LOADER_TESTLIB_VALUE=${value})
  endforeach()

  zv_test(qlib_loader_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loader_test.cpp LIBS qlibUTILS ${CMAKE_DL_LIBS})
  add_dependencies(qlib_loader_test qlib_loader_testlib_1 qlib_loader_testlib_2)
  target_compile_definitions(qlib_loader_test PRIVATE
    LOADER_TESTLIB_1="$<TARGET_FILE:qlib_loader_testlib_1>"
    LOADER_TESTLIB_2="$<TARGET_FILE:qlib_loader_testlib_2>")
endif()
