# The Debian package (cpack -G DEB in the build tree): the program and the
# packet driver stand-in in a folder of their own, /opt/quillmesh, since the
# program keeps config.json and its log beside its executable; the command on
# the path, the menu entry, the icon in its sizes and the polkit action that
# names the program in the administrator prompt.

find_program(QM_PYTHON3 NAMES python3 REQUIRED)
find_program(QM_GZIP NAMES gzip REQUIRED)

set(QM_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(QM_PACKAGE_OUT ${CMAKE_BINARY_DIR}/package)
set(QM_INSTALL_FOLDER opt/quillmesh)

# Generated at build time: the icon theme's sizes from the program's own
# picture, and the compressed changelog (no name or time in the gzip header,
# so that the package is the same on every build).
add_custom_command(OUTPUT ${QM_PACKAGE_OUT}/icons/256x256/apps/quillmesh.png
  COMMAND ${QM_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py --theme
    ${PROJECT_SOURCE_DIR}/resources/icon-256.png ${QM_PACKAGE_OUT}/icons quillmesh
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${PROJECT_SOURCE_DIR}/resources/icon-256.png
  COMMENT "Icon theme sizes")
add_custom_command(OUTPUT ${QM_PACKAGE_OUT}/changelog.gz
  COMMAND ${QM_GZIP} -9nc ${QM_PACKAGE_DIR}/changelog > ${QM_PACKAGE_OUT}/changelog.gz
  DEPENDS ${QM_PACKAGE_DIR}/changelog
  COMMENT "Package changelog")
add_custom_target(package_files ALL
  DEPENDS ${QM_PACKAGE_OUT}/icons/256x256/apps/quillmesh.png ${QM_PACKAGE_OUT}/changelog.gz)

install(TARGETS quillmesh RUNTIME DESTINATION ${QM_INSTALL_FOLDER})
install(TARGETS divert_standin LIBRARY DESTINATION ${QM_INSTALL_FOLDER}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_BINARY_DIR}/WinDivert64.sys DESTINATION ${QM_INSTALL_FOLDER})
# The command on the path: /proc/self/exe still names /opt/quillmesh, so the
# program finds its files and asks pkexec for the path the policy allows.
file(MAKE_DIRECTORY ${QM_PACKAGE_OUT})
file(CREATE_LINK /${QM_INSTALL_FOLDER}/quillmesh ${QM_PACKAGE_OUT}/quillmesh SYMBOLIC)
install(FILES ${QM_PACKAGE_OUT}/quillmesh DESTINATION usr/bin)
install(FILES ${QM_PACKAGE_DIR}/quillmesh.desktop DESTINATION usr/share/applications)
install(DIRECTORY ${QM_PACKAGE_OUT}/icons/ DESTINATION usr/share/icons/hicolor)
install(FILES ${QM_PACKAGE_DIR}/org.quillmesh.quillmesh.policy DESTINATION usr/share/polkit-1/actions)
install(FILES ${QM_PACKAGE_DIR}/copyright ${QM_PACKAGE_OUT}/changelog.gz DESTINATION usr/share/doc/quillmesh)
install(FILES ${QM_PACKAGE_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME quillmesh)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmesh)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Ostvalen)
set(CPACK_PACKAGE_CONTACT "Ostvalen <support@quillmesh.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop traffic router by program and site rules")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillmesh captures the outgoing IPv4 TCP connections of every program and,
by an ordered list of rules (program, site name, address, port), sends each
one through a SOCKS5 proxy, a Trojan tunnel or a VLESS + Reality tunnel,
lets it go directly, or refuses it. It keeps a journal of the connections,
suggests rules for the ones that got no answer, and shows it all in one
window with a tray icon. Its texts are in Russian.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quillmesh.example)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
# Libraries from the package's own scan; the stand-in runs iptables, and the
# program asks pkexec for rights and xdg-open for pages and folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QM_PACKAGE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
