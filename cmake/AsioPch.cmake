# A precompiled header for Asio and Beast, given only to the files that use
# them. Parsing those libraries costs a second or more per file, but loading
# the precompiled header costs about a second too, so files that never
# include them compile faster without it.
#
# A file uses them when it includes <boost/asio...> or <boost/beast...>, or
# includes one of our headers that does (followed through further headers).
# The scan runs at configure time; a file whose includes change is placed
# again at the next configure, and either way it compiles correctly.

function(_moxel_includes_asio out file)
  get_property(known GLOBAL PROPERTY "MOXEL_ASIO_${file}" SET)
  if(known)
    get_property(result GLOBAL PROPERTY "MOXEL_ASIO_${file}")
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # Marked before the walk, so that an include cycle ends.
  set_property(GLOBAL PROPERTY "MOXEL_ASIO_${file}" OFF)
  set(result OFF)
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(line MATCHES "<boost/(asio|beast)[/.]")
      set(result ON)
      break()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(header ${dir}/${CMAKE_MATCH_1})
      if(NOT EXISTS ${header})
        set(header ${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1})
      endif()
      if(EXISTS ${header})
        _moxel_includes_asio(nested ${header})
        if(nested)
          set(result ON)
          break()
        endif()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "MOXEL_ASIO_${file}" ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Builds the precompiled header for `target`, or reuses the one of `from`
# when given, and keeps it away from the target's sources that do not use
# Asio or Beast. Call after all sources were added.
function(moxel_asio_pch target header)
  cmake_parse_arguments(ARG "" "REUSE_FROM" "" ${ARGN})
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${header})
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(uses OFF)
    # Generated files (the embedded data) do not exist yet and never need it.
    if(EXISTS ${path})
      _moxel_includes_asio(uses ${path})
    endif()
    if(NOT uses)
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
