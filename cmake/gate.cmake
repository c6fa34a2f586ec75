# stamp-gate's install rules and its Debian package, `stamp-gate`: the daemon in sbin, its
# systemd unit, stamp-gate(8) (by the manual pages' loop in install.cmake), the example
# configurations, and the browser module's files the challenge page loads. Included by
# install.cmake when the gate is built.
install(TARGETS stamp-gate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gate)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/stamp-gate.service
        DESTINATION lib/systemd/system COMPONENT gate)
install(FILES ${PROJECT_SOURCE_DIR}/examples/gate/nginx.conf ${PROJECT_SOURCE_DIR}/examples/gate/Caddyfile
              ${PROJECT_SOURCE_DIR}/examples/gate/traefik.yml
              ${PROJECT_SOURCE_DIR}/examples/gate/stamp-gate.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/stamp-gate/examples COMPONENT gate)

# The challenge page loads the browser module's files (stamp_gate_assets, gate/CMakeLists.txt),
# which emscripten builds into web/dist (web/build). Built before this tree is configured, they
# go into the install and the package; without them, the gate serves the page with a warning in
# its log, and --assets names where the files are.
set(STAMP_GATE_ASSETS_FROM ${PROJECT_SOURCE_DIR}/web/dist CACHE PATH
    "The browser module's files that stamp-gate serves (web/build makes them)")
set(stamp_gate_asset_files "")
foreach(f IN LISTS stamp_gate_assets)
  if(EXISTS ${STAMP_GATE_ASSETS_FROM}/${f})
    list(APPEND stamp_gate_asset_files ${STAMP_GATE_ASSETS_FROM}/${f})
  endif()
endforeach()
list(LENGTH stamp_gate_asset_files found)
list(LENGTH stamp_gate_assets wanted)
if(found EQUAL wanted)
  install(FILES ${stamp_gate_asset_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/stamp-gate/assets
          COMPONENT gate)
else()
  message(STATUS "stamp-gate: the browser module is not in ${STAMP_GATE_ASSETS_FROM} "
                 "(run web/build first): the install and the package go without it")
endif()

list(APPEND CPACK_COMPONENTS_ALL gate)
set(CPACK_DEBIAN_GATE_PACKAGE_NAME stamp-gate)
set(CPACK_DEBIAN_GATE_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_GATE_DESCRIPTION
  "stamp-gate asks visitors of a site for a memory-hard proof-of-work stamp\n\
before nginx, Caddy or Traefik lets them in (forward authentication): a page\n\
that mints one in the browser, then a signed pass cookie. No change to the\n\
site's code.")
