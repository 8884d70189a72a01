# Layers the build enforces. Every include is written from the repository root
# ("heap/HeapList.h"), but no target has the root itself on its include path:
# each target sees a view of the repository (a folder of symbolic links under
# the build tree) holding only the folders, or single headers, that it or the
# targets it links declare. An include of anything else fails to compile with
# "No such file or directory".

set(REPOSITORY_VIEWS ${CMAKE_BINARY_DIR}/views)

# repository_view(<target> <path>...): an INTERFACE target whose include path
# is a view holding the given repository paths (folders or files).
function(repository_view target)
  set(view ${REPOSITORY_VIEWS}/${target})
  file(REMOVE_RECURSE ${view})
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${path})
      message(FATAL_ERROR "repository_view(${target}): ${path} does not exist")
    endif()
    get_filename_component(parent ${view}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${path} ${view}/${path} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${view})
endfunction()

# driver_layer(<folder> [DEPENDS <layer>...]): the driver folder's own target,
# driver_<folder>: its sources as an object library that sees its own folder
# and the layers it depends on, and an INTERFACE target
# driver_<folder>_headers for the layers above it.
function(driver_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "DEPENDS")
  repository_view(driver_${folder}_headers ${folder})
  foreach(dependency IN LISTS layer_DEPENDS)
    target_link_libraries(driver_${folder}_headers INTERFACE driver_${dependency}_headers)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  if(sources)
    add_library(driver_${folder} OBJECT ${sources})
    target_link_libraries(driver_${folder} PRIVATE driver_${folder}_headers)
    target_compile_options(driver_${folder} PRIVATE ${DRIVER_COMPILE_OPTIONS})
    set_property(GLOBAL APPEND PROPERTY DRIVER_LAYERS driver_${folder})
  endif()
  set_property(GLOBAL APPEND PROPERTY DRIVER_SOURCES ${sources})
endfunction()
