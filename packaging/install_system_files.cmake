# Runs at install time, once the prefix is known. A /usr install (the Debian package) keeps its
# settings in /etc; any other prefix keeps them under itself, so installing as a user never
# writes outside the prefix. The unit names the installed program by its full path.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc_dir /etc)
else()
  set(etc_dir ${CMAKE_INSTALL_PREFIX}/etc)
endif()
file(INSTALL DESTINATION ${etc_dir}/vornhold TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE
     FILES ${VORNHOLD_PACKAGING_DIR}/vornhold.conf)

set(VORNHOLD_BIN_DIR ${CMAKE_INSTALL_PREFIX}/bin)
set(VORNHOLD_CONF_DIR ${etc_dir}/vornhold)
set(VORNHOLD_DOC_DIR ${CMAKE_INSTALL_PREFIX}/share/doc/vornhold)
configure_file(${VORNHOLD_PACKAGING_DIR}/vornhold.service.in
               ${VORNHOLD_PACKAGING_BINARY_DIR}/vornhold.service @ONLY)
# The template for several processes on one host, one settings file each (vornhold-%i.conf).
configure_file(${VORNHOLD_PACKAGING_DIR}/vornhold@.service.in
               ${VORNHOLD_PACKAGING_BINARY_DIR}/vornhold@.service @ONLY)
file(INSTALL DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system TYPE FILE
     FILES ${VORNHOLD_PACKAGING_BINARY_DIR}/vornhold.service
           ${VORNHOLD_PACKAGING_BINARY_DIR}/vornhold@.service)
