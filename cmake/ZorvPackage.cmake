# zorv_package(NAME [LIBRARY target] [TEST_LIBS libs...] [PCH_FROM target])
#
# Adds every non-test .cpp of the calling package folder to the toolkit
# library (or to LIBRARY), and builds every *_test.cpp of the folder into one
# test program per package whose tests carry the package name as CTest label.
# The test programs share one precompiled ZORV_TEST_PCH_HEADERS; a package
# whose tests need other headers more (the tensor library) reuses the
# precompiled header of PCH_FROM instead.
function(zorv_package name)
  cmake_parse_arguments(ARG "" "LIBRARY;PCH_FROM" "TEST_LIBS" ${ARGN})
  if(NOT ARG_LIBRARY)
    set(ARG_LIBRARY zorvkit)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src MATCHES "/main\\.cpp$")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    target_sources(${ARG_LIBRARY} PRIVATE ${lib_sources})
  endif()
  if(ZORV_BUILD_TESTS AND test_sources)
    set(exe zorvkit_${name}_tests)
    add_executable(${exe} ${test_sources})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBRARY} zorvkit_testing
                          ${ARG_TEST_LIBS} GTest::gtest_main GTest::gmock)
    # Every test file parses GoogleTest and the JSON library: parse them once,
    # for all test programs (one such header weighs over 100 MB on disk).
    if(ARG_PCH_FROM)
      target_precompile_headers(${exe} REUSE_FROM ${ARG_PCH_FROM})
    else()
      target_precompile_headers(${exe} REUSE_FROM zorvkit_test_pch)
    endif()
    # Tests whose suite or name contains "Slow" (they train a model for
    # seconds) carry the label "slow" instead, which the sanitizer pass skips.
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      TEST_FILTER "-*Slow*"
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      TEST_FILTER "*Slow*"
      # One label only: the discovery step flattens a list of labels into
      # separate arguments, which would drop all but the first.
      PROPERTIES LABELS slow
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
