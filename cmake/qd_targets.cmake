# Helpers that every module's CMakeLists uses: one static library per module, one test binary
# per module (labelled by layer), and benchmarks.

# Compiler flags shared by every target, and the sanitizer switch.
function(qd_setup_toolchain_flags)
  add_library(qd_flags INTERFACE)
  if(MSVC)
    # MSVC (the "msvc" preset, docs/WINDOWS.md): standard conformance, UTF-8 sources, the
    # section count of Beast's objects. Its warnings are not errors until a build has shown
    # which of them this code raises.
    target_compile_options(qd_flags INTERFACE /W3 /permissive- /Zc:__cplusplus /utf-8 /bigobj)
  else()
    target_compile_options(qd_flags INTERFACE -Wall -Wextra -Werror)
  endif()
  if(WIN32)
    # No min and max macros from windows.h; Windows 10 is the oldest system.
    target_compile_definitions(qd_flags INTERFACE NOMINMAX _WIN32_WINNT=0x0A00)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 false alarms that -Werror would turn into failed builds: std::string
    # concatenation seen as overlapping memcpy at -O2 and above (GCC bug 105651), and a
    # coroutine frame's own operator delete seen as mismatched with its operator new once
    # inlined (GCC bug 109224).
    target_compile_options(qd_flags INTERFACE -Wno-restrict -Wno-mismatched-new-delete)
  endif()
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A unity build (the default, CMakeLists.txt) compiles sources as included files,
    # where GCC warns about every coroutine frame or member whose type lives in an anonymous
    # namespace; in a source of its own the same code is fine.
    target_compile_options(qd_flags INTERFACE -Wno-subobject-linkage)
  endif()
  if(QD_SANITIZE)
    target_compile_options(qd_flags INTERFACE -fsanitize=${QD_SANITIZE} -fno-omit-frame-pointer
                                              -fno-sanitize-recover=all)
    target_link_options(qd_flags INTERFACE -fsanitize=${QD_SANITIZE})
    # Sanitizer instrumentation makes GCC 12 see uninitialized reads in library code
    # (std::function inside std::regex) that are not there.
    target_compile_options(qd_flags INTERFACE -Wno-maybe-uninitialized)
    if(QD_SANITIZE MATCHES "undefined")
      # UndefinedBehaviorSanitizer's null and alignment checks, put before nearly every memory
      # access, double the compile time of the coroutine-heavy sources; AddressSanitizer
      # reports a null access all the same, and x86-64 has no alignment faults to find.
      target_compile_options(qd_flags INTERFACE -fno-sanitize=null,alignment)
    endif()
    if(QD_SANITIZE MATCHES "thread")
      # Asio's fences are correct; GCC only notes that ThreadSanitizer cannot model them.
      target_compile_options(qd_flags INTERFACE -Wno-tsan)
    endif()
  endif()
endfunction()

# qd_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(qd_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} qd_flags PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qd_platform_sources(var [X11] stem...)
# Appends to `var` each stem's source for the platform being built: stem_windows.cpp on
# Windows, stem_posix.cpp elsewhere, or with X11 stem_x11.cpp (the desktop's side of Linux).
function(qd_platform_sources var)
  cmake_parse_arguments(A "X11" "" "" ${ARGN})
  if(WIN32)
    set(suffix windows)
  elseif(A_X11)
    set(suffix x11)
  else()
    set(suffix posix)
  endif()
  set(sources ${${var}})
  foreach(stem IN LISTS A_UNPARSED_ARGUMENTS)
    list(APPEND sources ${stem}_${suffix}.cpp)
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# qd_test(name SOURCES ... [DEPS ...] [LABELS unit|integration|concurrency ...] [TIMEOUT s])
# A test labelled "concurrency" is also built into the ThreadSanitizer build.
function(qd_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QD_CONCURRENCY_TESTS_ONLY AND NOT "concurrency" IN_LIST A_LABELS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock qd_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if("concurrency" IN_LIST A_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()

# qd_benchmark(name SOURCES ... [DEPS ...])
function(qd_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark qd_flags)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
endfunction()
