# Shared build rules for every subsystem folder.

function(quornale_component_enabled name out)
  if(QUORNALE_COMPONENTS STREQUAL "all" OR name IN_LIST QUORNALE_COMPONENTS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

add_library(quornale_warnings INTERFACE)
target_compile_options(quornale_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>)

# quornale_library(NAME <sub> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates the static library quornale_<sub> with alias quornale::<sub>; headers are included as
# "<sub>/header.hpp" through the src/ folder.
function(quornale_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quornale_${A_NAME} STATIC ${A_SOURCES})
  add_library(quornale::${A_NAME} ALIAS quornale_${A_NAME})
  target_include_directories(quornale_${A_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(quornale_${A_NAME} PUBLIC ${A_DEPS} PRIVATE quornale_warnings ${A_PRIVATE_DEPS})
endfunction()

# quornale_test(NAME <target> SOURCES ... LIBS ... [LABELS unit] [TIMEOUT s] [SERIAL])
# One GoogleTest executable; every test case becomes a CTest test carrying the labels.
function(quornale_test)
  cmake_parse_arguments(A "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} quornale_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${A_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_compile_definitions(${A_NAME} PRIVATE QUORNALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${A_NAME} TEST_PREFIX "${A_NAME}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# quornale_bench(NAME <target> SOURCES ... LIBS ...)
function(quornale_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} quornale_warnings benchmark::benchmark)
  target_include_directories(${A_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
endfunction()
