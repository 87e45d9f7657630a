# The node builds: the same sources configured with KT_NODE_BUILD (node_build.cmake), once per
# processor, each a static program in node-{arch}/bin/ of this build folder. The install step
# puts each under tools/{distro}/{arch} for every distribution the suite runs on, and its debug
# information under lib/debug (component debug). A source package carries them ready-made
# (KT_PREBUILT_NODE_BUILDS), for they are the same whatever distribution builds the server.
include(ExternalProject)
function(kt_install_node_build arch bin)
  foreach(distro ${KT_NODE_DISTROS})
    set(tools ${CMAKE_INSTALL_LIBEXECDIR}/kestrune/tools/${distro}/${arch})
    install(PROGRAMS ${bin}/kt-upgrade DESTINATION ${tools})
    install(FILES ${bin}/kt-upgrade.debug
      DESTINATION lib/debug\${CMAKE_INSTALL_PREFIX}/${tools}
      COMPONENT debug EXCLUDE_FROM_ALL)
  endforeach()
endfunction()
set(KT_NODE_ARCHES x86_64 aarch64 CACHE STRING "Processors to make a node build for")
set(KT_NODE_DISTROS el8 el9 CACHE STRING "Distributions whose tools folders get the node builds")
set(KT_PREBUILT_NODE_BUILDS "" CACHE PATH
  "A folder with {arch}/kt-upgrade and {arch}/kt-upgrade.debug to install instead of building")
set(KT_NODE_TARGETS "")
set(KT_NODE_FILES "")
foreach(arch ${KT_NODE_ARCHES})
  if(KT_PREBUILT_NODE_BUILDS)
    set(bin ${KT_PREBUILT_NODE_BUILDS}/${arch})
    if(NOT EXISTS ${bin}/kt-upgrade OR NOT EXISTS ${bin}/kt-upgrade.debug)
      message(FATAL_ERROR "No node build for ${arch} in ${KT_PREBUILT_NODE_BUILDS}")
    endif()
    kt_install_node_build(${arch} ${bin})
    continue()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/node-${arch})
  set(args -G ${CMAKE_GENERATOR} -DKT_NODE_BUILD=ON
           -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE})
  if(NOT arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/cross-linux-gnu.cmake
                     -DKT_CROSS_ARCH=${arch})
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
  list(APPEND KT_NODE_FILES ${dir}/bin/kt-upgrade)
  kt_install_node_build(${arch} ${dir}/bin)
endforeach()
# What the packages depend on: the node builds' targets and files.
set(KT_NODE_TARGETS ${KT_NODE_TARGETS} CACHE INTERNAL "")
set(KT_NODE_FILES ${KT_NODE_FILES} CACHE INTERNAL "")
