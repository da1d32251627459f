# Fails when a unit of a module includes a module that is not below it.
#   -DSRC=<the folder of the modules> -DSTAMP=<file written on success> -DMODULES=a,b,c/d,...
#   -DREACH_<module>=<the modules it may include, comma-separated>
#   -DROOT_REACH=<the same for the units directly in SRC>; without it those are not checked
# A module may be a folder inside another ("platform/gtk"); an include belongs to the deepest
# module whose folder holds it, so "platform/gtk/x.hpp" is platform/gtk's, not platform's.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" modules "${MODULES}")

# The module whose folder holds the included path; empty when it is none of them.
function(module_of path out)
  get_filename_component(dir "${path}" DIRECTORY)
  while(NOT dir STREQUAL "" AND NOT dir IN_LIST modules)
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

set(owners ${modules})
if(DEFINED ROOT_REACH)
  list(APPEND owners "<top>")
endif()
set(faults)
foreach(owner ${owners})
  if(owner STREQUAL "<top>")
    set(dir ${SRC})
    set(reach_text "${ROOT_REACH}")
    set(shown_owner "the top folder's units")
  else()
    set(dir ${SRC}/${owner})
    set(reach_text "${REACH_${owner}}")
    set(shown_owner ${owner})
  endif()
  string(REPLACE "," ";" reach "${reach_text}")
  file(GLOB files ${dir}/*.cpp ${dir}/*.hpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
      module_of("${path}" included)
      if(included STREQUAL "" OR included STREQUAL owner OR included IN_LIST reach)
        continue()
      endif()
      file(RELATIVE_PATH shown ${SRC} ${file})
      list(APPEND faults "${shown} includes ${included}/, which is not below ${shown_owner}")
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Module layers broken in ${SRC}:\n  ${text}")
endif()
file(TOUCH ${STAMP})
