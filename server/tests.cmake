# Tests of the server (included from the top-level tests block).
#   test_server  tests/server: request parsers, handlers, session logic and the
#                store conformance suite (over every registered store backend)
#   test_e2e     tests/e2e: the shared library against the real zebserver
zeb_test(server DEPS zeb_server_session)
if(TARGET zebserver)
  file(GLOB ZEB_E2E_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/e2e/*.cpp)
  if(ZEB_E2E_SRC)
    add_executable(test_e2e ${ZEB_E2E_SRC})
    target_link_libraries(test_e2e PRIVATE dwipapi32w zeb_server zeb_test_support GTest::gtest_main)
    target_compile_definitions(test_e2e PRIVATE ZEBSERVER_PATH="$<TARGET_FILE:zebserver>")
    add_dependencies(test_e2e zebserver)
    gtest_discover_tests(test_e2e WORKING_DIRECTORY ${PROJECT_BINARY_DIR} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS e2e)
  endif()
endif()

# The server's costs per request (not run by the tests): build/<dir>/zeb_server_bench
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(zeb_server_bench ${PROJECT_SOURCE_DIR}/benchmarks/server_inprocess_bench.cpp)
  target_include_directories(zeb_server_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(zeb_server_bench PRIVATE zeb_server_session benchmark::benchmark)
endif()
