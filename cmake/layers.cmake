# The layer graph of src/LAYERS, read at configure time, and the include view every layer's library
# compiles against.
#
# A folder's view (build/layers/views/<target>) holds its own folder whole, internal/ included,
# and the face of each folder its line names: so its code finds the headers of those folders, and
# an include of any other folder's header fails to compile ("No such file or directory").
# A face (build/layers/faces/<folder>) holds links to the folder's headers outside internal/, and
# beside them, in every directory of headers, the faces of the folder itself and of the folders
# its own line names. The compiler looks for a quoted include first in the directory of the file
# that includes it, so a header reached through a face finds what its own folder may include,
# whoever includes it, while the includer sees no more than its own line.
# The tests, the benchmarks and the fuzz targets keep the wide view of src/ (they test internals).

set(ZORVIK_LAYER_ROOT ${PROJECT_BINARY_DIR}/layers)

# zorvik_layer_target(<folder> <variable>): the library of a folder (core/chats: zorvik_core_chats).
function(zorvik_layer_target folder variable)
  string(REPLACE "/" "_" name ${folder})
  set(${variable} zorvik_${name} PARENT_SCOPE)
endfunction()

# zorvik_read_layers(<file> <source root>): parses the lines into the global properties
# ZORVIK_LAYERS (the folders in the file's order) and ZORVIK_LAYER_USES_<folder> (the folders its
# line names), refusing a line that names a folder of no earlier line, its own folder or one twice.
function(zorvik_read_layers file source_root)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  # The reasons may hold any character, ';' and '[' among them, which a CMake list would not keep.
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(folders)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^([a-z0-9_/]+):(.*)$")
      message(FATAL_ERROR "${file}:${number}: a line is \"<folder>: <folders whose headers it includes>\"")
    endif()
    set(folder ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[^ \t]+" uses "${CMAKE_MATCH_2}")
    if(folder IN_LIST folders)
      message(FATAL_ERROR "${file}:${number}: ${folder} has a line already")
    endif()
    if(NOT IS_DIRECTORY ${source_root}/${folder})
      message(FATAL_ERROR "${file}:${number}: there is no folder src/${folder}")
    endif()
    foreach(other ${folders})
      if(folder MATCHES "^${other}/" OR other MATCHES "^${folder}/")
        message(FATAL_ERROR "${file}:${number}: ${folder} and ${other} are one inside the other")
      endif()
    endforeach()
    set(seen)
    foreach(used ${uses})
      if(used STREQUAL folder)
        message(FATAL_ERROR "${file}:${number}: ${folder} names itself")
      elseif(used IN_LIST seen)
        message(FATAL_ERROR "${file}:${number}: ${folder} names ${used} twice")
      elseif(NOT used IN_LIST folders)
        message(FATAL_ERROR "${file}:${number}: ${folder} names ${used}, which has no line above it")
      endif()
      list(APPEND seen ${used})
    endforeach()
    set_property(GLOBAL PROPERTY ZORVIK_LAYER_USES_${folder} ${uses})
    list(APPEND folders ${folder})
  endforeach()
  set_property(GLOBAL PROPERTY ZORVIK_LAYERS ${folders})
endfunction()

# zorvik_link_face(<link> <folder>): a link to the folder's face, its parent folders made first.
function(zorvik_link_face link folder)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${ZORVIK_LAYER_ROOT}/faces/${folder} ${link} SYMBOLIC)
endfunction()

# zorvik_make_layer_views(<source root>): the faces of every folder of ZORVIK_LAYERS and the view
# of every folder's library, made anew at each configure. Adding or removing a header configures
# again, so that the faces follow.
function(zorvik_make_layer_views source_root)
  file(REMOVE_RECURSE ${ZORVIK_LAYER_ROOT})
  get_property(folders GLOBAL PROPERTY ZORVIK_LAYERS)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${source_root} ${source_root}/*.h)
  foreach(folder ${folders})
    get_property(uses GLOBAL PROPERTY ZORVIK_LAYER_USES_${folder})
    set(face ${ZORVIK_LAYER_ROOT}/faces/${folder})
    file(MAKE_DIRECTORY ${face})
    set(directories)
    foreach(header ${headers})
      string(LENGTH "${folder}/" length)
      string(SUBSTRING "${header}" 0 ${length} start)
      if(NOT start STREQUAL "${folder}/")
        continue()
      endif()
      string(SUBSTRING "${header}" ${length} -1 inside)
      if("/${inside}" MATCHES "/internal/")
        continue()
      endif()
      get_filename_component(directory "${inside}" DIRECTORY)
      if(directory STREQUAL "")
        set(directory .)
      endif()
      file(MAKE_DIRECTORY ${face}/${directory})
      file(CREATE_LINK ${source_root}/${header} ${face}/${inside} SYMBOLIC)
      list(APPEND directories ${directory})
    endforeach()
    if(directories)
      list(REMOVE_DUPLICATES directories)
    endif()
    foreach(directory ${directories})
      set(place ${folder})
      if(NOT directory STREQUAL .)
        set(place ${folder}/${directory})
      endif()
      foreach(used ${folder} ${uses})
        string(REGEX MATCH "^[^/]+" first ${used})
        if(EXISTS ${source_root}/${place}/${first})
          message(FATAL_ERROR "src/${place}/${first}: the name begins the folder ${used}, which the headers "
            "beside it include by that name")
        endif()
        zorvik_link_face(${ZORVIK_LAYER_ROOT}/faces/${place}/${used} ${used})
      endforeach()
    endforeach()
  endforeach()
  foreach(folder ${folders})
    get_property(uses GLOBAL PROPERTY ZORVIK_LAYER_USES_${folder})
    zorvik_layer_target(${folder} target)
    set(view ${ZORVIK_LAYER_ROOT}/views/${target})
    get_filename_component(parent ${view}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source_root}/${folder} ${view}/${folder} SYMBOLIC)
    foreach(used ${uses})
      zorvik_link_face(${view}/${used} ${used})
    endforeach()
  endforeach()
endfunction()

# zorvik_layer_view(<folder> <variable>): the include folder of the folder's view.
function(zorvik_layer_view folder variable)
  zorvik_layer_target(${folder} target)
  set(${variable} ${ZORVIK_LAYER_ROOT}/views/${target} PARENT_SCOPE)
endfunction()

# zorvik_check_layers(): every folder of src/LAYERS has its library.
function(zorvik_check_layers)
  get_property(folders GLOBAL PROPERTY ZORVIK_LAYERS)
  foreach(folder ${folders})
    zorvik_layer_target(${folder} target)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "src/LAYERS: ${folder} has a line but no zorvik_layer(${folder} ...) in src/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
