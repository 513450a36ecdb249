# pkg-config targets whose include folders do not depend on the configure run.
#
# libzmq's pkg-config file hands "-isystem /usr/include/mit-krb5" among its flags. CMake's first
# configure files that folder under the target's include folders, a later one (reading the cached
# results) under its compile options: every compile line changes between the two and ninja
# rebuilds the whole tree on every configure. Moving such folders to the include folders, after
# the ones pkg-config listed with -I, gives both runs the first run's lines.
function(qv_pkg_check_modules prefix)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${ARGN})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT includes)
    set(includes "")
  endif()
  set(kept "")
  set(take_next FALSE)
  foreach(option IN LISTS options)
    if(take_next)
      list(APPEND system_dirs "${option}")
      set(take_next FALSE)
    elseif(option STREQUAL "-isystem")
      set(take_next TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND system_dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
  endforeach()
  foreach(dir IN LISTS system_dirs)
    if(NOT dir IN_LIST includes)
      list(APPEND includes "${dir}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${kept}"
                                             INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()
