# Shared settings of every target: warnings, sanitizers, test registration.

set(QZ_WARNING_FLAGS -Wall -Wextra -Wshadow -Wcast-align -Wunused -Wformat=2
    -Wimplicit-fallthrough $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>)

# Debug sections compressed: they are most of a build tree, and a tree is built three ways.
add_compile_options(-gz)
add_link_options(-gz)

if(QZ_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QZ_BUILD_FUZZERS)
  # Coverage for libFuzzer in every library; only the fuzz targets link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(QZ_TSAN)
  if(QZ_SANITIZE)
    message(FATAL_ERROR "QZ_TSAN and QZ_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# qz_target_defaults(<target>): the project's warning set (errors when QZ_WERROR).
function(qz_target_defaults target)
  target_compile_options(${target} PRIVATE ${QZ_WARNING_FLAGS})
  if(QZ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qz_add_gtest(<name> SOURCES <files...> LIBS <targets...>): one test program linked with the
# shared test main (temporary HOME and XDG folders per process), each test registered in CTest.
function(qz_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qz_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qz_testmain GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "QZ_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
