# The parser's reading of large runes and inputs the fuzz target fuzz_qmf once found faults
# with (fuzz/regressions/fuzz_qmf).
if(ZV_BUILD_TESTS)
  zv_test(qlibQMF_fuzz_regression_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_fuzz_regression_test.cpp
    LIBS qmfrendertest)
  target_compile_definitions(qlibQMF_fuzz_regression_tests PRIVATE
    ZV_FUZZ_REGRESSIONS="${PROJECT_SOURCE_DIR}/fuzz/regressions/fuzz_qmf")
endif()
