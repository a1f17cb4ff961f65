# One static library per module: qm_<name> from src/<name>.cpp (plus SOURCES).
# A module links only what it names, so a test builds only the modules it needs.
function(qm_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(s ${name}.cpp ${M_SOURCES})
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${s})
      list(APPEND srcs ${PROJECT_SOURCE_DIR}/src/${s})
    endif()
  endforeach()
  if(srcs)
    add_library(qm_${name} STATIC ${srcs})
    target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qm_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(qm_${name} INTERFACE)
    target_include_directories(qm_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qm_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
endfunction()

# qm_test(<name> SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary whose
# cases ctest runs one by one (label "unit" unless told otherwise).
function(qm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY QM_UNIT_TESTS ${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    # Decided at the end of the directory, when QM_LINUX_ONLY_TESTS is known.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qm_windows_test [[${name}]] [[${T_LABELS}]])")
    return()
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
  # Discovery passes a property value on as separate words, so a list of
  # labels ("integration;root") is set again once the tests are known.
  list(LENGTH T_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()

# Windows build: unit tests and the Windows-only ones (label "windows") run
# under Wine, one process per program (a Wine start per case would cost
# minutes). Tests that need Linux peers, or that the directory lists in
# QM_LINUX_ONLY_TESTS, are built only when asked for.
function(qm_windows_test name labels)
  if(("unit" IN_LIST labels OR "windows" IN_LIST labels) AND NOT name IN_LIST QM_LINUX_ONLY_TESTS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  else()
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# Windows build: the directory's loadable test libraries are built only for a
# test that runs and needs them.
function(qm_windows_test_libraries)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endforeach()
endfunction()

# qm_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target with its seed corpus
# in fuzz/corpus/<name>.
function(qm_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS fuzz_${name})
endfunction()

# qm_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary.
function(qm_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
