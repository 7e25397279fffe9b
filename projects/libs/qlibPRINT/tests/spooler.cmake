# Print spooler and its two job kinds. The QMF job runs the QMF parser over a job stream, so
# the library also needs the stream and QMF libraries (static, so the cycle with qlibQMF links).
target_link_libraries(qlibPRINT PUBLIC qlibSTREAM qlibQMF qlibVERSION)

if(NOT ZV_BUILD_TESTS)
  return()
endif()
zv_test(qlibPRINT_spooler_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/spooler_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog THREADED)
zv_test(qlibPRINT_printjobs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/printjobs_test.cpp
  LIBS qlibPRINT qlibPRINT_testlog qmfwriter THREADED)
