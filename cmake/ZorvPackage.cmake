# zorv_package(NAME [LIBRARY target] [TEST_LIBS libs...] [PCH_FROM target]
#              [TORCH_PATTERN regex] [VIEWER_PATTERN regex])
#
# Adds every non-test .cpp of the calling package folder to the toolkit
# library (or to LIBRARY), and builds every *_test.cpp of the folder into one
# test program per package whose tests carry the package name as CTest label.
# The test programs share one precompiled ZORV_TEST_PCH_HEADERS; a package
# whose tests need other headers more (the tensor library) reuses the
# precompiled header of PCH_FROM instead.
#
# TORCH_PATTERN: the package's files whose names match need libtorch. Their
# sources go into zorvkit_torch and their tests into a second program,
# zorvkit_NAME_torch_tests (same label), linked with the tensor-library test
# doubles; without zorvkit_torch they are left out of the build.
#
# VIEWER_PATTERN: the package's files whose names match need Tk and X11;
# their sources go into zorvkit_viewer, so the toolkit library never links
# them. Every *_gui_test.cpp builds zorvkit_NAME_gui_tests, run as one CTest
# test labelled "gui" under the private X server of testing/gui (one server
# and shared windows for the whole program), and its "Slow" tests as a second
# one labelled "slow".
function(zorv_package name)
  cmake_parse_arguments(ARG "" "LIBRARY;PCH_FROM;TORCH_PATTERN;VIEWER_PATTERN" "TEST_LIBS" ${ARGN})
  if(NOT ARG_LIBRARY)
    set(ARG_LIBRARY zorvkit)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(torch_lib_sources "")
  set(torch_test_sources "")
  set(viewer_lib_sources "")
  set(gui_test_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(file_name ${src} NAME)
    set(prefix "")
    if(ARG_TORCH_PATTERN AND file_name MATCHES "${ARG_TORCH_PATTERN}")
      set(prefix torch_)
    elseif(ARG_VIEWER_PATTERN AND file_name MATCHES "${ARG_VIEWER_PATTERN}")
      set(prefix viewer_)
    endif()
    if(src MATCHES "_gui_test\\.cpp$")
      list(APPEND gui_test_sources ${src})
    elseif(src MATCHES "_test\\.cpp$")
      list(APPEND ${prefix}test_sources ${src})
    elseif(NOT src MATCHES "/main\\.cpp$")
      list(APPEND ${prefix}lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    target_sources(${ARG_LIBRARY} PRIVATE ${lib_sources})
  endif()
  if(ZORV_BUILD_TESTS AND test_sources)
    zorv_test_program(zorvkit_${name}_tests ${name} "${test_sources}"
                      "${ARG_LIBRARY};zorvkit_testing;${ARG_TEST_LIBS}" "${ARG_PCH_FROM}")
  endif()
  if(TARGET zorvkit_torch AND torch_lib_sources)
    target_sources(zorvkit_torch PRIVATE ${torch_lib_sources})
  endif()
  if(TARGET zorvkit_viewer AND viewer_lib_sources)
    target_sources(zorvkit_viewer PRIVATE ${viewer_lib_sources})
  endif()
  if(TARGET zorvkit_testing_gui AND gui_test_sources)
    set(exe zorvkit_${name}_gui_tests)
    add_executable(${exe} ${gui_test_sources})
    target_link_libraries(${exe} PRIVATE zorvkit_testing_gui GTest::gtest GTest::gmock)
    # Tests whose suite or name contains "Slow" (they train a model) run as a
    # second CTest test labelled "slow", which the sanitizer pass skips.
    set(slow_gui FALSE)
    foreach(src IN LISTS gui_test_sources)
      file(STRINGS ${src} slow_lines REGEX "TEST(_F)?\\([A-Za-z0-9_]*Slow|, [A-Za-z0-9_]*Slow")
      if(slow_lines)
        set(slow_gui TRUE)
      endif()
    endforeach()
    add_test(NAME ${exe} COMMAND ${exe} --gtest_filter=-*Slow* WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${exe} PROPERTIES LABELS gui TIMEOUT 600)
    if(slow_gui)
      add_test(NAME ${exe}_slow COMMAND ${exe} --gtest_filter=*Slow* WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${exe}_slow PROPERTIES LABELS slow TIMEOUT 600)
    endif()
  endif()
  if(TARGET zorvkit_torch AND ZORV_BUILD_TESTS AND torch_test_sources)
    zorv_test_program(zorvkit_${name}_torch_tests ${name} "${torch_test_sources}"
                      "zorvkit_testing_torch" zorvkit_torch)
  endif()
endfunction()

# One test program: its sources, libraries and precompiled header (that of
# `pch_from`, or the shared test header when empty); tests labelled `label`.
function(zorv_test_program exe label sources libs pch_from)
  add_executable(${exe} ${sources})
  target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest_main GTest::gmock)
  # Every test file parses GoogleTest and the JSON library: parse them once,
  # for all test programs (one such header weighs over 100 MB on disk).
  if(pch_from)
    target_precompile_headers(${exe} REUSE_FROM ${pch_from})
  else()
    target_precompile_headers(${exe} REUSE_FROM zorvkit_test_pch)
    target_compile_options(${exe} PRIVATE ${ZORV_TEST_CODE_FLAGS})
  endif()
  # Tests whose suite or name contains "Slow" (they train a model for
  # seconds) carry the label "slow" instead, which the sanitizer pass skips.
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_FILTER "-*Slow*"
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    TEST_FILTER "*Slow*"
    # One label only: the discovery step flattens a list of labels into
    # separate arguments, which would drop all but the first.
    PROPERTIES LABELS slow
    DISCOVERY_TIMEOUT 60)
endfunction()
