# Embeds files into the binary as generated C++ sources.
#
# A module lists its files in a `<name>.embed` file beside its sources, one
# line each: `<symbol> <path relative to the source root>`. Each becomes
# `extern const std::string_view moxel::embedded::<symbol>;` declared in
# "util/embedded.h".

function(moxel_embed_list target list_file)
  file(STRINGS ${list_file} lines)
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(REGEX REPLACE "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+(.+)$" "\\1;\\2" parts "${line}")
    list(GET parts 0 symbol)
    list(GET parts 1 rel)
    set(input ${CMAKE_SOURCE_DIR}/${rel})
    if(NOT EXISTS ${input})
      if(rel MATCHES "^node_modules/")
        message(FATAL_ERROR "${rel} is missing (listed in ${list_file}): run "
                            "scripts/install-deps, which installs the npm packages "
                            "(`make build` runs it first)")
      endif()
      message(FATAL_ERROR "${rel} is missing (listed in ${list_file})")
    endif()
    # Installed files vanish with node_modules/: watching them makes the next
    # build re-run this check instead of failing on a bare missing input.
    if(rel MATCHES "^node_modules/")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
    endif()
    set(output ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
              -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${rel}")
    target_sources(${target} PRIVATE ${output})
    # Every generated file names its data alike; each compiles on its own.
    set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
endfunction()
