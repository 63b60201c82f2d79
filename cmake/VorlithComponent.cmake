# vorlith_component(<name> [PUBLIC <libs...>] [PRIVATE <libs...>]
#                   [TEST_DEPS <libs...>] [PCH <headers...>] [TEST_TIMEOUT <seconds>])
# One static library per component folder: include/ is public, src/*.cpp
# are its sources, tests/*.cpp become one test executable "<name>-tests"
# (with the shared test support of testkit/support).
# PUBLIC is what the public headers need; PRIVATE what only src/ uses. The
# tests see src/ too, so they also get the PRIVATE libraries.
# PCH lists the heavy headers most sources of the component include, used
# when VORLITH_PCH is on; the tests precompile the same list plus GoogleTest.
# TEST_TIMEOUT raises the limit below for a component whose tests compute
# for seconds at a time.
# How long ctest lets one test run. A test waits at most a minute for what
# it expects (testkit/support's kLongWait; a call waits its request's
# deadline, by default that minute, and then the minute again). This leaves
# room for a slow test's own work and for a wait or two that run out, so a
# test reports what it missed instead of being cut off.
set(VORLITH_TEST_TIMEOUT 300)

# The first line of a test source whose tests start no thread, neither in
# the test program nor in a program of ours it starts.
set(VORLITH_ONE_THREAD_MARK "// vorlith-tests: one thread")

# Most of a translation unit's compile time goes into what it shares with its
# neighbours: the Asio, JSON, fmt and GoogleTest templates every source
# instantiates and (at -O0 with the sanitizers) emits again. Compiling a
# component's neighbouring sources as one unit does that once per batch: on
# the Debug+ASan tree this about halves the CPU time of a cold build.
# Sources are batched up to about VORLITH_UNITY_BYTES of source text, so a
# batch stays within a few GB of compiler memory and a build still has
# enough units to keep its cores busy. The Makefile turns it on in every
# tree.
option(VORLITH_UNITY "Compile each component's sources in batches" OFF)
set(VORLITH_UNITY_BYTES 80000 CACHE STRING "Source bytes per batch of VORLITH_UNITY")

