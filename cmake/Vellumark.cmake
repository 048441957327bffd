# One library target per subsystem folder. Sources are collected from the folder
# (and its subfolders, unless they hold a CMakeLists.txt of their own), so adding a
# file never means editing a list.
function(vellumark_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  # Leave out nested folders that are targets of their own.
  file(GLOB_RECURSE nested_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list IN LISTS nested_lists)
    get_filename_component(dir ${list} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  # A folder whose first source has not been written yet is not a target yet.
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON POSITION_INDEPENDENT_CODE ON)
endfunction()


# An optional third argument names the library that supplies main() (widget suites need a
# QApplication); the default runs the tests inside a QCoreApplication.
macro(vellumark_folder_tests folder deps)
  set(_main vellumark_test_main)
  if(${ARGC} GREATER 2)
    set(_main ${ARGV2})
  endif()
  file(GLOB_RECURSE _test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(_test_sources)
    string(REPLACE "/" "_" _name "${folder}")
    add_executable(test_${_name} ${_test_sources})
    target_link_libraries(test_${_name} PRIVATE ${deps} ${_main} GTest::gtest GTest::gmock Qt6::Test)
    set_target_properties(test_${_name} PROPERTIES AUTOMOC ON)
    set(_properties ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
    if(VELLUMARK_SANITIZE)
      # Leaks inside libraries that are not ours (the file names each) do not fail a test.
      set(_leaks "suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/leaks.supp")
      # Suites that play videos through Qt's media plugin: libav has no frame pointers, so only
      # the slow unwinder reaches the plugin in the stack of an allocation, where its entry sees it.
      if("${folder}" IN_LIST VELLUMARK_VIDEO_PLAYING_SUITES)
        string(APPEND _leaks ":fast_unwind_on_malloc=0")
      endif()
      list(APPEND _properties ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${_leaks}")
    endif()
    gtest_discover_tests(test_${_name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${_properties})
  endif()
endmacro()
