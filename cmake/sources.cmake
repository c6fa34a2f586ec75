# The library's sources as the targets above list them, written out for the one build that does
# not run CMake: the Node addon's (node/scripts/build.js), at install time on a user's machine,
# from a copy the package's prepack step takes of this file. Nothing here is a second list: it is
# read from the `stamp` target's SOURCES (following the object libraries it is made of), each
# source's own COMPILE_OPTIONS and COMPILE_DEFINITIONS, and the kernel each stamp_kernel() source
# was announced as. Included by the top-level CMakeLists.txt; runs once the directory is read.
#
# <build>/stamp-sources.json:
#   { "processor": CMAKE_SYSTEM_PROCESSOR,
#     "sources": [ { "file": "argon2/block_avx2.cpp", "options": ["-mavx2"],
#                    "definitions": [], "kernel": "avx2" }, ... ] }
# A kernel's source has its name in "kernel"; the registry's source has STAMP_KERNEL_<NAME> among
# its definitions for each kernel built here.

function(stamp_json_strings out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(REPLACE "\\" "\\\\" item "${item}")
    string(REPLACE "\"" "\\\"" item "${item}")
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

# Appends to `out` the sources of `target` and of the object libraries whose objects it takes.
function(stamp_collect_sources target out)
  set(found ${${out}})
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(entry IN LISTS sources links)
    if(entry MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
      stamp_collect_sources(${CMAKE_MATCH_1} found)
    elseif(TARGET "${entry}")
      get_target_property(type ${entry} TYPE)
      if(type STREQUAL "OBJECT_LIBRARY")
        stamp_collect_sources(${entry} found)
      endif()
    elseif(entry MATCHES "\\.(cpp|cc|cxx)$")
      cmake_path(ABSOLUTE_PATH entry BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE file)
      list(APPEND found "${file}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(stamp_write_source_list)
  if(NOT TARGET stamp)
    return()
  endif()
  set(files "")
  stamp_collect_sources(stamp files)
  set(entries "")
  foreach(file IN LISTS files)
    get_source_file_property(options "${file}" TARGET_DIRECTORY stamp COMPILE_OPTIONS)
    get_source_file_property(definitions "${file}" TARGET_DIRECTORY stamp COMPILE_DEFINITIONS)
    get_source_file_property(kernel "${file}" TARGET_DIRECTORY stamp STAMP_KERNEL)
    foreach(var options definitions kernel)
      if(${var} STREQUAL "NOTFOUND")
        set(${var} "")
      endif()
    endforeach()
    cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    stamp_json_strings(options_json ${options})
    stamp_json_strings(definitions_json ${definitions})
    if(kernel)
      set(kernel_json "\"${kernel}\"")
    else()
      set(kernel_json "null")
    endif()
    list(APPEND entries "    { \"file\": \"${relative}\", \"options\": ${options_json}, \
\"definitions\": ${definitions_json}, \"kernel\": ${kernel_json} }")
  endforeach()
  list(JOIN entries ",\n" body)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/stamp-sources.json" CONTENT
    "{ \"processor\": \"${CMAKE_SYSTEM_PROCESSOR}\",\n  \"sources\": [\n${body}\n  ]\n}\n")
endfunction()

cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL stamp_write_source_list)
