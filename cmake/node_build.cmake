# The node build (KT_NODE_BUILD): the program every compute node and image runs, made of
# front/, node/ and common's host and service layers, linked statically so that it starts on
# any node of the suite's distributions whatever libraries the node has.
add_executable(kt-upgrade node_main.cpp node_static.cpp)
target_link_libraries(kt-upgrade PRIVATE ktupgrade_node)
target_include_directories(kt-upgrade PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# A static glibc serves the name service and dlopen only with the shared libraries of its own
# version, which a node does not have. The lookups the libraries name are routed to
# node_static.cpp, which refuses them; any other such call makes the linker warn, and the
# warning fails the build.
set(kt_refused_calls getpwnam_r getpwuid_r getgrouplist getaddrinfo)
list(TRANSFORM kt_refused_calls PREPEND "-Wl,--wrap=")
target_link_options(kt-upgrade PRIVATE -static -Wl,--gc-sections -Wl,--fatal-warnings
                    ${kt_refused_calls})
kt_split_debug(kt-upgrade)

# What only the server program needs never comes into the node build.
function(kt_refuse_server_layers target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS libraries interface)
    if(library MATCHES "^(kt_link|kt_remote)$")
      message(FATAL_ERROR "The node build would link ${library} (through ${target})")
    endif()
    if(TARGET ${library})
      kt_refuse_server_layers(${library})
    endif()
  endforeach()
endfunction()
kt_refuse_server_layers(kt-upgrade)
