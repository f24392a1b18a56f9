# bc_area(NAME DEPS ...): builds core/src/NAME into the static library
# bc_NAME and, when tests are on, core/tests/NAME into the test program
# test_NAME. An area with no sources yet becomes an interface library so
# later areas can already name it.
function(bc_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/src/${name}/*.cpp)
  if(srcs)
    add_library(bc_${name} STATIC ${srcs})
    target_include_directories(bc_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/include)
    target_link_libraries(bc_${name} PUBLIC ${A_DEPS} PRIVATE bc_warnings)
  else()
    add_library(bc_${name} INTERFACE)
    target_include_directories(bc_${name} INTERFACE ${PROJECT_SOURCE_DIR}/core/include)
    target_link_libraries(bc_${name} INTERFACE ${A_DEPS})
  endif()
  if(BC_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/tests/${name}/*.cpp)
    if(tsrcs)
      add_executable(test_${name} ${tsrcs})
      # Tests may also reach an area's private headers (core/src/AREA/...).
      target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/tests ${PROJECT_SOURCE_DIR}/core/src)
      target_link_libraries(test_${name} PRIVATE bc_${name} GTest::gtest GTest::gmock GTest::gtest_main bc_warnings)
      target_compile_definitions(test_${name} PRIVATE BC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      add_test(NAME ${name} COMMAND test_${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    endif()
  endif()
endfunction()
