# Stream format, graphics state, font resource manager and the test-support writer.
zv_test(qlibQMF_format_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_runes_test.cpp LIBS qlibQMF)
zv_test(qlibQMF_gstate_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_gstate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmf_logcapture.cpp LIBS qlibQMF)
zv_test(qlibQMF_resources_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmf_resources_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qmf_logcapture.cpp LIBS qlibQMF THREADED)
zv_test(qmfwriter_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/qmfwriter_test.cpp
  LIBS qmfwriter ZLIB::ZLIB BZip2::BZip2)
