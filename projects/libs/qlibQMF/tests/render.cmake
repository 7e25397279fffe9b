# Renderer (cairo PDF stream into a CUPS job) and document parser (job streams): what the
# library needs besides the format. Plain library paths, so that consumers in other folders
# link without seeing imported targets of this one.
find_package(Cups REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QMF_RENDER_CAIRO REQUIRED cairo)
target_include_directories(qlibQMF PUBLIC ${CUPS_INCLUDE_DIRS} ${QMF_RENDER_CAIRO_INCLUDE_DIRS})
target_link_libraries(qlibQMF PUBLIC qlibSTREAM qlibVERSION ${CUPS_LIBRARIES} ${QMF_RENDER_CAIRO_LINK_LIBRARIES})

if(NOT ZV_BUILD_TESTS)
  return()
endif()
add_library(qmfrendertest STATIC ${CMAKE_CURRENT_LIST_DIR}/render_testutil.cpp)
target_include_directories(qmfrendertest PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qmfrendertest PUBLIC qlibQMF qmfwriter zvcupsfixture zvtestsupport GTest::gtest)

zv_test(qlibQMF_render_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_render_test.cpp LIBS qmfrendertest)
zv_test(qlibQMF_parser_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_parser_test.cpp LIBS qmfrendertest THREADED)
zv_test(qlibQMF_cups_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_cups_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmf_logcapture.cpp LIBS qmfrendertest zvcupsfixture
  THREADED LABELS cups FIXTURES cups cups_copies100 TIMEOUT 240)
# One of its tests gives the paused queue another driver for a while: the tests that read that
# queue take turns with it.
if(TARGET qlibQMF_cups_tests)
  set_tests_properties(qlibQMF_cups_tests PROPERTIES RESOURCE_LOCK zv_stopped_queue)
endif()
zv_test(qlibQMF_render_log_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_render_log_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmf_logcapture.cpp LIBS qmfrendertest)
zv_test(qlibQMF_mutation_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_mutation_test.cpp LIBS qmfrendertest)
