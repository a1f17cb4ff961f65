# The Windows program's resources: the icon in seven sizes (made at build time
# from resources/icon-256.png), the version block and the manifest; and the
# GUI subsystem, so that starting the program opens no console.

find_program(QM_PYTHON3 NAMES python3 REQUIRED)

function(qm_windows_resources target)
  set(out ${CMAKE_BINARY_DIR}/generated)
  set(icon ${out}/quillmesh.ico)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${QM_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${PROJECT_SOURCE_DIR}/resources/icon-256.png ${icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/make_ico.py ${PROJECT_SOURCE_DIR}/resources/icon-256.png
    COMMENT "Icon quillmesh.ico")
  set(QM_ICON_FILE ${icon})
  set(QM_MANIFEST_FILE ${PROJECT_SOURCE_DIR}/cmake/quillmesh.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quillmesh.rc.in ${out}/quillmesh.rc @ONLY)
  set_source_files_properties(${out}/quillmesh.rc PROPERTIES OBJECT_DEPENDS "${icon};${QM_MANIFEST_FILE}")
  target_sources(${target} PRIVATE ${out}/quillmesh.rc)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE TRUE)
endfunction()
