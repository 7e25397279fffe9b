# Inputs the fuzz target fuzz_zvclient once failed on (fuzz/regressions/fuzz_zvclient).
if(ZV_BUILD_TESTS)
  zv_test(zvclient_fuzz_regression_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regression_test.cpp
    LIBS zvclient zvclient_testsupport THREADED)
  target_compile_definitions(zvclient_fuzz_regression_test PRIVATE
    ZV_FUZZ_REGRESSIONS="${PROJECT_SOURCE_DIR}/fuzz/regressions/fuzz_zvclient")
endif()
