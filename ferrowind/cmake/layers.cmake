# The include layers of a tree of modules, a folder each: the receiver's and the desktop
# program's. Each module records what it may include, and one check before every build refuses
# a unit that includes a module not below its own, so a reach up a layer through a header alone
# fails too.
include_guard(GLOBAL)

# Sets <prefix><module> to what the module may include: the modules it links, and theirs.
function(layer_reach prefix module)
  set(reach ${ARGN})
  foreach(below ${ARGN})
    list(APPEND reach ${${prefix}${below}})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${prefix}${module} ${reach} PARENT_SCOPE)
endfunction()

# add_layer_check(<target> SOURCE_DIR <dir> REACH_PREFIX <prefix> MODULES <module>...
#                 [ROOT_REACH <module>...] [ACYCLIC <module>...] COMMENT <text>)
# With ROOT_REACH, the units directly in SOURCE_DIR are checked too: they may include those
# modules and what those may. The units of an ACYCLIC module stand in one order: none includes,
# directly or through others of its module, one that includes it back.
function(add_layer_check target)
  cmake_parse_arguments(CHECK "" "SOURCE_DIR;REACH_PREFIX;COMMENT" "MODULES;ROOT_REACH;ACYCLIC" ${ARGN})
  set(reach_args)
  set(units)
  foreach(module ${CHECK_MODULES})
    list(JOIN ${CHECK_REACH_PREFIX}${module} "," reach)
    list(APPEND reach_args -DREACH_${module}=${reach})
    file(GLOB module_units CONFIGURE_DEPENDS ${CHECK_SOURCE_DIR}/${module}/*.cpp ${CHECK_SOURCE_DIR}/${module}/*.hpp)
    list(APPEND units ${module_units})
  endforeach()
  if(CHECK_ROOT_REACH)
    layer_reach(${CHECK_REACH_PREFIX} . ${CHECK_ROOT_REACH})
    list(JOIN ${CHECK_REACH_PREFIX}. "," reach)
    list(APPEND reach_args -DROOT_REACH=${reach})
    file(GLOB root_units CONFIGURE_DEPENDS ${CHECK_SOURCE_DIR}/*.cpp ${CHECK_SOURCE_DIR}/*.hpp)
    list(APPEND units ${root_units})
  endif()
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_layers.cmake)
  list(JOIN CHECK_MODULES "," modules)
  list(JOIN CHECK_ACYCLIC "," acyclic)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSRC=${CHECK_SOURCE_DIR} -DSTAMP=${stamp} -DMODULES=${modules}
            -DACYCLIC=${acyclic}
            ${reach_args} -P ${script}
    DEPENDS ${units} ${script}
    COMMENT "${CHECK_COMMENT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${stamp})
endfunction()
