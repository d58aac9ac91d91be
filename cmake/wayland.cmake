# Wayland protocol code, generated at build time by wayland-scanner from the protocols' XML.
#   orvelle_wayland_protocols(<target> <xml file>...)
# adds to <target> the client header (<name>-client-protocol.h, on its include path) and the
# marshalling code of each protocol. The code is compiled as C: the scanner writes C, and the
# headers' wl_array_for_each does not compile as C++.
find_program(ORVELLE_WAYLAND_SCANNER wayland-scanner)
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
pkg_get_variable(ORVELLE_WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
# The KDE protocols (org_kde_kwin_idle) come from Debian's plasma-wayland-protocols.
find_path(ORVELLE_PLASMA_PROTOCOLS_DIR idle.xml
          PATHS /usr/share/plasma-wayland-protocols NO_DEFAULT_PATH)
# wlroots' own protocols are not packaged in Debian 12: copies live in the tree.
set(ORVELLE_WLR_PROTOCOLS_DIR ${PROJECT_SOURCE_DIR}/third_party/wlr-protocols)

if(ORVELLE_WAYLAND_SCANNER AND WAYLAND_CLIENT_FOUND AND ORVELLE_WAYLAND_PROTOCOLS_DIR
   AND ORVELLE_PLASMA_PROTOCOLS_DIR)
  set(ORVELLE_HAVE_WAYLAND ON)
else()
  set(ORVELLE_HAVE_WAYLAND OFF)
endif()

function(orvelle_wayland_protocols target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-protocols)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(xml ${ARGN})
    get_filename_component(name ${xml} NAME_WE)
    set(header ${out_dir}/${name}-client-protocol.h)
    set(code ${out_dir}/${name}-protocol.c)
    add_custom_command(OUTPUT ${header}
                       COMMAND ${ORVELLE_WAYLAND_SCANNER} client-header ${xml} ${header}
                       DEPENDS ${xml} VERBATIM)
    add_custom_command(OUTPUT ${code}
                       COMMAND ${ORVELLE_WAYLAND_SCANNER} private-code ${xml} ${code}
                       DEPENDS ${xml} VERBATIM)
    set_source_files_properties(${code} PROPERTIES LANGUAGE C)
    target_sources(${target} PRIVATE ${header} ${code})
  endforeach()
  target_include_directories(${target} PRIVATE ${out_dir})
  target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND_CLIENT)
endfunction()