function(vorlith_component name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "PUBLIC;PRIVATE;TEST_DEPS;PCH" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT ${VORLITH_TEST_TIMEOUT})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  vorlith_warnings(${name})
  if(ARG_PCH)
    vorlith_precompile(${name} ${ARG_PCH})
  endif()
  vorlith_batch_later(${name})
  # fixtures/ holds the states and per-round resets that the benchmarks need
  # and no operation of the component writes. They stand beside the store
  # that owns their tables, so that they change with its schema and no
  # statement over its tables is spelled anywhere else.
  file(GLOB_RECURSE fixture_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/src/*.cpp)
  if(fixture_srcs)
    add_library(${name}-fixtures STATIC ${fixture_srcs})
    target_include_directories(${name}-fixtures PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/include
                                                PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name}-fixtures PUBLIC ${name} PRIVATE ${ARG_PRIVATE})
    vorlith_warnings(${name}-fixtures)
  endif()
  if(VORLITH_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(VORLITH_TEST_SOURCES)
      list(FILTER tests INCLUDE REGEX "${VORLITH_TEST_SOURCES}")
    endif()
    # The ThreadSanitizer tree compiles the tests that run threads and no
    # others: a source whose tests start none says so on its first line, and
    # the AddressSanitizer tree, which runs every test, fails one of its tests
    # that starts a thread in the test program (see testkit/one_thread).
    if(VORLITH_SANITIZE STREQUAL "thread")
      set(threaded "")
      foreach(test IN LISTS tests)
        file(STRINGS ${test} mark LIMIT_COUNT 1)
        # A mark put on or taken off counts at the next build.
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test})
        if(NOT mark STREQUAL "${VORLITH_ONE_THREAD_MARK}")
          list(APPEND threaded ${test})
        endif()
      endforeach()
      set(tests ${threaded})
    endif()
    if(tests)
      add_executable(${name}-tests ${tests})
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_PRIVATE} ${ARG_TEST_DEPS}
                                                  vorlith-testkit-support
                                                  GTest::gtest GTest::gmock GTest::gtest_main)
      vorlith_warnings(${name}-tests)
      target_compile_options(${name}-tests PRIVATE ${VORLITH_TEST_CODE_OPTIONS})
      if(ARG_PCH)
        vorlith_precompile(${name}-tests ${ARG_PCH} <gtest/gtest.h>)
      endif()
      vorlith_batch_later(${name}-tests)
      if(VORLITH_SANITIZE STREQUAL "ON" OR VORLITH_SANITIZE STREQUAL "address")
        vorlith_one_thread_guard(${name}-tests ${tests})
      endif()
      set_property(GLOBAL APPEND PROPERTY VORLITH_COMPONENT_TESTS ${name}-tests)
      gtest_discover_tests(${name}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT} LABELS ${name})
    endif()
  endif()
endfunction()

# vorlith_one_thread_guard(<test program> <its test sources...>)
# Links testkit/one_thread into the program with the list it reads: the
# sources among these whose first line is VORLITH_ONE_THREAD_MARK, written at
# build time so a mark put on or taken off counts without configuring again.
function(vorlith_one_thread_guard target)
  set(list_source ${CMAKE_CURRENT_BINARY_DIR}/${target}-one-thread-sources.cpp)
  string(REPLACE ";" "|" joined "${ARGN}")
  add_custom_command(OUTPUT ${list_source}
                     COMMAND ${CMAKE_COMMAND} "-DSOURCES=${joined}" "-DMARK=${VORLITH_ONE_THREAD_MARK}"
                             -DTARGET=${target} -DOUTPUT=${list_source}
                             -P ${PROJECT_SOURCE_DIR}/cmake/VorlithOneThreadList.cmake
                     DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/VorlithOneThreadList.cmake
                     VERBATIM)
  target_sources(${target} PRIVATE ${list_source})
  target_link_libraries(${target} PRIVATE vorlith-testkit-one-thread)
endfunction()

# vorlith_precompile(<target> <headers...>)
function(vorlith_precompile target)
  if(VORLITH_PCH)
    target_precompile_headers(${target} PRIVATE ${VORLITH_JSON_INSTANCES} ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  endif()
endfunction()

# vorlith_batch_later(<target>)
# Batches the target's sources once its folder's CMakeLists.txt has been read
# whole, so the per-source settings made after vorlith_component are seen.
function(vorlith_batch_later target)
  if(VORLITH_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vorlith_batch [[${target}]])")
  endif()
endfunction()

# vorlith_batch(<target>)
# Replaces the target's own sources (those in its folder, without settings of
# their own) by generated units that include a few of them each. The units
# name their sources by paths relative to themselves and the build tree sits
# at the same place in every clone, so ccache (which hashes paths relative to
# the source tree) still reuses a unit compiled in another clone. A source
# with a setting of its own (definitions, include folders, options) or marked
# VORLITH_ALONE is compiled by itself.
#
# Sources of one unit share their anonymous namespaces and macros, so two
# sources that define the same name at file scope (a helper, a test's case
# table, a macro) go to different units: _vorlith_file_scope_names reads
# those names, and a source joins the first unit with room whose sources
# define none of them.
function(vorlith_batch target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(_vorlith_component_src ${dir}/src)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/batches)
  set(count 0)
  foreach(src IN LISTS srcs)
    if(NOT IS_ABSOLUTE "${src}")
      set(src ${dir}/${src})
    endif()
    string(FIND "${src}" "${dir}/" at)
    if(NOT src MATCHES "\\.cpp$" OR NOT at EQUAL 0)
      continue()
    endif()
    set(alone FALSE)
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES VORLITH_ALONE)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    file(SIZE ${src} size)
    _vorlith_file_scope_names(${src} names)
    # In a Release tree, sources that depend on the test seams share units
    # only with each other: a unit without them compiles the same in the
    # Release test tree as in the shipped one, which is what lets ccache
    # share it (see VorlithSeams.cmake). The sanitizer trees share objects
    # with no other tree, so their units stay as large as they come.
    set(seam FALSE)
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      file(STRINGS ${src} seam_include REGEX "${VORLITH_SEAM_INCLUDE_REGEX}" LIMIT_COUNT 1)
      if(seam_include)
        set(seam TRUE)
      endif()
    endif()
    set(placed FALSE)
    set(i 0)
    while(i LESS count AND NOT placed)
      math(EXPR after "${bytes_${i}} + ${size}")
      if(NOT after GREATER VORLITH_UNITY_BYTES AND seam STREQUAL seam_${i})
        set(clash FALSE)
        foreach(name IN LISTS names)
          if(name IN_LIST names_${i} OR name IN_LIST aliases_${i})
            set(clash TRUE)
            break()
          endif()
        endforeach()
        # An alias must mean in the unit what it means in the source: every
        # meaning the unit holds for it, not only one of them.
        foreach(alias meaning IN ZIP_LISTS names_aliases names_meanings)
          if(alias IN_LIST names_${i})
            set(clash TRUE)
          endif()
          foreach(held IN LISTS meanings_${i})
            string(FIND "${held}" "${alias}=" held_at)
            if(held_at EQUAL 0 AND NOT held STREQUAL meaning)
              set(clash TRUE)
            endif()
          endforeach()
          if(clash)
            break()
          endif()
        endforeach()
        if(NOT clash)
          list(APPEND files_${i} ${src})
          list(APPEND names_${i} ${names})
          list(APPEND aliases_${i} ${names_aliases})
          list(APPEND meanings_${i} ${names_meanings})
          set(bytes_${i} ${after})
          set(placed TRUE)
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(NOT placed)
      set(files_${count} ${src})
      set(seam_${count} ${seam})
      set(names_${count} ${names})
      set(aliases_${count} ${names_aliases})
      set(meanings_${count} ${names_meanings})
      set(bytes_${count} ${size})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  set(units "")
  set(batched "")
  set(i 0)
  while(i LESS count)
    list(LENGTH files_${i} members)
    if(members GREATER 1)
      set(unit ${out_dir}/${target}-${i}.cpp)
      # g++ warns of a type with linkage that holds one from an anonymous
      # namespace (coroutine frames do) when the type is not in the main
      # file, which in a unit none of them is.
      string(CONCAT content
             "// Generated by CMake (vorlith_batch): sources of ${target} compiled as one unit.\n"
             "#if defined(__GNUC__) && !defined(__clang__)\n"
             "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n"
             "#endif\n")
      foreach(member IN LISTS files_${i})
        file(RELATIVE_PATH rel ${out_dir} ${member})
        string(APPEND content "#include \"${rel}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}" @ONLY)
      list(APPEND units ${unit})
      list(APPEND batched ${files_${i}})
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  if(batched)
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${units})
  endif()
endfunction()

# _vorlith_file_scope_names(<source> <out-var>)
# The names a source defines or declares at file scope, read from its lines
# that start in the first column (the sources indent everything else): types,
# aliases, variables, functions and macros. It errs towards more names; a
# name it reads wrongly only keeps two sources apart that could have shared
# a unit.
function(_vorlith_file_scope_names src out)
  # Brackets, semicolons and backslashes would split or escape CMake list
  # elements; none of them is part of a name.
  file(READ ${src} content)
  string(REGEX REPLACE "[][;\\]" " " content "${content}")
  string(REGEX MATCHALL "\n[A-Za-z_#][^\n]*" lines "\n${content}")
  set(names "")
  set(aliases "")
  set(meanings "")
  set(directives "")
  set(qualified "")
  set(open_namespace "")
  get_filename_component(src_dir ${src} DIRECTORY)
  set(qualified_entries "")
  foreach(line IN LISTS lines)
    string(SUBSTRING "${line}" 1 -1 line)
    # The named namespace a line stands in, when only one is open: a header's
    # names there are that namespace's, which a using-declaration names the
    # same way.
    if(line MATCHES "^namespace ([A-Za-z_][A-Za-z_0-9:]*) *{[^}]*$")
      if(open_namespace STREQUAL "")
        set(open_namespace "${CMAKE_MATCH_1}")
      else()
        set(open_namespace "(nested)")
      endif()
    elseif(line MATCHES "^namespace *{")
      set(open_namespace "(nested)")
    elseif(line MATCHES "^}  // namespace")
      set(open_namespace "")
    endif()
    set(names_before "${names}")
    if(line MATCHES "^#define[ \t]+([A-Za-z_0-9]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^#include \"([^\"/]+\\.hpp)\"")
      set(header ${CMAKE_MATCH_1})
      # The source's own folder first, then the component's src/, which its
      # sources in subfolders reach through the include path.
      set(header_path "")
      foreach(candidate ${src_dir}/${header} ${_vorlith_component_src}/${header})
        if(NOT header_path AND EXISTS ${candidate})
          set(header_path ${candidate})
        endif()
      endforeach()
      if(NOT header_path OR header_path IN_LIST _vorlith_headers_read)
        continue()
      endif()
      # A header of the source's own folder (a test's support) is shared by
      # the sources that include it, but a source that takes its namespace in
      # with a using-directive would see another source's helper of the same
      # name in place of the header's: its names keep such sources apart.
      # The headers it includes in turn count too: a helper two levels down,
      # shadowed by another source's file-scope name, is as silently
      # replaced as one the source includes itself.
      list(APPEND _vorlith_headers_read ${header_path})
      set(outer_from_header "${from_header}")
      set(from_header TRUE)
      _vorlith_file_scope_names(${header_path} header_names)
      set(from_header "${outer_from_header}")
      foreach(name qualified_name IN ZIP_LISTS header_names header_names_qualified)
        list(APPEND aliases "${name}")
        if(NOT qualified_name STREQUAL "-")
          list(APPEND meanings "${name}=${qualified_name}")
        else()
          list(APPEND meanings "${name}=${header}")
        endif()
      endforeach()
      list(APPEND aliases ${header_names_aliases})
      list(APPEND meanings ${header_names_meanings})
      list(APPEND directives ${header_names_directives})
    elseif(line MATCHES "^using namespace ([A-Za-z_0-9:]+)")
      # A using-directive carries on into the sources after it, where a name
      # that its namespace and another source's directive both bring in turns
      # ambiguous: two sources with directives (std's and Boost's aside)
      # share a unit only if their directives are the same.
      set(taken "${CMAKE_MATCH_1}")
      if(NOT taken MATCHES "^(std|boost)(::|$)")
        list(APPEND directives ${taken})
      endif()
    elseif(line MATCHES "^(#|TEST|TYPED_TEST|INSTANTIATE|template|extern \"|namespace [A-Za-z_0-9:]* *{|namespace {|return|case|default|public|private|protected)")
    elseif(line MATCHES "^(namespace|using) ([A-Za-z_0-9]+) *=(.*)")
      # An alias may be repeated with the same meaning, not with another.
      set(alias "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "[ \t]" "" meaning "${CMAKE_MATCH_3}")
      list(APPEND aliases "${alias}")
      list(APPEND meanings "${alias}=${meaning}")
    elseif(line MATCHES "^using +(([A-Za-z_0-9:]*::)?([A-Za-z_0-9]+)) *$")
      # So may a using-declaration, which names what it brings in.
      list(APPEND aliases "${CMAKE_MATCH_3}")
      list(APPEND meanings "${CMAKE_MATCH_3}=${CMAKE_MATCH_1}")
    elseif(line MATCHES "^extern [^\"(={]*[^A-Za-z_0-9]([A-Za-z_][A-Za-z_0-9]*) *$")
      # A declaration of an outside variable (environ) may be repeated as it
      # stands.
      set(alias "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "[ \t]" "" meaning "${line}")
      list(APPEND aliases "${alias}")
      list(APPEND meanings "${alias}=${meaning}")
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) +([A-Za-z_0-9:]+)")
      list(APPEND names "${CMAKE_MATCH_2}")
    else()
      # Declarations and definitions: the last name before the first (, = or
      # { (or the line's end) once strings and template arguments are gone.
      string(REGEX REPLACE "\"[^\"]*\"" "" line "${line}")
      set(before "")
      while(NOT before STREQUAL line)
        set(before "${line}")
        string(REGEX REPLACE "<[^<>]*>" "" line "${line}")
      endwhile()
      if(line MATCHES "^([^(={]*[^A-Za-z_0-9:~(={])?([A-Za-z_][A-Za-z_0-9:~]*) *([(={]| *$)")
        set(name "${CMAKE_MATCH_2}")
        if(NOT name MATCHES "^(operator|const$|override$|noexcept$)")
          list(APPEND names "${name}")
        endif()
      endif()
    endif()
    # Only a name the line added gets the line's namespace, and only where
    # one namespace is open and no macro could stand for the name.
    if(NOT names STREQUAL names_before)
      list(GET names -1 added)
      if(open_namespace STREQUAL "" OR open_namespace STREQUAL "(nested)" OR line MATCHES "^#")
        list(APPEND qualified_entries "${added}=")
      else()
        list(APPEND qualified_entries "${added}=${open_namespace}::${added}")
      endif()
    endif()
  endforeach()
  # A header's directives count as its includer's. A source without any may
  # still join a unit with some: its own helpers sit in its anonymous or
  # named namespace, where lookup finds them before the names a directive
  # brings in as if declared in the global namespace.
  set(${out}_directives "${directives}" PARENT_SCOPE)
  if(NOT from_header AND directives)
    list(SORT directives)
    list(REMOVE_DUPLICATES directives)
    string(REPLACE ";" "," directives "${directives}")
    list(APPEND aliases "(using-directives)")
    list(APPEND meanings "(using-directives)=${directives}")
  endif()
  # A name declared in more than one place is qualified only if every
  # declaration stood in the same namespace; "-" stands for none.
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    set(meaning_of_name "-")
    set(first TRUE)
    foreach(entry IN LISTS qualified_entries)
      if(entry MATCHES "^([^=]*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL name)
        if(first)
          set(meaning_of_name "${CMAKE_MATCH_2}")
          set(first FALSE)
        elseif(NOT meaning_of_name STREQUAL CMAKE_MATCH_2)
          set(meaning_of_name "-")
        endif()
      endif()
    endforeach()
    if(meaning_of_name STREQUAL "")
      set(meaning_of_name "-")
    endif()
    list(APPEND qualified "${meaning_of_name}")
  endforeach()
  set(${out}_qualified "${qualified}" PARENT_SCOPE)
  set(${out} "${names}" PARENT_SCOPE)
  set(${out}_aliases "${aliases}" PARENT_SCOPE)
  set(${out}_meanings "${meanings}" PARENT_SCOPE)
endfunction()
