# Unity builds: a target's sources compile several to a unit. The files share
# most of their headers and much template code (Asio's coroutines, the
# records, nlohmann, GoogleTest), which a unit compiles once instead of once
# per file: a build from scratch takes a fraction of the CPU time.
#
# The files of a unit are included one after another, so the names in their
# anonymous namespaces must differ wherever they share a namespace. Each
# file keeps its own diagnostic pragmas.
#
# -DMOXEL_UNITY_BUILD=OFF compiles file by file (quicker to rebuild after
# touching one file, slower from scratch).

option(MOXEL_UNITY_BUILD "Compile each target's sources several to a unit" ON)

set(MOXEL_UNITY_BATCH 8 CACHE STRING "Sources per unit of a unity build")

# moxel_unity(<target> [SPREAD])
#
# Without SPREAD a unit takes the next MOXEL_UNITY_BATCH sources in order.
# With SPREAD it takes at most one source of each folder: the files of a
# folder share a namespace and each names its own log target `kTarget`.
# The units then hold the files that stand first in their folders, then
# those that stand second, and so on, each rank split into as few units of
# at most MOXEL_UNITY_BATCH as it needs.
function(moxel_unity target)
  cmake_parse_arguments(ARG "SPREAD" "" "" ${ARGN})
  if(NOT MOXEL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${MOXEL_UNITY_BATCH}
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic push"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#pragma GCC diagnostic pop")
  # g++ takes every included source for a header, and so warns of types in
  # a source's anonymous namespace held by its own coroutine frames or
  # records. The warning is meant for real headers; a build with
  # -DMOXEL_UNITY_BUILD=OFF still gives it for them.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  if(NOT ARG_SPREAD)
    return()
  endif()

  get_target_property(sources ${target} SOURCES)
  set(max_rank -1)
  foreach(source ${sources})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT source MATCHES "\\.cpp$" OR skip)
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(dir ${path} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    if(NOT DEFINED seen_${key})
      set(seen_${key} 0)
    endif()
    set(rank ${seen_${key}})
    math(EXPR seen_${key} "${rank} + 1")
    list(APPEND rank_${rank} ${source})
    if(rank GREATER max_rank)
      set(max_rank ${rank})
    endif()
  endforeach()
  if(max_rank LESS 0)
    return()
  endif()
  foreach(rank RANGE ${max_rank})
    list(LENGTH rank_${rank} count)
    math(EXPR units "(${count} + ${MOXEL_UNITY_BATCH} - 1) / ${MOXEL_UNITY_BATCH}")
    set(i 0)
    foreach(source ${rank_${rank}})
      math(EXPR unit "${i} % ${units}")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP "rank${rank}_${unit}")
      math(EXPR i "${i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()
