# Fails when a file under SOURCE_DIR includes a header of a layer above its
# own; touches STAMP when every include is allowed. Run by the build.
#
# A layer may include itself and the layers listed after it in `order`.
cmake_minimum_required(VERSION 3.25)

set(order cli mcp commands nats stores platform base)

set(errors "")
# A folder of its own would escape the check.
file(GLOB entries LIST_DIRECTORIES true ${SOURCE_DIR}/*)
foreach(entry IN LISTS entries)
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name IN_LIST order)
    string(APPEND errors "  src/${name}/ is no layer: add it to the order in check_layers.cmake\n")
  endif()
endforeach()
foreach(layer IN LISTS order)
  list(FIND order ${layer} position)
  list(SUBLIST order ${position} -1 allowed)
  list(JOIN allowed ", " shown_allowed)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.hpp ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "\"([a-z_]+)/" _ "${line}")
      if(NOT CMAKE_MATCH_1 IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_DIR}/.. ${file})
        string(STRIP "${line}" line)
        string(APPEND errors "  ${shown}: ${line} (${layer} may include only: ${shown_allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The one-call forms resolve the home afresh; production code resolves it
# once and passes it down, so only their own source includes them.
file(GLOB_RECURSE files ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp)
foreach(ambient stores/ambient commands/ambient)
  foreach(file IN LISTS files)
    if(file STREQUAL "${SOURCE_DIR}/${ambient}.cpp" OR file STREQUAL "${SOURCE_DIR}/${ambient}.hpp")
      continue()
    endif()
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${ambient}\\.hpp\"")
    if(includes)
      file(RELATIVE_PATH shown ${SOURCE_DIR}/.. ${file})
      string(APPEND errors "  ${shown}: includes ${ambient}.hpp (resolve the Home once and pass it down)\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "A file includes a layer above its own, or a one-call form:\n${errors}")
endif()
file(TOUCH ${STAMP})
