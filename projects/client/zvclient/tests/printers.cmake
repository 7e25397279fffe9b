# Local printers: CUPS destinations described as printer-info and capability records.
find_package(Cups REQUIRED)
target_link_libraries(zvclient PUBLIC Cups::Cups)
if(NOT ZV_BUILD_TESTS)
  return()
endif()

zv_test(zvprinters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/printers_test.cpp
  LIBS zvclient)
zv_test(zvprinters_cups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/printers_cups_test.cpp
  LIBS zvclient zvcupsfixture LABELS cups FIXTURES cups TIMEOUT 120)
zv_test(zvprinterquery_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_test.cpp
  LIBS zvclient zvclient_testsupport THREADED)
zv_test(zvprinterquery_cups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_cups_test.cpp
  LIBS zvclient zvclient_testsupport zvcupsfixture qmfwriter THREADED LABELS cups FIXTURES cups TIMEOUT 120)

# Set-ups users have, on a scheduler of their own whose queues and default the test sets.
set(zv_setups_fixture ${CMAKE_BINARY_DIR}/cups-fixture-setups)
add_test(NAME cups_setups_fixture_start
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/cups/start.sh ${zv_setups_fixture} --no-ipp)
set_tests_properties(cups_setups_fixture_start PROPERTIES FIXTURES_SETUP cups_setups TIMEOUT 120 LABELS cups)
add_test(NAME cups_setups_fixture_stop COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/cups/stop.sh ${zv_setups_fixture})
set_tests_properties(cups_setups_fixture_stop PROPERTIES FIXTURES_CLEANUP cups_setups TIMEOUT 60 LABELS cups)
zv_test(zvprinterquery_setups_cups_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_setups_cups_test.cpp
  LIBS zvclient zvclient_testsupport zvcupsfixture THREADED LABELS cups FIXTURES cups_setups TIMEOUT 300)
target_compile_definitions(zvprinterquery_setups_cups_test PRIVATE
  ZV_CUPS_SETUPS_FACTS="${zv_setups_fixture}/facts.txt"
  ZV_CUPS_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts/cups"
  ZV_TEST_PPD_DIR="${CMAKE_CURRENT_LIST_DIR}/ppd")

# A printer that DNS-SD announces at an address nothing answers: the program runs inside the
# network namespace that the script makes, around a scheduler of its own.
add_executable(zvprinterquery_announced_program ${CMAKE_CURRENT_LIST_DIR}/query_announced_cups_test.cpp)
target_link_libraries(zvprinterquery_announced_program PRIVATE zvclient zvclient_testsupport zvcupsfixture
  zvtestsupport GTest::gtest GTest::gtest_main)
add_test(NAME zvprinterquery_announced_test
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/announced_printer_test.sh ${PROJECT_SOURCE_DIR}/scripts/cups
    ${CMAKE_BINARY_DIR}/cups-fixture-announced $<TARGET_FILE:zvprinterquery_announced_program> --gtest_color=no)
set_tests_properties(zvprinterquery_announced_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS "cups;threaded"
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/announced_tsan.supp")

# Both describe the paused queue, whose driver a renderer test changes for a while.
if(ZV_BUILD_TESTS)
  set_tests_properties(zvprinters_cups_test zvprinterquery_cups_test PROPERTIES RESOURCE_LOCK zv_stopped_queue)
endif()
