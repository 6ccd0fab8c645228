# Build helpers shared by every folder.

function(velm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Werror)
  # g++ 12 at -O3 warns -Wrestrict inside libstdc++'s std::string assign/insert of a literal, an
  # overlap that cannot happen (a fault of that compiler release), in whichever source inlines
  # it. Only the Release build (-O3) of g++ 12 is silenced; the -O2 builds that CI runs keep
  # the warning an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# velm_library(<target> <folder> <deps...>): a static library of the folder's own sources
# (not its sub-folders). Every source file of the project includes from the project root,
# e.g. #include "ustring/ustring.h". A folder without sources gives an interface library,
# so that dependants link whatever exists.
function(velm_library target folder)
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARGN})
    velm_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# velm_link_check(<library>): an executable that links every object of the library (not only
# the ones a program happens to reference) with nothing but what the library itself links, so
# that a call into a library it does not name fails the build. Built, never run.
function(velm_link_check target)
  set(stub ${CMAKE_BINARY_DIR}/link-checks/main.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "int main() { return 0; }\n")
  endif()
  add_executable(${target}_links ${stub})
  target_link_libraries(${target}_links PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  set_target_properties(${target}_links PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/link-checks)
endfunction()

# velm_test_dir(<folder> <deps...>): one GoogleTest executable from tests/<folder>/*_test.cpp,
# each test case registered with CTest.
function(velm_test_dir folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "test_${folder}")
  string(REPLACE "-" "_" name "${name}")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} vl_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  velm_warnings(${name})
  include(GoogleTest)
  # No ENVIRONMENT here: gtest_discover_tests splits a list among its PROPERTIES into
  # name/value pairs, so only the first variable of one would reach the tests. The test
  # programs know their build folder, source tree and python from tests/support instead
  # (compiled in there, per build folder), so each build runs its own helpers.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
