# The node builds: the same sources configured with KT_NODE_BUILD (node_build.cmake), once per
# processor, each a static program in node-{arch}/bin/ of this build folder. The install step
# puts each under tools/{distro}/{arch} for every distribution the suite runs on, and its debug
# information under lib/debug (component debug).
include(ExternalProject)
set(KT_NODE_ARCHES x86_64 aarch64 CACHE STRING "Processors to make a node build for")
set(KT_NODE_DISTROS el8 el9 CACHE STRING "Distributions whose tools folders get the node builds")
set(KT_NODE_TARGETS "" CACHE INTERNAL "")
foreach(arch ${KT_NODE_ARCHES})
  set(dir ${CMAKE_BINARY_DIR}/node-${arch})
  set(args -G ${CMAKE_GENERATOR} -DKT_NODE_BUILD=ON -DBUILD_TESTING=OFF
           -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
  if(NOT arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    set(toolchain ${PROJECT_SOURCE_DIR}/cmake/${arch}-linux-gnu.cmake)
    if(NOT EXISTS ${toolchain})
      message(FATAL_ERROR "No toolchain file for a node build on ${arch}: ${toolchain}")
    endif()
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${toolchain})
  endif()
  ExternalProject_Add(node-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS ${args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --target kt-upgrade
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${dir}/bin/kt-upgrade ${dir}/bin/kt-upgrade.debug)
  list(APPEND KT_NODE_TARGETS node-${arch})
  foreach(distro ${KT_NODE_DISTROS})
    set(tools ${CMAKE_INSTALL_LIBEXECDIR}/kestrune/tools/${distro}/${arch})
    install(PROGRAMS ${dir}/bin/kt-upgrade DESTINATION ${tools})
    install(FILES ${dir}/bin/kt-upgrade.debug
      DESTINATION lib/debug\${CMAKE_INSTALL_PREFIX}/${tools}
      COMPONENT debug EXCLUDE_FROM_ALL)
  endforeach()
endforeach()
set(KT_NODE_TARGETS ${KT_NODE_TARGETS} CACHE INTERNAL "The node builds' targets")
