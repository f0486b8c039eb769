# The device build (make device): the deliverables as 32-bit x86 PE files, cross-compiled with
# the toolchain file beside this one. The platform is not built: it is the device's, reached
# through import libraries that dlltool makes from the .def files here (coredll.def, usbd.def).
enable_language(RC)
set(LYN_DEVICE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Each source by itself, as on the device's own build.
set(CMAKE_UNITY_BUILD OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)

# No exceptions, no RTTI, no C or C++ runtime: function-local statics take no guard (the runtime's
# guard functions are not there), and a static object's constructor or destructor would need the
# runtime's start-up, which the link then reports as missing.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-exceptions -fno-rtti
                    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-asynchronous-unwind-tables)
if(LYN_WERROR)
  add_compile_options(-Werror)
endif()
# The device's loader takes modules of the Windows CE subsystem. The platform's functions use the
# C calling convention: a name decorated for another (name@N) must not be matched to a plain one.
# Nothing is imported but through the import libraries' own entries.
add_link_options(-Wl,--subsystem,wince -nostdlib -static-libgcc -Wl,--disable-stdcall-fixup
                 -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc)
# The compiler's own helpers (64-bit division, stack probes) come from libgcc, linked in.
link_libraries(gcc)

# The device platform's libraries, as import libraries of the names the deliverables use.
function(lyn_import_library name)
  set(def ${LYN_DEVICE_DIR}/${name}.def)
  set(lib ${CMAKE_BINARY_DIR}/lib/lib${name}.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
    COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${name}.dll --output-lib ${lib}
    DEPENDS ${def} VERBATIM)
  add_custom_target(${name}_imports DEPENDS ${lib})
  add_library(${name} INTERFACE)
  add_dependencies(${name} ${name}_imports)
  target_link_libraries(${name} INTERFACE ${lib})
endfunction()
lyn_import_library(coredll)
lyn_import_library(usbd)

# The platform API: its headers and its libraries, nothing else.
add_library(platform INTERFACE)
target_include_directories(platform INTERFACE ${LYN_SOURCE_DIR}/platform/include)
target_link_libraries(platform INTERFACE coredll usbd)

file(GLOB_RECURSE lyn_platform_headers CONFIGURE_DEPENDS ${LYN_SOURCE_DIR}/platform/include/*.h)

# A module's export list comes from the same exports.map as the host build's version script:
# the names between "global:" and "local:", written as the module's .def file.
function(lyn_def_from_map target exports kind)
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  add_custom_command(OUTPUT ${def}
    COMMAND ${CMAKE_COMMAND} -DIN=${exports} -DOUT=${def} -DNAME=${target} -DKIND=${kind}
            -DDROP=${ARGN} -P ${LYN_DEVICE_DIR}/def_from_map.cmake
    DEPENDS ${exports} ${LYN_DEVICE_DIR}/def_from_map.cmake VERBATIM)
  target_sources(${target} PRIVATE ${def})
  # The linker is given the file itself too: CMake passes a .def source only to a library's link.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${def})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
  endif()
endfunction()

# A driver module: name.dll, entered at its DllMain (the C calling convention, as the platform's).
function(lyn_module target exports)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${target})
  target_link_options(${target} PRIVATE -Wl,-e,_DllMain)
  lyn_def_from_map(${target} ${exports} LIBRARY)
endfunction()

# A program module: name.exe, entered at WinMain with no start-up code before it. Its resources
# are the resource script that cmake/device/make_rc.cpp writes from the host's resource data
# (RESOURCES), compiled by windres into the PE's resource section; that data is not linked in.
function(lyn_program target)
  cmake_parse_arguments(P "" "EXPORTS" "SOURCES;RESOURCES;LIBS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}_rc)
  set(tool ${gen}/make_rc)
  add_custom_command(OUTPUT ${gen}/${target}.rc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${LYN_HOST_CXX} -std=c++20 -include ${LYN_SOURCE_DIR}/platform/host/include/host/host_build.h
            -I${LYN_SOURCE_DIR}/platform/include -I${LYN_SOURCE_DIR}/common
            -I${CMAKE_CURRENT_SOURCE_DIR} ${LYN_DEVICE_DIR}/make_rc.cpp ${P_RESOURCES} -o ${tool}
    COMMAND ${tool} rc ${gen} ${target}
    DEPENDS ${LYN_DEVICE_DIR}/make_rc.cpp ${P_RESOURCES} ${lyn_platform_headers} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    VERBATIM)
  add_executable(${target} ${P_SOURCES} ${gen}/${target}.rc)
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  target_link_options(${target} PRIVATE -Wl,-e,_WinMain)
  # The resource section replaces the host's resource data, so that name is not exported.
  lyn_def_from_map(${target} ${P_EXPORTS} NAME ResourceScript)
endfunction()

include(${LYN_SOURCE_DIR}/cmake/embed_binary.cmake)

set(LYN_HOST_CXX "c++" CACHE STRING "The build machine's C++ compiler, for the resource script's generator")

add_subdirectory(${LYN_SOURCE_DIR}/common common)
add_subdirectory(${LYN_SOURCE_DIR}/lynusb lynusb)
add_subdirectory(${LYN_SOURCE_DIR}/lyncom lyncom)
add_subdirectory(${LYN_SOURCE_DIR}/lyncfg lyncfg)
